/*
 * Writes and parses the one-line messages between a port's process and its parent. The first
 * letter tells the kind, and the rest is text or two numbers.
 */
#include "cli/progresslink.h"

#include <QList>

namespace cli::progresslink {

QByteArray progress(qint64 sent, qint64 total) {
    return "P " + QByteArray::number(sent) + ' ' + QByteArray::number(total) + '\n';
}

QByteArray monitor(const QString& row) {
    return "M " + row.toUtf8() + '\n';
}

QByteArray begin() {
    return "B\n";
}

// The newline ends the message, so text must not contain one.
QByteArray line(const QString& text) {
    return "L " + text.toUtf8() + '\n';
}

message parse(const QByteArray& line) {
    message m;
    if (line == "B") {
        m.what = kind::begin;
    } else if (line.startsWith("M ") || line.startsWith("L ")) {
        m.what = line[0] == 'M' ? kind::monitor : kind::line;
        m.text = QString::fromUtf8(line.mid(2));
    } else if (line.startsWith("P ")) {
        const QList<QByteArray> f = line.split(' ');
        bool a = false, b = false;
        if (f.size() == 3) {
            m.sent = f[1].toLongLong(&a);
            m.total = f[2].toLongLong(&b);
        }
        // Both numbers must parse: "P 5" or "P 5 x" stays unknown.
        if (a && b) m.what = kind::progress;
    }
    return m;
}

} // namespace cli::progresslink
