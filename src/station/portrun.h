// One port of the station: it waits for a device, opens its port, flashes it through a port
// driver and its core object, restarts it, waits for it to go and, with loop, for the next
// one. Where it stands is one of station/portstates.h's states, and that table runs it:
// timers, the port and the core only raise events, each taken in turn on the port's own
// thread; the row's action is the code that runs. It knows its engine only as its host.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTimer>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/port/portdriver.h"
#include "station/hand.h"
#include "station/ports.h"
#include "station/portstates.h"
#include "station/words.h"

namespace station {

class portrun;
class portwatch;

// What a port asks of the run and tells it. Called on the port's thread: a host on another
// thread hands what it is told on to its own (a mailbox); admit() alone answers at once.
struct porthost {
    virtual ~porthost() = default;
    // Whether a device may begin on the port, asked once as it appears (and as it is
    // released): begins takes its place in the job's count and the unit label waiting for it
    // (unit; empty: none waits); norecords and nounit hold it (the job requires records that
    // cannot be stored now, or a label none waits for); full begins no device more. number:
    // the device's on the port.
    enum class admission { begins, full, norecords, nounit };
    virtual admission admit(portrun& p, int number, QString& unit) = 0;
    // The device is held: why in a few words ("no unit label"), and the sentence the
    // operator reads; unheld: the port has left the state held (begun, gone or over). Called
    // on the port's thread as it happens.
    virtual void held(portrun& p, const QString& why, const QString& said) = 0;
    virtual void unheld(portrun& p) = 0;
    // number: the device looked for next.
    virtual void waiting(portrun& p, int number) = 0;
    virtual void started(portrun& p, const record& rec) = 0;
    virtual void progress(portrun& p, qint64 sent, qint64 total) = 0;
    virtual void monitorrow(portrun& p, const QString& row) = 0;
    virtual void note(const QString& text) = 0;
    // A device's run is over with its record. A record that cannot be kept (the run log)
    // is told back through unkept().
    virtual void ended(portrun& p, const record& rec) = 0;
    // The port is over: no device more (state over), with its exit status and counts.
    virtual void over(portrun& p, int code, int done, int failed) = 0;
};

class portrun : public QObject, public serialsr::host {
    Q_OBJECT
  public:
    static constexpr int settlems = 2000; // a port that appeared may refuse to open this long
    static constexpr int retryms = 200;   // between attempts to open a port that refuses

    // Who hears the system's notices of ports coming and going: the port itself (a
    // station/portwatch.h of its own), or its owner, who tells it through noticed().
    enum class notices { own, told };

    // base: the record every device's starts from (the image's facts, the product). image:
    // the image's bytes, copied for each device. waitms: how long to wait for the port (and
    // with loop for each next device): -1 for ever, 0 not at all (a path is then opened as
    // it is).
    portrun(porthost& host, const job& j, int slot, const portspec& spec, qint64 waitms,
            const record& base, const std::vector<uint8_t>& image, notices heard = notices::own,
            QObject* parent = nullptr);
    ~portrun() override;

    // The table's events from outside, from any thread: each is taken on the port's own,
    // once the call that raised it is over.
    void start() { from(portevent::start); }
    void stop() { from(portevent::stop); }
    void interrupt() { from(portevent::interrupt); }
    // What held a device back may be over (a unit label came, records can be stored).
    void release() { from(portevent::release); }
    // The system says ports may have come or gone (notices::told).
    void noticed() { from(portevent::changed); }
    // A record could not be kept: no device follows, and the port's status says so.
    void unkept();
    // On the port's thread, as its owner ends: the device under way is interrupted and its
    // record told now, not in a later turn of the event loop.
    void endnow();

    portstate state() const { return state_; }
    // A device is under way: its port opened or being opened.
    bool busy() const;
    int slot() const { return slot_; }
    int number() const { return number_; } // the device under way or last
    int done() const { return done_; }     // devices done on the port so far
    int failed() const { return failed_; } // and failed
    const QString& port() const { return spec_.text; }
    int code() const { return code_; } // the port's exit status once over
    // The last device's record; none when no device's run ended.
    bool hasrecord() const { return hasrecord_; }
    const record& last() const { return rec_; }
    // How often each row was taken so far (the tests see every row reached).
    const std::vector<int>& taken() const { return taken_; }

    // ---- the core's host: each becomes an event, or is told on ----
    void framewritten(const std::string& frame, frames::kind what) override;
    void monitorrow(const std::string& row) override;
    void message(const std::string& text) override;
    void updprogress(int32_t n) override;
    void stalled(uint64_t sent, uint64_t total) override;
    void ended(serialsr::outcome how, uint64_t sent, uint64_t total) override;
    void changed(serialsr::state s) override;

  private:
    struct raised {
        portevent what;
        serialsr::outcome how;             // passended
        QString text;                      // refused, portgone, several, unfit: why
        QSerialPort::SerialPortError kind; // refused
        raised(portevent e, serialsr::outcome h = serialsr::outcome::none, QString t = {},
               QSerialPort::SerialPortError k = QSerialPort::NoError)
            : what(e), how(h), text(std::move(t)), kind(k) {}
    };

    mailbox box_{this}; // what other threads hand the port
    porthost& host_;
    const job job_;
    const int slot_;
    const portspec spec_;
    const qint64 waitms_;
    const record base_;
    const std::vector<uint8_t>& image_;
    portstate state_ = portstate::fresh;
    std::deque<raised> queue_;
    bool taking_ = false;    // inside take(): what is raised waits its turn
    bool scheduled_ = false; // a queued take() is on its way
    std::vector<int> taken_;
    // The host's answer to whether the device may begin, asked once per event.
    bool asked_ = false;
    porthost::admission answer_ = porthost::admission::full;
    QString unit_; // the unit label that answer gave the device

    portwatch* watch_ = nullptr; // notices::own: its own, a child
    QTimer deadline_;            // waiting: the wait's limit; closing: the last bytes'
    QTimer retry_;               // settling: the next attempt to open
    QElapsedTimer settling_;
    std::unique_ptr<serialsr::portdriver> link_; // the device's port and core, while open
    QString lastdevice_;                         // the location of the device last flashed
    nodeid lastnode_;
    // What the guard "another device follows" reads besides the job: a stop came (the row's
    // action "begin no device more") or a record could not be kept.
    bool nomore_ = false;
    int number_ = 0;
    int done_ = 0;
    int failed_ = 0;
    int worst_ = 0;
    int code_ = -1;
    record rec_;
    bool hasrecord_ = false;
    qint64 total_ = 0;
    std::set<std::string> said_;

    void from(portevent e);
    void raise(raised r);
    void raise(portevent e) { raise(raised(e)); }
    void take();
    void move(const portrow& row, const raised& r);
    bool holds(portguard g, const raised& r);
    porthost::admission admission();
    void perform(portaction a, const raised& r);
    void settle(portoutcome o, const raised& r);
    void lookup();
    void opennow();
    void closeport(bool drain);
    void tell();
    void nodevice(const raised& r);
    bool live() const;
    QString sentof() const;
};

} // namespace station
