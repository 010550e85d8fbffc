#include "link/port/serialport.h"

#include <QSerialPortInfo>

namespace serialsr {

namespace {
lowlatencyfn lowlatencyhook = nullptr;

portlister& lister() {
    static portlister l;
    return l;
}
} // namespace

QList<portentry> ports() {
    return lister() ? lister()() : systemports();
}

QList<portentry> systemports() {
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

void setlowlatency(lowlatencyfn fn) {
    lowlatencyhook = fn;
}

void lineset(QSerialPort& port) {
    port.setBaudRate(QSerialPort::Baud38400);
    port.setParity(QSerialPort::OddParity);
    port.setDataBits(QSerialPort::Data8);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
}

bool openport(QSerialPort& port, QString* reason, QSerialPort::SerialPortError* code) {
    if (port.isOpen()) return true;
    if (!port.open(QIODevice::ReadWrite)) {
        if (reason) *reason = port.errorString();
        if (code) *code = port.error();
        port.clearError();
        return false;
    }
    // Opening a tty raises DTR; the device wants it low. A pty cannot do this: not an error.
    if (!port.setDataTerminalReady(false)) port.clearError();
    // A driver that refuses (a pty does) leaves the port as it is: not an error.
    (lowlatencyhook ? lowlatencyhook : lowlatency)(static_cast<int>(port.handle()));
    return true;
}

} // namespace serialsr
