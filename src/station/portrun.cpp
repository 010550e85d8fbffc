#include "station/portrun.h"

#include <algorithm>
#include <cmath>

#include "link/port/serialport.h"
#include "link/products.h"
#include "link/stream.h"
#include "station/portwatch.h"
#include "station/system/port.h"

namespace station {

namespace {
QString grouped(uint64_t n) {
    return QString::fromStdString(serialsr::groupdigits(n));
}
QString seconds(double s) {
    return QStringLiteral("%1 s").arg(s);
}
} // namespace

portrun::portrun(porthost& host, const job& j, int slot, const portspec& spec, qint64 waitms,
                 const record& base, const std::vector<uint8_t>& image, notices heard,
                 QObject* parent)
    : QObject(parent), host_(host), job_(j), slot_(slot), spec_(spec), waitms_(waitms), base_(base),
      image_(image), taken_(portrowcount, 0), deadline_(this), retry_(this),
      total_(std::max<qint64>(base.imagesize, 0)) {
    if (heard == notices::own) {
        watch_ = new portwatch({spec_}, this);
        connect(watch_, &portwatch::changed, this, [this] { raise(portevent::changed); });
        watch_->start();
    }
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] { raise(portevent::timeout); });
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { raise(portevent::retry); });
}

portrun::~portrun() {
    if (link_) link_->core().sethost(nullptr); // the port closes after this object is gone
}

bool portrun::busy() const {
    return state_ == portstate::settling || state_ == portstate::flashing ||
           state_ == portstate::restarting || state_ == portstate::closing;
}

// What the core says is told only while its device's run is under way.
bool portrun::live() const {
    return state_ == portstate::flashing || state_ == portstate::restarting ||
           state_ == portstate::closing;
}

void portrun::from(portevent e) {
    box_.hand([this, e] { raise(e); });
}

void portrun::unkept() {
    box_.hand([this] {
        worst_ = std::max(worst_, static_cast<int>(exitcode::failed));
        nomore_ = true;
        raise(portevent::stop); // the loop ends once the device has gone
    });
}

void portrun::endnow() {
    raise(portevent::interrupt);
    if (!taking_) take();
}

// Events are taken one at a time, never inside the call that raised them: a core call, a
// port's signal, a row's own action. What a row's action raises is taken after it.
void portrun::raise(raised r) {
    queue_.push_back(std::move(r));
    if (taking_ || scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &portrun::take, Qt::QueuedConnection);
}

void portrun::take() {
    scheduled_ = false;
    taking_ = true;
    while (!queue_.empty()) {
        const raised r = std::move(queue_.front());
        queue_.pop_front();
        asked_ = false;
        for (int i = 0; i < portrowcount; ++i) {
            const portrow& row = portrows[i];
            if (row.from != state_ || row.on != r.what || !holds(row.when, r)) continue;
            ++taken_[i];
            move(row, r);
            break;
        }
    }
    taking_ = false;
}

bool portrun::holds(portguard g, const raised& r) {
    using G = portguard;
    const bool asis = waitms_ == 0 && spec_.how == portspec::kind::path;
    switch (g) {
    case G::always:
        return true;
    case G::absent:
        return asis && !sys::exists(spec_.text);
    case G::asis:
        return asis;
    case G::norecords:
        return admission() == porthost::admission::norecords;
    case G::nounit:
        return admission() == porthost::admission::nounit;
    case G::admitted:
        return admission() == porthost::admission::begins;
    case G::settle:
        return waitms_ != 0 && settling_.elapsed() < settlems;
    case G::restartdue:
        return r.how == serialsr::outcome::complete && job_.restart;
    case G::complete:
        return r.how == serialsr::outcome::complete;
    case G::incomplete:
        return r.how == serialsr::outcome::incomplete;
    case G::more:
        return job_.loop && !nomore_;
    }
    return false;
}

// The one question that takes (a place in the count, a unit label), asked once per event
// whichever of its guards reads it first.
porthost::admission portrun::admission() {
    if (!asked_) {
        unit_.clear();
        answer_ = host_.admit(*this, number_ + 1, unit_);
        asked_ = true;
    }
    return answer_;
}

// The row taken: the timers of the state left stop, the record takes its outcome, the action
// runs; entering leaving looks at the port once, as a notice would (its device may have gone
// before the port closed, and no notice comes for that again); entering over tells the host.
void portrun::move(const portrow& row, const raised& r) {
    const portstate from = state_;
    state_ = row.to;
    if (from != state_ && state_ == portstate::leaving) raise(portevent::changed);
    if (from != state_) deadline_.stop();
    if (state_ != portstate::settling) retry_.stop();
    if (from == portstate::held && state_ != portstate::held) host_.unheld(*this);
    if (row.ends != portoutcome::none && row.ends != portoutcome::pass) settle(row.ends, r);
    perform(row.does, r);
    if (state_ == portstate::over && from != portstate::over) {
        if (watch_) watch_->stop();
        code_ = worst_;
        QMetaObject::invokeMethod(
            this, [this] { host_.over(*this, code_, done_, failed_); }, Qt::QueuedConnection);
    }
}

void portrun::perform(portaction a, const raised& r) {
    using A = portaction;
    switch (a) {
    case A::none:
        return;
    case A::look:
        host_.waiting(*this, number_ + 1);
        if (state_ == portstate::waiting && waitms_ > 0) deadline_.start(static_cast<int>(waitms_));
        lookup();
        return;
    case A::again:
        lookup();
        return;
    case A::begin: {
        ++number_;
        rec_ = base_;
        rec_.slot = spec_.text;
        rec_.number = number_;
        rec_.start = QDateTime::currentDateTimeUtc();
        rec_.exitcode = exitcode::ok;
        rec_.unitlabel = unit_;
        said_.clear();
        if (waitms_ == 0 && spec_.how == portspec::kind::path) {
            lastdevice_ = spec_.text; // opened as it is: the failure to open names the reason
        } else {
            rec_.usb = usbidentity(lastdevice_);
            rec_.links = linksof(lastdevice_).json();
            const QJsonValue serial = rec_.usb.toObject().value(QStringLiteral("serial"));
            if (serial.isString()) rec_.serial = serial.toString();
        }
        rec_.device = lastdevice_;
        {
            const QJsonObject links = rec_.links.toObject();
            rec_.slotlabel = job_.labels.labelof({rec_.slot, rec_.device,
                                                  links.value(QStringLiteral("by_path")).toString(),
                                                  links.value(QStringLiteral("by_id")).toString()});
        }
        // Taken before the run: by its end the next device may be there already.
        lastnode_ = nodeid::of(lastdevice_);
        host_.started(*this, rec_);
        settling_.start();
        opennow();
        return;
    }
    case A::open:
        opennow();
        return;
    case A::later:
        retry_.start(retryms);
        return;
    case A::send: {
        serialsr::link& core = link_->core();
        // The core's stall watch decides when a quiet device fails, as in the window: --idle
        // in whole ticks, rounded up.
        core.setstallticks(
            static_cast<int32_t>(std::ceil(job_.idle * 1000 / serialsr::tickms - 1e-9)));
        host_.progress(*this, 0, total_);
        link_->ticker()->start();
        core.setprotocol(job_.protocol, job_.blocklen);
        std::string why;
        if (core.chooseimage(serialsr::binstream::frombytes(image_), why) ==
            serialsr::choice::opened)
            why = core.presssend();
        if (!why.empty()) raise(raised(portevent::unfit, {}, QString::fromStdString(why)));
        return;
    }
    case A::restart:
        link_->core().pressrestart();
        return;
    case A::watch:
        deadline_.start(static_cast<int>(std::ceil(job_.idle * 1000)));
        if (link_->port()->bytesToWrite() == 0) raise(portevent::drained);
        return;
    case A::last:
        nomore_ = true;
        return;
    case A::finish:
    case A::fail:
        closeport(a == A::finish);
        tell();
        return;
    case A::nodevice:
        nodevice(r);
        return;
    case A::hold: {
        const bool records = answer_ == porthost::admission::norecords;
        const QString why = records ? QStringLiteral("records cannot be stored in the database")
                                    : QStringLiteral("no unit label");
        host_.held(
            *this, why,
            QStringLiteral("%1: held: %2; it begins once %3")
                .arg(spec_.text, why,
                     records ? QStringLiteral("they can") : QStringLiteral("one is scanned")));
        return;
    }
    }
}

// The record's outcome, with why in plain words.
void portrun::settle(portoutcome o, const raised& r) {
    using O = portoutcome;
    const QString& port = spec_.text;
    rec_.exitcode = exitcodeof(o);
    rec_.verdict = outcomewords(rec_.exitcode);
    rec_.reasoncode = QString::fromLatin1(reasonof(o));
    switch (o) {
    case O::none:
    case O::pass:
    case O::done:
        rec_.reason.clear();
        return;
    case O::incomplete: {
        const serialsr::binstream* image = link_->core().image();
        const uint64_t sent = image ? image->position() : 0;
        rec_.reason = QStringLiteral("%1: protocol %2 sends only the first frame: %3 of %4 "
                                     "bytes went out")
                          .arg(port)
                          .arg(job_.protocol)
                          .arg(grouped(sent), grouped(static_cast<uint64_t>(total_)));
        return;
    }
    case O::idle:
        rec_.reason = QStringLiteral("%1: the device stopped asking for data: nothing for %2 s; %3")
                          .arg(port)
                          .arg(job_.idle)
                          .arg(sentof());
        return;
    case O::unanswered:
        rec_.reason = QStringLiteral("%1: the device did not acknowledge every frame; %2")
                          .arg(port, sentof());
        return;
    case O::portlost:
        rec_.reason = QStringLiteral("%1: lost the serial port during the transfer (%2): the "
                                     "device hung up or its adapter was unplugged; %3")
                          .arg(port, r.text, sentof());
        return;
    case O::stuck:
        rec_.reason = QStringLiteral("%1: the port takes no more bytes; %2").arg(port, sentof());
        return;
    case O::portopen: {
        QString text = QStringLiteral("cannot open port %1").arg(port);
        if (rec_.device != port) text += QStringLiteral(" (%1)").arg(rec_.device);
        text += QStringLiteral(": ") + r.text;
        const QString hint = serialsr::openfaulthint(r.kind);
        if (!hint.isEmpty()) text += QStringLiteral(". ") + hint;
        rec_.reason = text;
        return;
    }
    case O::image:
        rec_.reason = QStringLiteral("%1: %2").arg(port, r.text);
        return;
    case O::interrupted:
        rec_.verdict = QStringLiteral("interrupted");
        rec_.reason = link_ ? QStringLiteral("%1: interrupted, %2").arg(port, sentof())
                            : QStringLiteral("%1: interrupted").arg(port);
        return;
    }
}

// What is at the port now, as the state asks: waiting, whether it came; leaving, whether the
// device went (its port gone, or another port or device node there).
void portrun::lookup() {
    const portfind now = findport(spec_);
    if (state_ == portstate::waiting) {
        if (now.what == portfind::result::one) {
            lastdevice_ = now.device;
            raise(portevent::appeared);
        } else if (now.what == portfind::result::several) {
            raise(raised(
                portevent::several, {},
                QStringLiteral("%1: %2 ports match: %3; name one by its serial number or its "
                               "path")
                    .arg(spec_.text)
                    .arg(now.matches.size())
                    .arg(now.matches.join(QStringLiteral(", ")))));
        } else if (waitms_ == 0) {
            raise(portevent::timeout); // not waited for
        }
    } else if (state_ == portstate::held) {
        if (now.what != portfind::result::one || now.device != lastdevice_) raise(portevent::gone);
    } else if (state_ == portstate::leaving) {
        if (now.what != portfind::result::one || now.device != lastdevice_ ||
            nodeid::of(lastdevice_) != lastnode_)
            raise(portevent::gone);
    }
}

// A port that has just appeared may refuse for a moment: refused says why, and the table
// whether to try again.
void portrun::opennow() {
    if (!link_) {
        link_ = std::make_unique<serialsr::portdriver>();
        serialsr::portdriver& d = *link_;
        d.core().sethost(this);
        connect(&d, &serialsr::portdriver::lost, this, [this](QSerialPort::SerialPortError e) {
            // Qt's text for these comes from a stale errno (a hang-up is a read of 0 bytes),
            // so name the kind of failure instead.
            raise(raised(portevent::portgone, {},
                         e == QSerialPort::ReadError    ? QStringLiteral("read error")
                         : e == QSerialPort::WriteError ? QStringLiteral("write error")
                                                        : QStringLiteral("port gone")));
        });
        auto drained = [this] {
            if (state_ == portstate::closing && link_ && link_->port()->bytesToWrite() == 0)
                raise(portevent::drained);
        };
        connect(d.port(), &QSerialPort::bytesWritten, this, drained);
        connect(d.ticker(), &QTimer::timeout, this, drained); // after the driver's own tick
    }
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (link_->open(lastdevice_, &reason, &kind))
        raise(portevent::opened);
    else
        raise(raised(portevent::refused, {}, reason, kind));
}

// The device's port closed: with drain, its last bytes onto the wire first. The driver and
// its core go with the device; the next one gets its own.
void portrun::closeport(bool drain) {
    if (!link_) return;
    serialsr::portdriver& d = *link_;
    d.ticker()->stop();
    const serialsr::linkstats& stats = d.core().stats();
    rec_.framessent = stats.framesout;
    rec_.framesreceived = stats.framesin;
    rec_.badsums = stats.badsums;
    rec_.blockwrites = stats.blockwrites;
    if (drain && d.port()->isOpen()) sys::drainoutput(*d.port());
    d.core().sethost(nullptr); // what the core says as the port closes is not news
    d.close();
    d.port()->clearError();
    disconnect(&d, nullptr, this, nullptr);
    disconnect(d.port(), nullptr, this, nullptr);
    disconnect(d.ticker(), nullptr, this, nullptr);
    link_.release()->deleteLater(); // never inside one of its own signals
}

// The device's record, kept and told; its status in the port's.
void portrun::tell() {
    rec_.end = QDateTime::currentDateTimeUtc();
    if (rec_.verdict.isEmpty()) rec_.verdict = outcomewords(rec_.exitcode);
    hasrecord_ = true;
    (rec_.ok() ? done_ : failed_)++;
    worst_ = std::max(worst_, rec_.exitcode);
    host_.ended(*this, rec_);
}

// No device's run: the port's status, and why where there is something to say.
void portrun::nodevice(const raised& r) {
    QString why;
    int code = exitcode::ok;
    switch (r.what) {
    case portevent::several:
        why = r.text;
        code = exitcode::usage;
        break;
    case portevent::timeout:
        code = exitcode::portopen;
        if (job_.loop) {
            why = QStringLiteral("%1: no device came within %2")
                      .arg(spec_.text, seconds(waitms_ / 1000.0));
        } else {
            why = notfound(spec_);
            if (waitms_ != 0) why += QStringLiteral(" within %1").arg(seconds(waitms_ / 1000.0));
        }
        break;
    case portevent::start: // a path opened as it is, and nothing there
        code = exitcode::portopen;
        why = notfound(spec_);
        break;
    default: // stopped or interrupted while waiting
        if (!job_.loop) {
            code = exitcode::failed;
            why = QStringLiteral("%1: interrupted while waiting for the port").arg(spec_.text);
        }
        break;
    }
    worst_ = std::max(worst_, code);
    if (!why.isEmpty()) host_.note(why);
}

QString portrun::sentof() const {
    return QStringLiteral("sent %1 of %2 bytes").arg(rec_.bytessent).arg(total_);
}

void portrun::framewritten(const std::string&, frames::kind what) {
    if (what == frames::kind::restart) rec_.restartsent = true;
}

void portrun::monitorrow(const std::string& row) {
    if (job_.monitor && live()) host_.monitorrow(*this, QString::fromStdString(row));
}

void portrun::message(const std::string& text) {
    if (!live() || !said_.insert(text).second) return; // once is enough
    if (text == serialsr::lostmessage) return; // the run's own line names the loss, and its kind
    host_.note(QStringLiteral("%1: %2").arg(spec_.text, QString::fromStdString(text)));
}

// The image's position, in 64 bits.
void portrun::updprogress(int32_t) {
    if (!live() || !link_) return;
    const serialsr::binstream* image = link_->core().image();
    rec_.bytessent = image ? static_cast<qint64>(image->position()) : 0;
    host_.progress(*this, rec_.bytessent, total_);
}

void portrun::stalled(uint64_t, uint64_t) {
    raise(portevent::stalled);
}

void portrun::ended(serialsr::outcome how, uint64_t, uint64_t) {
    switch (how) {
    case serialsr::outcome::complete:
    case serialsr::outcome::incomplete:
        raise(raised(portevent::passended, how));
        return;
    case serialsr::outcome::unanswered:
        raise(portevent::unanswered);
        return;
    case serialsr::outcome::portlost: // the driver's lost() follows at once, naming the kind
    case serialsr::outcome::none:
    case serialsr::outcome::productchanged: // the product is fixed for the whole run
        return;
    }
}

void portrun::changed(serialsr::state s) {
    if (s == serialsr::state::restarted) raise(portevent::restartout);
}

} // namespace station
