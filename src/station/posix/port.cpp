/*
 * Waits until bytes the system holds for an open port are sent.
 */
#include "station/system/port.h"

#include <QSerialPort>
#include <termios.h>

namespace station::sys {

void drainoutput(QSerialPort& port) {
    if (port.isOpen()) tcdrain(static_cast<int>(port.handle()));
}

} // namespace station::sys
