/*
 * Flushes an open port through its Windows handle; a closed port is skipped.
 */
#include "station/system/port.h"

#include <QSerialPort>
#include <windows.h>

namespace station::sys {

void drainoutput(QSerialPort& port) {
    if (port.isOpen()) ::FlushFileBuffers(port.handle());
}

} // namespace station::sys
