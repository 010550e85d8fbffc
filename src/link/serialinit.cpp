/*
 * Readies the serial link at start: the line settings and empty buffers come first, then the port
 * saved in the settings is opened, and the serial thread starts last.
 */
#include <QSerialPort>

#include "app/mainwindow.h"
#include "app/serialthread.h"
#include "link/link.h"
#include "settings/config.h"

namespace serialsr {

namespace {
// Case is ignored: COM3 matches com3.
bool samename(const QString& a, const std::string& b) {
    return a.compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}
} // namespace

void serialinit() {
    lineset(*Main()->Seriala);
    initbuffers();
    enableport();
    Main()->serialthread1->start();
}

void enableport() {
    QSerialPort& port = *Main()->Seriala;
    // Closing first means an empty saved name, or one not listed, leaves the port closed without a
    // message.
    port.close();
    const QList<portentry> list = ports();
    const std::string saved = config::getstring("port02name");
    int chosen = -1;
    for (int i = 0; i < list.size(); ++i)
        if (!saved.empty() && samename(list[i].name, saved)) chosen = i; // the last one wins
    if (chosen < 0) return;
    port.setPortName(list[chosen].location);
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (!openport(port, &reason, &kind))
        Main()->message(QStringLiteral("Error opening device serial port."),
                        openfaultdetail(list[chosen].location, reason, kind));
}

} // namespace serialsr
