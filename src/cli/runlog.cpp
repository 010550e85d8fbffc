#include "cli/runlog.h"

#include <QJsonDocument>

namespace cli {

bool runlog::open(const QString& path, QString& error) {
    path_ = path;
    QString why;
    if (file_.open(path, why)) return true;
    error = QStringLiteral("cannot open the log %1: %2").arg(path, why);
    return false;
}

bool runlog::append(const QJsonObject& record, QString& error) {
    // Compact JSON escapes every control character: the newline is the line's only one.
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    QString why;
    if (file_.append(line, why)) return true;
    error = QStringLiteral("cannot write to the log %1: %2").arg(path_, why);
    return false;
}

} // namespace cli
