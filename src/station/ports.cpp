#include "station/ports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cctype>

#include "link/port/serialport.h"
#include "station/words.h"

namespace station {

namespace {
const QLatin1String usbprefix("usb:");

// Takes one to four hex digits, so the value fits 16 bits: "403" gives 0x0403, while "10403" is
// refused. On false, id is left as it was.
bool hexid(const QString& text, quint16& id) {
    if (text.isEmpty() || text.size() > 4) return false;
    // The range test comes first because isxdigit() is defined just for values an unsigned char
    // can hold.
    for (const QChar c : text)
        if (c.unicode() > 0x7f || !std::isxdigit(c.unicode())) return false;
    id = static_cast<quint16>(text.toUInt(nullptr, 16));
    return true;
}

// Pads with zeros, so 0x403 reads "0403", the form in which IDs are usually listed.
QString hex4(quint16 v) {
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0'));
}

// Shared by the whole process: linksof() reads it at each call, so a change by setlinkfolder()
// applies from the next one.
QString linkfolder = QStringLiteral("/dev/serial");

// The first link in folder that leads to node, by name.
QString linkto(const QString& folder, const QString& node) {
    const QDir d(folder);
    // QDir::System is needed because links to device nodes do not count as regular files. Sorting
    // by name makes the choice stable when several links lead to one node.
    for (const QString& name : d.entryList(QDir::Files | QDir::System, QDir::Name)) {
        const QString path = d.filePath(name);
        // The link is followed to its end before comparing, so node must be a resolved path too.
        if (sys::resolved(path) == node) return path;
    }
    return {};
}

} // namespace

bool haswildcard(const QString& text) {
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?')) ||
           text.contains(QLatin1Char('['));
}

bool parseportspec(const QString& text, portspec& spec, QString& error) {
    spec = portspec{};
    spec.text = text;
    if (!text.startsWith(usbprefix, Qt::CaseInsensitive) && haswildcard(text)) {
        if (!QRegularExpression::fromWildcard(text, Qt::CaseInsensitive).isValid()) {
            error = QStringLiteral("--port %1: the pattern cannot be read (a \"[\" without its "
                                   "\"]\"?); * matches any text, ? one character, [abc] one "
                                   "of those")
                        .arg(text);
            return false;
        }
        // With a folder it is matched against device paths (a hub's slots), without one
        // against the names of the port list, as COM* names every port on Windows.
        spec.how =
            text.contains(QLatin1Char('/')) ? portspec::kind::pattern : portspec::kind::names;
        return true;
    }
    if (text.startsWith(QLatin1Char('/'))) {
        spec.how = portspec::kind::path;
        return true;
    }
    if (!text.startsWith(usbprefix, Qt::CaseInsensitive)) {
        spec.how = portspec::kind::name;
        return true;
    }
    spec.how = portspec::kind::usb;
    // The serial number is the rest, colons and all.
    const QStringList f = text.mid(usbprefix.size()).split(QLatin1Char(':'));
    const bool shape = f.size() >= 2 && hexid(f[0], spec.vendor) && hexid(f[1], spec.product);
    if (f.size() > 2) spec.serial = f.mid(2).join(QLatin1Char(':'));
    if (!shape || (f.size() > 2 && spec.serial.isEmpty())) {
        error = QStringLiteral("--port %1: a USB port is given as usb:VVVV:PPPP or "
                               "usb:VVVV:PPPP:SERIAL, with the vendor and product IDs in hex as "
                               "--list-ports shows them")
                    .arg(text);
        return false;
    }
    return true;
}

QList<portmatch> findall(const portspec& spec) {
    QList<portmatch> all;
    switch (spec.how) {
    case portspec::kind::path:
        // A path is its own label; the port list is not asked, so a port missing from that list
        // can still be used.
        if (sys::exists(spec.text)) all.append({spec.text, spec.text});
        return all;
    case portspec::kind::name: {
        QString device;
        if (serialsr::findport(spec.text, device) && !device.isEmpty())
            all.append({device, QStringLiteral("%1 (%2)").arg(spec.text, device)});
        return all;
    }
    case portspec::kind::pattern: {
        QStringList nodes;
        for (const QString& path : sys::globpaths(spec.text)) {
            // A dangling link (a device just unplugged) is no port, nor is a file beside the
            // ports that the pattern happens to match.
            const QString node = sys::resolved(path);
            // Two links to one node count once. The path that matched is kept as the device, not
            // the node, so a stable link stays the name that is opened.
            if (node.isEmpty() || !sys::ischardevice(path) || nodes.contains(node)) continue;
            nodes << node;
            all.append({path, path});
        }
        return all;
    }
    case portspec::kind::names: {
        // The expression is anchored at both ends: COM? matches COM3 but not COM10.
        const QRegularExpression whole =
            QRegularExpression::fromWildcard(spec.text, Qt::CaseInsensitive);
        QList<serialsr::portentry> list = serialsr::ports();
        std::sort(list.begin(), list.end(),
                  [](const serialsr::portentry& a, const serialsr::portentry& b) {
                      return lessbyname(a.name, b.name);
                  });
        QStringList seen;
        for (const serialsr::portentry& e : list) {
            // An entry whose location is already in the list is dropped, so one port listed under
            // two names does not look like several.
            if (!whole.match(e.name).hasMatch() || seen.contains(e.location)) continue;
            seen << e.location;
            all.append({e.location, QStringLiteral("%1 (%2)").arg(e.name, e.location)});
        }
        return all;
    }
    case portspec::kind::usb:
        break;
    }
    // Reached for the usb kind alone; the other cases have returned.
    QStringList seen;
    for (const serialsr::portentry& e : serialsr::ports()) {
        // Without hasids the two ID fields say nothing, so such an entry is passed over before
        // they are compared.
        if (!e.hasids || e.vendor != spec.vendor || e.product != spec.product) continue;
        // Letter case counts here, unlike in the wildcard match over names.
        if (!spec.serial.isEmpty() && e.serialnumber != spec.serial) continue;
        if (seen.contains(e.location)) continue;
        seen << e.location;
        all.append({e.location, QStringLiteral("%1 (%2)").arg(e.name, e.location)});
    }
    return all;
}

portfind findport(const portspec& spec) {
    portfind f;
    const QList<portmatch> all = findall(spec);
    // A fresh portfind already says none, so an empty list needs no more.
    if (all.isEmpty()) return f;
    f.device = all.back().device;
    if (all.size() == 1) {
        f.what = portfind::result::one;
        return f;
    }
    f.what = portfind::result::several;
    // The labels carry name and location, so the operator can see which ports compete and name one
    // of them.
    for (const portmatch& m : all) f.matches << m.label;
    return f;
}

QString notfound(const portspec& spec) {
    switch (spec.how) {
    case portspec::kind::path:
        return QStringLiteral("no port at %1").arg(spec.text);
    case portspec::kind::name:
        return QStringLiteral("no serial port named %1 (see --list-ports, or give a device path)")
            .arg(spec.text);
    case portspec::kind::pattern:
    case portspec::kind::names:
        return QStringLiteral("no port matches %1").arg(spec.text);
    case portspec::kind::usb:
        break;
    }
    // For usb:403:6001:A1B2 the text is "no serial port has USB ID 0403:6001 with serial number
    // A1B2 (see --list-ports)".
    QString who = QStringLiteral("USB ID %1:%2").arg(hex4(spec.vendor), hex4(spec.product));
    if (!spec.serial.isEmpty()) who += QStringLiteral(" with serial number %1").arg(spec.serial);
    return QStringLiteral("no serial port has %1 (see --list-ports)").arg(who);
}

QJsonValue usbidentity(const QString& location) {
    // A link such as /dev/serial/by-id/... names the listed node it leads to.
    const QString node = QFileInfo(location).canonicalFilePath();
    for (const serialsr::portentry& e : serialsr::ports()) {
        if (!e.hasids) continue;
        // Equal text is enough, which also serves locations that are no file paths. Otherwise both
        // sides are compared as canonical paths; an empty node is ruled out first, as two paths
        // that lead nowhere would compare equal.
        if (e.location != location &&
            (node.isEmpty() || QFileInfo(e.location).canonicalFilePath() != node))
            continue;
        QJsonObject id;
        id["vendor"] = hex4(e.vendor);
        id["product"] = hex4(e.product);
        // An adapter without a serial number gets null here, not an empty string, so that a reader
        // can tell it is unknown.
        id["serial"] =
            e.serialnumber.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(e.serialnumber);
        return id;
    }
    return QJsonValue(QJsonValue::Null);
}

QJsonValue portlinks::json() const {
    auto orNull = [](const QString& s) {
        return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
    };
    return QJsonObject{{"by_path", orNull(bypath)}, {"by_id", orNull(byid)}};
}

portlinks linksof(const QString& location) {
    portlinks l;
    // The links are compared by the node they end at, so location may itself be a link. If it
    // leads nowhere, both fields stay empty and json() gives two nulls.
    const QString node = sys::resolved(location);
    if (node.isEmpty()) return l;
    l.bypath = linkto(linkfolder + QStringLiteral("/by-path"), node);
    l.byid = linkto(linkfolder + QStringLiteral("/by-id"), node);
    return l;
}

void setlinkfolder(const QString& folder) {
    linkfolder = folder.isEmpty() ? QStringLiteral("/dev/serial") : folder;
}

} // namespace station
