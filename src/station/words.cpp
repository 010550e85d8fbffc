#include "station/words.h"

#include "link/products.h"

namespace station {

const serialsr::productrow* productnamed(const QString& name) {
    for (int i = 0; i < serialsr::productcount; ++i)
        if (name.compare(QString::fromLatin1(serialsr::products[i].name), Qt::CaseInsensitive) == 0)
            return &serialsr::products[i];
    return nullptr;
}

bool setproduct(job& j, const QString& name) {
    const serialsr::productrow* row = productnamed(name);
    if (!row) return false;
    j.product = QString::fromLatin1(row->name);
    j.protocol = row->protocol;
    j.blocklen = row->blocklen;
    return true;
}

bool checklabel(const char* what, const QString& text, QString& error) {
    const QString name = QString::fromLatin1(what);
    if (text.isEmpty()) {
        error = QStringLiteral("the %1 is empty").arg(name);
        return false;
    }
    if (text.size() > maxlabel) {
        error = QStringLiteral("the %1 \"%2...\" has %3 characters, more than the %4 it may have")
                    .arg(name, text.left(20))
                    .arg(text.size())
                    .arg(maxlabel);
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i].category() == QChar::Other_Control) {
            error = QStringLiteral("the %1 \"%2\" holds a control character (U+%3 at character "
                                   "%4): it is stored as given and may hold none")
                        .arg(name, QString(text).replace(text[i], QLatin1Char('?')))
                        .arg(text[i].unicode(), 4, 16, QLatin1Char('0'))
                        .arg(i + 1);
            return false;
        }
    return true;
}

QString unitofline(const QByteArray& line) {
    QByteArray l = line;
    while (l.endsWith('\n') || l.endsWith('\r')) l.chop(1);
    if (l.trimmed().isEmpty()) return {};
    return QString::fromUtf8(l);
}

// Runs of digits compare as numbers.
bool lessbyname(const QString& a, const QString& b) {
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            const QString na = a.mid(i, ei - i), nb = b.mid(j, ej - j);
            const qulonglong va = na.toULongLong(), vb = nb.toULongLong();
            if (va != vb) return va < vb;
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

} // namespace station
