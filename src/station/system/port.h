// The serial port's device, beyond what Qt offers: one implementation per system (posix/,
// windows/).
#pragma once

class QSerialPort;

namespace station::sys {

// Waits until the open serial port has sent every byte it was given.
void drainoutput(QSerialPort& port);

} // namespace station::sys
