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
