/*
 * Looks the saved port name up in the current list and opens its location through the driver;
 * serialinit adds the line setup before and the thread start after.
 */
#include "link/port/serialinit.h"

#include <QThread>

#include "link/port/portdriver.h"
#include "link/port/serialport.h"
#include "settings/config.h"

namespace serialsr {

bool serialinit(portdriver& driver, QThread& thread, QString* detail) {
    lineset(*driver.port());
    driver.core().initbuffers();
    const bool opened = enableport(driver, detail);
    // The thread starts even when the open failed.
    thread.start();
    return opened;
}

bool enableport(portdriver& driver, QString* detail) {
    driver.close();
    const std::string saved = config::getstring("port02name");
    QString location;
    // True here does not mean a port is open: the close above has already run.
    if (saved.empty() || !findport(QString::fromStdString(saved), location)) return true;
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (driver.open(location, &reason, &kind)) return true;
    if (detail) *detail = openfaultdetail(location, reason, kind);
    return false;
}

} // namespace serialsr
