#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>

#include "app/mainwindow.h"
#include "link/port/serialport.h"
#include "settings/config.h"

// The application object: it handles no events of its own.
class App : public QApplication {
  public:
    App(int& argc, char** argv) : QApplication(argc, argv) {}
};

int main(int argc, char** argv) {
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
    // Settings live in the per-user configuration folder, e.g. ~/.config/download/download.ini.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(folder);
    config::setfolder(QFile::encodeName(QDir::toNativeSeparators(folder)).toStdString());
    // Extra ports for trying the tool against the device simulator: pseudo-terminals are
    // not in the system's list of serial ports. Paths separated by ':'.
    const QString extra = qEnvironmentVariable("DOWNLOAD_EXTRA_PORTS");
    if (!extra.isEmpty()) {
        const QStringList paths = extra.split(QLatin1Char(':'), Qt::SkipEmptyParts);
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
    Main();
    return app.exec();
}
