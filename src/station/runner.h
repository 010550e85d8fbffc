// One port's runner: wait for the port when asked to, flash the device on it, and with loop
// one device after another as each is unplugged and the next plugged in. Driven by timers and
// the transfer's finished() on the application's event loop. One class for a port given
// alone, a port of a list and a port a pattern found: what differs is the wait it is given
// and what its host (the engine) says.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "station/engine.h"
#include "station/ports.h"

namespace station {

class runner;
class transfer;

// What a runner asks of the run and tells it.
struct runnerhost {
    virtual ~runnerhost() = default;
    // The record a device's run starts from: the image's facts, the product.
    virtual const record& base() const = 0;
    // The image, a copy for each device.
    virtual std::unique_ptr<serialsr::binstream> image() const = 0;
    // A device may begin on the runner's port (the count of the job).
    virtual bool admit(runner& r) = 0;
    virtual void waiting(runner& r) = 0;
    virtual void started(runner& r, const record& rec) = 0;
    virtual void progress(runner& r, qint64 sent, qint64 total) = 0;
    virtual void monitorrow(runner& r, const QString& row) = 0;
    virtual void note(const QString& text) = 0;
    // A device's run is over; false when its record could not be kept (the run log), which
    // ends the runner's loop.
    virtual bool ended(runner& r, const record& rec) = 0;
    virtual void over(runner& r) = 0; // always queued, never inside start()
};

class runner : public QObject {
    Q_OBJECT
  public:
    static constexpr int pollms = 200;    // how often a missing or present port is looked at
    static constexpr int settlems = 2000; // a port that appeared may refuse to open this long

    // spec: the port. waitms: how long to wait for the port (and with loop for each next
    // device): -1 for ever, 0 not at all (a path is then opened as it is).
    runner(runnerhost& host, const job& j, int slot, const portspec& spec, qint64 waitms,
           QObject* parent = nullptr);
    ~runner() override;

    void start();
    // No device begins after the one under way, which finishes; then the runner is over.
    void finishup();
    // The device under way is interrupted, or the wait for one ends.
    void abort();
    // A device is being flashed (or its port opened), not waited for.
    bool busy() const { return current_ != nullptr && !poll_.isActive(); }
    int slot() const { return slot_; }
    int number() const { return number_; } // the device under way or last
    int done() const { return done_; }
    int failed() const { return failed_; }
    int begun = 0; // devices admitted, for a count of the port's own
    const QString& port() const { return spec_.text; }
    bool over() const { return code_ >= 0; }
    int code() const { return code_; }
    // The last device's record; none when no device's run ended.
    bool hasrecord() const { return hasrecord_; }
    const record& last() const { return last_; }

  private:
    runnerhost& host_;
    const job& job_;
    const int slot_;
    const portspec spec_;
    const qint64 waitms_;
    QTimer poll_;
    QElapsedTimer since_;
    qint64 limitms_ = -1;
    std::function<bool()> check_;    // what the poll waits for
    std::function<void(bool)> then_; // and what follows: true when it came
    bool stop_ = false;
    transfer* current_ = nullptr;
    portfind where_;
    bool endloop_ = false; // nothing more can follow (no port in time, several match, ...)
    int number_ = 0;       // the number of the device under way
    int done_ = 0;
    int failed_ = 0;
    int worst_ = 0;
    bool timedout_ = false; // the wait ran out with no device
    QString lastdevice_;    // the location of the device last flashed
    nodeid lastnode_;
    record last_;
    bool hasrecord_ = false;
    int code_ = -1;

    void pollfor(std::function<bool()> check, qint64 limitms, std::function<void(bool)> then);
    void polled();
    void cancelpoll();
    void nextdevice();
    void found();
    void devicedone(int code);
    void wrapup();
    void finish(int code);
};

} // namespace station
