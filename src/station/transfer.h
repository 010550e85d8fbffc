// One device's firmware transfer on one port: a port driver and its core object on the
// application's event loop. The core decides how the transfer goes and tells this host what
// happened; the transfer turns that into the device's record with its outcome.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTimer>
#include <memory>
#include <set>
#include <string>

#include "link/link.h"
#include "link/port/portdriver.h"
#include "station/engine.h"

namespace station {

class transfer : public QObject, public serialsr::host {
    Q_OBJECT
  public:
    // base: the record as far as it is known before the port is opened (the image, the
    // product, the slot and the device's number).
    transfer(const job& j, const record& base, QObject* parent = nullptr);
    ~transfer() override;

    // Ends the run before a port was opened.
    void refuse(int code, const QString& error);
    // Opens device (trying again for up to retryms while it will not open) and flashes image
    // on it. finished() follows once the run is over.
    void start(const QString& device, std::unique_ptr<serialsr::binstream> image, int retryms = 0);
    void interrupt();
    bool running() const { return phase_ == phase::sending || phase_ == phase::closing; }
    int code() const { return code_; } // -1 while the run is not over
    const record& result() const { return rec_; }

    void framewritten(const std::string& frame, frames::kind what) override;
    void monitorrow(const std::string& row) override;
    void message(const std::string& text) override;
    void updprogress(int32_t n) override;
    void stalled(uint64_t sent, uint64_t total) override;
    void ended(serialsr::outcome how, uint64_t sent, uint64_t total) override;
    void changed(serialsr::state s) override;

  signals:
    void progress(qint64 sent, qint64 total);
    void monitored(const QString& row); // only with job::monitor
    void note(const QString& text);     // what the core tells the operator, once each
    // The run is over with this exit status; result() holds its record. Always queued: never
    // inside a core call or the call that began the run, so the receiver may delete the
    // transfer (deleteLater).
    void finished(int code);

  private:
    enum class phase {
        ready,   // the port not open yet
        sending, // Send pressed: the core answers the device's requests
        closing, // the pass is over: the restart and the last bytes on their way out
        over,
    };

    const job& job_;
    const QString port_; // the slot, as texts name it
    serialsr::portdriver link_;
    std::unique_ptr<serialsr::binstream> image_; // until the core takes it
    QTimer retry_;                               // the next attempt to open the port
    qint64 openuntil_ = 0;                       // the last attempt, on retryclock_
    QElapsedTimer retryclock_;
    QTimer closing_; // the last bytes' time limit: a port that takes no more fails
    bool interrupted_ = false;
    bool restartdue_ = false; // the pass is complete; the restart frame is not out yet
    bool allout_ = false;     // closing, and the core has nothing left to write
    QString verdict_;         // the outcome's words when the exit status's own will not do
    phase phase_ = phase::ready;
    qint64 total_ = 0;
    record rec_;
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

} // namespace station
