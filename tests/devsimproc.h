// The device simulator as a child process, and the test image helpers.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Leaves the terminal at path as a program that set 38400 8O1 and ended without putting it
// back leaves it (killed, say): on a pseudo-terminal the kernel keeps everything but the
// parity, so the only change an open asking for 8O1 then makes is one the kernel refuses.
inline bool leftat8o1(const QString& path) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    bool ok = ::tcgetattr(fd, &t) == 0;
    if (ok) {
        cfmakeraw(&t);
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | PARENB | PARODD | CLOCAL | CREAD;
        t.c_iflag |= IGNPAR;
        ok = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ::close(fd);
    return ok;
}

// A firmware image of n pseudo-random bytes.
inline QByteArray testimage(int n, unsigned seed) {
    QByteArray b;
    unsigned x = seed;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b.append(static_cast<char>(x >> 16));
    }
    return b;
}

// The device simulator as a child process, started with fork() and exec() (which
// ThreadSanitizer follows; a QProcess starts its child in a way that hides the starting
// thread's locks from it): its port, and its summary once it has ended.
struct devsim {
    pid_t pid = -1;
    int out = -1; // the simulator's standard output
    QByteArray got;
    QString port;
    std::map<QString, QString> summary;
    int code = -1; // its exit status, once it has ended

    bool start(const QStringList& args) {
        std::vector<QByteArray> keep{QByteArray(DEVSIM_PATH)};
        for (const QString& a : args + QStringList{"--quiet"}) keep.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& k : keep) argv.push_back(k.data());
        argv.push_back(nullptr);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        out = p[0];
        if (pid < 0) return false;
        // The first line names the port.
        QElapsedTimer t;
        t.start();
        while (!got.contains('\n') && t.elapsed() < 5000)
            if (!readsome(100)) break;
        const int nl = got.indexOf('\n');
        if (nl < 0) return false;
        const QString first = QString::fromLatin1(got.left(nl)).trimmed();
        got.remove(0, nl + 1);
        if (!first.startsWith("PORT ")) return false;
        port = first.mid(5);
        return true;
    }
    // Waits for the simulator to end (restart frame, idle, hang-up) and reads its summary.
    // Events keep flowing meanwhile, so a window in the same process goes on working.
    int finish(int ms = 20000) {
        if (pid <= 0) return code; // ended already
        QElapsedTimer t;
        t.start();
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && t.elapsed() < ms) {
            if (QCoreApplication::instance())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            readsome(20);
        }
        if (done != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        pid = -1;
        while (readsome(0)) {
        }
        for (const QByteArray& l : got.split('\n')) {
            const int eq = l.indexOf('=');
            if (eq > 0)
                summary[QString::fromLatin1(l.left(eq))] = QString::fromLatin1(l.mid(eq + 1));
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code;
    }
    void terminate() { // as a device unplugged: it ends and its link goes
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    ~devsim() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }

  private:
    // What the simulator has written within ms; false once it has closed its output.
    bool readsome(int ms) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return ms == 0 ? false : true;
        char b[4096];
        const ssize_t n = ::read(out, b, sizeof b);
        if (n <= 0) return false;
        got.append(b, static_cast<int>(n));
        return true;
    }
};
