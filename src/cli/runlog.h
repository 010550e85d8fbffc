// The run log (--log): one JSON object per device run, one line each, appended.
#pragma once

#include <QJsonObject>
#include <QString>

namespace cli {

class runlog {
  public:
    runlog() = default;
    ~runlog();
    runlog(const runlog&) = delete;
    runlog& operator=(const runlog&) = delete;

    // Opens path for appending, creating it if need be.
    bool open(const QString& path, QString& error);
    bool isopen() const { return fd_ >= 0; }
    const QString& path() const { return path_; }
    // The record as one line in a single write(), so lines of other writers (other ports,
    // other processes) never mix with it, then on the disk before this returns.
    bool append(const QJsonObject& record, QString& error);

  private:
    int fd_ = -1;
    QString path_;
};

} // namespace cli
