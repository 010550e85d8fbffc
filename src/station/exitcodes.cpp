/*
 * Looks up a status's row in the exitrows table for its name and words.
 */
#include "station/exitcodes.h"

namespace station {

const exitrow& exitinfo(int code) {
    for (const exitrow& r : exitrows)
        if (r.code == code) return r;
    // The table must keep its failed row, or this call would never end.
    return exitinfo(exitcode::failed);
}

QString outcomename(int code) {
    return QString::fromLatin1(exitinfo(code).name);
}

QString outcomewords(int code) {
    return QString::fromLatin1(exitinfo(code).words);
}

} // namespace station
