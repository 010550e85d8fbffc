/*
 * Runs a function in a forked child and lets the parent follow it through two pipes. forkprocess
 * fills in the process, readpipe drains its output without blocking, and terminate asks it to
 * stop. Each child has to be collected once, by reap when it ends or by kill.
 */
#include "cli/posix/processes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli::posix {

namespace {
QString oserror(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}
} // namespace

bool forkprocess(const std::function<int()>& body, const std::vector<int>& closeinchild,
                 int exitfailed, process& p, QString& error) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = oserror(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = oserror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    std::fflush(nullptr); // what stdio holds must not go out twice
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A sibling's descriptors are inherited by the fork and would otherwise stay open here as
        // long as this child runs.
        for (int fd : closeinchild)
            if (fd >= 0) ::close(fd);
        // Copied above the standard descriptors first: with those closed, a pipe may have
        // been given one of them.
        const int o = fcntl(out[1], F_DUPFD_CLOEXEC, 3), e = fcntl(err[1], F_DUPFD_CLOEXEC, 3);
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0)
            _exit(exitfailed);
        // A descriptor that is now standard output or error is kept.
        for (int fd : {o, e, out[0], out[1], err[0], err[1]})
            if (fd > STDERR_FILENO) ::close(fd);
        const int code = body();
        // _exit does not flush stdio, so output still buffered by body would be lost.
        std::fflush(nullptr);
        _exit(code); // the parent's objects are the parent's to close
    }
    // Saved before the closes below, which may change errno. The parent gives up its writing ends
    // because a pipe reports its end only when no writer is left.
    const int e = errno;
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        error = oserror(e);
        return false;
    }
    p.pid = pid;
    p.outfd = out[0];
    p.errfd = err[0];
    // Only the reading ends are non-blocking; the child's writes still wait when a pipe is full.
    fcntl(p.outfd, F_SETFL, fcntl(p.outfd, F_GETFL) | O_NONBLOCK);
    fcntl(p.errfd, F_SETFL, fcntl(p.errfd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool readpipe(int fd, QByteArray& buf) {
    char chunk[4096];
    for (;;) {
        // EAGAIN means empty for now and gives true; a read of 0 is the end and gives false.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            buf.append(chunk, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno == EAGAIN;
    }
}

void closefd(int fd) {
    if (fd >= 0) ::close(fd);
}

void terminate(qint64 pid) {
    // kill() with 0 or -1 would signal the whole process group or every process it may reach.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

void kill(qint64 pid) {
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool reap(qint64 pid, int failed, int& code) {
    int status = 0;
    pid_t r;
    do r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false; // still closing down
    // A child ended by a signal, or one waitpid cannot find, yields failed instead of an exit
    // status.
    code = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : failed;
    return true;
}

} // namespace cli::posix
