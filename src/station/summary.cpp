#include "station/summary.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

#include "station/words.h"

namespace station {

namespace {

QDateTime when(const QJsonValue& v) {
    return v.isString() ? QDateTime::fromString(v.toString(), Qt::ISODateWithMs) : QDateTime();
}

QString text(const QJsonValue& v) {
    return v.isString() ? v.toString() : QString();
}

QJsonValue timeorNull(const QDateTime& t) {
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs))
                       : QJsonValue(QJsonValue::Null);
}

// A figure in JSON to the microsecond, so that the same records give the same text.
double rounded(double v) {
    return std::round(v * 1e6) / 1e6;
}

} // namespace

double binomialtail(int k, int n, double p) {
    if (k <= 0) return 1;
    if (k > n) return 0;
    if (p <= 0) return 0;
    if (p >= 1) return 1;
    double sum = 0;
    for (int i = k; i <= n; ++i)
        sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) +
                        i * std::log(p) + (n - i) * std::log1p(-p));
    return std::min(sum, 1.0);
}

double nearestrank(QList<double> values, double q) {
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<qsizetype>(std::ceil(q * double(values.size())));
    return values[std::clamp<qsizetype>(rank, 1, values.size()) - 1];
}

bool summary::add(const QJsonObject& o) {
    entry e;
    const QJsonValue outcome = o.value(QLatin1String("outcome"));
    e.slot = text(o.value(QLatin1String("slot_label")));
    if (e.slot.isEmpty()) e.slot = text(o.value(QLatin1String("port")));
    e.end = when(o.value(QLatin1String("end")));
    if (!outcome.isString() || e.slot.isEmpty() || !e.end.isValid()) {
        ++damaged_;
        return false;
    }
    if (since_.isValid() && e.end < since_) return true;
    if (until_.isValid() && e.end >= until_) return true;
    e.done = outcome.toString() == QLatin1String("done");
    e.station = text(o.value(QLatin1String("station")));
    e.unit = text(o.value(QLatin1String("unit_label")));
    e.start = when(o.value(QLatin1String("start")));
    if (const QJsonValue d = o.value(QLatin1String("duration_s"));
        d.isDouble() && d.toDouble() >= 0)
        e.seconds = d.toDouble();
    records_.append(e);
    return true;
}

bool summary::addline(const QByteArray& line) {
    if (line.trimmed().isEmpty()) return true;
    QJsonParseError err{};
    const QJsonDocument d = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !d.isObject()) {
        ++damaged_;
        return false;
    }
    return add(d.object());
}

bool summary::addlog(const QString& path, QString& error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the log %1: %2").arg(path, f.errorString());
        return false;
    }
    // A last line cut short (a write that failed) is read as it stands: damaged, counted.
    while (!f.atEnd()) addline(f.readLine());
    if (f.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read the log %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

yieldfigures summary::figures(const QDateTime& hourend) const {
    yieldfigures y;
    y.damaged = damaged_;
    QSet<QString> stations;
    for (const entry& e : records_)
        if (!e.station.isEmpty()) stations.insert(e.station);
    const bool several = stations.size() > 1;
    QMap<QString, slotyield> byslot;
    QMap<QString, const entry*> firsts; // each unit's first attempt
    QList<double> seconds;
    int units = 0, firstpass = 0;
    for (const entry& e : records_) {
        const QString name =
            several ? QStringLiteral("%1 %2").arg(
                          e.station.isEmpty() ? QStringLiteral("?") : e.station, e.slot)
                    : e.slot;
        slotyield& s = byslot[name];
        s.name = name;
        if (e.done) {
            ++s.done;
            ++y.done;
        } else {
            ++s.failed;
        }
        if (e.seconds) seconds << *e.seconds;
        if (!y.first.isValid() || (e.start.isValid() && e.start < y.first))
            y.first = e.start.isValid() ? e.start : e.end;
        if (!y.last.isValid() || e.end > y.last) y.last = e.end;
        if (e.unit.isEmpty()) {
            ++units;
            firstpass += e.done;
            continue;
        }
        const entry*& f = firsts[e.unit];
        // The earliest start is the first attempt; records without a start by their end.
        const QDateTime at = e.start.isValid() ? e.start : e.end;
        if (!f || at < (f->start.isValid() ? f->start : f->end)) f = &e;
    }
    for (const entry* f : firsts) {
        ++units;
        firstpass += f->done;
    }
    y.failed = int(records_.size()) - y.done;
    y.units = units;
    y.firstpass = firstpass;
    y.timed = int(seconds.size());
    y.median = nearestrank(seconds, 0.5);
    y.p95 = nearestrank(seconds, 0.95);
    y.hourend = hourend.isValid() ? hourend : y.last;
    if (y.hourend.isValid()) {
        const QDateTime from = y.hourend.addSecs(-3600);
        for (const entry& e : records_)
            if (e.end > from && e.end <= y.hourend) ++y.lasthour;
    }
    // A slot is tested against the pooled rate of the others, smoothed by one failure and one
    // success so that a few clean devices elsewhere do not make any failure stand out; the
    // bound is shared by every slot tested (Bonferroni), so many slots do not raise the
    // chance that noise is flagged.
    int tested = 0;
    for (const slotyield& s : byslot) tested += s.devices() >= minflag;
    for (slotyield& s : byslot) {
        if (s.devices() < minflag) continue;
        const int otherfailed = y.failed - s.failed;
        const int others = y.done + y.failed - s.devices();
        const double rate = (otherfailed + 1.0) / (others + 2.0);
        s.p = binomialtail(s.failed, s.devices(), rate);
        s.flagged = s.p < flagp / tested;
    }
    y.perslot = byslot.values();
    std::sort(y.perslot.begin(), y.perslot.end(),
              [](const slotyield& a, const slotyield& b) { return lessbyname(a.name, b.name); });
    return y;
}

QStringList yieldfigures::flagged() const {
    QStringList out;
    for (const slotyield& s : perslot)
        if (s.flagged) out << s.name;
    return out;
}

QString yieldfigures::percent(int part, int whole) {
    return whole ? QStringLiteral("%1%").arg(100.0 * part / whole, 0, 'f', 1) : QStringLiteral("-");
}

QStringList yieldfigures::said() const {
    QStringList out;
    for (const slotyield& s : perslot)
        if (s.flagged)
            out << QStringLiteral("slot %1 stands out: %2 of %3 failed, %4 elsewhere")
                       .arg(s.name)
                       .arg(s.failed)
                       .arg(s.devices())
                       .arg(percent(failed - s.failed, done + failed - s.devices()));
    out << QStringLiteral("first-pass yield: %1 (%2 of %3 units)")
               .arg(percent(firstpass, units))
               .arg(firstpass)
               .arg(units);
    out << QStringLiteral("last hour: %1 device%2 (to %3)")
               .arg(lasthour)
               .arg(lasthour == 1 ? "" : "s")
               .arg(hourend.isValid()
                        ? hourend.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                        : QStringLiteral("-"));
    if (timed > 0)
        out << QStringLiteral("time per device: median %1 s, 95th percentile %2 s")
                   .arg(median, 0, 'g', 3)
                   .arg(p95, 0, 'g', 3);
    else
        out << QStringLiteral("time per device: -");
    if (damaged > 0)
        out << QStringLiteral("%1 damaged line%2 passed over (no record)")
                   .arg(damaged)
                   .arg(damaged == 1 ? "" : "s");
    return out;
}

QJsonObject yieldfigures::json() const {
    QJsonObject o;
    o["devices"] = done + failed;
    o["done"] = done;
    o["failed"] = failed;
    o["units"] = units;
    o["first_pass"] = firstpass;
    o["first_pass_yield"] = units ? QJsonValue(rounded(firstpassyield())) : QJsonValue();
    o["first"] = timeorNull(first);
    o["last"] = timeorNull(last);
    o["last_hour_end"] = timeorNull(hourend);
    o["last_hour_devices"] = lasthour;
    o["duration_devices"] = timed;
    o["duration_median_s"] = timed ? QJsonValue(rounded(median)) : QJsonValue();
    o["duration_p95_s"] = timed ? QJsonValue(rounded(p95)) : QJsonValue();
    QJsonArray list;
    for (const slotyield& s : perslot) {
        QJsonObject j;
        j["slot"] = s.name;
        j["done"] = s.done;
        j["failed"] = s.failed;
        j["yield"] = rounded(double(s.done) / s.devices());
        j["flagged"] = s.flagged;
        list.append(j);
    }
    o["slots"] = list;
    o["flagged"] = QJsonArray::fromStringList(flagged());
    o["damaged_lines"] = damaged;
    return o;
}

} // namespace station
