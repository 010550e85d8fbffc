#include "station/runner.h"

#include <QJsonObject>
#include <algorithm>

#include "station/exitcodes.h"
#include "station/transfer.h"

namespace station {

namespace {
QString seconds(double s) {
    return QStringLiteral("%1 s").arg(s);
}
} // namespace

runner::runner(runnerhost& host, const job& j, int slot, const portspec& spec, qint64 waitms,
               QObject* parent)
    : QObject(parent), host_(host), job_(j), slot_(slot), spec_(spec), waitms_(waitms) {
    poll_.setInterval(pollms);
    connect(&poll_, &QTimer::timeout, this, &runner::polled);
}

runner::~runner() = default;

// then(true) once check() holds, then(false) when limitms passes (a negative limit: never)
// or the runner is asked to stop. check() runs at once and then every pollms.
void runner::pollfor(std::function<bool()> check, qint64 limitms, std::function<void(bool)> then) {
    if (check()) {
        then(true);
        return;
    }
    if (stop_ || limitms == 0) {
        then(false);
        return;
    }
    check_ = std::move(check);
    then_ = std::move(then);
    limitms_ = limitms;
    since_.start();
    poll_.start();
}

void runner::polled() {
    const bool met = check_();
    if (!met && (limitms_ < 0 || since_.elapsed() < limitms_)) return;
    poll_.stop();
    const std::function<void(bool)> then = std::move(then_);
    then_ = nullptr;
    check_ = nullptr;
    then(met);
}

void runner::cancelpoll() {
    poll_.stop();
    const std::function<void(bool)> then = std::move(then_);
    then_ = nullptr;
    check_ = nullptr;
    if (then) then(false);
}

void runner::start() {
    nextdevice();
}

void runner::finishup() {
    stop_ = true;
    if (poll_.isActive()) cancelpoll();
}

void runner::abort() {
    stop_ = true;
    if (poll_.isActive()) {
        cancelpoll();
        return;
    }
    if (current_) current_->interrupt();
}

// One device: find the port (waiting if asked), then flash it; devicedone() follows.
void runner::nextdevice() {
    if (stop_ && job_.loop) { // stopped between devices: no other begins
        wrapup();
        return;
    }
    ++number_;
    endloop_ = false;
    if (waitms_ == 0 && spec_.how == portspec::kind::path) {
        // Opened as it is: the failure to open names the reason.
        where_ = portfind{};
        where_.what = portfind::result::one;
        where_.device = spec_.text;
        found();
        return;
    }
    host_.waiting(*this);
    pollfor(
        [this] {
            where_ = findport(spec_);
            return where_.what != portfind::result::none;
        },
        waitms_, [this](bool) { found(); });
}

// The device's run as a transfer of its own; its end comes to devicedone().
void runner::found() {
    record rec = host_.base();
    rec.slot = spec_.text;
    rec.number = number_;
    auto make = [this, &rec] {
        current_ = new transfer(job_, rec, this);
        connect(current_, &transfer::finished, this, &runner::devicedone);
        connect(current_, &transfer::progress, this,
                [this](qint64 sent, qint64 total) { host_.progress(*this, sent, total); });
        connect(current_, &transfer::monitored, this,
                [this](const QString& row) { host_.monitorrow(*this, row); });
        connect(current_, &transfer::note, this, [this](const QString& t) { host_.note(t); });
        return current_;
    };
    if (where_.what == portfind::result::several) {
        endloop_ = true;
        make()->refuse(exitcode::usage,
                       QStringLiteral("%1: %2 ports match: %3; name one by its serial number or "
                                      "its path")
                           .arg(spec_.text)
                           .arg(where_.matches.size())
                           .arg(where_.matches.join(QStringLiteral(", "))));
        return;
    }
    if (where_.what == portfind::result::none) {
        endloop_ = true;
        if (job_.loop) {
            // No device under way: the loop just ends, and a wait that ran out says so.
            if (!stop_) {
                timedout_ = true;
                host_.note(QStringLiteral("%1: no device came within %2")
                               .arg(spec_.text, seconds(waitms_ / 1000.0)));
            }
            devicedone(-1);
            return;
        }
        if (stop_) {
            make()->refuse(
                exitcode::failed,
                QStringLiteral("%1: interrupted while waiting for the port").arg(spec_.text));
            return;
        }
        QString why = notfound(spec_);
        if (waitms_ != 0) why += QStringLiteral(" within %1").arg(seconds(waitms_ / 1000.0));
        make()->refuse(exitcode::portopen, why);
        return;
    }
    if (!stop_ && !host_.admit(*this)) { // as many devices as the job counts have begun
        stop_ = true;
        endloop_ = true;
        devicedone(-1);
        return;
    }
    rec.device = where_.device;
    rec.usb = usbidentity(where_.device);
    rec.links = linksof(where_.device).json();
    const QJsonValue serial = rec.usb.toObject().value(QStringLiteral("serial"));
    if (serial.isString()) rec.serial = serial.toString();
    // Taken before the run: by its end the next device may be there already.
    lastdevice_ = where_.device;
    lastnode_ = nodeid::of(where_.device);
    transfer& t = *make();
    host_.started(*this, rec);
    if (stop_) t.interrupt(); // stopped before this device began: it does not begin
    t.start(where_.device, host_.image(), waitms_ != 0 ? settlems : 0);
}

// The device's run is over (code -1: no device came, or none was admitted): its record
// kept, then the next one.
void runner::devicedone(int code) {
    transfer* t = current_;
    current_ = nullptr;
    if (t) {
        if (t->code() >= 0) {
            last_ = t->result();
            hasrecord_ = true;
            (last_.ok() ? done_ : failed_)++;
            if (!host_.ended(*this, last_)) {
                code = std::max(code, exitcode::failed);
                endloop_ = true;
            }
        }
        t->deleteLater();
    }
    if (code >= 0) worst_ = std::max(worst_, code);
    if (!job_.loop || code < 0 || endloop_ || stop_) {
        wrapup();
        return;
    }
    // Whatever its outcome, the device goes before the next one comes: its port
    // disappears, or what is there now is another port or another device node.
    pollfor(
        [this] {
            const portfind now = findport(spec_);
            return now.what != portfind::result::one || now.device != lastdevice_ ||
                   nodeid::of(lastdevice_) != lastnode_;
        },
        -1,
        [this](bool) {
            if (stop_)
                wrapup();
            else
                nextdevice();
        });
}

void runner::wrapup() {
    finish(timedout_ ? std::max(worst_, exitcode::portopen) : worst_);
}

void runner::finish(int code) {
    code_ = code;
    QMetaObject::invokeMethod(
        this, [this] { host_.over(*this); }, Qt::QueuedConnection);
}

} // namespace station
