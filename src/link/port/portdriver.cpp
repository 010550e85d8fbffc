#include "link/port/portdriver.h"

#include "link/port/serialport.h"
#include "link/serialsr.h"
#include "transfer/transfer.h"

namespace serialsr {

portdriver::portdriver(QObject* parent) : QObject(parent) {
    ticker_.setInterval(tickms);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&port_, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        if (!portlost(e) || !port_.isOpen()) return;
        port_.close(); // on the first error: a lost port repeats it until it is closed
        port_.clearError();
        emit lost(e);
    });
}

bool portdriver::open(const QString& location, QString* detail) {
    port_.setPortName(location);
    lineset(port_);
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (openport(port_, &reason, &kind)) return true;
    if (detail) {
        const QString hint = openfaulthint(kind);
        *detail = hint.isEmpty() ? reason : reason + QStringLiteral(". ") + hint;
    }
    return false;
}

bool portdriver::receive() {
    const uint64_t before = stats.framesin;
    // Read in place: a request comes a few bytes at a time, and a copy per wake-up adds up.
    char buf[4096];
    qint64 n = 0;
    while (port_.bytesAvailable() > 0 && (n = port_.read(buf, sizeof buf)) > 0)
        datain(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    return stats.framesin != before;
}

void portdriver::tick() {
    serialsr::tick();
    afterTick();
}

bool portdriver::write(const std::string& frame) {
    if (!port_.isOpen()) return false;
    port_.write(frame.data(), static_cast<qint64>(frame.size()));
    port_.flush(); // to the driver now, not on the next event-loop pass
    return true;
}

} // namespace serialsr
