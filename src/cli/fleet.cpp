#include "cli/fleet.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/exitcodes.h"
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
        if (c.pid > 0 && c.code < 0) { // still running: the parent is going down
            ::kill(c.pid, SIGKILL);
            while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        c.outnote.reset();
        c.errnote.reset();
        if (c.outfd >= 0) ::close(c.outfd);
        if (c.errfd >= 0) ::close(c.errfd);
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
    auto cannot = [&](int e) {
        out_.note(QStringLiteral("%1: cannot start a process for the port: %2")
                      .arg(c.port, QString::fromLocal8Bit(strerror(e))));
        return false;
    };
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return cannot(errno);
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return cannot(e);
    }
    std::fflush(nullptr); // what stdio holds must not go out twice
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The port's process: its own pipes as standard output and error, no other child's.
        for (const child& k : children_) {
            if (k.outfd >= 0) ::close(k.outfd);
            if (k.errfd >= 0) ::close(k.errfd);
        }
        // Copied above the standard descriptors first: with those closed, a pipe may have
        // been given one of them.
        const int o = fcntl(out[1], F_DUPFD_CLOEXEC, 3), e = fcntl(err[1], F_DUPFD_CLOEXEC, 3);
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0)
            _exit(exitcode::failed);
        for (int fd : {o, e, out[0], out[1], err[0], err[1]})
            if (fd > STDERR_FILENO) ::close(fd);
        options opt;
        QString error;
        int code = exitcode::failed;
        if (parseoptions(childargs(opt_, c.port, c.report, out_.childpace()), opt, error)) {
            code = runport(opt);
        } else {
            const QByteArray b =
                (c.port + QStringLiteral(": ") + error + QLatin1Char('\n')).toUtf8();
            std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
        }
        std::fflush(nullptr);
        _exit(code); // the parent's objects are the parent's to close
    }
    const int e = errno;
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return cannot(e);
    }
    c.pid = pid;
    c.outfd = out[0];
    c.errfd = err[0];
    fcntl(c.outfd, F_SETFL, fcntl(c.outfd, F_GETFL) | O_NONBLOCK);
    fcntl(c.errfd, F_SETFL, fcntl(c.errfd, F_GETFL) | O_NONBLOCK);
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
        if (c.pid > 0 && c.code < 0) ::kill(c.pid, SIGTERM);
}

// Reads one of child i's pipes as it fills: into buf, then its lines to take. At the end of
// both pipes the child has exited (or is about to), and is reaped.
void fleet::watch(int i, int& fd, QByteArray& buf, std::unique_ptr<QSocketNotifier>& note,
                  void (fleet::*take)(int, bool)) {
    note = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(note.get(), &QSocketNotifier::activated, this, [this, i, &fd, &buf, &note, take] {
        char chunk[4096];
        while (fd >= 0) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buf.append(chunk, n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else { // the end, or an error that will not go away
                note->setEnabled(false);
                retired_.push_back(std::move(note)); // not deleted inside its own signal
                ::close(fd);
                fd = -1;
            }
        }
        (this->*take)(i, false);
        const child& c = children_[static_cast<size_t>(i)];
        if (c.outfd < 0 && c.errfd < 0) reap(i);
    });
}

void fleet::readout(int i, bool all) {
    child& c = children_[static_cast<size_t>(i)];
    for (const QByteArray& raw : takelines(c.out, all)) {
        const QString line = QString::fromUtf8(raw);
        qint64 sent = 0, total = 0;
        QString row;
        if (display::parseprogress(line, sent, total))
            out_.progress(i, sent, total);
        else if (display::parsemonitor(line, row))
            out_.monitor(i, row);
        else if (display::parsebegin(line))
            out_.begin(i, 0); // the child numbers its devices in its own lines
        else if (display::parseline(line, row))
            out_.line(row);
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
    int status = 0;
    pid_t r;
    do r = waitpid(c.pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) { // still closing down
        QTimer::singleShot(5, this, [this, i] { reap(i); });
        return;
    }
    finished(i, r == c.pid && WIFEXITED(status) ? WEXITSTATUS(status) : exitcode::failed);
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
