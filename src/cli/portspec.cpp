/*
 * Sorts the text given to --port into a path, a name or a USB identity and looks it up among the
 * ports present now. parseportspec works on the text alone; findport does the lookup on the
 * resulting spec, and notfound words a failed one. usbidentity goes the other way, from a location
 * to its IDs. It writes them with hex4, in a form that parseportspec reads back.
 */
#include "cli/portspec.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <cctype>

#include "link/port/serialport.h"

namespace cli {

namespace {
const QLatin1String usbprefix("usb:");

// One to four hex digits, so the value fits 16 bits: "403" gives 0x0403, "10403" is refused. id
// stays as it was on failure.
bool hexid(const QString& text, quint16& id) {
    if (text.isEmpty() || text.size() > 4) return false;
    // The ASCII test comes first because isxdigit is defined only for unsigned char values and
    // EOF, and a QChar can hold more.
    for (const QChar c : text)
        if (c.unicode() > 0x7f || !std::isxdigit(c.unicode())) return false;
    id = static_cast<quint16>(text.toUInt(nullptr, 16));
    return true;
}

// Pads with zeros, so 0x403 reads "0403".
QString hex4(quint16 v) {
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0'));
}

} // namespace

bool parseportspec(const QString& text, portspec& spec, QString& error) {
    // A spec used before must not keep its old IDs or serial number.
    spec = portspec{};
    spec.text = text;
    if (text.startsWith(QLatin1Char('/'))) {
        spec.how = portspec::kind::path;
        return true;
    }
    // Without the prefix everything else is a name, so a misspelt "ubs:" is not refused here; it
    // only fails later, in findport.
    if (!text.startsWith(usbprefix, Qt::CaseInsensitive)) {
        spec.how = portspec::kind::name;
        return true;
    }
    spec.how = portspec::kind::usb;
    // The serial number is the rest, colons and all.
    const QStringList f = text.mid(usbprefix.size()).split(QLatin1Char(':'));
    // The size is tested first, so f[1] is read only when it exists.
    const bool shape = f.size() >= 2 && hexid(f[0], spec.vendor) && hexid(f[1], spec.product);
    // "usb:0403:6001:A:B" splits into four fields, and the serial number becomes "A:B" again.
    if (f.size() > 2) spec.serial = f.mid(2).join(QLatin1Char(':'));
    // A trailing colon with nothing behind it is refused, since an empty serial would match any
    // device with these IDs.
    if (!shape || (f.size() > 2 && spec.serial.isEmpty())) {
        error = QStringLiteral("--port %1: a USB port is given as usb:VVVV:PPPP or "
                               "usb:VVVV:PPPP:SERIAL, with the vendor and product IDs in hex as "
                               "--list-ports shows them")
                    .arg(text);
        return false;
    }
    return true;
}

// The result starts as none, so the path and name cases only have to record success.
portfind findport(const portspec& spec) {
    portfind f;
    switch (spec.how) {
    case portspec::kind::path: {
        if (posix::exists(spec.text)) {
            f.what = portfind::result::one;
            f.device = spec.text;
        }
        return f;
    }
    case portspec::kind::name:
        if (serialsr::findport(spec.text, f.device) && !f.device.isEmpty())
            f.what = portfind::result::one;
        return f;
    case portspec::kind::usb:
        break;
    }
    QStringList seen;
    for (const serialsr::portentry& e : serialsr::ports()) {
        // An entry without IDs must not match, not even a spec of 0000:0000.
        if (!e.hasids || e.vendor != spec.vendor || e.product != spec.product) continue;
        if (!spec.serial.isEmpty() && e.serialnumber != spec.serial) continue;
        // A location listed twice is still one port and must not turn the result into several.
        if (seen.contains(e.location)) continue;
        seen << e.location;
        // Holds the last match, so it names the wanted port only when the result is one.
        f.device = e.location;
        f.matches << QStringLiteral("%1 (%2)").arg(e.name, e.location);
    }
    f.what = seen.isEmpty()     ? portfind::result::none
             : seen.size() == 1 ? portfind::result::one
                                : portfind::result::several;
    return f;
}

QString notfound(const portspec& spec) {
    switch (spec.how) {
    case portspec::kind::path:
        return QStringLiteral("no port at %1").arg(spec.text);
    case portspec::kind::name:
        return QStringLiteral("no serial port named %1 (see --list-ports, or give a device path)")
            .arg(spec.text);
    case portspec::kind::usb:
        break;
    }
    QString who = QStringLiteral("USB ID %1:%2").arg(hex4(spec.vendor), hex4(spec.product));
    if (!spec.serial.isEmpty()) who += QStringLiteral(" with serial number %1").arg(spec.serial);
    return QStringLiteral("no serial port has %1 (see --list-ports)").arg(who);
}

QJsonValue usbidentity(const QString& location) {
    // A link such as /dev/serial/by-id/... names the listed node it leads to.
    const QString node = QFileInfo(location).canonicalFilePath();
    // The first entry with IDs that has the same text or leads to the same node wins.
    // canonicalFilePath is empty for a path that does not exist, so an empty node must not be
    // compared.
    for (const serialsr::portentry& e : serialsr::ports()) {
        if (!e.hasids) continue;
        if (e.location != location &&
            (node.isEmpty() || QFileInfo(e.location).canonicalFilePath() != node))
            continue;
        QJsonObject id;
        id["vendor"] = hex4(e.vendor);
        id["product"] = hex4(e.product);
        id["serial"] =
            e.serialnumber.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(e.serialnumber);
        return id;
    }
    return QJsonValue(QJsonValue::Null);
}

} // namespace cli
