/*
 * Appends records to a file that several writers may have open at once. open must succeed before
 * append is called; the destructor closes the descriptor.
 */
#include "cli/posix/files.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cli::posix {

namespace {
QString oserror(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}
} // namespace

appendfile::~appendfile() {
    if (fd_ >= 0) ::close(fd_);
}

bool appendfile::open(const QString& path, QString& error) {
    // With O_APPEND the system moves to the end of the file as part of each write, so writers do
    // not overwrite each other.
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 0644);
    if (fd_ < 0) error = oserror(errno);
    return fd_ >= 0;
}

bool appendfile::append(const QByteArray& bytes, QString& error) {
    ssize_t n;
    do n = ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size()));
    while (n < 0 && errno == EINTR);
    if (n != bytes.size()) {
        // The rest is not written after it: another writer's line may already follow.
        error =
            n < 0
                ? oserror(errno)
                : QStringLiteral("took only %1 of %2 bytes (disk full?)").arg(n).arg(bytes.size());
        return false;
    }
    // On failure here the bytes are already in the file, so appending them again would repeat the
    // record.
    if (::fsync(fd_) != 0) {
        error = QStringLiteral("not flushed to disk: %1").arg(oserror(errno));
        return false;
    }
    return true;
}

} // namespace cli::posix
