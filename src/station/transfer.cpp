#include "station/transfer.h"

#include <algorithm>
#include <cmath>

#include "link/port/serialport.h"
#include "link/products.h"
#include "link/stream.h"
#include "station/exitcodes.h"
#include "station/system/port.h"

namespace station {

namespace {
constexpr int retryms = 200; // between attempts to open a port that refuses

QString grouped(uint64_t n) {
    return QString::fromStdString(serialsr::groupdigits(n));
}
} // namespace

transfer::transfer(const job& j, const record& base, QObject* parent)
    : QObject(parent), job_(j), port_(base.slot), total_(std::max<qint64>(base.imagesize, 0)),
      rec_(base) {
    link_.core().sethost(this);
    connect(&link_, &serialsr::portdriver::received, this, &transfer::arrived);
    connect(&link_, &serialsr::portdriver::lost, this, [this](QSerialPort::SerialPortError e) {
        // Qt's text for these comes from a stale errno (a hang-up is a read of 0 bytes), so
        // name the kind of failure instead.
        portlost(e == QSerialPort::ReadError    ? QStringLiteral("read error")
                 : e == QSerialPort::WriteError ? QStringLiteral("write error")
                                                : QStringLiteral("port gone"));
    });
    connect(link_.port(), &QSerialPort::bytesWritten, this, &transfer::step);
    // Connected after the driver's own: the core has ticked when this runs.
    connect(link_.ticker(), &QTimer::timeout, this, &transfer::ticked);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &transfer::tryopen);
    closing_.setSingleShot(true);
    connect(&closing_, &QTimer::timeout, this, [this] {
        if (phase_ == phase::closing)
            fail(exitcode::portlost,
                 QStringLiteral("%1: the port takes no more bytes; %2").arg(port_, sentof()));
    });
}

transfer::~transfer() {
    link_.core().sethost(nullptr); // the port closes after this object is gone
}

void transfer::refuse(int code, const QString& error) {
    rec_.start = QDateTime::currentDateTimeUtc();
    conclude(code, error);
}

void transfer::start(const QString& device, std::unique_ptr<serialsr::binstream> image,
                     int retryms) {
    rec_.start = QDateTime::currentDateTimeUtc();
    rec_.device = device;
    image_ = std::move(image);
    openuntil_ = retryms;
    retryclock_.start();
    tryopen();
}

// A port that has just appeared may refuse for a moment (a USB device still settling,
// permissions being applied): tried again every 200 ms until openuntil_.
void transfer::tryopen() {
    if (phase_ != phase::ready) return;
    if (interrupted_) { // also a signal that came before the port was tried
        verdict_ = QStringLiteral("interrupted");
        conclude(exitcode::failed, QStringLiteral("%1: interrupted").arg(port_));
        return;
    }
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (link_.open(rec_.device, &reason, &kind)) {
        begin();
        return;
    }
    if (retryclock_.elapsed() < openuntil_) {
        retry_.start(retryms);
        return;
    }
    QString text = QStringLiteral("cannot open port %1").arg(port_);
    if (rec_.device != port_) text += QStringLiteral(" (%1)").arg(rec_.device);
    text += QStringLiteral(": ") + reason;
    const QString hint = serialsr::openfaulthint(kind);
    if (!hint.isEmpty()) text += QStringLiteral(". ") + hint;
    conclude(exitcode::portopen, text);
}

// As the window does it: the product, the image chosen (its start frame, where the protocol
// sends it then), then Send.
void transfer::begin() {
    serialsr::link& core = link_.core();
    // The core's stall watch decides when a quiet device fails, as in the window: --idle in
    // whole ticks, rounded up.
    core.setstallticks(static_cast<int32_t>(std::ceil(job_.idle * 1000 / serialsr::tickms - 1e-9)));
    emit progress(0, total_);
    phase_ = phase::sending;
    link_.ticker()->start();
    core.setprotocol(job_.protocol, job_.blocklen);
    std::string why;
    if (core.chooseimage(std::move(image_), why) != serialsr::choice::opened) {
        fail(exitcode::image, QStringLiteral("%1: %2").arg(port_, QString::fromStdString(why)));
        return;
    }
    why = core.presssend();
    if (!why.empty())
        fail(exitcode::image, QStringLiteral("%1: %2").arg(port_, QString::fromStdString(why)));
}

void transfer::interrupt() {
    if (phase_ == phase::ready) {
        interrupted_ = true;
        if (retry_.isActive()) {
            retry_.stop();
            tryopen();
        }
        return;
    }
    if (phase_ == phase::over) return;
    verdict_ = QStringLiteral("interrupted");
    fail(exitcode::failed, QStringLiteral("%1: interrupted, %2").arg(port_, sentof()));
}

void transfer::arrived() {
    if (phase_ == phase::over) return;
    step();
}

void transfer::ticked() {
    if (phase_ == phase::over) return;
    step();
}

void transfer::portlost(const QString& kind) {
    if (phase_ == phase::ready || phase_ == phase::over) return;
    if (allout_) { // everything was out already
        complete();
        return;
    }
    fail(exitcode::portlost,
         QStringLiteral("%1: lost the serial port during the transfer (%2): the device hung up "
                        "or its adapter was unplugged; %3")
             .arg(port_, kind, sentof()));
}

// The pass is over: the restart is pressed once the core call that said so has returned,
// then the last bytes go.
void transfer::finishpass() {
    phase_ = phase::closing;
    allout_ = false;
    closing_.start(static_cast<int>(std::ceil(job_.idle * 1000)));
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (phase_ != phase::closing) return;
            if (restartdue_) link_.core().pressrestart();
            step();
        },
        Qt::QueuedConnection);
}

void transfer::changed(serialsr::state s) {
    // The restart frame has been written: nothing more is due.
    if (s != serialsr::state::restarted || !restartdue_) return;
    restartdue_ = false;
    step();
}

// Called after every core call while the pass closes: the run is done once the core has
// written everything due (the restart, when asked for) and the port has handed it all to
// the driver.
void transfer::step() {
    if (phase_ != phase::closing || restartdue_) return;
    allout_ = true;
    const QSerialPort& port = *link_.port();
    if (port.isOpen() && port.bytesToWrite() > 0) return; // until bytesWritten or closing_
    complete();
}

void transfer::complete() {
    phase_ = phase::over;
    QSerialPort& port = *link_.port();
    // Out of the driver and onto the wire before the port closes.
    sys::drainoutput(port);
    link_.close();
    conclude(endcode_, endtext_);
}

void transfer::fail(int code, const QString& text) {
    phase_ = phase::over; // what the core says while the port closes is not heard
    link_.close();
    link_.port()->clearError();
    conclude(code, text);
}

void transfer::conclude(int code, const QString& error) {
    phase_ = phase::over;
    link_.ticker()->stop();
    closing_.stop();
    retry_.stop();
    const serialsr::linkstats& stats = link_.core().stats();
    rec_.framessent = stats.framesout;
    rec_.framesreceived = stats.framesin;
    rec_.badsums = stats.badsums;
    rec_.blockwrites = stats.blockwrites;
    rec_.end = QDateTime::currentDateTimeUtc();
    rec_.exitcode = code;
    rec_.reason = error;
    rec_.verdict = verdict_.isEmpty() ? outcomewords(code) : verdict_;
    code_ = code;
    QMetaObject::invokeMethod(
        this, [this, code] { emit finished(code); }, Qt::QueuedConnection);
}

QString transfer::sentof() const {
    return QStringLiteral("sent %1 of %2 bytes").arg(rec_.bytessent).arg(total_);
}

void transfer::framewritten(const std::string&, frames::kind what) {
    if (what == frames::kind::restart) rec_.restartsent = true;
}

void transfer::monitorrow(const std::string& row) {
    if (job_.monitor && phase_ != phase::over) emit monitored(QString::fromStdString(row));
}

void transfer::message(const std::string& text) {
    // Once the run is decided, what the core says as the port closes is not news.
    if (phase_ == phase::over || !said_.insert(text).second) return; // once is enough
    if (text == serialsr::lostmessage) return; // the run's own line names the loss, and its kind
    emit note(QStringLiteral("%1: %2").arg(port_, QString::fromStdString(text)));
}

void transfer::updprogress(int32_t n) {
    if (phase_ == phase::over) return;
    rec_.bytessent = static_cast<qint64>(static_cast<uint32_t>(n));
    emit progress(rec_.bytessent, total_);
}

void transfer::stalled(uint64_t, uint64_t) {
    if (phase_ != phase::sending) return;
    fail(exitcode::idle,
         QStringLiteral("%1: the device stopped asking for data: nothing for %2 s; %3")
             .arg(port_)
             .arg(job_.idle)
             .arg(sentof()));
}

void transfer::ended(serialsr::outcome how, uint64_t sent, uint64_t total) {
    if (phase_ != phase::sending) return;
    switch (how) {
    case serialsr::outcome::complete:
        restartdue_ = job_.restart;
        finishpass();
        return;
    case serialsr::outcome::incomplete:
        // The rest of the image never goes out, and a restart would start a partial image;
        // the frame that did go out still has to reach the device.
        endcode_ = exitcode::incomplete;
        endtext_ = QStringLiteral("%1: protocol %2 sends only the first frame: %3 of %4 bytes "
                                  "went out")
                       .arg(port_)
                       .arg(job_.protocol)
                       .arg(grouped(sent), grouped(total));
        finishpass();
        return;
    case serialsr::outcome::unanswered:
        fail(exitcode::idle,
             QStringLiteral("%1: the device did not acknowledge every frame; sent %2 of %3 bytes")
                 .arg(port_)
                 .arg(sent)
                 .arg(total));
        return;
    case serialsr::outcome::portlost:
        // The driver's lost() follows at once and names the kind of loss; this is in case it
        // does not.
        QMetaObject::invokeMethod(
            this, [this] { portlost(QStringLiteral("port gone")); }, Qt::QueuedConnection);
        return;
    case serialsr::outcome::none:
    case serialsr::outcome::productchanged: // the product is fixed for the whole run
        return;
    }
}

} // namespace station
