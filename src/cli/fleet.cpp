#include "cli/fleet.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include "cli/exitcodes.h"
#include "cli/posix/processes.h"
#include "cli/progresslink.h"
#include "cli/report.h"

namespace cli {

namespace {
QList<QByteArray> takelines(QByteArray& buf, bool all) {
    QList<QByteArray> lines;
    qsizetype nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
        lines << buf.left(nl);
        buf.remove(0, nl + 1);
    }
    if (all && !buf.isEmpty()) {
        lines << buf;
        buf.clear();
    }
    return lines;
}

bool writecombined(const QString& path, int worst, const QJsonArray& runs, display& out) {
    QJsonObject doc;
    doc["outcome"] = outcomename(worst);
    doc["exit_code"] = worst;
    doc["runs"] = runs;
    QString reason;
    if (writereport(path, doc, reason)) return true;
    out.note(QStringLiteral("cannot write the report %1: %2").arg(path, reason));
    return false;
}
} // namespace

fleet::fleet(const options& o, display& out, QObject* parent)
    : QObject(parent), opt_(o), out_(out) {}

fleet::~fleet() {
    for (child& c : children_) {
        if (c.pid > 0 && c.code < 0) posix::kill(c.pid); // still running: the parent goes down
        c.outnote.reset();
        c.errnote.reset();
        posix::closefd(c.outfd);
        posix::closefd(c.errfd);
    }
}

bool fleet::start(const portmain& runport) {
    if (!opt_.report.isEmpty()) {
        reports_ = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                   QStringLiteral("/download-cli-XXXXXX"));
        if (!reports_->isValid()) {
            out_.note(QStringLiteral("cannot make a folder for the ports' reports: %1")
                          .arg(reports_->errorString()));
            return false;
        }
    }
    children_.resize(static_cast<size_t>(opt_.ports.size()));
    for (int i = 0; i < opt_.ports.size(); ++i) {
        child& c = children_[static_cast<size_t>(i)];
        c.port = opt_.ports[i];
        if (reports_) c.report = reports_->filePath(QStringLiteral("port%1.json").arg(i));
    }
    std::vector<int> failed;
    for (int i = 0; i < opt_.ports.size(); ++i)
        if (!fork(i, runport)) failed.push_back(i);
    for (int i : failed) {
        children_[static_cast<size_t>(i)].code = exitcode::failed;
        out_.end(i, false, outcomewords(exitcode::failed));
    }
    return true;
}

bool fleet::fork(int i, const portmain& runport) {
    child& c = children_[static_cast<size_t>(i)];
    // The port's process: the options of this run, for its port alone, with progress lines
    // for this parent at the pace it shows them.
    options one = opt_;
    one.ports = QStringList{c.port};
    one.report = c.report;
    one.child = true;
    one.childpace = out_.childpace();
    std::vector<int> siblings; // its own pipes only
    for (const child& k : children_) siblings.insert(siblings.end(), {k.outfd, k.errfd});
    posix::process p;
    QString error;
    if (!posix::forkprocess([&] { return runport(one); }, siblings, exitcode::failed, p, error)) {
        out_.note(QStringLiteral("%1: cannot start a process for the port: %2").arg(c.port, error));
        return false;
    }
    c.pid = p.pid;
    c.outfd = p.outfd;
    c.errfd = p.errfd;
    return true;
}

int fleet::run() {
    for (int i = 0; i < static_cast<int>(children_.size()); ++i) {
        child& c = children_[static_cast<size_t>(i)];
        if (c.pid <= 0) continue;
        ++running_;
        watch(i, c.outfd, c.out, c.outnote, &fleet::readout);
        watch(i, c.errfd, c.err, c.errnote, &fleet::readerr);
    }
    QTimer redraw; // only a terminal redraws; a log gets its lines as progress comes in
    connect(&redraw, &QTimer::timeout, this, [this] { out_.refresh(); });
    if (out_.mode() == outmode::terminal) redraw.start(100);
    int worst = exitcode::ok;
    if (running_ > 0) {
        loop_ = std::make_unique<QEventLoop>();
        worst = loop_->exec();
        loop_.reset(); // the application object goes before these do
        retired_.clear();
    } else {
        for (const child& k : children_) worst = std::max(worst, k.code);
    }
    return conclude(worst);
}

void fleet::interrupt() {
    for (child& c : children_)
        if (c.pid > 0 && c.code < 0) posix::terminate(c.pid);
}

// Reads one of child i's pipes as it fills: into buf, then its lines to take. At the end of
// both pipes the child has exited (or is about to), and is reaped.
void fleet::watch(int i, int& fd, QByteArray& buf, std::unique_ptr<QSocketNotifier>& note,
                  void (fleet::*take)(int, bool)) {
    note = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(note.get(), &QSocketNotifier::activated, this, [this, i, &fd, &buf, &note, take] {
        if (fd >= 0 && !posix::readpipe(fd, buf)) { // the end, or an error that will not go away
            note->setEnabled(false);
            retired_.push_back(std::move(note)); // not deleted inside its own signal
            posix::closefd(fd);
            fd = -1;
        }
        (this->*take)(i, false);
        const child& c = children_[static_cast<size_t>(i)];
        if (c.outfd < 0 && c.errfd < 0) reap(i);
    });
}

void fleet::readout(int i, bool all) {
    child& c = children_[static_cast<size_t>(i)];
    for (const QByteArray& raw : takelines(c.out, all)) {
        const progresslink::message m = progresslink::parse(raw);
        switch (m.what) {
        case progresslink::kind::progress:
            out_.progress(i, m.sent, m.total);
            break;
        case progresslink::kind::monitor:
            out_.monitor(i, m.text);
            break;
        case progresslink::kind::begin:
            out_.begin(i, 0); // the child numbers its devices in its own lines
            break;
        case progresslink::kind::line:
            out_.line(m.text);
            break;
        case progresslink::kind::unknown:
            break;
        }
    }
}

void fleet::readerr(int i, bool all) {
    child& c = children_[static_cast<size_t>(i)];
    for (const QByteArray& raw : takelines(c.err, all)) out_.note(QString::fromUtf8(raw));
}

// Both pipes are at their end: the child has exited, or is about to.
void fleet::reap(int i) {
    child& c = children_[static_cast<size_t>(i)];
    if (c.code >= 0) return;
    int code = exitcode::failed;
    if (!posix::reap(c.pid, exitcode::failed, code)) { // still closing down
        QTimer::singleShot(5, this, [this, i] { reap(i); });
        return;
    }
    finished(i, code);
}

void fleet::finished(int i, int code) {
    child& c = children_[static_cast<size_t>(i)];
    if (c.code >= 0) return;
    readout(i, true);
    readerr(i, true);
    c.code = code;
    // A loop's child has printed a line per device and its summary.
    if (opt_.loop)
        out_.settle(i, code == exitcode::ok, outcomewords(code));
    else
        out_.end(i, code == exitcode::ok, outcomewords(code));
    if (--running_ > 0) return;
    int worst = exitcode::ok;
    for (const child& k : children_) worst = std::max(worst, k.code);
    loop_->exit(worst);
}

int fleet::conclude(int worst) {
    if (opt_.report.isEmpty()) return worst;
    QJsonArray runs;
    for (const child& c : children_) {
        QFile f(c.report);
        QJsonObject run;
        if (f.open(QIODevice::ReadOnly)) run = QJsonDocument::fromJson(f.readAll()).object();
        if (run.isEmpty()) { // the process died before it could say anything
            run["port"] = c.port;
            run["outcome"] = outcomename(c.code);
            run["exit_code"] = c.code;
            run["error"] = QStringLiteral("the port's process left no report");
        }
        runs.append(run);
    }
    if (!writecombined(opt_.report, worst, runs, out_) && worst == exitcode::ok)
        return exitcode::failed;
    return worst;
}

int refuseall(const options& o, const runreport& base, int code, const QString& error,
              display& out) {
    out.note(error);
    for (int i = 0; i < o.ports.size(); ++i) out.end(i, false, outcomewords(code));
    if (o.report.isEmpty()) return code;
    QJsonArray runs;
    for (const QString& port : o.ports) {
        runreport r = base;
        r.port = port;
        r.exitcode = code;
        r.error = error;
        r.end = QDateTime::currentDateTimeUtc();
        runs.append(r.json());
    }
    writecombined(o.report, code, runs, out);
    return code;
}

} // namespace cli
