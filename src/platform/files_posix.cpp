// The core's file calls on Linux and other POSIX systems.
#include "platform/files.h"

#include <algorithm>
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

namespace {
// The system's words for the last error.
std::string lasterror() {
    return std::strerror(errno);
}

// Whether the file open at fd holds exactly text: its size, then its bytes.
bool holds(int fd, const std::string& text, std::string& reason) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        reason = lasterror();
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) != text.size()) {
        reason = "only " + std::to_string(st.st_size) + " of " + std::to_string(text.size()) +
                 " bytes were stored (disk full?)";
        return false;
    }
    char buf[65536];
    for (size_t at = 0; at < text.size();) {
        const ssize_t n =
            pread(fd, buf, std::min(sizeof buf, text.size() - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || std::memcmp(buf, text.data() + at, static_cast<size_t>(n)) != 0) {
            reason = n < 0 ? lasterror() : "what was read back differs from what was written";
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool replace(const std::string& path, const std::string& text, std::string& reason) {
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        reason = lasterror();
        return false;
    }
    fchmod(fd, 0644);
    bool ok = true;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = n < 0 ? lasterror() : "nothing more could be written";
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) {
        reason = "not flushed to disk: " + lasterror();
        ok = false;
    }
    if (ok) ok = holds(fd, text, reason);
    if (close(fd) != 0 && ok) {
        reason = lasterror();
        ok = false;
    }
    if (ok && std::rename(tmpl.c_str(), path.c_str()) == 0) return true;
    if (ok) reason = lasterror();
    unlink(tmpl.c_str());
    return false;
}

bool readregular(const std::string& path, std::vector<uint8_t>& bytes, std::string& reason,
                 const sizecheck& check) {
    // O_NONBLOCK: a FIFO chosen by mistake must not hang the window in open().
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    fdcloser closer{fd};
    struct stat st {};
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
    if (check) {
        reason = check(static_cast<uint64_t>(st.st_size));
        if (!reason.empty()) return false;
    }
    bytes.clear();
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
