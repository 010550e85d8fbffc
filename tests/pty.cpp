/*
 * Opens a pseudo-terminal pair and plays the device's end of it through the master side, while the
 * slave's path is what a port opens. When no pair can be had, both descriptors stay at -1 and the
 * path stays empty.
 */
#include "pty.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

ptypair::ptypair() {
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) return;
    path = name;
    tcsetattr(slave, TCSANOW, &raw);
    // Without this, readall() would block on a quiet line instead of ending its loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

ptypair::~ptypair() {
    hangup();
}

void ptypair::hangup() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
}

std::string ptypair::readall() {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return out;
}

void ptypair::write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
}
