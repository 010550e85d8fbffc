#include "cli/fleet.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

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
        if (c.proc && c.proc->state() != QProcess::NotRunning) {
            c.proc->kill();
            c.proc->waitForFinished(1000);
        }
    }
}

int fleet::run() {
    if (!opt_.report.isEmpty()) {
        reports_ = std::make_unique<QTemporaryDir>();
        if (!reports_->isValid()) {
            out_.note(QStringLiteral("cannot make a folder for the ports' reports: %1")
                          .arg(reports_->errorString()));
            return exitcode::failed;
        }
    }
    children_.resize(static_cast<size_t>(opt_.ports.size()));
    QTimer redraw; // only a terminal redraws; a log gets its lines as progress comes in
    connect(&redraw, &QTimer::timeout, this, [this] { out_.refresh(); });
    if (out_.mode() == outmode::terminal) redraw.start(100);

    for (int i = 0; i < opt_.ports.size(); ++i) {
        child& c = children_[static_cast<size_t>(i)];
        c.port = opt_.ports[i];
        if (reports_) c.report = reports_->filePath(QStringLiteral("port%1.json").arg(i));
        c.proc = new QProcess(this);
        c.proc->setProcessChannelMode(QProcess::SeparateChannels);
        c.proc->setInputChannelMode(QProcess::ForwardedInputChannel);
        connect(c.proc, &QProcess::readyReadStandardOutput, this, [this, i] { readout(i, false); });
        connect(c.proc, &QProcess::readyReadStandardError, this, [this, i] { readerr(i, false); });
        connect(c.proc, &QProcess::finished, this,
                [this, i](int code, QProcess::ExitStatus status) {
                    finished(i, status == QProcess::NormalExit ? code : exitcode::failed);
                });
        connect(c.proc, &QProcess::errorOccurred, this, [this, i](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart) return;
            child& c = children_[static_cast<size_t>(i)];
            out_.note(QStringLiteral("%1: cannot start a process for the port: %2")
                          .arg(c.port, c.proc->errorString()));
            finished(i, exitcode::failed);
        });
        ++running_;
        c.proc->start(QCoreApplication::applicationFilePath(),
                      childargs(opt_, c.port, c.report, out_.childpace()));
    }
    const int worst = running_ > 0 ? loop_.exec() : exitcode::failed;
    return conclude(worst);
}

void fleet::interrupt() {
    for (child& c : children_)
        if (c.proc && c.proc->state() != QProcess::NotRunning) c.proc->terminate();
}

void fleet::readout(int i, bool all) {
    child& c = children_[static_cast<size_t>(i)];
    c.out += c.proc->readAllStandardOutput();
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
    c.err += c.proc->readAllStandardError();
    for (const QByteArray& raw : takelines(c.err, all)) out_.note(QString::fromUtf8(raw));
}

void fleet::finished(int i, int code) {
    child& c = children_[static_cast<size_t>(i)];
    if (c.code >= 0) return; // a failed start can report twice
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
    loop_.exit(worst);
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
