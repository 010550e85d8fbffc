// Terminal calls of download-cli: its standard output and the serial port's device.
#pragma once

namespace cli::posix {

bool stdoutisterminal();
// The width of the terminal on standard output in columns; 80 when it cannot be told.
int stdoutcolumns();
// Its height in lines; 24 when it cannot be told.
int stdoutrows();
// Waits until the terminal device fd (a serial port) has sent every byte it was given.
void drainoutput(int fd);

} // namespace cli::posix
