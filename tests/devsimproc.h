// The device simulator as a child process: its port, and its summary once it has ended.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <fcntl.h>
#include <map>
#include <termios.h>
#include <unistd.h>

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

struct devsim {
    QProcess proc;
    QString port;
    std::map<QString, QString> summary;

    bool start(const QStringList& args) {
        proc.start(QStringLiteral(DEVSIM_PATH), args + QStringList{"--quiet"});
        if (!proc.waitForStarted(5000)) return false;
        while (!proc.canReadLine())
            if (!proc.waitForReadyRead(5000)) return false;
        const QString first = QString::fromLatin1(proc.readLine()).trimmed();
        if (!first.startsWith("PORT ")) return false;
        port = first.mid(5);
        return true;
    }
    // Waits for the simulator to end (restart frame, idle, hang-up) and reads its summary.
    // Events keep flowing meanwhile, so a window in the same process goes on working.
    int finish(int ms = 20000) {
        QElapsedTimer t;
        t.start();
        while (proc.state() != QProcess::NotRunning && t.elapsed() < ms) {
            if (QCoreApplication::instance())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            proc.waitForFinished(20);
        }
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
            return -1;
        }
        for (const QByteArray& l : proc.readAllStandardOutput().split('\n')) {
            const int eq = l.indexOf('=');
            if (eq > 0)
                summary[QString::fromLatin1(l.left(eq))] = QString::fromLatin1(l.mid(eq + 1));
        }
        return proc.exitCode();
    }
    ~devsim() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
};
