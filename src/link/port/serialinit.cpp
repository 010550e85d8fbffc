#include "link/port/serialinit.h"

#include <QSerialPort>
#include <QThread>

#include "link/port/serialport.h"
#include "link/serialsr.h"
#include "settings/config.h"

namespace serialsr {

bool serialinit(QSerialPort& port, QThread& thread) {
    lineset(port);
    initbuffers();
    const bool opened = enableport(port);
    thread.start();
    return opened;
}

bool enableport(QSerialPort& port) {
    port.close();
    const std::string saved = config::getstring("port02name");
    QString location;
    if (saved.empty() || !findport(QString::fromStdString(saved), location)) return true;
    port.setPortName(location);
    return openport(port);
}

} // namespace serialsr
