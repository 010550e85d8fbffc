// One firmware update through the real window and the system's serial port, as the Windows
// build does it: tests/windows/run starts the device simulator on a pseudo-terminal, maps it
// to a COM port in its own Wine prefix and runs this under Wine; the simulator then says
// whether its memory holds the image.
//
//   e2e_window PORT PRODUCT-ROW IMAGE
//
// Exit 0 when the window reached the end of the transfer (or, for a product that takes one
// data frame, said so) and sent the restart; 1 otherwise, with what it saw on stderr.
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include "app/mainwindow.h"
#include "link/gui/openbinfile.h"
#include "link/port/serialport.h"
#include "settings/config.h"

namespace {

bool waitfor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "e2e_window: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 4) return fail("usage: e2e_window PORT PRODUCT-ROW IMAGE");
    const QString port = QString::fromLocal8Bit(argv[1]);
    const int row = QString::fromLocal8Bit(argv[2]).toInt();
    const QString image = QString::fromLocal8Bit(argv[3]);

    // The port must be in the system's own list, by its Windows name.
    bool listed = false;
    for (const serialsr::portentry& e : serialsr::systemports()) listed |= e.name == port;
    if (!listed) return fail("the port is not in the system's list of serial ports");

    QTemporaryDir settings;
    config::setfolder(settings.path().toStdString());
    config::initconfig("download");
    config::putconfig("port02name", port.toStdString());
    config::saveconfig();
    config::reset();

    QStringList messages;
    MainWindow::setmessagedisplay([&messages](const QString& m, const QString&) { messages << m; });
    cbsr::setfilechooser([image] { return image; });

    auto window = std::make_unique<MainWindow>();
    window->show();
    if (!Main()->Seriala->isOpen()) return fail("the saved port did not open at start-up");
    Main()->product->setCurrentIndex(row);
    Main()->filename->click();
    Main()->download->click();
    const bool ended = waitfor(
        [&messages] { return Main()->Restart1->isEnabled() || !messages.isEmpty(); }, 60000);
    waitfor([] { return Main()->progressshown(); }, 5000); // the counter catches up
    std::printf("counter %s\n", qPrintable(Main()->dcount->text()));
    for (const QString& m : messages) std::printf("message %s\n", qPrintable(m));
    if (!ended) return fail("the transfer did not end within a minute");
    if (Main()->Restart1->isEnabled()) Main()->Restart1->click();
    waitfor([] { return false; }, 500); // the restart frame leaves the port
    window->close();
    return 0;
}
