// What a port's process tells its parent, one line each on its standard output: progress,
// a monitor row, a new device begun, a record line. Written and read here only.
#pragma once

#include <QByteArray>
#include <QString>

namespace cli::progresslink {

enum class kind { progress, monitor, begin, line, unknown };

struct message {
    kind what = kind::unknown;
    qint64 sent = 0, total = 0; // progress
    QString text;               // monitor, line
};

// Each with its newline.
QByteArray progress(qint64 sent, qint64 total);
QByteArray monitor(const QString& row);
QByteArray begin();
QByteArray line(const QString& text);

// One line without its newline; unknown when it is none of the above.
message parse(const QByteArray& line);

} // namespace cli::progresslink
