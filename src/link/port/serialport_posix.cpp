// The port library's POSIX details: the low-latency flag of a Linux serial driver, what tells
// a pseudo-terminal, and the group that grants the ports on Linux. Windows has its own file.
#include "link/port/serialport.h"

#include <QFile>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#endif

namespace serialsr {

namespace {
lowlatencyfn lowlatencyhook = nullptr;
restorelatencyfn restorehook = nullptr;
} // namespace

void setlowlatency(lowlatencyfn fn, restorelatencyfn restore) {
    lowlatencyhook = fn;
    restorehook = restore;
}

void lowlatencyatopen(QSerialPort& port) {
    // A driver that refuses (a pty does) leaves the port as it is: not an error.
    const int fd = static_cast<int>(port.handle());
    if ((lowlatencyhook ? lowlatencyhook : lowlatency)(fd) != latency::set) return;
    // QSerialPort closes its descriptor before it announces the close, so a second
    // descriptor of the same open port carries the flag's undo to the close.
    const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return;
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(&port, &QIODevice::aboutToClose, &port, [keep, once] {
        (restorehook ? restorehook : restorelatency)(keep);
        ::close(keep);
        QObject::disconnect(*once);
    });
}

latency lowlatency(int fd) {
#ifdef __linux__
    if (fd < 0) return latency::refused;
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return latency::refused; // a pty, or no such driver
    if (ss.flags & ASYNC_LOW_LATENCY) return latency::alreadyset;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0 ? latency::set : latency::refused;
#else
    (void)fd;
    return latency::refused;
#endif
}

bool restorelatency(int fd) {
#ifdef __linux__
    if (fd < 0) return false;
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return false; // the adapter is gone: nothing to undo
    if (!(ss.flags & ASYNC_LOW_LATENCY)) return true;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
#else
    (void)fd;
    return false;
#endif
}

QString openfaulthint(QSerialPort::SerialPortError kind) {
#ifdef __linux__
    if (kind == QSerialPort::PermissionError)
        return QStringLiteral("On Debian, membership of the group \"dialout\" grants access: "
                              "sudo adduser $USER dialout, then log out and log in again.");
#else
    (void)kind;
#endif
    return {};
}

bool heldbyanother(const QString& name) {
    const QString location =
        name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    return ::access(QFile::encodeName(location).constData(), R_OK | W_OK) == 0;
}

bool pseudoterminal(const QString& name) {
#ifdef __linux__
    // Qt names a port by its path without "/dev/".
    const QString location =
        name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    // The slave side of a pseudo-terminal, /dev/pts/N: character devices of majors 136 to 143.
    struct stat st {};
    if (::stat(QFile::encodeName(location).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
#else
    (void)name;
    return false;
#endif
}

qint64 devicestamp() {
#ifdef __linux__
    // A serial port's node comes and goes in /dev itself (ttyUSB0, ttyACM0), and udev then
    // writes what it knows of the device (the USB serial number the list shows) into its
    // database: each moves its folder's modification time. That time is taken from a coarse
    // clock, so a change within the same tick as a reading leaves it as it was: a time less
    // than a second old is no proof of anything yet.
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    const qint64 nowns = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    auto changed = [](const char* folder) -> qint64 {
        struct stat st {};
        if (::stat(folder, &st) != 0) return 0;
        return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    };
    const qint64 nodes = changed("/dev");
    const qint64 udev = changed("/run/udev/data"); // 0: no udev, the list reads sysfs alone
    if (nodes == 0 || nowns - nodes < 1000000000 || nowns - udev < 1000000000) return -1;
    return qint64((quint64(nodes) * 1000003u + quint64(udev)) & 0x7fffffffffffffffu);
#else
    return -1;
#endif
}

} // namespace serialsr
