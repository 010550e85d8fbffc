// download-cli's console on Windows. The progress lines redraw with the same control
// sequences as on a Linux terminal, which the console takes once asked to.
#include "cli/system/terminal.h"

#include <windows.h>

namespace cli::sys {

namespace {
bool window(CONSOLE_SCREEN_BUFFER_INFO& info) {
    return ::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0;
}
} // namespace

bool stdoutisterminal() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;
    // A console that cannot take control sequences gets plain lines.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int stdoutcolumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!window(info)) return 80;
    const int n = info.srWindow.Right - info.srWindow.Left + 1;
    return n > 0 ? n : 80;
}

int stdoutrows() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!window(info)) return 24;
    const int n = info.srWindow.Bottom - info.srWindow.Top + 1;
    return n > 0 ? n : 24;
}

} // namespace cli::sys
