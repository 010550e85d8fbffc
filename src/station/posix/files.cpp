#include "station/system/files.h"

#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station::sys {

namespace {
QString oserror(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}
} // namespace

appendfile::~appendfile() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

bool appendfile::open(const QString& path, QString& error) {
    // O_NONBLOCK: a FIFO in the file's place must not hang the run in open(); it and anything
    // else that is not a regular file is refused.
    const QByteArray name = QFile::encodeName(path);
    constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(name.constData(), O_RDWR | flags, 0644);
    if (fd < 0 && errno == EACCES) fd = ::open(name.constData(), O_WRONLY | flags, 0644);
    if (fd < 0) {
        error = errno == ENXIO    ? QStringLiteral("it is not a regular file")
                : errno == EISDIR ? QStringLiteral("it is a folder")
                                  : oserror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder")
                                    : QStringLiteral("it is not a regular file");
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    handle_ = fd;
    return true;
}

bool appendfile::append(const QByteArray& bytes, QString& error) {
    const int fd = static_cast<int>(handle_);
    // A last line cut short (a write that failed half-way, a file cut by hand) is ended
    // first, so that this line stays a line of its own.
    QByteArray out = bytes;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        out.prepend('\n');
    ssize_t n;
    do n = ::write(fd, out.constData(), static_cast<size_t>(out.size()));
    while (n < 0 && errno == EINTR);
    if (n != out.size()) {
        // The rest is not written after it: another writer's line may already follow.
        error =
            n < 0 ? oserror(errno)
                  : QStringLiteral("took only %1 of %2 bytes (disk full?)").arg(n).arg(out.size());
        return false;
    }
    if (::fsync(fd) != 0) {
        error = QStringLiteral("not flushed to disk: %1").arg(oserror(errno));
        return false;
    }
    return true;
}

bool exists(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

QString notregular(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder")
                               : QStringLiteral("it is not a regular file");
}

bool ischardevice(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

QStringList globpaths(const QString& pattern) {
    glob_t g{};
    // glob() sorts its matches, which gives callers a stable order; no match is an error code here
    // and leaves the list empty.
    QStringList out;
    // A folder that cannot be read is no match, not a failure: a hub's folder may vanish.
    if (::glob(QFile::encodeName(pattern).constData(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out << QFile::decodeName(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

QString resolved(const QString& path) {
    char buf[PATH_MAX];
    // Every link on the way is followed. A path that does not lead to something existing gives an
    // empty string.
    if (!::realpath(QFile::encodeName(path).constData(), buf)) return {};
    return QFile::decodeName(buf);
}

nodeid nodeid::of(const QString& location) {
    nodeid n;
    const QByteArray path = QFile::encodeName(location);
    struct stat link {
    }, node{};
    // lstat() looks at the link itself and stat() at what it leads to. If either fails, as when
    // the device goes away between the two calls, the result is an absent node.
    if (::lstat(path.constData(), &link) != 0 || ::stat(path.constData(), &node) != 0) return n;
    n.present = true;
    n.dev = node.st_dev;
    n.ino = node.st_ino;
    n.rdev = node.st_rdev;
    // A link made anew has another inode or change time, which tells a replugged device apart even
    // if its node comes back with the same numbers. For a plain node these fields keep their
    // defaults.
    if (S_ISLNK(link.st_mode)) {
        n.linkdev = link.st_dev;
        n.linkino = link.st_ino;
        n.linkctimes = link.st_ctim.tv_sec;
        n.linkctimens = link.st_ctim.tv_nsec;
    }
    return n;
}

bool nodeid::operator==(const nodeid& o) const {
    if (present != o.present) return false;
    // Two absent nodes are equal; their other fields are not looked at.
    if (!present) return true;
    return dev == o.dev && ino == o.ino && rdev == o.rdev && linkdev == o.linkdev &&
           linkino == o.linkino && linkctimes == o.linkctimes && linkctimens == o.linkctimens;
}

} // namespace station::sys
