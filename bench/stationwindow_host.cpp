// The station window as bench_stationwindow runs it: a process of its own, set up as
// "download --station" sets itself up (the application's name, the settings folder from
// XDG_CONFIG_HOME, the window over station.ini in it), shown, and Start pressed as soon as
// the event loop runs. The benchmark writes station.ini before it starts this program, so
// the product, the image, the ports pattern and the run log are the operator's saved
// choices. Only the window and its engine live here: the simulators and the wire that stand
// in for hardware are in the benchmark's process, so the CPU time and the memory of this
// process are the window's.
//
// It prints "STARTED <settings folder>" once Start has been pressed (or "REFUSED ..." when
// the window would not start) and, when SIGTERM closes the window the way the operator
// closes it, "SUMMARY <the summary line>".
//
// bench_stationwindow_host   (QT_QPA_PLATFORM and XDG_CONFIG_HOME set by the caller)
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "app/stationwindow.h"
#include "settings/config.h"

namespace {

int closepipe[2] = {-1, -1};

void onterm(int) {
    const char c = 'x';
    (void)!::write(closepipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (pipe2(closepipe, O_CLOEXEC) != 0) return 2;
    std::signal(SIGTERM, onterm);
    QApplication::setApplicationName(QStringLiteral("download"));
    QApplication app(argc, argv);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(folder);
    config::setfolder(QDir::toNativeSeparators(folder).toUtf8().toStdString());
    StationWindow window(folder);
    window.show();

    QSocketNotifier closing(closepipe[0], QSocketNotifier::Read);
    QObject::connect(&closing, &QSocketNotifier::activated, &window, [&] {
        closing.setEnabled(false);
        std::printf("SUMMARY %s\n", window.summary->text().toUtf8().constData());
        std::fflush(stdout);
        window.close(); // the last window: the application quits
    });
    QTimer::singleShot(0, &window, [&] {
        if (!window.startstop->isEnabled()) {
            std::printf("REFUSED Start is not enabled (settings folder %s)\n",
                        folder.toUtf8().constData());
            std::fflush(stdout);
            app.exit(3);
            return;
        }
        window.startstop->click();
        std::printf("%s %s\n", window.running() ? "STARTED" : "REFUSED",
                    folder.toUtf8().constData());
        std::fflush(stdout);
        if (!window.running()) app.exit(3);
    });
    return app.exec();
}
