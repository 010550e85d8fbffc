#include "link/port/serialinit.h"

#include <QSerialPort>
#include <QThread>

#include "link/port/serialport.h"
#include "link/serialsr.h"
#include "settings/config.h"

namespace serialsr {

bool serialinit(QSerialPort& port, QThread& thread, QString* detail) {
    lineset(port);
    initbuffers();
    const bool opened = enableport(port, detail);
    thread.start();
    return opened;
}

bool enableport(QSerialPort& port, QString* detail) {
    port.close();
    const std::string saved = config::getstring("port02name");
    QString location;
    if (saved.empty() || !findport(QString::fromStdString(saved), location)) return true;
    port.setPortName(location);
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (openport(port, &reason, &kind)) return true;
    if (detail) *detail = openfaultdetail(location, reason, kind);
    return false;
}

} // namespace serialsr
