// The core's file calls on Linux and other POSIX systems.
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {
// Closes the descriptor however the function that opened it ends.
struct fdcloser {
    int fd;
    ~fdcloser() { ::close(fd); }
};
} // namespace

bool replace(const std::string& path, const std::string& text) {
    // mkstemp overwrites the six X's in place, so tmpl then holds the real name for rename and
    // unlink. Lying beside the target keeps the rename within one file system.
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    // mkstemp creates the file with mode 0600 and rename carries the mode along: without this the
    // new file would be readable by its owner alone.
    fchmod(fd, 0644);
    bool ok = true;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, so that the name is not moved onto text still only in memory.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && std::rename(tmpl.c_str(), path.c_str()) == 0) return true;
    unlink(tmpl.c_str());
    return false;
}

bool readregular(const std::string& path, std::vector<uint8_t>& bytes, std::string& reason) {
    // O_NONBLOCK: a FIFO chosen by mistake must not hang the window in open().
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    fdcloser closer{fd};
    struct stat st {};
    // Asked of the open descriptor, not of the path, so the file checked is the one read.
    if (fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        reason = "it is a folder";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "it is not a regular file";
        return false;
    }
    bytes.clear();
    // The size only saves reallocations: the loop reads until read returns 0, so a file that has
    // grown is still read to its end.
    bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return true;
}

} // namespace files
