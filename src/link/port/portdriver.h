// One port: the serial port, its core object and the tick. The window and download-cli open
// ports only through it: it is the core's reader and writer, feeding it the bytes that arrive
// and the tick and writing its frames, and it closes a port that has gone away on the first
// error, reporting it once and telling the core. The front ends observe the core as its host.
#pragma once

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <string>

#include "link/link.h"

namespace serialsr {

class portdriver : public QObject, public wire {
    Q_OBJECT
  public:
    explicit portdriver(QObject* parent = nullptr);

    QSerialPort* port() { return &port_; }
    link& core() { return core_; }
    // Not started: the owner starts it; each timeout ticks the core.
    QTimer* ticker() { return &ticker_; }

    // The line settings, then openport() on location; a port already open is closed first.
    // The core hears which port is open now: the same one again carries a pass on, and
    // nothing of a pass goes to another. On failure, reason and kind say why.
    bool open(const QString& location, QString* reason = nullptr,
              QSerialPort::SerialPortError* kind = nullptr);
    // Closes the port and opens the one the settings name under "port02name". False when
    // that port is listed but would not open; detail then says why (openfaultdetail). True
    // also when no port is saved or listed.
    bool opensaved(QString* detail = nullptr);
    void close(); // the core hears that no port is open
    // Inside a read of the port: the core's monitor rows come from received bytes.
    bool receiving() const { return receiving_; }
    // All of frame in one write, handed to the driver at once. False when the port is closed.
    bool write(const std::string& frame) override;

  signals:
    // The port went away (portlost) and is closed now; the core knows.
    void lost(QSerialPort::SerialPortError e);
    // A read of the port has been handed to the core.
    void received();

  private:
    link core_{nullptr, this};
    QSerialPort port_{this};
    QTimer ticker_{this};
    bool receiving_ = false;

    void receive(); // every byte waiting in the port to the core
};

} // namespace serialsr
