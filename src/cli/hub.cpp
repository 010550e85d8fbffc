#include "cli/hub.h"

#include <QJsonArray>
#include <algorithm>

#include "cli/exitcodes.h"
#include "cli/report.h"
#include "cli/runlog.h"
#include "cli/station.h"

namespace cli {

namespace {
// slot2 before slot10: runs of digits compare as numbers.
bool naturalless(const QString& a, const QString& b) {
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            const QString na = a.mid(i, ei - i), nb = b.mid(j, ej - j);
            const qulonglong va = na.toULongLong(), vb = nb.toULongLong();
            if (va != vb) return va < vb;
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

QString plural(int n, const char* word) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(word)).arg(n == 1 ? "" : "s");
}
} // namespace

hub::hub(const options& o, display& out, QObject* parent) : QObject(parent), opt_(o), out_(out) {
    QString error;
    parseportspec(o.ports.value(0), spec_, error); // checked with the options
    out_.fold(spec_.text);
    poll_.setInterval(station::pollms);
    connect(&poll_, &QTimer::timeout, this, &hub::scan);
}

hub::~hub() = default;

void hub::start() {
    if (!opt_.log.isEmpty()) { // said once here rather than once per port
        runlog log;
        QString error;
        if (!log.open(opt_.log, error)) {
            conclude(exitcode::failed, error);
            return;
        }
    }
    since_.start();
    poll_.start();
    scan();
}

// The ports there now: each new one gets its station. A path that leads to the device node
// of a port already served is that port under another name.
void hub::scan() {
    if (stop_ || over_) return;
    QStringList nodes;
    for (const port& p : ports_) {
        const QString node = sys::resolved(p.st->port());
        if (!node.isEmpty()) nodes << node;
    }
    for (const portmatch& m : findall(spec_)) {
        const bool known = std::any_of(ports_.begin(), ports_.end(),
                                       [&m](const port& p) { return p.st->port() == m.device; });
        const QString node = sys::resolved(m.device);
        if (known || node.isEmpty() || nodes.contains(node)) continue;
        nodes << node;
        add(m.device);
        if (stop_ || over_) return;
    }

    const qint64 waitms = static_cast<qint64>(opt_.wait * 1000);
    if (ports_.empty()) {
        if (opt_.wait < 0 && !opt_.loop) {
            conclude(exitcode::portopen, notfound(spec_));
        } else if (opt_.wait > 0 && since_.elapsed() >= waitms) {
            timedout_ = true;
            conclude(exitcode::portopen,
                     QStringLiteral("%1 within %2 s").arg(notfound(spec_)).arg(opt_.wait));
        }
        return;
    }
    if (!opt_.loop || opt_.wait <= 0) return;
    // A loop with --wait ends once no device has been under way on any port for that long.
    if (std::any_of(ports_.begin(), ports_.end(), [](const port& p) { return p.st->busy(); })) {
        since_.restart();
    } else if (since_.elapsed() >= waitms) {
        timedout_ = true;
        out_.note(QStringLiteral("%1: no device came within %2 s").arg(spec_.text).arg(opt_.wait));
        stopall(false);
    }
}

void hub::add(const QString& path) {
    ports_.push_back(port{opt_, nullptr});
    options& one = ports_.back().opt;
    one.ports = QStringList{path};
    one.all = false;
    one.report.clear(); // one report for all ports
    one.count = 0;      // counted over all ports by admit()
    // A loop waits for each port's next device for ever; a single run gives a port that
    // vanished as it was found the time a port that appeared may take to settle.
    one.wait = opt_.loop ? 0 : station::settlems / 1000.0;
    const int row = out_.addrow(path);
    ports_.back().st = std::make_unique<station>(one, out_, row);
    station* st = ports_.back().st.get();
    if (opt_.count > 0)
        st->joinhub([this] { return admit(); });
    else
        st->joinhub(nullptr);
    connect(st, &station::finished, this, &hub::stationdone);
    since_.restart();
    st->start();
}

// A device may begin: --count counts every port's devices together.
bool hub::admit() {
    if (begun_ >= opt_.count) return false;
    if (++begun_ == opt_.count)
        // Queued: the device that asked begins first, and then none after it.
        QMetaObject::invokeMethod(
            this, [this] { stopall(false); }, Qt::QueuedConnection);
    return true;
}

// No new port or device: now, the devices under way are interrupted too.
void hub::stopall(bool now) {
    stop_ = true;
    poll_.stop();
    for (port& p : ports_) {
        if (p.st->over()) continue;
        if (now)
            p.st->abort();
        else
            p.st->finishup();
    }
    stationdone();
}

void hub::interrupt() {
    ++signals_;
    if (ports_.empty() && !opt_.loop) {
        stop_ = true;
        poll_.stop();
        conclude(exitcode::failed,
                 QStringLiteral("%1: interrupted while waiting for a port").arg(spec_.text));
        return;
    }
    if (opt_.loop && signals_ == 1) {
        const auto busy =
            std::count_if(ports_.begin(), ports_.end(), [](const port& p) { return p.st->busy(); });
        if (busy > 0)
            out_.note(QStringLiteral("%1: finishing the %2 under way, then stopping (signal "
                                     "again to interrupt them)")
                          .arg(spec_.text, plural(static_cast<int>(busy), "device")));
        stopall(false);
        return;
    }
    stopall(true);
}

void hub::stationdone() {
    if (over_) return;
    if (ports_.empty()) {
        if (stop_) conclude(exitcode::ok); // a loop stopped before any port came
        return;
    }
    for (const port& p : ports_)
        if (!p.st->over()) return;
    int worst = exitcode::ok;
    for (const port& p : ports_) worst = std::max(worst, p.st->code());
    conclude(worst);
}

// The summary: a line per port, then the total; the report of every port.
void hub::conclude(int worst, const QString& error) {
    if (over_) return;
    over_ = true;
    poll_.stop();
    if (timedout_) worst = std::max(worst, exitcode::portopen);
    if (!error.isEmpty()) out_.note(error);

    std::vector<const port*> order;
    for (const port& p : ports_) order.push_back(&p);
    std::sort(order.begin(), order.end(), [](const port* a, const port* b) {
        return naturalless(a->st->port(), b->st->port());
    });
    out_.retire();
    int done = 0, failed = 0;
    QJsonArray runs;
    for (const port* p : order) {
        const station& st = *p->st;
        done += st.done();
        failed += st.failed();
        out_.line(QStringLiteral("%1: %2: %3 done, %4 failed")
                      .arg(st.port(), plural(st.done() + st.failed(), "device"))
                      .arg(st.done())
                      .arg(st.failed()));
        QJsonObject run = st.report();
        if (run.isEmpty()) { // no run was concluded on the port
            run["port"] = st.port();
            run["outcome"] = outcomename(st.code());
            run["exit_code"] = st.code();
        }
        runs.append(run);
    }
    if (!ports_.empty() || done + failed > 0)
        out_.line(QStringLiteral("%1: %2, %3: %4 done, %5 failed")
                      .arg(spec_.text, plural(static_cast<int>(ports_.size()), "port"),
                           plural(done + failed, "device"))
                      .arg(done)
                      .arg(failed));
    if (!opt_.report.isEmpty()) {
        QString reason;
        if (!writecombined(opt_.report, worst, runs, reason)) {
            out_.note(QStringLiteral("cannot write the report %1: %2").arg(opt_.report, reason));
            worst = std::max(worst, exitcode::failed);
        }
    }
    QMetaObject::invokeMethod(
        this, [this, worst] { emit finished(worst); }, Qt::QueuedConnection);
}

} // namespace cli
