// What --port names, and finding it among the ports that are there now: a device path, a
// name from the port list, or a USB identity that stays the same when the system numbers
// the port differently after a plug-in.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "cli/posix/files.h"

namespace cli {

struct portspec {
    enum class kind { path, name, usb };
    kind how = kind::name;
    QString text; // as given
    quint16 vendor = 0;
    quint16 product = 0;
    QString serial; // empty: any serial number
};

// "usb:VVVV:PPPP" or "usb:VVVV:PPPP:SERIAL" (hex IDs as --list-ports shows them), a path
// starting with "/", or else a port name. False and why for a malformed usb: form.
bool parseportspec(const QString& text, portspec& spec, QString& error);

struct portfind {
    enum class result { one, none, several };
    result what = result::none;
    QString device;      // one: the location to open
    QStringList matches; // several: each match as "NAME (LOCATION)"
};

// The port spec names now. A path counts as there when it leads to something; a name or a
// USB identity is looked up in the port list (serialsr::ports, the seam tests replace).
portfind findport(const portspec& spec);

// Why nothing matched, in plain words naming the port as given.
QString notfound(const portspec& spec);

// {"vendor": "0403", "product": "6001", "serial": "A1B2" or null} of the listed port at
// location, or null when it is not listed or has no USB identity.
QJsonValue usbidentity(const QString& location);

// Tells one device at a path from the next one plugged in at the same path (posix/files.h).
using posix::nodeid;

} // namespace cli
