#include "station/engine.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "link/products.h"
#include "station/hand.h"
#include "station/portrun.h"
#include "station/portwatch.h"
#include "station/reasons.h"
#include "station/records.h"
#include "station/report.h"
#include "station/runlog.h"
#include "station/source.h"
#include "station/system/files.h"

namespace station {

// Each port is a portrun on one of a few threads of the engine's own; the engine keeps on
// its thread what each port told it (a seat), and tells its front end from there.
struct engine::impl : porthost {
    struct seat {
        portrun* run = nullptr;
        QString port;
        int number = 0; // the device under way or last
        int done = 0, failed = 0;
        bool busy = false; // a device under way: its port opened or being opened
        int code = -1;     // the port's exit status once over
        bool unkept = false;
        bool held = false; // a device there, held back (portstate held)
        record last;
        bool hasrecord = false;
    };
    engine& e;
    mailbox box_{&e}; // what the ports' threads hand the engine, run on its thread
    job j;
    record base_;                // the image's facts and the product, for every device's record
    std::vector<uint8_t> image_; // read-only once the run has begun: the ports share it
    runlog log_;
    std::unique_ptr<recordsender> records_; // with a database: sends the log's lines
    portsource source_;
    portwatch watch_; // the system's notices, told to the source and every port
    QTimer waited_;   // with all: when the job's wait runs out, unless a look comes first
    std::vector<seat> seats_;
    std::vector<QThread*> threads_; // the ports' threads; port i on thread i % size
    std::vector<mailbox*> anchors_; // one living on each of them
    std::atomic<int> begun_{0};     // devices admitted over all ports, for the count with all
    // The unit labels waiting, each for the next device to begin, and the ports holding a
    // device for one (with requireunit), in the order they were held: the ports' threads
    // read and take them in admit(), under the lock.
    std::mutex unitlock_;
    std::deque<QString> units_;
    std::deque<portrun*> unitwait_;
    // Whether the records can be stored in the database now, as the sender last said; read
    // by the ports' threads in admit().
    std::atomic<bool> storable_{false};
    bool toldunstorable_ = false;
    QElapsedTimer since_; // the start, then the last time a device was under way
    int stops_ = 0;
    bool interrupted_ = false;
    bool stopping_ = false; // no port or device more
    bool timedout_ = false;
    bool started_ = false;
    bool over_ = false;

    impl(engine& owner, const job& jb)
        : e(owner), j(jb), source_(jb.ports, jb.all, &owner), watch_(specsof(jb.ports), &owner),
          waited_(&owner) {
        QObject::connect(&watch_, &portwatch::changed, &e, [this] { noticed(); });
        waited_.setSingleShot(true);
        QObject::connect(&waited_, &QTimer::timeout, &e, [this] { scanned(); });
        for (const QString& u : j.units) units_.push_back(u);
        if (j.records.isEmpty()) return;
        if (j.log.isEmpty()) j.log = defaultspool();                         // the records' spool
        records_ = std::make_unique<recordsender>(j.records, j.log, &owner); // moves with it
        QObject::connect(records_.get(), &recordsender::changed, &owner,
                         [this](dbstate st, const QString&) { recordsstate(st); });
    }
    ~impl() override;

    mailbox* anchorfor(int slot);
    seat& of(portrun& r) { return seats_[static_cast<size_t>(r.slot())]; }

    // ---- porthost: called on the port's thread, handed on to the engine's ----
    admission admit(portrun& r, int number, QString& unit) override;
    void held(portrun& r, const QString& why, const QString& said) override {
        box_.hand([this, slot = r.slot(), why, said] {
            seats_[static_cast<size_t>(slot)].held = true;
            emit e.portheld(slot, why);
            emit e.note(said);
        });
    }
    void unheld(portrun& r) override;
    void addunit(const QString& label);
    void recordsstate(dbstate st);
    void release();
    QStringList unitswaiting();
    void waiting(portrun& r, int number) override {
        box_.hand([this, slot = r.slot(), number] {
            seats_[static_cast<size_t>(slot)].busy = false;
            seats_[static_cast<size_t>(slot)].held = false;
            emit e.portwaiting(slot, number);
            tally();
        });
    }
    void started(portrun& r, const record& rec) override {
        box_.hand([this, slot = r.slot(), rec] {
            seat& s = seats_[static_cast<size_t>(slot)];
            s.busy = true;
            s.held = false;
            s.number = rec.number;
            since_.restart();
            emit e.devicestarted(slot, rec.number, rec.device, rec.serial, rec.unitlabel);
            emit e.unitsqueued(unitswaiting());
            tally();
        });
    }
    // The one relay between a port and its front end, in 64 bits.
    void progress(portrun& r, qint64 sent, qint64 total) override {
        box_.hand([this, slot = r.slot(), sent, total] { emit e.progress(slot, sent, total); });
    }
    void monitorrow(portrun& r, const QString& row) override {
        box_.hand([this, slot = r.slot(), row] { emit e.monitorrow(slot, row); });
    }
    void note(const QString& text) override {
        box_.hand([this, text] { emit e.note(text); });
    }
    void ended(portrun& r, const record& rec) override {
        box_.hand([this, slot = r.slot(), rec] { keep(slot, rec); });
    }
    void over(portrun& r, int code, int done, int failed) override {
        box_.hand([this, slot = r.slot(), code, done, failed] {
            seat& s = seats_[static_cast<size_t>(slot)];
            s.busy = false;
            s.code = s.unkept ? std::max(code, static_cast<int>(exitcode::failed)) : code;
            emit e.portover(slot, s.code, done, failed);
            tally();
            check();
        });
    }
    void keep(int slot, const record& rec);
    // The counts, told when they change.
    int told_[3] = {-1, -1, -1};
    void tally() {
        const int now[3] = {done(), failed(), waiting()};
        if (std::equal(now, now + 3, told_)) return;
        std::copy(now, now + 3, told_);
        emit e.counted(now[0], now[1], now[2]);
    }

    static QList<portspec> specsof(const QStringList& ports);
    void noticed();
    void start();
    bool prepare(QString& error, int& code);
    void addport(const portspec& spec);
    void scanned();
    void finishall(bool now);
    void check();
    record missing(const QString& slot, int code, const QString& error) const;
    int done() const, failed() const, waiting() const;
    std::vector<const seat*> busy() const;
    void refuse(int code, const QString& error);
    void conclude(int worst);
    void finish(int code);
};

// The job checked, the image read once for every device, the log opened. False: the run
// cannot begin, with why and its exit status.
bool engine::impl::prepare(QString& error, int& code) {
    code = exitcode::usage;
    // The front end looked the product up (setproduct): the protocol and block size it named.
    if (j.protocol < 1 || j.protocol > 3) {
        error = QStringLiteral("no product or protocol chosen");
        return false;
    }
    base_.imagepath = j.image;
    base_.station = j.station.isEmpty() ? QSysInfo::machineHostName() : j.station;
    base_.operatorname = j.operatorname;
    base_.workorder = j.workorder;
    base_.product = j.product;
    base_.protocol = j.protocol;
    base_.blocksize = serialsr::traits(j.protocol).blocks ? serialsr::blocksize(j.blocklen) : 0;
    if (j.ports.isEmpty() || (j.all && j.ports.size() != 1)) {
        error = QStringLiteral("give one port, a list of ports, or one pattern for all");
        return false;
    }
    for (const QString& p : j.ports) {
        portspec spec;
        if (!parseportspec(p, spec, error)) return false;
    }
    if (records_ && !checkaddress(j.records, error)) return false;
    code = exitcode::failed;
    if (!j.log.isEmpty() && !log_.open(j.log, error)) return false;
    if (const QString why = sys::notregular(j.report); !j.report.isEmpty() && !why.isEmpty()) {
        error = QStringLiteral("cannot write the report %1: %2").arg(j.report, why);
        return false;
    }
    if (records_) records_->start(); // what waits in the spool from earlier runs goes first

    code = exitcode::image;
    // The size is checked before the file is read: a huge file is refused at once.
    std::string reason, why;
    uint64_t size = 0;
    const auto image = serialsr::binstream::open(QFile::encodeName(j.image).toStdString(), reason,
                                                 [&](uint64_t n) {
                                                     size = n;
                                                     why = serialsr::unfit(j.protocol, n);
                                                     return why;
                                                 });
    if (image) why = serialsr::unfit(j.protocol, size = image->length());
    if (!why.empty()) {
        error = QStringLiteral("%1 (%2 bytes): %3")
                    .arg(j.image)
                    .arg(size)
                    .arg(QString::fromStdString(why));
        return false;
    }
    if (!image) {
        error = QStringLiteral("cannot read the firmware image %1: %2")
                    .arg(j.image, QString::fromStdString(reason));
        return false;
    }
    image_ = image->bytes();
    base_.imagesize = static_cast<qint64>(image_.size());
    base_.imagesha256 =
        QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(image_.data(), image_.size()),
                                                     QCryptographicHash::Sha256)
                                .toHex());
    return true;
}

void engine::impl::start() {
    if (started_) return;
    started_ = true;
    QString error;
    int code = 0;
    if (!prepare(error, code)) {
        refuse(code, error);
        return;
    }
    since_.start();
    if (stops_ > 0 && source_.growing()) { // stopped before it began: no port is looked for
        finishall(interrupted_);
        return;
    }
    watch_.start();
    source_.start([this](const portspec& spec) { addport(spec); }, [this] { scanned(); });
}

QList<portspec> engine::impl::specsof(const QStringList& ports) {
    QList<portspec> specs;
    for (const QString& p : ports) {
        portspec spec;
        QString error;
        if (parseportspec(p, spec, error)) specs << spec;
    }
    return specs;
}

// Ports may have come or gone: the source looks for new ones, and each port's table decides
// whether it looks (a port waiting for its device, or for it to go).
void engine::impl::noticed() {
    if (over_) return;
    source_.look();
    for (const seat& s : seats_)
        if (s.run && s.code < 0) s.run->noticed();
}

// A port joins the run with a portrun of its own. A port of a list waits as the job says;
// one found by a pattern is there already, and with loop waits for each next device for ever.
void engine::impl::addport(const portspec& spec) {
    qint64 waitms;
    if (source_.growing())
        waitms = j.loop ? -1 : portrun::settlems;
    else
        waitms = j.wait > 0 ? static_cast<qint64>(j.wait * 1000) : j.wait == 0 || j.loop ? -1 : 0;
    const int slot = static_cast<int>(seats_.size());
    // Made on its thread, where its timers run and its port is opened.
    std::promise<portrun*> made;
    anchorfor(slot)->hand([&] {
        made.set_value(
            new portrun(*this, j, slot, spec, waitms, base_, image_, portrun::notices::told));
    });
    portrun* r = made.get_future().get();
    seats_.push_back(seat{});
    seats_.back().run = r;
    seats_.back().port = spec.text;
    emit e.portadded(slot, spec.text);
    tally();
    since_.restart();
    r->start();
    if (interrupted_)
        r->interrupt();
    else if (stops_ > 0)
        r->stop();
}

// The ports spread over as many threads as the machine's cores allow with one left for the
// front end (or as the job says), each made when its first port comes; its mailbox, made
// before it starts, is where its ports are made and ended.
mailbox* engine::impl::anchorfor(int slot) {
    const int n = j.threads > 0 ? j.threads : std::max(1, QThread::idealThreadCount() - 1);
    const size_t at = static_cast<size_t>(slot % n);
    if (at < anchors_.size()) return anchors_[at];
    auto* t = new QThread;
    t->setObjectName(QStringLiteral("station port %1").arg(at));
    auto* anchor = new mailbox;
    anchor->moveToThread(t);
    t->start();
    threads_.push_back(t);
    anchors_.push_back(anchor);
    return anchor;
}

// Each port ends on its own thread (a device under way interrupted) and goes; then what the
// ports told last is kept (their records in the run log), and the threads go.
engine::impl::~impl() {
    for (seat& s : seats_) {
        std::promise<void> gone;
        portrun* run = s.run;
        s.run = nullptr;
        anchors_[static_cast<size_t>(run->slot()) % anchors_.size()]->hand([run, &gone] {
            run->endnow();
            delete run;
            gone.set_value();
        });
        gone.get_future().wait();
    }
    box_.drain();
    for (QThread* t : threads_) {
        t->quit();
        t->wait();
    }
    for (mailbox* a : anchors_) delete a;
    for (QThread* t : threads_) delete t;
}

// After each look for ports (all), and when the wait's time would run out: no port in time,
// or with loop and a wait, no device under way for that long, ends the run. Otherwise the
// time left is watched until the next look.
void engine::impl::scanned() {
    if (stopping_ || over_) return;
    const qint64 waitms = static_cast<qint64>(j.wait * 1000);
    const portspec& spec = source_.pattern();
    if (seats_.empty()) {
        if (j.wait < 0 && !j.loop) {
            refuse(exitcode::portopen, notfound(spec));
        } else if (j.wait > 0 && since_.elapsed() >= waitms) {
            refuse(exitcode::portopen,
                   QStringLiteral("%1 within %2 s").arg(notfound(spec)).arg(j.wait));
        } else if (j.wait > 0) {
            waited_.start(static_cast<int>(waitms - since_.elapsed()));
        }
        return;
    }
    if (!j.loop || j.wait <= 0) return;
    if (!busy().empty()) {
        since_.restart(); // and again as its device ends (keep)
        waited_.start(static_cast<int>(waitms));
    } else if (since_.elapsed() >= waitms) {
        timedout_ = true;
        emit e.note(QStringLiteral("%1: no device came within %2 s").arg(spec.text).arg(j.wait));
        finishall(false);
    } else {
        waited_.start(static_cast<int>(waitms - since_.elapsed()));
    }
}

// The job's count: with all over every port, else over the port's own devices. The device
// that reaches it begins; then none begins.
// Records that cannot be stored hold the device where the job requires them; so does a unit
// label none waits for, the ports taking the labels in the order their devices were held.
porthost::admission engine::impl::admit(portrun& r, int number, QString& unit) {
    if (j.recordsrequired && records_ && !storable_) return admission::norecords;
    std::lock_guard<std::mutex> lock(unitlock_);
    if (j.requireunit) {
        const auto at = std::find(unitwait_.begin(), unitwait_.end(), &r);
        const bool first = at == unitwait_.end() ? unitwait_.empty() : at == unitwait_.begin();
        if (units_.empty() || !first) {
            if (at == unitwait_.end()) unitwait_.push_back(&r);
            return admission::nounit;
        }
    }
    if (j.count > 0) {
        if (!j.all) { // the port's own devices
            if (number > j.count) return admission::full;
            if (number == j.count) r.stop(); // the device that asked begins, and none after it
        } else {
            int begun = begun_.load();
            do {
                if (begun >= j.count) return admission::full;
            } while (!begun_.compare_exchange_weak(begun, begun + 1));
            if (begun + 1 == j.count) box_.hand([this] { finishall(false); });
        }
    }
    if (!units_.empty()) {
        unit = units_.front();
        units_.pop_front();
    }
    return admission::begins;
}

// The port's device has begun, gone or will not: the next port held for a label may take
// the next one.
void engine::impl::unheld(portrun& r) {
    std::lock_guard<std::mutex> lock(unitlock_);
    const auto at = std::find(unitwait_.begin(), unitwait_.end(), &r);
    if (at == unitwait_.end()) return;
    unitwait_.erase(at);
    if (!units_.empty() && !unitwait_.empty()) unitwait_.front()->release();
}

// A label scanned or read: for the next device to begin (the first of those held for one).
void engine::impl::addunit(const QString& label) {
    QString error;
    if (!checkunitlabel(label, error)) {
        emit e.note(error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(unitlock_);
        units_.push_back(label);
        if (!unitwait_.empty()) unitwait_.front()->release();
    }
    emit e.unitsqueued(unitswaiting());
}

QStringList engine::impl::unitswaiting() {
    std::lock_guard<std::mutex> lock(unitlock_);
    return QStringList(units_.begin(), units_.end());
}

// The records sender's state: where the job requires records, the operator is told at once
// when they cannot be stored (no device begins) and when they can again (the held begin).
void engine::impl::recordsstate(dbstate st) {
    const bool now = st == dbstate::connected;
    const bool was = storable_.exchange(now);
    if (!j.recordsrequired) return;
    if (!now && st != dbstate::connecting && !toldunstorable_) {
        toldunstorable_ = true;
        emit e.note(QStringLiteral("records cannot be stored in the database: %1; no device "
                                   "begins until they can")
                        .arg(records_->reason()));
    } else if (now && !was) {
        if (toldunstorable_)
            emit e.note(QStringLiteral("records can be stored in the database again: devices "
                                       "begin"));
        toldunstorable_ = false;
        release();
    }
}

// The held devices asked again.
void engine::impl::release() {
    for (const seat& s : seats_)
        if (s.run && s.held) s.run->release();
}

// A device's record: in the run log first (the one writer, in the order the records came),
// then told. One that cannot be kept ends its port's loop.
void engine::impl::keep(int slot, const record& rec) {
    seat& s = seats_[static_cast<size_t>(slot)];
    s.busy = false;
    since_.restart(); // the last time a device was under way
    s.last = rec;
    s.hasrecord = true;
    (rec.ok() ? s.done : s.failed)++;
    if (log_.isopen()) {
        QString error;
        if (log_.append(rec, error)) {
            if (records_) records_->wake();
        } else {
            emit e.note(error);
            s.unkept = true;
            if (s.run) s.run->unkept();
        }
    }
    emit e.deviceended(slot, rec);
    emit e.slotcounted(slot, s.done, s.failed);
    tally();
}

// No port or device more; now: the devices under way are interrupted too.
void engine::impl::finishall(bool now) {
    stopping_ = true;
    source_.stop();
    if (over_) return;
    if (seats_.empty() && source_.growing()) {
        if (j.loop)
            conclude(exitcode::ok);
        else
            refuse(exitcode::failed,
                   QStringLiteral("%1: interrupted while waiting for a port").arg(source_.title()));
        return;
    }
    for (const seat& s : seats_) {
        if (!s.run) continue; // gone with the engine
        if (now)
            s.run->interrupt();
        else
            s.run->stop();
    }
    check();
}

// The run is over once every port is.
void engine::impl::check() {
    if (over_ || seats_.empty()) return;
    int worst = exitcode::ok;
    for (const seat& s : seats_) {
        if (s.code < 0) return;
        worst = std::max(worst, s.code);
    }
    conclude(worst);
}

// The report's entry for a port on which no device's run ended: no device record, kept in
// the report alone.
record engine::impl::missing(const QString& slot, int code, const QString& error) const {
    record r = base_;
    r.slot = slot;
    r.number = 1;
    r.exitcode = code;
    r.reason = error;
    if (code != exitcode::ok) r.reasoncode = QString::fromLatin1(reason::nodevice);
    r.verdict = outcomewords(code);
    r.end = QDateTime::currentDateTimeUtc();
    r.start = r.end;
    return r;
}

// The run ends before any device's: said once, a record for each port given.
void engine::impl::refuse(int code, const QString& error) {
    if (over_) return;
    over_ = true;
    stopping_ = true;
    source_.stop();
    watch_.stop();
    waited_.stop();
    emit e.note(error);
    // No device ran: nothing goes to the run log or the database, and the report says why
    // for each port given.
    QList<record> runs;
    for (const QString& p : j.ports) runs << missing(p, code, error);
    if (!j.report.isEmpty()) {
        QString reason;
        if (!writereport(j.report, runs, j.all || j.ports.size() > 1, code, reason))
            emit e.note(QStringLiteral("cannot write the report %1: %2").arg(j.report, reason));
    }
    finish(code);
}

// Every port's last record in the report, the ports a pattern found by name.
void engine::impl::conclude(int worst) {
    if (over_) return;
    over_ = true;
    source_.stop();
    watch_.stop();
    waited_.stop();
    if (timedout_) worst = std::max(worst, exitcode::portopen);
    if (!j.report.isEmpty()) {
        std::vector<const seat*> order;
        for (const seat& s : seats_) order.push_back(&s);
        if (source_.growing())
            std::sort(order.begin(), order.end(),
                      [](const seat* a, const seat* b) { return lessbyname(a->port, b->port); });
        QList<record> runs;
        for (const seat* s : order)
            runs << (s->hasrecord ? s->last : missing(s->port, s->code, QString()));
        QString reason;
        if (!writereport(j.report, runs, j.all || j.ports.size() > 1, worst, reason)) {
            emit e.note(QStringLiteral("cannot write the report %1: %2").arg(j.report, reason));
            worst = std::max(worst, exitcode::failed);
        }
    }
    finish(worst);
}

void engine::impl::finish(int code) {
    // A label scanned for a unit that never came is said, so that it is not taken for one
    // flashed.
    if (const QStringList left = unitswaiting(); !left.isEmpty())
        emit e.note(QStringLiteral("%1 unit label%2 left for no device: %3")
                        .arg(left.size())
                        .arg(left.size() == 1 ? "" : "s")
                        .arg(left.join(QStringLiteral(", "))));
    box_.hand([this, code] { emit e.finished(code); });
}

engine::engine(const job& j, QObject* parent)
    : QObject(parent), d_(std::make_unique<impl>(*this, j)) {}

engine::~engine() = default;

void engine::start() {
    d_->start();
}

void engine::stop() {
    impl& d = *d_;
    if (++d.stops_ > 1) {
        interrupt();
        return;
    }
    if (!d.started_ || d.over_) return;
    const std::vector<const impl::seat*> busy = d.busy();
    if (busy.size() == 1)
        emit note(QStringLiteral("%1: finishing device %2, then stopping (stop again to interrupt "
                                 "it)")
                      .arg(busy.front()->port)
                      .arg(busy.front()->number));
    else if (busy.size() > 1)
        emit note(QStringLiteral("%1: finishing the %2 devices under way, then stopping (stop "
                                 "again to interrupt them)")
                      .arg(d.source_.title())
                      .arg(busy.size()));
    d.finishall(false);
}

void engine::interrupt() {
    impl& d = *d_;
    ++d.stops_;
    d.interrupted_ = true;
    if (!d.started_ || d.over_) return;
    d.finishall(true);
}

bool engine::over() const {
    return d_->over_;
}

// The counts, as the ports' events told them.
int engine::impl::done() const {
    int n = 0;
    for (const seat& s : seats_) n += s.done;
    return n;
}

int engine::impl::failed() const {
    int n = 0;
    for (const seat& s : seats_) n += s.failed;
    return n;
}

int engine::impl::waiting() const {
    int n = 0;
    for (const seat& s : seats_) n += s.code < 0 && !s.busy;
    return n;
}

std::vector<const engine::impl::seat*> engine::impl::busy() const {
    std::vector<const seat*> b;
    for (const seat& s : seats_)
        if (s.busy && s.code < 0) b.push_back(&s);
    return b;
}

int engine::done() const {
    return d_->done();
}

int engine::failed() const {
    return d_->failed();
}

int engine::waiting() const {
    return d_->waiting();
}

QString engine::logpath() const {
    return d_->j.log;
}

recordsender* engine::records() const {
    return d_->records_.get();
}

void engine::addunit(const QString& label) {
    d_->box_.hand([d = d_.get(), label] { d->addunit(label); });
}

} // namespace station
