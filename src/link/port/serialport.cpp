#include "link/port/serialport.h"

#include <QSerialPortInfo>
#include <mutex>

namespace serialsr {

namespace {
portlister& lister() {
    static portlister l;
    return l;
}
} // namespace

QList<portentry> ports() {
    return lister() ? lister()() : systemports();
}

namespace {
QList<portentry> enumerate() {
    QList<portentry> out;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& i : infos) {
        portentry e;
        e.name = i.portName();
        e.location = i.systemLocation();
        e.description = i.description();
        e.serialnumber = i.serialNumber();
        e.hasids = i.hasVendorIdentifier() && i.hasProductIdentifier();
        e.vendor = i.vendorIdentifier();
        e.product = i.productIdentifier();
        out.push_back(e);
    }
    return out;
}
} // namespace

QList<portentry> systemports() {
    // The station's engine and its window look from two threads.
    static std::mutex guard;
    static qint64 stamp = -1;
    static QList<portentry> last;
    const qint64 now = devicestamp();
    {
        const std::lock_guard<std::mutex> lock(guard);
        if (now != -1 && now == stamp) return last;
    }
    QList<portentry> list = enumerate();
    const std::lock_guard<std::mutex> lock(guard);
    stamp = now;
    last = list;
    return list;
}

void setportlister(portlister l) {
    lister() = std::move(l);
}

bool findport(const QString& name, QString& location) {
    bool found = false;
    const QList<portentry> list = ports();
    for (const portentry& e : list)
        if (e.name.compare(name, Qt::CaseInsensitive) == 0) {
            location = e.location; // the last one wins
            found = true;
        }
    return found;
}

bool portlost(QSerialPort::SerialPortError e) {
    return e == QSerialPort::ResourceError || e == QSerialPort::ReadError ||
           e == QSerialPort::WriteError;
}

void lineset(QSerialPort& port) {
    port.setBaudRate(QSerialPort::Baud38400);
    port.setParity(QSerialPort::OddParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
}

bool openport(QSerialPort& port, QString* reason, QSerialPort::SerialPortError* kind) {
    if (port.isOpen()) return true;
    bool opened = port.open(QIODevice::ReadWrite);
    // A pseudo-terminal carries no parity: the kernel drops it from the settings without an
    // error, and an open whose only change left is the parity is then refused. The 8O1
    // settings are asked for first; only a pseudo-terminal that refuses them is opened
    // without the parity it cannot carry. A real port's refusal is reported as it is.
    if (!opened && port.parity() != QSerialPort::NoParity && pseudoterminal(port.portName())) {
        const QSerialPort::Parity asked = port.parity();
        port.clearError();
        port.setParity(QSerialPort::NoParity);
        opened = port.open(QIODevice::ReadWrite);
        if (!opened) port.setParity(asked);
    }
    if (!opened) {
        QString why = port.errorString();
        QSerialPort::SerialPortError what = port.error();
        // Qt says "permission" when another program holds the port's lock; the user's own
        // rights are then not the matter.
        if (what == QSerialPort::PermissionError && heldbyanother(port.portName())) {
            why = QStringLiteral("the port is in use by another program");
            what = QSerialPort::ResourceError;
        }
        if (reason) *reason = why;
        if (kind) *kind = what;
        port.clearError();
        return false;
    }
    // Opening a tty raises DTR; the device wants it low. A pty cannot do this: not an error.
    if (!port.setDataTerminalReady(false)) port.clearError();
    lowlatencyatopen(port);
    return true;
}

QString openfaultdetail(const QString& device, const QString& reason,
                        QSerialPort::SerialPortError kind) {
    QString text = QStringLiteral("%1: %2.").arg(device, reason);
    const QString hint = openfaulthint(kind);
    if (!hint.isEmpty())
        text += QStringLiteral("\n\nThis user may not use the serial port. ") + hint;
    return text;
}

} // namespace serialsr
