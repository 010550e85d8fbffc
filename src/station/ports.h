// What --port names, and finding it among the ports that are there now: a device path, a
// name from the port list, a USB identity that stays the same when the system numbers
// the port differently after a plug-in, or a pattern over device paths (a hub's slots).
#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "station/system/files.h"

namespace station {

struct portspec {
    // pattern: over device paths; names: over the port list's names (COM*, ttyUSB*).
    enum class kind { path, name, usb, pattern, names };
    kind how = kind::name;
    QString text; // as given
    quint16 vendor = 0;
    quint16 product = 0;
    QString serial; // empty: any serial number
};

// "usb:VVVV:PPPP" or "usb:VVVV:PPPP:SERIAL" (hex IDs as --list-ports shows them), a
// shell-style pattern over device paths (holding *, ? or [, and a "/"), a path starting
// with "/", or else a port name. False and why for a malformed usb: form or pattern.
bool parseportspec(const QString& text, portspec& spec, QString& error);
// Whether text is a shell-style pattern (holds *, ? or [).
bool haswildcard(const QString& text);

struct portfind {
    enum class result { one, none, several };
    result what = result::none;
    QString device;      // one: the location to open
    QStringList matches; // several: each match as "NAME (LOCATION)"
};

// One port that spec names now: the location to open, and how a list of matches shows it.
struct portmatch {
    QString device;
    QString label;
};

// Every port spec names now, in a stable order. A pattern matches character devices only,
// and its matches that lead to the same device node count once, by the first of them.
QList<portmatch> findall(const portspec& spec);

// The port spec names now. A path counts as there when it leads to something; a name or a
// USB identity is looked up in the port list (serialsr::ports, the seam tests replace).
portfind findport(const portspec& spec);

// Why nothing matched, in plain words naming the port as given.
QString notfound(const portspec& spec);

// {"vendor": "0403", "product": "6001", "serial": "A1B2" or null} of the listed port at
// location, or null when it is not listed or has no USB identity.
QJsonValue usbidentity(const QString& location);

// The system's stable links to the device node that location leads to: its hub slot
// (/dev/serial/by-path) and its adapter (/dev/serial/by-id); empty where there is none.
struct portlinks {
    QString bypath;
    QString byid;
    // {"by_path": ..., "by_id": ...}, null where there is none.
    QJsonValue json() const;
};
portlinks linksof(const QString& location);
// Where linksof() looks instead of /dev/serial (tests); empty: /dev/serial again.
void setlinkfolder(const QString& folder);

// Tells one device at a path from the next one plugged in at the same path (system/files.h).
using sys::nodeid;

} // namespace station
