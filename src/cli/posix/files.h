// File calls of download-cli: the run log, appended to by several writers at once.
#pragma once

#include <QByteArray>
#include <QString>

namespace cli::posix {

class appendfile {
  public:
    appendfile() = default;
    ~appendfile();
    appendfile(const appendfile&) = delete;
    appendfile& operator=(const appendfile&) = delete;

    // Opens path for appending, creating it if need be. False and why.
    bool open(const QString& path, QString& error);
    bool isopen() const { return fd_ >= 0; }
    // bytes in a single write(), so other writers' lines never mix with them, then on the
    // disk before this returns. False and why.
    bool append(const QByteArray& bytes, QString& error);

  private:
    int fd_ = -1;
};

} // namespace cli::posix
