// The JSON report of a run (--report).
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace cli {

struct runreport {
    QString imagepath;
    qint64 imagesize = -1; // -1: not read
    QString imagesha256;
    QString product; // empty when --protocol chose
    int protocol = 0;
    int blocksize = 0; // protocol 3 only
    QString port;      // as given
    QString device;    // the path opened, once known
    quint64 framessent = 0;
    quint64 framesreceived = 0;
    quint64 badsums = 0;
    qint64 bytessent = 0;
    quint64 blockwrites = 0;
    bool restartsent = false;
    QDateTime start;
    QDateTime end;
    int exitcode = 0;
    QString error;

    QJsonObject json() const;
};

// Writes through a temporary file and a rename, so a reader never sees half a report.
bool writereport(const QString& path, const QJsonObject& doc, QString& reason);

} // namespace cli

namespace cli {
// The report of several ports: the worst exit status and each port's record under "runs".
bool writecombined(const QString& path, int worst, const QJsonArray& runs, QString& reason);
} // namespace cli
