#include "cli/station.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>

#include "cli/exitcodes.h"
#include "cli/flasher.h"

namespace cli {

station::station(const options& o, display& out, QObject* parent)
    : QObject(parent), opt_(o), out_(out) {
    QString error;
    parseportspec(o.ports.value(0), spec_, error); // checked with the options
}

station::~station() = default;

QString station::seconds(double s) const {
    return QStringLiteral("%1 s").arg(s);
}

// Runs the event loop until check() holds (true), limitms passes (a negative limit: never)
// or a signal asks to stop (false). check() runs at once and then every pollms.
bool station::pollfor(const std::function<bool()>& check, qint64 limitms) {
    if (check()) return true;
    if (stop_ || limitms == 0) return false;
    QElapsedTimer since;
    since.start();
    bool met = false;
    QTimer timer;
    timer.setInterval(pollms);
    connect(&timer, &QTimer::timeout, this, [&] {
        if (check()) {
            met = true;
            wait_.quit();
        } else if (limitms > 0 && since.elapsed() >= limitms) {
            wait_.quit();
        }
    });
    timer.start();
    waiting_ = true;
    wait_.exec();
    waiting_ = false;
    return met;
}

void station::interrupt() {
    ++signals_;
    stop_ = true;
    if (waiting_) {
        wait_.quit();
        return;
    }
    if (!current_) return;
    if (opt_.loop && signals_ == 1 && current_->running()) {
        out_.note(QStringLiteral("%1: finishing device %2, then stopping (signal again to "
                                 "interrupt it)")
                      .arg(spec_.text)
                      .arg(device_));
        return;
    }
    current_->interrupt();
}

// One device: find the port (waiting if asked), flash it, log it. endloop: nothing more
// can follow (no port in time, several ports match, the image or the log failed).
int station::flashone(bool& endloop) {
    QJsonValue usb(QJsonValue::Null);
    flasher f(opt_, out_);
    int code = findandflash(f, usb, endloop);
    if (f.code() >= 0 && log_.isopen()) { // a run that ended, with its report
        QJsonObject record = f.report().json();
        record["device"] = device_;
        record["usb"] = usb;
        QString error;
        if (!log_.append(record, error)) {
            out_.note(error);
            code = std::max(code, exitcode::failed);
            endloop = true;
        }
    }
    return code;
}

int station::findandflash(flasher& f, QJsonValue& usb, bool& endloop) {
    current_ = &f;
    struct unset {
        flasher*& p;
        ~unset() { p = nullptr; }
    } guard{current_};

    const bool waits = opt_.loop || opt_.wait >= 0;
    if (opt_.loop) out_.begin(0, device_);
    if (!f.prepare()) {
        endloop = true;
        return f.code();
    }

    portfind where;
    if (!waits && spec_.how == portspec::kind::path) {
        // Opened as it is: the failure to open names the reason.
        where.what = portfind::result::one;
        where.device = spec_.text;
    } else {
        // With --loop and no --wait, the next device is awaited for ever.
        const qint64 limit = opt_.wait > 0                 ? static_cast<qint64>(opt_.wait * 1000)
                             : opt_.wait == 0 || opt_.loop ? -1
                                                           : 0;
        pollfor(
            [&] {
                where = findport(spec_);
                return where.what != portfind::result::none;
            },
            limit);
    }
    if (where.what == portfind::result::several) {
        endloop = true;
        return f.refuse(exitcode::usage,
                        QStringLiteral("%1: %2 ports match: %3; name one by its serial number or "
                                       "its path")
                            .arg(spec_.text)
                            .arg(where.matches.size())
                            .arg(where.matches.join(QStringLiteral(", "))));
    }
    if (where.what == portfind::result::none) {
        endloop = true;
        if (opt_.loop) {
            // No device under way: the loop just ends, and a missed --wait says so.
            if (!stop_) {
                timedout_ = true;
                out_.note(QStringLiteral("%1: no device came within %2")
                              .arg(spec_.text, seconds(opt_.wait)));
            }
            return -1;
        }
        if (stop_)
            return f.refuse(
                exitcode::failed,
                QStringLiteral("%1: interrupted while waiting for the port").arg(spec_.text));
        QString why = notfound(spec_);
        if (waits) why += QStringLiteral(" within %1").arg(seconds(opt_.wait));
        return f.refuse(exitcode::portopen, why);
    }

    if (opt_.loop) out_.begin(0, device_); // the device's time starts now
    // Only the log keeps it, and the look-up walks the system's whole device list.
    if (log_.isopen()) usb = usbidentity(where.device);
    // Taken before the run: by its end the next device may be there already.
    lastdevice_ = where.device;
    lastnode_ = nodeid::of(where.device);
    if (stop_) f.interrupt(); // a signal before this device began: it does not begin
    return f.run(where.device, waits ? settlems : 0);
}

int station::run() {
    if (!opt_.log.isEmpty()) {
        QString error;
        if (!log_.open(opt_.log, error)) {
            out_.note(error);
            out_.end(0, false, outcomewords(exitcode::failed));
            return exitcode::failed;
        }
    }
    int worst = exitcode::ok;
    for (;;) {
        // A signal that came while no event loop ran stops the loop before the next device.
        QCoreApplication::processEvents();
        if (stop_ && opt_.loop) break;
        ++device_;
        bool endloop = false;
        const int code = flashone(endloop);
        if (!opt_.loop) return code;
        if (code < 0) break; // no device came
        worst = std::max(worst, code);
        (code == exitcode::ok ? done_ : failed_)++;
        if (endloop || stop_ || (opt_.count > 0 && device_ >= opt_.count)) break;
        // Whatever its outcome, the device goes before the next one comes: its port
        // disappears, or what is there now is another port or another device node.
        pollfor(
            [this] {
                const portfind now = findport(spec_);
                return now.what != portfind::result::one || now.device != lastdevice_ ||
                       nodeid::of(lastdevice_) != lastnode_;
            },
            -1);
        if (stop_) break;
    }
    if (timedout_) worst = std::max(worst, exitcode::portopen);
    out_.line(QStringLiteral("%1: %2 device%3: %4 done, %5 failed")
                  .arg(spec_.text)
                  .arg(done_ + failed_)
                  .arg(done_ + failed_ == 1 ? "" : "s")
                  .arg(done_)
                  .arg(failed_));
    return worst;
}

} // namespace cli
