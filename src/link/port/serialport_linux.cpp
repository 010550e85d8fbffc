// The port library's Linux details: the low-latency flag of a serial driver, and what tells
// a pseudo-terminal. Elsewhere neither applies.
#include "link/port/serialport.h"

#include <QFile>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace serialsr {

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

} // namespace serialsr
