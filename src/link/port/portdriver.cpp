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

bool portdriver::open(const QString& location, QString* reason,
                      QSerialPort::SerialPortError* code) {
    port_.setPortName(location);
    lineset(port_);
    return openport(port_, reason, code);
}

bool portdriver::receive() {
    const QByteArray bytes = port_.readAll();
    const uint64_t before = stats.framesin;
    datain(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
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
