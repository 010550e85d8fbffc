#include "station/runlog.h"

#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

namespace station {

bool runlog::open(const QString& path, QString& error) {
    path_ = path;
    QString why;
    if (file_.open(path, why)) return true;
    error = QStringLiteral("cannot open the log %1: %2").arg(path, why);
    return false;
}

bool runlog::append(const record& r, QString& error) {
    QJsonObject line = r.json();
    line["device"] = r.number;
    // What a database of every station's records needs: a key that stores the line once
    // however often it is sent, the station (the record's) and the program that wrote it.
    line["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (r.station.isEmpty()) line["station"] = QSysInfo::machineHostName();
    line["version"] = QStringLiteral(DOWNLOAD_VERSION);
    // Compact JSON escapes every control character: the newline is the line's only one.
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    QString why;
    if (file_.append(bytes, why)) return true;
    error = QStringLiteral("cannot write to the log %1: %2").arg(path_, why);
    return false;
}

} // namespace station
