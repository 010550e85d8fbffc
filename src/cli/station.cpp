#include "cli/station.h"

#include "cli/exitcodes.h"
#include "cli/flasher.h"

namespace cli {

station::station(const options& o, display& out, int row, QObject* parent)
    : QObject(parent), opt_(o), out_(out), row_(row) {
    QString error;
    parseportspec(o.ports.value(0), spec_, error); // checked with the options
    poll_.setInterval(pollms);
    connect(&poll_, &QTimer::timeout, this, &station::polled);
}

station::~station() = default;

QString station::seconds(double s) const {
    return QStringLiteral("%1 s").arg(s);
}

// then(true) once check() holds, then(false) when limitms passes (a negative limit: never)
// or a signal asks to stop. check() runs at once and then every pollms.
void station::pollfor(std::function<bool()> check, qint64 limitms, std::function<void(bool)> then) {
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

void station::polled() {
    const bool met = check_();
    if (!met && (limitms_ < 0 || since_.elapsed() < limitms_)) return;
    poll_.stop();
    const std::function<void(bool)> then = std::move(then_);
    then_ = nullptr;
    check_ = nullptr;
    then(met);
}

void station::cancelpoll() {
    poll_.stop();
    const std::function<void(bool)> then = std::move(then_);
    then_ = nullptr;
    check_ = nullptr;
    if (then) then(false);
}

void station::start() {
    if (!opt_.log.isEmpty()) {
        QString error;
        if (!log_.open(opt_.log, error)) {
            out_.note(error);
            out_.end(row_, false, outcomewords(exitcode::failed));
            finish(exitcode::failed);
            return;
        }
    }
    nextdevice();
}

void station::interrupt() {
    ++signals_;
    if (opt_.loop && signals_ == 1 && current_ && current_->running()) {
        finishup();
        out_.note(QStringLiteral("%1: finishing device %2, then stopping (signal again to "
                                 "interrupt it)")
                      .arg(spec_.text)
                      .arg(device_));
        return;
    }
    abort();
}

void station::finishup() {
    stop_ = true;
    if (poll_.isActive()) cancelpoll();
}

void station::abort() {
    stop_ = true;
    if (poll_.isActive()) {
        cancelpoll();
        return;
    }
    if (current_) current_->interrupt();
}

void station::joinhub(std::function<bool()> admit) {
    hub_ = true;
    admit_ = std::move(admit);
}

// One device: find the port (waiting if asked), then flash it; devicedone() follows.
void station::nextdevice() {
    if (stop_ && opt_.loop) { // a signal between devices: no other begins
        wrapup();
        return;
    }
    ++device_;
    endloop_ = false;
    usb_ = QJsonValue(QJsonValue::Null);
    links_ = QJsonValue(QJsonValue::Null);
    current_ = new flasher(opt_, out_, row_, this);
    connect(current_, &flasher::finished, this, &station::devicedone);

    const bool waits = opt_.loop || opt_.wait >= 0;
    // A hub's folded display counts a port that waits for its device as idle.
    if (opt_.loop && !hub_) out_.begin(row_, device_);
    if (!current_->prepare()) {
        endloop_ = true;
        return;
    }
    if (!waits && spec_.how == portspec::kind::path) {
        // Opened as it is: the failure to open names the reason.
        where_ = portfind{};
        where_.what = portfind::result::one;
        where_.device = spec_.text;
        found();
        return;
    }
    // With --loop and no --wait, the next device is awaited for ever.
    const qint64 limit = opt_.wait > 0                 ? static_cast<qint64>(opt_.wait * 1000)
                         : opt_.wait == 0 || opt_.loop ? -1
                                                       : 0;
    pollfor(
        [this] {
            where_ = findport(spec_);
            return where_.what != portfind::result::none;
        },
        limit, [this](bool) { found(); });
}

void station::found() {
    flasher& f = *current_;
    const bool waits = opt_.loop || opt_.wait >= 0;
    if (where_.what == portfind::result::several) {
        endloop_ = true;
        f.refuse(exitcode::usage,
                 QStringLiteral("%1: %2 ports match: %3; name one by its serial number or its "
                                "path")
                     .arg(spec_.text)
                     .arg(where_.matches.size())
                     .arg(where_.matches.join(QStringLiteral(", "))));
        return;
    }
    if (where_.what == portfind::result::none) {
        endloop_ = true;
        if (opt_.loop) {
            // No device under way: the loop just ends, and a missed --wait says so.
            if (!stop_) {
                timedout_ = true;
                out_.note(QStringLiteral("%1: no device came within %2")
                              .arg(spec_.text, seconds(opt_.wait)));
            }
            current_ = nullptr;
            f.disconnect(this);
            f.deleteLater();
            devicedone(-1);
            return;
        }
        if (stop_) {
            f.refuse(exitcode::failed,
                     QStringLiteral("%1: interrupted while waiting for the port").arg(spec_.text));
            return;
        }
        QString why = notfound(spec_);
        if (waits) why += QStringLiteral(" within %1").arg(seconds(opt_.wait));
        f.refuse(exitcode::portopen, why);
        return;
    }

    if (!stop_ && admit_ && !admit_()) { // enough devices have begun on the other ports
        stop_ = true;
        endloop_ = true;
        out_.drop(row_);
        current_ = nullptr;
        f.disconnect(this);
        f.deleteLater();
        devicedone(-1);
        return;
    }
    if (opt_.loop) out_.begin(row_, device_); // the device's time starts now
    // Only the log and a hub's lines show them, and the look-up walks the system's whole
    // device list.
    if (log_.isopen() || hub_) {
        usb_ = usbidentity(where_.device);
        const portlinks links = linksof(where_.device);
        links_ = links.json();
        if (hub_) out_.describe(row_, describe(links));
    }
    // Taken before the run: by its end the next device may be there already.
    lastdevice_ = where_.device;
    lastnode_ = nodeid::of(where_.device);
    if (stop_) f.interrupt(); // a signal before this device began: it does not begin
    f.start(where_.device, waits ? settlems : 0);
}

// The device's run is over (code -1: no device came): log it, then the next one.
void station::devicedone(int code) {
    flasher* f = current_;
    current_ = nullptr;
    if (f) {
        if (f->code() >= 0) { // a run that ended, with its report
            report_ = f->report().json();
            if (hub_) { // which slot, in the fleet's report
                report_["usb"] = usb_;
                report_["links"] = links_;
            }
            if (log_.isopen()) {
                QJsonObject record = report_;
                record["device"] = device_;
                record["usb"] = usb_;
                record["links"] = links_;
                QString error;
                if (!log_.append(record, error)) {
                    out_.note(error);
                    code = std::max(code, exitcode::failed);
                    endloop_ = true;
                }
            }
        }
        f->deleteLater();
    }
    if (!opt_.loop) {
        if (code >= 0) (code == exitcode::ok ? done_ : failed_)++;
        finish(std::max(code, exitcode::ok));
        return;
    }
    if (code < 0) { // no device came
        wrapup();
        return;
    }
    worst_ = std::max(worst_, code);
    (code == exitcode::ok ? done_ : failed_)++;
    if (endloop_ || stop_ || (opt_.count > 0 && device_ >= opt_.count)) {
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

// A device line's end: the port's stable links and the adapter's serial number, those the
// port's own name does not already say.
QString station::describe(const portlinks& links) const {
    QStringList said;
    if (!links.bypath.isEmpty() && links.bypath != where_.device) said << links.bypath;
    if (!links.byid.isEmpty() && links.byid != where_.device) said << links.byid;
    const QJsonValue serial = usb_.toObject().value(QStringLiteral("serial"));
    if (serial.isString()) said << QStringLiteral("serial %1").arg(serial.toString());
    if (said.isEmpty()) return {};
    return QStringLiteral(" (%1)").arg(said.join(QStringLiteral(", ")));
}

// The end of a loop: the port's summary, unless a hub gives it with the others.
void station::wrapup() {
    int worst = worst_;
    if (timedout_) worst = std::max(worst, exitcode::portopen);
    if (hub_) {
        finish(worst);
        return;
    }
    out_.line(QStringLiteral("%1: %2 device%3: %4 done, %5 failed")
                  .arg(spec_.text)
                  .arg(done_ + failed_)
                  .arg(done_ + failed_ == 1 ? "" : "s")
                  .arg(done_)
                  .arg(failed_));
    finish(worst);
}

void station::finish(int code) {
    code_ = code;
    QMetaObject::invokeMethod(
        this, [this, code] { emit finished(code); }, Qt::QueuedConnection);
}

} // namespace cli
