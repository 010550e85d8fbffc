#include "link/port/portdriver.h"

#include "link/port/serialport.h"
#include "link/serialsr.h"
#include "transfer/transfer.h"

#include <cerrno>
#include <unistd.h>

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
    connect(&port_, &QIODevice::aboutToClose, this, [this] {
        fd_ = -1;
        queued_ = false;
    });
}

bool portdriver::open(const QString& location, QString* reason,
                      QSerialPort::SerialPortError* code) {
    port_.setPortName(location);
    lineset(port_);
    const bool ok = openport(port_, reason, code);
    fd_ = ok ? static_cast<int>(port_.handle()) : -1;
    return ok;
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

bool portdriver::receivenow() {
    if (fd_ < 0) return false;
    const uint64_t before = stats.framesin;
    char buf[4096];
    ssize_t n;
    do n = ::read(descriptor(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        datain(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
        // Ready but empty: hung up or unplugged (the line settings make a quiet read return
        // nothing rather than wait, so poll()'s word is what tells the two apart).
        port_.close();
        port_.clearError();
        emit lost(QSerialPort::ReadError);
    }
    return stats.framesin != before;
}

bool portdriver::queued() {
    if (queued_) queued_ = port_.isOpen() && port_.bytesToWrite() > 0;
    return queued_;
}

void portdriver::tick() {
    serialsr::tick();
    afterTick();
}

bool portdriver::write(const std::string& frame) {
    if (fd_ < 0) { // opened by its owner rather than by open(), or closed
        if (!port_.isOpen()) return false;
        fd_ = static_cast<int>(port_.handle());
    }
    const char* data = frame.data();
    size_t left = frame.size();
    // With nothing queued before it, the frame goes to the driver at once by the descriptor:
    // through QSerialPort's buffer it would cost a second wake-up per frame, for a
    // write-ready notice with nothing left to write. Whatever the driver does not take, and
    // any error, goes the usual way, which queues the rest and reports the error.
    if (!queued()) {
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n <= 0) break;
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (left > 0) {
        queued_ = true;
        port_.write(data, static_cast<qint64>(left));
        port_.flush(); // to the driver now, not on the next event-loop pass
    }
    return true;
}

} // namespace serialsr
