#include "link/port/portdriver.h"

#include "link/port/serialport.h"
#include "settings/config.h"

namespace serialsr {

portdriver::portdriver(QObject* parent) : QObject(parent) {
    ticker_.setInterval(serialsr::tickms);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, [this] { core_.tick(); });
    connect(&port_, &QSerialPort::readyRead, this, &portdriver::receive);
    connect(&port_, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        if (!portlost(e) || !port_.isOpen()) return;
        port_.close(); // on the first error: a lost port repeats it until it is closed
        port_.clearError();
        core_.portlost();
        emit lost(e);
    });
}

bool portdriver::open(const QString& location, QString* reason,
                      QSerialPort::SerialPortError* kind) {
    // The core hears which port is open afterwards: the same one opened again carries a
    // pass on; on another (or none) the device may not be the one that heard its start frame.
    port_.close();
    port_.setPortName(location);
    lineset(port_);
    const bool opened = openport(port_, reason, kind);
    core_.portchanged(opened ? location.toStdString() : std::string());
    return opened;
}

bool portdriver::opensaved(QString* detail) {
    const std::string saved = config::getstring("port02name");
    QString location;
    if (saved.empty() || !findport(QString::fromStdString(saved), location)) {
        close();
        return true;
    }
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (open(location, &reason, &kind)) return true;
    if (detail) *detail = openfaultdetail(location, reason, kind);
    return false;
}

void portdriver::close() {
    port_.close();
    core_.portchanged({});
}

void portdriver::receive() {
    // Read in place: a request comes a few bytes at a time, and a copy per wake-up adds up.
    char buf[4096];
    qint64 n = 0;
    receiving_ = true;
    while (port_.bytesAvailable() > 0 && (n = port_.read(buf, sizeof buf)) > 0)
        core_.datain(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    receiving_ = false;
    emit received();
}

bool portdriver::write(const std::string& frame) {
    if (!port_.isOpen()) return false;
    port_.write(frame.data(), static_cast<qint64>(frame.size()));
    port_.flush(); // to the driver now, not on the next event-loop pass
    return true;
}

} // namespace serialsr
