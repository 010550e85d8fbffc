// Terminal calls of download-cli: its standard output and the serial port's device. One
// implementation per system (posix/, windows/).
#pragma once

class QSerialPort;

namespace cli::sys {

bool stdoutisterminal();
// The width of the terminal on standard output in columns; 80 when it cannot be told.
int stdoutcolumns();
// Its height in lines; 24 when it cannot be told.
int stdoutrows();
// Waits until the open serial port has sent every byte it was given.
void drainoutput(QSerialPort& port);

} // namespace cli::sys
