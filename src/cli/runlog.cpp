#include "cli/runlog.h"

#include <QFile>
#include <QJsonDocument>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {
QString oserror(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}
} // namespace

runlog::~runlog() {
    if (fd_ >= 0) ::close(fd_);
}

bool runlog::open(const QString& path, QString& error) {
    path_ = path;
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 0644);
    if (fd_ >= 0) return true;
    error = QStringLiteral("cannot open the log %1: %2").arg(path, oserror(errno));
    return false;
}

bool runlog::append(const QJsonObject& record, QString& error) {
    // Compact JSON escapes every control character: the newline is the line's only one.
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    ssize_t n;
    do n = ::write(fd_, line.constData(), static_cast<size_t>(line.size()));
    while (n < 0 && errno == EINTR);
    if (n != line.size()) {
        // The rest is not written after it: another writer's line may already follow.
        error = n < 0 ? QStringLiteral("cannot write to the log %1: %2").arg(path_, oserror(errno))
                      : QStringLiteral("the log %1 took only %2 of %3 bytes of a line (disk full?)")
                            .arg(path_)
                            .arg(n)
                            .arg(line.size());
        return false;
    }
    if (::fsync(fd_) != 0) {
        error = QStringLiteral("cannot flush the log %1 to disk: %2").arg(path_, oserror(errno));
        return false;
    }
    return true;
}

} // namespace cli
