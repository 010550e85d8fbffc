// The serial-port side of the link, shared by the window and any headless front end:
// the port list seam, the line settings and opening a port.
#pragma once

#include <QList>
#include <QSerialPort>
#include <QString>
#include <functional>

namespace serialsr {

struct portentry {
    QString name;     // as the port list shows it and the settings store it
    QString location; // what QSerialPort opens (a device path)
    QString description;
    QString serialnumber;
    bool hasids = false;
    quint16 vendor = 0;
    quint16 product = 0;
};

using portlister = std::function<QList<portentry>()>;

// The machine's serial ports in the system's order. Tests replace the lister to offer
// pseudo-terminals; pass nullptr to go back to the system's list.
QList<portentry> ports();
// Always the system's own list. Reading it costs the system's port enumeration (on Linux,
// thousands of file calls); while no device node has come or gone since the last reading
// (devicestamp()), that reading is given again, so a port waited for is cheap to look for.
QList<portentry> systemports();
// When the system's device nodes last changed, as a number that differs after any change, or
// -1 where that cannot be told, or not yet safely (a change in the same clock tick as the
// reading would not move the number).
qint64 devicestamp();
void setportlister(portlister lister);

// The location of the listed port called name, letter case ignored; of several, the last.
// False when none is listed under that name.
bool findport(const QString& name, QString& location);

// The errors of a port that has gone away (unplugged, hung up). Such a port reports them
// again and again for as long as it stays open.
bool portlost(QSerialPort::SerialPortError e);

// 38400 baud, 8 data bits, odd parity, one stop bit, no flow control.
void lineset(QSerialPort& port);

// Opens the assigned port with DTR off. A port that cannot drive DTR (a pseudo-terminal,
// some adapters) is still open and usable. A pseudo-terminal whose line settings the system
// refuses is opened without parity, which it does not carry. On failure, reason says why
// and kind which failure it was.
bool openport(QSerialPort& port, QString* reason = nullptr,
              QSerialPort::SerialPortError* kind = nullptr);

// The detail text for a port that would not open: the reason in plain words and, where
// there is one, the fix (openfaulthint()).
QString openfaultdetail(const QString& device, const QString& reason,
                        QSerialPort::SerialPortError kind);
// The fix for a port that would not open, as a sentence, or empty when there is none: for a
// permission error, the "dialout" group. Both front ends give it.
QString openfaulthint(QSerialPort::SerialPortError kind);

// Whether a port that would not open for want of permission is one this user may open: then
// another program holds it (its lock). name as a port's portName() gives it, or a path.
bool heldbyanother(const QString& name);

// A pseudo-terminal (a device simulator's port), as the system tells it; name as a port's
// portName() gives it, or a path.
bool pseudoterminal(const QString& name);

// Ask the driver to pass received bytes on at once instead of holding them for its
// latency timer. The driver keeps the setting after the program ends (USB adapters do),
// so openport takes back at close what it set at open. On Windows the port's driver has a
// setting of its own and openport leaves it as it is: what follows this function is made
// on POSIX systems alone (serialport_posix.cpp).
void lowlatencyatopen(QSerialPort& port);
enum class latency { refused, alreadyset, set };
latency lowlatency(int fd);
bool restorelatency(int fd); // clears the low-latency flag again
// What openport uses for both (tests record them); nullptr: the real requests.
using lowlatencyfn = latency (*)(int fd);
using restorelatencyfn = bool (*)(int fd);
void setlowlatency(lowlatencyfn fn, restorelatencyfn restore = nullptr);

} // namespace serialsr
