#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/mainwindow.h"
#include "app/stationwindow.h"
#include "link/port/serialport.h"
#include "settings/config.h"

// The application object: it handles no events of its own.
class App : public QApplication {
  public:
    App(int& argc, char** argv) : QApplication(argc, argv) {}
};

// The manual page is made from this text.
const char helptext[] =
    "Usage: download [OPTION]...\n"
    "Updates the firmware of serial control devices: choose the serial port, the product and\n"
    "the firmware image in the window, send the image, then restart the device.\n"
    "\n"
    "  --station      open the station window instead: every port a pattern matches (the\n"
    "                 slots of a hub) is flashed, device after device, each with its own tile\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Qt's own options, such as -platform NAME, are accepted too.\n"
    "\n"
    "Environment:\n"
    "  DOWNLOAD_EXTRA_PORTS  device paths separated by ':' (';' on Windows) to add to the\n"
    "                        port list, such as the pseudo-terminal of download-devsim\n";

int main(int argc, char** argv) {
    bool station = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--station")) station = true;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(helptext, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::puts("download " DOWNLOAD_VERSION);
            return 0;
        }
    }
#ifdef __linux__
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM")) {
        std::fputs("download: no display found; start it from a graphical desktop session.\n",
                   stderr);
        return 1;
    }
#endif
    QApplication::setApplicationName(QStringLiteral("download"));
    App app(argc, argv);
    // The icon the desktop shows for the program, in every size drawn for it.
    QIcon icon;
    QDirIterator icons(QStringLiteral(":/icon"), QDir::Files, QDirIterator::Subdirectories);
    while (icons.hasNext()) icon.addFile(icons.next());
    app.setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QStringLiteral(DOWNLOAD_APP_ID));
    // Settings live in the per-user configuration folder: ~/.config/download/download.ini,
    // on Windows %LOCALAPPDATA%\download\download.ini. The settings take UTF-8 paths.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(folder);
    config::setfolder(QDir::toNativeSeparators(folder).toUtf8().toStdString());
    // Extra ports for trying the tool against the device simulator: pseudo-terminals are
    // not in the system's list of serial ports. Paths separated by ':' (on Windows ';').
    const QString extra = qEnvironmentVariable("DOWNLOAD_EXTRA_PORTS");
    if (!extra.isEmpty()) {
        const QStringList paths = extra.split(QDir::listSeparator(), Qt::SkipEmptyParts);
        serialsr::setportlister([paths] {
            QList<serialsr::portentry> list = serialsr::systemports();
            for (const QString& p : paths) {
                serialsr::portentry e;
                e.name = p;
                e.location = p;
                list << e;
            }
            return list;
        });
    }
    if (station) {
        // Its choices in station.ini beside the single-device window's settings file.
        StationWindow window(folder);
        window.show();
        return app.exec();
    }
    MainWindow window; // shows itself; Main() returns it while it lives
    return app.exec();
}
