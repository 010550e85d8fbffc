// The run log: one JSON object per device run, one line each, appended.
#pragma once

#include <QString>

#include "station/system/files.h"
#include "station/words.h"

namespace station {

class runlog {
  public:
    // Opens path for appending, creating it if need be.
    bool open(const QString& path, QString& error);
    bool isopen() const { return file_.isopen(); }
    const QString& path() const { return path_; }
    // The record as one line (the report's form, with "device" its number on the port) in a
    // single write, so lines of other writers (other ports, other processes) never mix with
    // it, then on the disk before this returns.
    bool append(const record& r, QString& error);

  private:
    sys::appendfile file_;
    QString path_;
};

} // namespace station
