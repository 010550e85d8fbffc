// The port library's Windows details: no pseudo-terminals, no group that grants the ports, and
// the low-latency setting is the port driver's own (its latency timer, set in the Device
// Manager), left as the user set it.
#include "link/port/serialport.h"

namespace serialsr {

void lowlatencyatopen(QSerialPort&) {}

QString openfaulthint(QSerialPort::SerialPortError) {
    return {}; // a port another program holds is the usual cause: the message says so
}

bool heldbyanother(const QString&) {
    return false; // Windows says "access denied" for a port in use, and Qt passes that on
}

bool pseudoterminal(const QString&) {
    return false;
}

qint64 devicestamp() {
    return -1; // no cheap sign of a port come or gone: the list is read each time
}

} // namespace serialsr
