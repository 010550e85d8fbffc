#include "cli/flasher.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <cmath>

#include "cli/exitcodes.h"
#include "cli/system/terminal.h"
#include "link/port/serialport.h"
#include "link/products.h"
#include "link/stream.h"

namespace cli {

namespace {
constexpr int retryms = 200; // between attempts to open a port that refuses

QString grouped(uint64_t n) {
    return QString::fromStdString(serialsr::groupdigits(n));
}
} // namespace

std::unique_ptr<serialsr::binstream> loadimage(const options& o, runreport& rep, QString& error) {
    rep.imagepath = o.image;
    rep.product = o.product;
    rep.protocol = o.protocol;
    rep.blocksize = serialsr::traits(o.protocol).blocks ? serialsr::blocksize(o.blocklen) : 0;

    std::string reason;
    auto image = serialsr::binstream::open(QFile::encodeName(o.image).toStdString(), reason);
    if (!image) {
        error = QStringLiteral("cannot read the firmware image %1: %2")
                    .arg(o.image, QString::fromStdString(reason));
        return nullptr;
    }
    const std::vector<uint8_t>& bytes = image->bytes();
    rep.imagesize = static_cast<qint64>(bytes.size());
    rep.imagesha256 =
        QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(bytes.data(), bytes.size()),
                                                     QCryptographicHash::Sha256)
                                .toHex());
    const std::string why = serialsr::toolarge(o.protocol, image->length());
    if (!why.empty()) {
        error = QStringLiteral("%1 (%2 bytes): %3")
                    .arg(o.image)
                    .arg(rep.imagesize)
                    .arg(QString::fromStdString(why));
        return nullptr;
    }
    return image;
}

flasher::flasher(const options& o, display& out, int row, QObject* parent)
    : QObject(parent), opt_(o), out_(out), row_(row), port_(o.ports.value(0)) {
    link_.core().sethost(this);
    connect(&link_, &serialsr::portdriver::received, this, &flasher::arrived);
    connect(&link_, &serialsr::portdriver::lost, this, [this](QSerialPort::SerialPortError e) {
        // Qt's text for these comes from a stale errno (a hang-up is a read of 0 bytes), so
        // name the kind of failure instead.
        portlost(e == QSerialPort::ReadError    ? QStringLiteral("read error")
                 : e == QSerialPort::WriteError ? QStringLiteral("write error")
                                                : QStringLiteral("port gone"));
    });
    connect(link_.port(), &QSerialPort::bytesWritten, this, &flasher::step);
    // Connected after the driver's own: the core has ticked when this runs.
    connect(link_.ticker(), &QTimer::timeout, this, &flasher::ticked);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &flasher::tryopen);
    closing_.setSingleShot(true);
    connect(&closing_, &QTimer::timeout, this, [this] {
        if (phase_ == phase::closing)
            fail(exitcode::portlost,
                 QStringLiteral("%1: the port takes no more bytes; %2").arg(port_, sentof()));
    });
    rep_.port = port_;
}

flasher::~flasher() {
    link_.core().sethost(nullptr); // the port closes after this object is gone
}

bool flasher::prepare() {
    rep_.start = QDateTime::currentDateTimeUtc();
    QString error;
    image_ = loadimage(opt_, rep_, error);
    if (!image_) {
        conclude(exitcode::image, error);
        return false;
    }
    total_ = rep_.imagesize;
    return true;
}

void flasher::refuse(int code, const QString& error) {
    conclude(code, error);
}

void flasher::start(const QString& device, int retryms) {
    rep_.start = QDateTime::currentDateTimeUtc();
    rep_.device = device;
    device_ = device;
    openuntil_ = retryms;
    retryclock_.start();
    tryopen();
}

// A port that has just appeared may refuse for a moment (a USB device still settling,
// permissions being applied): tried again every 200 ms until openuntil_.
void flasher::tryopen() {
    if (phase_ != phase::ready) return;
    if (interrupted_) { // also a signal that came before the port was tried
        words_ = QStringLiteral("interrupted");
        conclude(exitcode::failed, QStringLiteral("%1: interrupted").arg(port_));
        return;
    }
    QString reason;
    QSerialPort::SerialPortError kind = QSerialPort::NoError;
    if (link_.open(device_, &reason, &kind)) {
        begin();
        return;
    }
    if (retryclock_.elapsed() < openuntil_) {
        retry_.start(retryms);
        return;
    }
    QString text = QStringLiteral("cannot open port %1").arg(port_);
    if (device_ != port_) text += QStringLiteral(" (%1)").arg(device_);
    text += QStringLiteral(": ") + reason;
    const QString hint = serialsr::openfaulthint(kind);
    if (!hint.isEmpty()) text += QStringLiteral(". ") + hint;
    conclude(exitcode::portopen, text);
}

// As the window does it: the product, the image chosen (its start frame, where the protocol
// sends it then), then Send.
void flasher::begin() {
    serialsr::link& core = link_.core();
    // The core's stall watch decides when a quiet device fails, as in the window: --idle in
    // whole ticks, rounded up.
    core.setstallticks(static_cast<int32_t>(std::ceil(opt_.idle * 1000 / serialsr::tickms - 1e-9)));
    out_.progress(row_, 0, total_);
    phase_ = phase::sending;
    link_.ticker()->start();
    core.setprotocol(opt_.protocol, opt_.blocklen);
    std::string why;
    if (core.chooseimage(std::move(image_), why) != serialsr::choice::opened) {
        fail(exitcode::image, QStringLiteral("%1: %2").arg(port_, QString::fromStdString(why)));
        return;
    }
    why = core.presssend();
    if (!why.empty())
        fail(exitcode::image, QStringLiteral("%1: %2").arg(port_, QString::fromStdString(why)));
}

void flasher::interrupt() {
    if (phase_ == phase::ready) {
        interrupted_ = true;
        if (retry_.isActive()) {
            retry_.stop();
            tryopen();
        }
        return;
    }
    if (phase_ == phase::over) return;
    words_ = QStringLiteral("interrupted");
    fail(exitcode::failed, QStringLiteral("%1: interrupted, %2").arg(port_, sentof()));
}

void flasher::arrived() {
    if (phase_ == phase::over) return;
    step();
}

void flasher::ticked() {
    if (phase_ == phase::over) return;
    step();
    out_.refresh();
}

void flasher::portlost(const QString& kind) {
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
void flasher::finishpass() {
    phase_ = phase::closing;
    allout_ = false;
    closing_.start(static_cast<int>(std::ceil(opt_.idle * 1000)));
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (phase_ != phase::closing) return;
            if (restartdue_) link_.core().pressrestart();
            step();
        },
        Qt::QueuedConnection);
}

void flasher::changed(serialsr::state s) {
    // The restart frame has been written: nothing more is due.
    if (s != serialsr::state::restarted || !restartdue_) return;
    restartdue_ = false;
    step();
}

// Called after every core call while the pass closes: the run is done once the core has
// written everything due (the restart, when asked for) and the port has handed it all to
// the driver.
void flasher::step() {
    if (phase_ != phase::closing || restartdue_) return;
    allout_ = true;
    const QSerialPort& port = *link_.port();
    if (port.isOpen() && port.bytesToWrite() > 0) return; // until bytesWritten or closing_
    complete();
}

void flasher::complete() {
    phase_ = phase::over;
    QSerialPort& port = *link_.port();
    // Out of the driver and onto the wire before the port closes.
    sys::drainoutput(port);
    link_.close();
    conclude(endcode_, endtext_);
}

void flasher::fail(int code, const QString& text) {
    phase_ = phase::over; // what the core says while the port closes is not heard
    link_.close();
    link_.port()->clearError();
    conclude(code, text);
}

void flasher::conclude(int code, const QString& error) {
    phase_ = phase::over;
    link_.ticker()->stop();
    closing_.stop();
    retry_.stop();
    const serialsr::linkstats& stats = link_.core().stats();
    rep_.framessent = stats.framesout;
    rep_.framesreceived = stats.framesin;
    rep_.badsums = stats.badsums;
    rep_.blockwrites = stats.blockwrites;
    rep_.end = QDateTime::currentDateTimeUtc();
    rep_.exitcode = code;
    rep_.error = error;
    if (!error.isEmpty()) out_.note(error);
    if (!opt_.report.isEmpty()) {
        QString reason;
        if (!writereport(opt_.report, rep_.json(), reason)) {
            out_.note(QStringLiteral("cannot write the report %1: %2").arg(opt_.report, reason));
            if (code == exitcode::ok) code = exitcode::failed;
        }
    }
    out_.setcounts(row_, rep_.bytessent, std::max<qint64>(total_, 0));
    out_.end(row_, code == exitcode::ok, words_.isEmpty() ? outcomewords(code) : words_);
    code_ = code;
    QMetaObject::invokeMethod(
        this, [this, code] { emit finished(code); }, Qt::QueuedConnection);
}

QString flasher::sentof() const {
    return QStringLiteral("sent %1 of %2 bytes").arg(rep_.bytessent).arg(total_);
}

void flasher::framewritten(const std::string&, frames::kind what) {
    if (what == frames::kind::restart) rep_.restartsent = true;
}

void flasher::monitorrow(const std::string& row) {
    if (opt_.monitor && phase_ != phase::over) out_.monitor(row_, QString::fromStdString(row));
}

void flasher::message(const std::string& text) {
    if (!said_.insert(text).second) return; // once is enough
    out_.note(QStringLiteral("%1: %2").arg(port_, QString::fromStdString(text)));
}

void flasher::updprogress(int32_t n) {
    if (phase_ == phase::over) return;
    rep_.bytessent = static_cast<qint64>(static_cast<uint32_t>(n));
    out_.progress(row_, rep_.bytessent, total_);
}

void flasher::stalled(uint64_t, uint64_t) {
    if (phase_ != phase::sending) return;
    fail(exitcode::idle,
         QStringLiteral("%1: the device stopped asking for data: nothing for %2 s; %3")
             .arg(port_)
             .arg(opt_.idle)
             .arg(sentof()));
}

void flasher::ended(serialsr::outcome how, uint64_t sent, uint64_t total) {
    if (phase_ != phase::sending) return;
    switch (how) {
    case serialsr::outcome::complete:
        restartdue_ = opt_.restart;
        finishpass();
        return;
    case serialsr::outcome::incomplete:
        // The rest of the image never goes out, and a restart would start a partial image;
        // the frame that did go out still has to reach the device.
        endcode_ = exitcode::incomplete;
        endtext_ = QStringLiteral("%1: protocol %2 sends only the first frame: %3 of %4 bytes "
                                  "went out")
                       .arg(port_)
                       .arg(opt_.protocol)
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

} // namespace cli
