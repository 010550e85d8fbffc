// The serial-port driver that the window and download-cli share: it feeds the core with the
// bytes that arrive and with the 50 ms tick, writes its frames, and closes a port that has
// gone away on the first error, reporting it once.
#pragma once

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <string>

namespace serialsr {

class portdriver : public QObject {
    Q_OBJECT
  public:
    static constexpr int tickms = 50; // the acknowledgement wait counts in these

    explicit portdriver(QObject* parent = nullptr);

    QSerialPort* port() { return &port_; }
    // Not started: the owner connects it to its handler, which calls tick().
    QTimer* ticker() { return &ticker_; }

    // The line settings, then openport() on location. On failure, detail says why in plain
    // words, with the fix where there is one (openfaulthint()).
    bool open(const QString& location, QString* detail = nullptr);
    // Every byte waiting in the port to the core. True when the core accepted a frame.
    bool receive();
    // One tick of the timer: the acknowledgement wait, then the presses waiting for it.
    void tick();
    // All of frame in one write, handed to the driver at once. False when the port is closed.
    bool write(const std::string& frame);

  signals:
    // The port went away (portlost) and is closed now.
    void lost(QSerialPort::SerialPortError e);

  private:
    QSerialPort port_{this};
    QTimer ticker_{this};
};

} // namespace serialsr
