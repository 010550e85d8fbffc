// One port's run: wait for the port when asked to, flash the device on it, and with --loop
// one device after another as each is unplugged and the next plugged in.
#pragma once

#include <QEventLoop>
#include <QObject>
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

    station(const options& o, display& out, QObject* parent = nullptr);
    ~station() override;

    int run(); // the exit status
    // SIGINT or SIGTERM. In a loop the first lets the device under way finish and the
    // second interrupts it; otherwise the run under way is interrupted at once.
    void interrupt();

  private:
    const options& opt_;
    display& out_;
    portspec spec_;
    runlog log_;
    QEventLoop wait_;
    bool waiting_ = false;
    bool stop_ = false;
    int signals_ = 0;
    flasher* current_ = nullptr;
    int device_ = 0; // the number of the device under way
    int done_ = 0;
    int failed_ = 0;
    bool timedout_ = false; // --wait ran out with no device
    QString lastdevice_;    // the location of the device last flashed
    nodeid lastnode_;

    int flashone(bool& endloop);
    int findandflash(flasher& f, QJsonValue& usb, bool& endloop);
    bool pollfor(const std::function<bool()>& check, qint64 limitms);
    QString seconds(double s) const;
};

} // namespace cli
