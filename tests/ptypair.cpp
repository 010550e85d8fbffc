/*
 * Makes a pseudo-terminal pair whose slave path a port can open, and speaks for the device through
 * the master side. A failed openpty() leaves the path empty and both descriptors at -1, and a
 * hangup puts them back to -1, so the destructor may follow it.
 */
#include "ptypair.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {
void raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}
} // namespace

ptypair::ptypair() {
    char name[256] = {};
    termios t{};
    cfmakeraw(&t);
    if (openpty(&master, &slave, name, &t, nullptr) != 0) return;
    path = name;
    raw(master);
    raw(slave);
    // readall() relies on this: an empty line must return an error at once, which ends its loop,
    // and not wait for the next byte.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC); // not for the programs a test starts
    fcntl(slave, F_SETFD, FD_CLOEXEC);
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
