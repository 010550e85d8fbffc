/*
 * Asks the system about standard output, falling back to 80 columns and 24 lines when the size
 * query fails or reports zero.
 */
#include "cli/system/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace cli::sys {

bool stdoutisterminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int stdoutcolumns() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

int stdoutrows() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 24;
}

} // namespace cli::sys
