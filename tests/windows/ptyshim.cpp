// Preloaded into Wine by the Windows tests alone (LD_PRELOAD), never shipped: lets Wine's serial
// code use a pseudo-terminal as a COM port.
//
// A pseudo-terminal has no modem lines, so TIOCMGET and its kin fail with ENOTTY. Wine asks
// for the lines on every wake-up of a comm-event wait and cancels the wait when that fails:
// nothing would ever be received. On a pseudo-terminal's slave side these requests succeed
// here, with every line reported as asserted; every other call goes through unchanged.
#include <cstdarg>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

bool ptyslave(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143; // /dev/pts/N
}

using ioctlfn = int (*)(int, unsigned long, void*);

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    switch (request) {
    case TIOCMGET:
        if (ptyslave(fd)) {
            *static_cast<int*>(arg) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
            return 0;
        }
        break;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        if (ptyslave(fd)) return 0;
        break;
    default:
        break;
    }
    static const auto real = reinterpret_cast<ioctlfn>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
