// One device's firmware transfer on one port: a port driver and its core object on the
// application's event loop. The core decides how the transfer goes and tells this host what
// happened; the flasher turns that into the run's end, its exit status and its report.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTimer>
#include <memory>
#include <set>
#include <string>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/report.h"
#include "link/link.h"
#include "link/port/portdriver.h"

namespace cli {

// Reads the image and checks that it fits the product. On failure (nullptr) error says why;
// rep gets the image's facts either way.
std::unique_ptr<serialsr::binstream> loadimage(const options& o, runreport& rep, QString& error);

class flasher : public QObject, public serialsr::host {
    Q_OBJECT
  public:
    // row: the port's line on the display.
    flasher(const options& o, display& out, int row = 0, QObject* parent = nullptr);
    ~flasher() override;

    // Loads the image. False when it is unusable: the run is then over (exit status 3).
    bool prepare();
    // Ends the run before a port was opened, with its report.
    void refuse(int code, const QString& error);
    // Opens device (trying again for up to retryms while it will not open) and flashes it.
    // finished() follows once the run is over.
    void start(const QString& device, int retryms = 0);
    void interrupt();
    bool running() const { return phase_ == phase::sending || phase_ == phase::closing; }
    int code() const { return code_; } // -1 while the run is not over
    const runreport& report() const { return rep_; }

    void framewritten(const std::string& frame, frames::kind what) override;
    void monitorrow(const std::string& row) override;
    void message(const std::string& text) override;
    void updprogress(int32_t n) override;
    void stalled(uint64_t sent, uint64_t total) override;
    void ended(serialsr::outcome how, uint64_t sent, uint64_t total) override;
    void changed(serialsr::state s) override;

  signals:
    // The run is over with this exit status. Always queued: never inside a core call or the
    // call that began the run, so the receiver may delete the flasher (deleteLater).
    void finished(int code);

  private:
    enum class phase {
        ready,   // the port not open yet
        sending, // Send pressed: the core answers the device's requests
        closing, // the pass is over: the restart and the last bytes on their way out
        over,
    };

    const options& opt_;
    display& out_;
    const int row_;
    QString port_;
    serialsr::portdriver link_;
    std::unique_ptr<serialsr::binstream> image_; // until the core takes it
    QString device_;
    QTimer retry_;         // the next attempt to open the port
    qint64 openuntil_ = 0; // the last attempt, on retryclock_
    QElapsedTimer retryclock_;
    QTimer closing_; // the last bytes' time limit: a port that takes no more fails
    bool interrupted_ = false;
    bool restartdue_ = false; // the pass is complete; the restart frame is not out yet
    bool allout_ = false;     // closing, and the core has nothing left to write
    QString words_; // the end of the progress line when the exit status's words will not do
    phase phase_ = phase::ready;
    qint64 total_ = 0;
    runreport rep_;
    int code_ = -1;
    int endcode_ = 0; // the status once everything due has gone out
    QString endtext_; // and why, when it is not 0
    std::set<std::string> said_;

    void tryopen();
    void begin();
    void arrived();
    void ticked();
    void portlost(const QString& kind);
    void finishpass();
    void step();
    void complete();
    void fail(int code, const QString& text);
    void conclude(int code, const QString& error);
    QString sentof() const;
};

} // namespace cli
