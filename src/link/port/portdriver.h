// One port: the serial port, its core object and the 50 ms tick. The window and download-cli
// open ports only through it: it feeds the core with the bytes that arrive and with the tick,
// writes its frames, and closes a port that has gone away on the first error, reporting it
// once and telling the core.
#pragma once

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <string>

#include "link/link.h"

namespace serialsr {

class portdriver : public QObject {
    Q_OBJECT
  public:
    static constexpr int tickms = 50; // the acknowledgement wait counts in these

    explicit portdriver(QObject* parent = nullptr);

    QSerialPort* port() { return &port_; }
    link& core() { return core_; }
    // Not started: the owner starts it; each timeout ticks the core.
    QTimer* ticker() { return &ticker_; }

    // The line settings, then openport() on location; a port already open is closed first.
    // The core hears of the change: nothing of a pass under way goes to the port opened.
    // On failure, reason and kind say why.
    bool open(const QString& location, QString* reason = nullptr,
              QSerialPort::SerialPortError* kind = nullptr);
    void close(); // the core hears of it as of a change of port
    // Every byte waiting in the port to the core.
    void receive();
    // All of frame in one write, handed to the driver at once. False when the port is closed.
    bool write(const std::string& frame);

  signals:
    // The port went away (portlost) and is closed now; the core knows.
    void lost(QSerialPort::SerialPortError e);

  private:
    link core_;
    QSerialPort port_{this};
    QTimer ticker_{this};
};

} // namespace serialsr
