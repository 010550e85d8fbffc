#include "cli/system/signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cli::sys {

namespace {
int sigfds[2] = {-1, -1};

void onsignal(int) {
    // The interrupted code may be about to read errno.
    const int saved = errno;
    const char c = 1;
    (void)!::write(sigfds[1], &c, 1);
    errno = saved;
}
} // namespace

void ignorebrokenpipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void watchstops(QObject* owner, std::function<void()> handler) {
    if (sigfds[0] < 0 && pipe2(sigfds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* n = new QSocketNotifier(sigfds[0], QSocketNotifier::Read, owner);
    QObject::connect(n, &QSocketNotifier::activated, owner, [handler] {
        char buf[16];
        ssize_t got;
        while ((got = ::read(sigfds[0], buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < got; ++i) handler();
    });
    struct sigaction sa {};
    sa.sa_handler = onsignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr); // the terminal closed: as a stop, not a kill mid-transfer
}

} // namespace cli::sys
