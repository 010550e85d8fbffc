#include "cli/flasher.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "cli/exitcodes.h"
#include "link/port/serialport.h"
#include "transfer/frames.h"
#include "transfer/products.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

namespace cli {

namespace {
int64_t nowns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
} // namespace

bool loadimage(const options& o, runreport& rep, QString& error) {
    rep.imagepath = o.image;
    rep.product = o.product;
    rep.protocol = o.protocol;
    rep.blocksize = o.protocol == 3 ? o.blocklen + 1 : 0;

    serialsr::reset();
    serialsr::protocol = o.protocol;
    if (o.protocol == 3) serialsr::blocklen = o.blocklen;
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
    if (opt_.protocol == 3) {
        const qint64 block = opt_.blocklen + 1;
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
    QString reason;
    QSerialPort::SerialPortError openerror = QSerialPort::NoError;
    for (;;) {
        if (interrupted_) { // also a signal that came before the port was tried
            words_ = QStringLiteral("interrupted");
            conclude(exitcode::failed, QStringLiteral("%1: interrupted").arg(port_));
            return false;
        }
        if (link_.open(device, &reason, &openerror)) break;
        if (since.elapsed() >= retryms) {
            QString text = QStringLiteral("cannot open port %1").arg(port_);
            if (device != port_) text += QStringLiteral(" (%1)").arg(device);
            text += QStringLiteral(": ") + reason;
            if (openerror == QSerialPort::PermissionError)
                text += QStringLiteral(
                    "; on Debian, membership of the group \"dialout\" usually grants access "
                    "(sudo adduser $USER dialout, then log in again)");
            conclude(exitcode::portopen, text);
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
    out_.progress(0, 0, total_);
    quiet_ = nowns();
    phase_ = phase::sending;
    // As the window: the image chosen (its start frame, where the protocol sends it then),
    // then Send once the link is idle.
    serialsr::selectionstart();
    serialsr::presssend();
    return drive();
}

namespace {
int wakefd = -1;
} // namespace

bool flasher::quietfor(double seconds) const {
    return nowns() - quiet_ >= static_cast<int64_t>(seconds * 1e9);
}

void flasher::wakeon(int fd) {
    wakefd = fd;
}

// The transfer's own loop: poll() on the port (and the wake-up descriptor), where the event
// loop's dispatch would cost several times the core's own work per request; with a process
// per port that decides how many ports keep up with their lines. Ticks keep their 50 ms
// grid, but one that would only count down the acknowledgement wait is not waited for: it
// is given when the loop next wakes, before the bytes that woke it. During a transfer the
// device's next request almost always ends the wait first, so that saves a wake-up a tick.
int flasher::drive() {
    constexpr int64_t tickns = int64_t(serialsr::portdriver::tickms) * 1000000;
    const int fd = link_.descriptor();
    const bool everytick = out_.mode() == outmode::terminal; // the progress line's redraws
    int64_t nexttick = nowns() + tickns;
    while (phase_ != phase::over) {
        // The tick that has work, or the one at which the device counts as idle.
        int64_t ticks = everytick ? 1 : serialsr::ticksuntilwork();
        const int64_t idleby = quiet_ + static_cast<int64_t>(opt_.idle * 1e9);
        const int64_t idletick =
            idleby <= nexttick ? 1 : (idleby - nexttick + tickns - 1) / tickns + 1;
        if (ticks < 0 || ticks > idletick) ticks = idletick;
        const int64_t wakeat = nexttick + (ticks - 1) * tickns;

        pollfd fds[2] = {{fd, POLLIN, 0}, {wakefd, POLLIN, 0}};
        if (link_.queued()) fds[0].events |= POLLOUT;
        const int64_t wait = std::max<int64_t>(0, wakeat - nowns());
        const timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
        const int ready = ppoll(fds, wakefd >= 0 ? 2 : 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            fail(
                exitcode::failed,
                QStringLiteral("%1: poll: %2").arg(port_, QString::fromLocal8Bit(strerror(errno))));
            break;
        }
        // The ticks that fell due while waiting, in order, before what woke the loop.
        for (const int64_t now = nowns(); now >= nexttick && phase_ != phase::over;) {
            tick();
            nexttick += tickns;
        }
        if (phase_ == phase::over) break;
        if (ready <= 0) continue;
        if (fds[1].revents) {
            // A signal. The event loop may also read the port now: its bytes come through
            // arrived(), and the descriptor's readiness below is stale.
            QCoreApplication::processEvents();
            fds[0].revents = 0;
        }
        if (phase_ == phase::over) break;
        if (fds[0].revents & POLLNVAL) { // closed under the run without a word
            fail(exitcode::portlost, QStringLiteral("%1: the port closed").arg(port_));
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (link_.receivenow()) quiet_ = nowns();
            step();
        }
        if (phase_ != phase::over && (fds[0].revents & POLLOUT)) {
            link_.port()->flush(); // the rest of a frame
            step();
        }
    }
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
    if (link_.receive()) quiet_ = nowns();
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
                    QStringLiteral("%1: protocol 2 sends only the first frame: %2 of %3 bytes "
                                   "went out")
                        .arg(port_,
                             QString::fromStdString(
                                 serialsr::groupdigits(static_cast<uint64_t>(rep_.bytessent))),
                             QString::fromStdString(
                                 serialsr::groupdigits(static_cast<uint64_t>(total_))));
            } else if (opt_.restart) {
                serialsr::pressrestart();
            }
            phase_ = phase::closing;
            step();
            return;
        }
        if (quietfor(opt_.idle))
            fail(exitcode::idle,
                 QStringLiteral("%1: the device stopped asking for data: nothing for %2 s; %3")
                     .arg(port_)
                     .arg(opt_.idle)
                     .arg(sentof()));
        return;
    }
    case phase::closing: {
        if (!serialsr::allwritten()) return; // the restart
        QSerialPort& port = *link_.port();
        if (port.isOpen() && port.bytesToWrite() > 0) {
            port.flush();
            if (quietfor(opt_.idle))
                fail(exitcode::portlost,
                     QStringLiteral("%1: the port takes no more bytes; %2").arg(port_, sentof()));
            return;
        }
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
        tcdrain(static_cast<int>(port.handle()));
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
    quiet_ = nowns();
    // Decoded only when it may be one: a data frame's decoding copies its payload.
    if (opt_.protocol == 3 && frame.size() == blockwritesize_ &&
        frames::decode(3, frame).what == frames::kind::blockwrite)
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

void flasher::downdone(bool atend) {
    if (atend) ended_ = true;
}

} // namespace cli
