// A file system of the test's own, small enough to fill: a tmpfs of a few dozen KiB mounted on
// a temporary folder (mounting needs root; where it is impossible, why() says so and the
// test skips with that message). fill() takes all the room left but keep bytes.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

class smallfs {
  public:
    explicit smallfs(int kib = 64) {
        char tmpl[] = "/tmp/smallfs.XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return;
        }
        dir_ = tmpl;
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("a small file system cannot be mounted here (") +
                   std::strerror(errno) + "): the full-disk cases need root";
            ::rmdir(dir_.c_str());
            dir_.clear();
            return;
        }
        mounted_ = true;
    }
    ~smallfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    smallfs(const smallfs&) = delete;
    smallfs& operator=(const smallfs&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Bytes still free.
    long long avail() const {
        struct statvfs s {};
        if (::statvfs(dir_.c_str(), &s) != 0) return -1;
        return static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize);
    }
    // A filler file takes the room left, all but about keep bytes.
    void fill(long long keep = 0) {
        const int fd = ::open(path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        char block[512];
        std::memset(block, 'f', sizeof block);
        while (avail() > keep)
            if (::write(fd, block, sizeof block) <= 0) break;
        // The last pages: byte by byte, so that nothing at all is left when keep is 0.
        while (keep == 0 && ::write(fd, block, 1) == 1) {
        }
        ::close(fd);
    }
    // Frees the filler's room again.
    void empty() { ::unlink(path("filler").c_str()); }

  private:
    std::string dir_, why_;
    bool mounted_ = false;
};
