/*
 * Switches a Linux serial driver's low-latency flag by reading its settings, changing that one bit
 * and writing them back; on other systems both functions just report failure.
 */
#include "link/port/serialport.h"

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace serialsr {

latency lowlatency(int fd) {
#ifdef __linux__
    if (fd < 0) return latency::refused;
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return latency::refused; // a pty, or no such driver
    // Kept apart from set so that a caller undoes only a flag this call turned on.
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
    // Already clear counts as success, and nothing is written.
    if (!(ss.flags & ASYNC_LOW_LATENCY)) return true;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
#else
    (void)fd;
    return false;
#endif
}

} // namespace serialsr
