// One port's run: wait for the port when asked to, flash the device on it, and with --loop
// one device after another as each is unplugged and the next plugged in. Driven by timers and
// the flasher's finished() on the application's event loop; finished() says when it is over.
#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <functional>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/portspec.h"
#include "cli/runlog.h"

namespace cli {

class flasher;

class station : public QObject {
    Q_OBJECT
  public:
    static constexpr int pollms = 200;    // how often a missing or present port is looked at
    static constexpr int settlems = 2000; // a port that appeared may refuse to open this long

    // o names one port; row: its line on the display.
    station(const options& o, display& out, int row = 0, QObject* parent = nullptr);
    ~station() override;

    void start();
    // SIGINT or SIGTERM. In a loop the first lets the device under way finish and the
    // second interrupts it; otherwise the run under way is interrupted at once.
    void interrupt();
    // No device begins after the one under way, which finishes; then the station is over.
    void finishup();
    // The device under way is interrupted, or the wait for one ends.
    void abort();
    // One port of many (--all): a device begins only when admit() says so (a count over all
    // ports); the device lines name the port's links and serial number; the summary is the
    // caller's.
    void joinhub(std::function<bool()> admit);
    // A device is being flashed (or its port opened), not waited for.
    bool busy() const { return current_ != nullptr && !poll_.isActive(); }
    int done() const { return done_; }
    int failed() const { return failed_; }
    const QString& port() const { return spec_.text; }
    bool over() const { return code_ >= 0; }
    int code() const { return code_; }
    // The last device's run, as --report holds it; empty when none was concluded.
    const QJsonObject& report() const { return report_; }

  signals:
    // The exit status; always queued, never inside start().
    void finished(int code);

  private:
    const options& opt_;
    display& out_;
    const int row_;
    portspec spec_;
    runlog log_;
    QTimer poll_;
    QElapsedTimer since_;
    qint64 limitms_ = -1;
    std::function<bool()> check_;    // what the poll waits for
    std::function<void(bool)> then_; // and what follows: true when it came
    bool stop_ = false;
    int signals_ = 0;
    flasher* current_ = nullptr;
    portfind where_;
    QJsonValue usb_;
    QJsonValue links_;
    std::function<bool()> admit_; // set in a hub
    bool hub_ = false;
    bool endloop_ = false; // nothing more can follow (no port in time, several match, ...)
    int device_ = 0;       // the number of the device under way
    int done_ = 0;
    int failed_ = 0;
    int worst_ = 0;
    bool timedout_ = false; // --wait ran out with no device
    QString lastdevice_;    // the location of the device last flashed
    nodeid lastnode_;
    QJsonObject report_;
    int code_ = -1;

    void pollfor(std::function<bool()> check, qint64 limitms, std::function<void(bool)> then);
    void polled();
    void cancelpoll();
    void nextdevice();
    void found();
    void devicedone(int code);
    void wrapup();
    void finish(int code);
    QString seconds(double s) const;
    QString describe(const portlinks& links) const;
};

} // namespace cli
