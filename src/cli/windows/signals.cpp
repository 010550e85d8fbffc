// Ctrl-C, Ctrl-Break and the console's close reach download-cli's event loop: the console
// calls its handler on a thread of its own, which queues the call to the owner's thread.
#include "cli/system/signals.h"

#include <QMetaObject>
#include <QPointer>
#include <windows.h>

namespace cli::sys {

namespace {
QPointer<QObject> target;
std::function<void()> onstop;

BOOL WINAPI onconsole(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (target)
            QMetaObject::invokeMethod(
                target.data(), [] { onstop(); }, Qt::QueuedConnection);
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

void ignorebrokenpipes() {} // a closed pipe is a failed write on Windows, not a signal

void watchstops(QObject* owner, std::function<void()> handler) {
    target = owner;
    onstop = std::move(handler);
    ::SetConsoleCtrlHandler(onconsole, TRUE);
}

} // namespace cli::sys
