#include "station/slots.h"

#include <QRegularExpression>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "station/ports.h"

namespace station {

namespace {
// No real slot file comes near this.
constexpr uint64_t maxfile = 1 << 20;

bool separator(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('-') || c == QLatin1Char(':') ||
           c == QLatin1Char('.') || c == QLatin1Char('_');
}
} // namespace

slotnames slotnames::parse(const QString& text, QStringList* errors) {
    slotnames out;
    const QStringList all = text.split(QLatin1Char('\n'));
    for (int i = 0; i < all.size(); ++i) {
        const QString l = all[i].trimmed();
        if (l.isEmpty() || l.startsWith(QLatin1Char('#'))) continue;
        // The label is the last word; the path or pattern is what stands before it.
        const qsizetype cut = l.lastIndexOf(QRegularExpression(QStringLiteral("\\s")));
        if (cut < 0) {
            if (errors) *errors << QStringLiteral("line %1: \"%2\" has no label").arg(i + 1).arg(l);
            continue;
        }
        out.lines_.append({l.left(cut).trimmed(), l.mid(cut + 1)});
    }
    return out;
}

bool slotnames::load(const QString& path, slotnames& out, QString& error) {
    out = slotnames();
    std::vector<uint8_t> bytes;
    std::string why;
    if (!files::readregular(path.toUtf8().toStdString(), bytes, why, files::atmost(maxfile))) {
        if (why == std::strerror(ENOENT)) return true;
        error = QStringLiteral("cannot read the slot file %1: %2")
                    .arg(path, QString::fromStdString(why));
        return false;
    }
    QStringList errors;
    out = parse(QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<qsizetype>(bytes.size())),
                &errors);
    if (errors.isEmpty()) return true;
    error = QStringLiteral("the slot file %1: %2").arg(path, errors.join(QStringLiteral("; ")));
    return false;
}

QString slotnames::labelof(const QStringList& names) const {
    for (const line& l : lines_) {
        const bool pattern = haswildcard(l.where);
        const QRegularExpression re =
            pattern ? QRegularExpression::fromWildcard(l.where, Qt::CaseSensitive)
                    : QRegularExpression();
        for (const QString& n : names) {
            if (n.isEmpty()) continue;
            if (pattern ? re.isValid() && re.match(n).hasMatch() : n == l.where) return l.label;
        }
    }
    return {};
}

QStringList shorttails(const QStringList& paths) {
    QStringList out;
    for (const QString& p : paths) {
        QString best = p;
        // From the shortest tail to the longest, each starting after a separator.
        for (qsizetype at = p.size() - 1; at > 0; --at) {
            if (!separator(p[at - 1])) continue;
            const QString tail = p.mid(at);
            bool shared = false;
            for (const QString& other : paths)
                if (&other != &p && other.endsWith(tail)) shared = true;
            if (!shared) {
                best = tail;
                break;
            }
        }
        out << best;
    }
    return out;
}

} // namespace station
