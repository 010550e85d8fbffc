// The port library's Windows details: no pseudo-terminals, and the low-latency setting is the
// port driver's own (its latency timer, set in the Device Manager), left as the user set it.
#include "link/port/serialport.h"

namespace serialsr {

void lowlatencyatopen(QSerialPort&) {}

bool pseudoterminal(const QString&) {
    return false;
}

} // namespace serialsr
