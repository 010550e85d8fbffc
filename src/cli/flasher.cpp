#include "cli/flasher.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cmath>

#include "cli/exitcodes.h"
#include "cli/posix/terminal.h"
#include "transfer/frames.h"
#include "transfer/products.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

namespace cli {

bool loadimage(const options& o, runreport& rep, QString& error) {
    rep.imagepath = o.image;
    rep.product = o.product;
    rep.protocol = o.protocol;
    const bool blocks = serialsr::traits(o.protocol).blocks;
    rep.blocksize = blocks ? serialsr::blocksize(o.blocklen) : 0;

    serialsr::reset();
    serialsr::protocol = o.protocol;
    if (blocks) serialsr::blocklen = o.blocklen;
    std::string reason;
    if (!serialsr::openimage(QFile::encodeName(o.image).toStdString(), reason)) {
        error = QStringLiteral("cannot read the firmware image %1: %2")
                    .arg(o.image, QString::fromStdString(reason));
        return false;
    }
    const std::vector<uint8_t>& bytes = serialsr::stream->bytes();
    rep.imagesize = static_cast<qint64>(bytes.size());
    rep.imagesha256 =
        QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(bytes.data(), bytes.size()),
                                                     QCryptographicHash::Sha256)
                                .toHex());
    const std::string why = serialsr::downloadblocked();
    if (!why.empty()) {
        error = QStringLiteral("%1 (%2 bytes): %3")
                    .arg(o.image)
                    .arg(rep.imagesize)
                    .arg(QString::fromStdString(why));
        return false;
    }
    return true;
}

flasher::flasher(const options& o, display& out, QObject* parent)
    : QObject(parent), opt_(o), out_(out), port_(o.ports.value(0)),
      restartframe_(frames::restart(o.protocol)), blockwritesize_(frames::blockwrite(0).size()) {
    connect(link_.port(), &QSerialPort::readyRead, this, &flasher::arrived);
    connect(&link_, &serialsr::portdriver::lost, this, &flasher::portlost);
    connect(link_.port(), &QSerialPort::bytesWritten, this, [this] {
        if (phase_ == phase::closing) step();
    });
    connect(link_.ticker(), &QTimer::timeout, this, &flasher::tick);
    closing_.setSingleShot(true);
    connect(&closing_, &QTimer::timeout, this, [this] {
        if (phase_ == phase::closing)
            fail(exitcode::portlost,
                 QStringLiteral("%1: the port takes no more bytes; %2").arg(port_, sentof()));
    });
    rep_.port = port_;
}

flasher::~flasher() {
    if (serialsr::gethost() == this) serialsr::sethost(nullptr);
}

bool flasher::prepare() {
    rep_.start = QDateTime::currentDateTimeUtc();
    QString error;
    if (!loadimage(opt_, rep_, error)) {
        conclude(exitcode::image, error);
        return false;
    }
    total_ = rep_.imagesize;
    if (serialsr::traits(opt_.protocol).blocks) {
        const qint64 block = serialsr::blocksize(opt_.blocklen);
        blocksneeded_ = static_cast<quint64>((total_ + block - 1) / block);
    }
    return true;
}

int flasher::refuse(int code, const QString& error) {
    return conclude(code, error);
}

// A port that has just appeared may refuse for a moment (a USB device still settling,
// permissions being applied): tried again every 200 ms for retryms.
bool flasher::openport(const QString& device, int retryms) {
    QElapsedTimer since;
    since.start();
    QString detail;
    for (;;) {
        if (interrupted_) { // also a signal that came before the port was tried
            words_ = QStringLiteral("interrupted");
            conclude(exitcode::failed, QStringLiteral("%1: interrupted").arg(port_));
            return false;
        }
        if (link_.open(device, &detail)) break;
        if (since.elapsed() >= retryms) {
            QString text = QStringLiteral("cannot open port %1").arg(port_);
            if (device != port_) text += QStringLiteral(" (%1)").arg(device);
            conclude(exitcode::portopen, text + QStringLiteral(": ") + detail);
            return false;
        }
        QTimer::singleShot(200, &pause_, &QEventLoop::quit);
        pause_.exec();
    }
    return true;
}

int flasher::run(const QString& device, int retryms) {
    rep_.start = QDateTime::currentDateTimeUtc();
    rep_.device = device;
    if (!openport(device, retryms)) return code_;

    serialsr::sethost(this);
    // The core's stall watch decides when a quiet device fails, as in the window.
    // --idle in whole ticks, rounded up, at least one.
    serialsr::stallticks = std::max<int32_t>(
        1, static_cast<int32_t>(std::ceil(opt_.idle * 1000 / serialsr::portdriver::tickms - 1e-9)));
    out_.progress(0, 0, total_);
    phase_ = phase::sending;
    link_.ticker()->start();
    // As the window: the image chosen (its start frame, where the protocol sends it then),
    // then Send once the link is idle.
    serialsr::selectionstart();
    serialsr::presssend();
    if (phase_ != phase::over) loop_.exec();
    return code_;
}

void flasher::interrupt() {
    if (phase_ == phase::ready) {
        interrupted_ = true;
        pause_.quit();
        return;
    }
    if (phase_ == phase::over) return;
    words_ = QStringLiteral("interrupted");
    fail(exitcode::failed, QStringLiteral("%1: interrupted, %2").arg(port_, sentof()));
}

void flasher::arrived() {
    if (phase_ == phase::over) return;
    link_.receive();
    step();
}

void flasher::tick() {
    link_.tick();
    step();
    out_.refresh();
}

void flasher::portlost(QSerialPort::SerialPortError e) {
    if (phase_ == phase::ready || phase_ == phase::over) return;
    // Qt's text for these comes from a stale errno (a hang-up is a read of 0 bytes), so
    // name the kind of failure instead.
    const QString kind = e == QSerialPort::ReadError    ? QStringLiteral("read error")
                         : e == QSerialPort::WriteError ? QStringLiteral("write error")
                                                        : QStringLiteral("port gone");
    if (phase_ == phase::closing && serialsr::allwritten()) { // everything was out already
        complete();
        return;
    }
    fail(exitcode::portlost,
         QStringLiteral("%1: lost the serial port during the transfer (%2): the device hung up "
                        "or its adapter was unplugged; %3")
             .arg(port_, kind, sentof()));
}

// Moves the run on; called after every tick, every arrival and every write completion.
void flasher::step() {
    switch (phase_) {
    case phase::sending: {
        const serialsr::protocoltraits& t = serialsr::traits(opt_.protocol);
        bool done = serialsr::allwritten();
        if (t.devicerequests) done = done && ended_;
        if (t.blocks) done = done && blockwrites_ >= blocksneeded_;
        if (done) {
            if (!t.devicerequests && rep_.bytessent < total_) {
                // The device asks for nothing after the first data frame: the rest of the
                // image never goes out, and a restart would start a partial image.
                endcode_ = exitcode::incomplete;
                endtext_ =
                    QStringLiteral("%1: protocol %2 sends only the first frame: %3 of %4 bytes "
                                   "went out")
                        .arg(port_)
                        .arg(opt_.protocol)
                        .arg(QString::fromStdString(
                                 serialsr::groupdigits(static_cast<uint64_t>(rep_.bytessent))),
                             QString::fromStdString(
                                 serialsr::groupdigits(static_cast<uint64_t>(total_))));
            } else if (opt_.restart) {
                serialsr::pressrestart();
            }
            phase_ = phase::closing;
            closing_.start(static_cast<int>(std::ceil(opt_.idle * 1000)));
            step();
        }
        return;
    }
    case phase::closing: {
        if (!serialsr::allwritten()) return; // the restart
        const QSerialPort& port = *link_.port();
        if (port.isOpen() && port.bytesToWrite() > 0) return; // until bytesWritten or closing_
        complete();
        return;
    }
    case phase::ready:
    case phase::over:
        return;
    }
}

void flasher::complete() {
    QSerialPort& port = *link_.port();
    if (port.isOpen()) {
        // Out of the driver and onto the wire before the port closes.
        posix::drainoutput(static_cast<int>(port.handle()));
        port.close();
    }
    conclude(endcode_, endtext_);
}

void flasher::fail(int code, const QString& text) {
    link_.port()->close();
    link_.port()->clearError();
    conclude(code, text);
}

int flasher::conclude(int code, const QString& error) {
    // The host stays set: this may run inside a core call that goes on using it.
    phase_ = phase::over;
    link_.ticker()->stop();
    closing_.stop();
    loop_.quit();
    rep_.framessent = serialsr::stats.framesout;
    rep_.framesreceived = serialsr::stats.framesin;
    rep_.badsums = serialsr::stats.badsums;
    rep_.blockwrites = blockwrites_;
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
    out_.setcounts(0, rep_.bytessent, std::max<qint64>(total_, 0));
    out_.end(0, code == exitcode::ok, words_.isEmpty() ? outcomewords(code) : words_);
    code_ = code;
    return code;
}

QString flasher::sentof() const {
    return QStringLiteral("sent %1 of %2 bytes").arg(rep_.bytessent).arg(total_);
}

void flasher::write(const std::string& frame) {
    // Like a write to an absent port: nothing happens.
    if (phase_ == phase::over || !link_.write(frame)) return;
    // Decoded only when it may be one: a data frame's decoding copies its payload.
    if (serialsr::traits(opt_.protocol).blocks && frame.size() == blockwritesize_ &&
        frames::decode(opt_.protocol, frame).what == frames::kind::blockwrite)
        ++blockwrites_;
    if (frame == restartframe_) rep_.restartsent = true;
}

void flasher::monitorrow(const std::string& row) {
    if (opt_.monitor && phase_ != phase::over) out_.monitor(0, QString::fromStdString(row));
}

void flasher::message(const std::string& text) {
    if (!said_.insert(text).second) return; // once is enough
    out_.note(QStringLiteral("%1: %2").arg(port_, QString::fromStdString(text)));
}

void flasher::updprogress(int32_t n) {
    if (phase_ == phase::over) return;
    rep_.bytessent = static_cast<qint64>(static_cast<uint32_t>(n));
    out_.progress(0, rep_.bytessent, total_);
}

void flasher::stalled(uint64_t, uint64_t) {
    if (phase_ != phase::sending) return;
    fail(exitcode::idle,
         QStringLiteral("%1: the device stopped asking for data: nothing for %2 s; %3")
             .arg(port_)
             .arg(opt_.idle)
             .arg(sentof()));
}

void flasher::downdone(bool atend) {
    if (atend) ended_ = true;
}

} // namespace cli
