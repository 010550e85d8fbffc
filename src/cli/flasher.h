// One port's firmware transfer: the core driven by the window's port driver on the event
// loop, with the end, idle and lost-port rules a script needs.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QSerialPort>
#include <QTimer>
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

class flasher : public QObject, public serialsr::host {
    Q_OBJECT
  public:
    flasher(const options& o, display& out, QObject* parent = nullptr);
    ~flasher() override;

    // Loads the image into the core. False when it is unusable: the run is then over
    // (exit status 3).
    bool prepare();
    // Ends the run before a port was opened, with its report.
    int refuse(int code, const QString& error);
    // Opens device (for up to retryms more while it will not open) and flashes it.
    // The exit status.
    int run(const QString& device, int retryms = 0);
    void interrupt();
    bool running() const { return phase_ == phase::sending || phase_ == phase::closing; }
    int code() const { return code_; }
    const runreport& report() const { return rep_; }

    void write(const std::string& frame) override;
    void monitorrow(const std::string& row) override;
    void message(const std::string& text) override;
    void updprogress(int32_t n) override;
    void downdone(bool atend) override;
    // The core's stall watch, set to --idle: the run fails (exit status 5).
    void stalled(uint64_t sent, uint64_t total) override;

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
    QEventLoop pause_; // between attempts to open the port
    QEventLoop loop_;  // the transfer, until the run is over
    QTimer closing_;   // the last bytes' time limit: a port that takes no more fails
    bool interrupted_ = false;
    QString words_; // the end of the progress line when the exit status's words will not do
    phase phase_ = phase::ready;
    bool ended_ = false;
    quint64 blockwrites_ = 0;
    quint64 blocksneeded_ = 0;
    qint64 total_ = 0;
    runreport rep_;
    int code_ = -1;   // -1: the run is not over
    int endcode_ = 0; // the status once everything due has gone out
    QString endtext_; // and why, when it is not 0
    std::set<std::string> said_;
    const std::string restartframe_; // to tell the restart among the frames written
    const size_t blockwritesize_;    // every block-write frame has this length

    bool openport(const QString& device, int retryms);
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
