#include "link/port/serialport.h"

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace serialsr {

bool lowlatency(int fd) {
#ifdef __linux__
    if (fd < 0) return false;
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return false; // a pty or a driver without it
    if (ss.flags & ASYNC_LOW_LATENCY) return true;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
#else
    (void)fd;
    return false;
#endif
}

} // namespace serialsr
