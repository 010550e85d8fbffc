// The station's yield: devices done and failed per slot, first-pass yield, devices per hour,
// the time per device and the slot whose failures stand out, from device records in the run
// log's form (record::json(), a line of the run log, a row of the records database's
// record column). The one computation behind download-cli --summary and the station window's
// yield view.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace station {

// One slot's devices.
struct slotyield {
    QString name; // its label where the records carry one, else its port; with records of
                  // several stations, the station's name before it
    int done = 0;
    int failed = 0;
    bool flagged = false; // its failures stand out from the other slots' (summary::flagged)
    double p = 1;         // the chance of as many failures or more at the other slots' rate
    int devices() const { return done + failed; }
};

struct yieldfigures {
    QList<slotyield> perslot; // in the order of their names (slot2 before slot10)
    int done = 0;
    int failed = 0;
    int units = 0;     // units seen (a record with a unit_label is its unit's attempt)
    int firstpass = 0; // of them, those whose first attempt was done
    double firstpassyield() const { return units ? double(firstpass) / units : 0; }
    QDateTime first, last; // the earliest start and the latest end of the records counted
    QDateTime hourend;     // the last hour ends here (the latest end, or now: see fill())
    int lasthour = 0;      // devices ended in the hour up to hourend
    int timed = 0;         // records with a duration
    double median = 0;     // seconds per device, nearest rank
    double p95 = 0;
    int damaged = 0;             // lines that are no record (not JSON, no outcome, slot or end)
    QStringList flagged() const; // the names of the flagged slots
    // The figures beside the table of slots, a line each, in plain words: each flagged
    // slot, the first-pass yield, the last hour, the time per device, the damaged lines.
    QStringList said() const;
    static QString percent(int part, int whole); // "83.3%", "-" of none
    QJsonObject json() const;                    // download-cli --summary --json
};

class summary {
  public:
    // The records that ended from since (invalid: any time) until before until (invalid:
    // any time); the others are left out.
    explicit summary(const QDateTime& since = {}, const QDateTime& until = {})
        : since_(since), until_(until) {}

    // One record in the run log's form; false (and counted as damaged) when it is none: no
    // outcome, no slot or no end time.
    bool add(const QJsonObject& record);
    // One run-log line (its newline left off); a line that is no JSON object is damaged.
    bool addline(const QByteArray& line);
    // Every line of a run log; false and why when the file cannot be read at all.
    bool addlog(const QString& path, QString& error);
    int count() const { return int(records_.size()); }

    // The figures. The last hour ends at hourend, or when it is invalid at the latest end
    // of a record counted.
    yieldfigures figures(const QDateTime& hourend = {}) const;

    // The rule that flags a slot: at least minflag devices, and as many failures as it has or
    // more would come by chance less than once in 1/flagp at the other slots' pooled rate
    // (one-sided binomial test).
    static constexpr int minflag = 5;
    static constexpr double flagp = 0.01;

  private:
    struct entry {
        QString station, slot, unit;
        bool done = false;
        QDateTime start, end;
        std::optional<double> seconds;
    };
    QDateTime since_, until_;
    QList<entry> records_;
    int damaged_ = 0;
};

// P(X >= k) for X binomial with n trials of chance p.
double binomialtail(int k, int n, double p);
// The nearest-rank q-quantile (0 < q <= 1) of values; 0 when there are none.
double nearestrank(QList<double> values, double q);

} // namespace station
