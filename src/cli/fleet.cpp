/*
 * Runs several ports side by side and boils their results down to one exit status and one report.
 * start() gives each port a station with its own narrowed copy of the options. Each station's
 * finished signal comes back through done(), which counts down, and the last one leads to
 * conclude(), where the stations' reports are gathered and written. refuseall() writes the same
 * kind of report for ports that never got a station.
 */
#include "cli/fleet.h"

#include <QJsonArray>

#include "cli/exitcodes.h"
#include "cli/report.h"
#include "cli/station.h"

namespace cli {

namespace {
bool writecombined(const QString& path, int worst, const QJsonArray& runs, display& out) {
    QString reason;
    // Qualified because this wrapper's own name hides the function of the enclosing namespace that
    // does the writing.
    if (cli::writecombined(path, worst, runs, reason)) return true;
    out.note(QStringLiteral("cannot write the report %1: %2").arg(path, reason));
    return false;
}
} // namespace

fleet::fleet(const options& o, display& out, QObject* parent)
    : QObject(parent), opt_(o), out_(out) {}

fleet::~fleet() = default;

void fleet::start() {
    for (int i = 0; i < opt_.ports.size(); ++i) {
        options one = opt_;
        one.ports = QStringList{opt_.ports[i]};
        one.report.clear(); // the fleet writes one report for all
        // Growing a deque at the end leaves references to its elements valid, so options already
        // handed to a station stay in place.
        each_.push_back(one);
        stations_.push_back(std::make_unique<station>(each_.back(), out_, i));
        connect(stations_.back().get(), &station::finished, this,
                [this, i](int code) { done(i, code); });
    }
    // Set before the first station starts, so an early finish cannot bring the count to zero while
    // others have yet to start.
    running_ = static_cast<int>(stations_.size());
    for (const auto& s : stations_) s->start();
}

void fleet::interrupt() {
    for (const auto& s : stations_)
        if (!s->over()) s->interrupt();
}

void fleet::done(int i, int code) {
    // A loop's station has printed a line per device and its summary.
    if (opt_.loop)
        out_.settle(i, code == exitcode::ok, outcomewords(code));
    else
        out_.end(i, code == exitcode::ok, outcomewords(code));
    // With three ports the first two calls leave 2 and 1 and return; the third goes on.
    if (--running_ > 0) return;
    int worst = exitcode::ok;
    for (const auto& s : stations_) worst = std::max(worst, s->code());
    emit finished(conclude(worst));
}

int fleet::conclude(int worst) {
    if (opt_.report.isEmpty()) return worst;
    QJsonArray runs;
    for (size_t i = 0; i < stations_.size(); ++i) {
        QJsonObject run = stations_[i]->report();
        if (run.isEmpty()) { // no run was concluded on the port
            run["port"] = opt_.ports[static_cast<int>(i)];
            run["outcome"] = outcomename(stations_[i]->code());
            run["exit_code"] = stations_[i]->code();
        }
        runs.append(run);
    }
    // An unwritten report turns success into failure, but a status that is already worse is kept.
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
    // The result is ignored: code already describes the refusal, and a failed write only adds a
    // note.
    writecombined(o.report, code, runs, out);
    return code;
}

} // namespace cli
