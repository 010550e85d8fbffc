// One port's firmware transfer: the core driven by a QSerialPort and a 50 ms timer, the
// way the window drives it, with the end, idle and lost-port rules a script needs.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QSerialPort>
#include <set>
#include <string>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/report.h"
#include "link/port/portdriver.h"
#include "link/serialsr.h"

namespace cli {

// Sets the core's protocol, opens the image and checks it fits the product. On failure
// error says why; rep gets the image's facts either way.
bool loadimage(const options& o, runreport& rep, QString& error);

// The device path to open for PORT: a path as it is, a name through the port list as the
// window looks it up.
bool findport(const QString& name, QString& device, QString& error);

class flasher : public QObject, public serialsr::host {
    Q_OBJECT
  public:
    flasher(const options& o, display& out, QObject* parent = nullptr);
    ~flasher() override;

    int run(); // the exit status
    void interrupt();

    void write(const std::string& frame) override;
    void monitorrow(const std::string& row) override;
    void message(const std::string& text) override;
    void updprogress(int32_t n) override;
    void downdone(bool atend) override;
    void stalled(uint64_t, uint64_t) override {} // --idle decides when a quiet device fails

  private:
    enum class phase {
        ready,
        sending, // Send pressed: answering the device's requests
        closing, // image out (and the restart pressed): last bytes on their way out
        over,
    };

    const options& opt_;
    display& out_;
    QString port_;
    serialsr::portdriver link_;
    QEventLoop loop_;
    QElapsedTimer quiet_; // since the last frame either way
    phase phase_ = phase::ready;
    bool ended_ = false;
    quint64 blockwrites_ = 0;
    quint64 blocksneeded_ = 0;
    qint64 total_ = 0;
    runreport rep_;
    int code_ = 0;
    std::set<std::string> said_;

    void arrived();
    void tick();
    void portlost(QSerialPort::SerialPortError e);
    void step();
    void complete();
    void fail(int code, const QString& text);
    int conclude(int code, const QString& error);
    QString sentof() const;
};

} // namespace cli
