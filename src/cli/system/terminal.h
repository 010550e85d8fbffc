// Terminal calls of download-cli: its standard output. One implementation per system
// (posix/, windows/).
#pragma once

namespace cli::sys {

bool stdoutisterminal();
// The width of the terminal on standard output in columns; 80 when it cannot be told.
int stdoutcolumns();
// Its height in lines; 24 when it cannot be told.
int stdoutrows();

} // namespace cli::sys
