// The station's yield from device records: a table of record sets and the figures each gives,
// the flagging rule against noise, and the statistics at their edges.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "station/summary.h"

namespace {

const QDateTime t0 = QDateTime::fromString("2027-01-04T08:00:00Z", Qt::ISODate);

// A run-log line: its slot, outcome, start (minutes after t0) and seconds; a unit and a
// station where given.
QByteArray line(const QString& slot, bool done, double startmin, double seconds,
                const QString& unit = {}, const QString& station = {}) {
    const QDateTime start = t0.addMSecs(qint64(startmin * 60000));
    QJsonObject o{{"port", slot},
                  {"slot_label", QJsonValue()},
                  {"outcome", done ? "done" : "port-lost"},
                  {"start", start.toString(Qt::ISODateWithMs)},
                  {"end", start.addMSecs(qint64(seconds * 1000)).toString(Qt::ISODateWithMs)},
                  {"duration_s", seconds}};
    if (!unit.isEmpty()) o["unit_label"] = unit;
    if (!station.isEmpty()) o["station"] = station;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// n devices on slot, the first failed of them failing, a minute apart from startmin.
QList<QByteArray> devices(const QString& slot, int n, int failed, double startmin = 0) {
    QList<QByteArray> out;
    for (int i = 0; i < n; ++i) out << line(slot, i >= failed, startmin + i, 10);
    return out;
}

struct expected {
    int done, failed, units, firstpass;
    double median, p95;
    int lasthour;
    QStringList names, flagged;
    int damaged;
};

struct yieldcase {
    const char* name;
    QList<QByteArray> lines;
    expected want;
};

std::vector<yieldcase> cases() {
    // Six slots of twenty, about one in ten failing everywhere: slot 3's four is noise.
    QList<QByteArray> noisy;
    for (int s = 1; s <= 6; ++s) noisy += devices(QStringLiteral("s%1").arg(s), 20, s == 3 ? 4 : 2);
    return {
        {"empty", {}, {0, 0, 0, 0, 0, 0, 0, {}, {}, 0}},
        {"one slot", devices("A1", 4, 1), {3, 1, 4, 3, 10, 10, 4, {"A1"}, {}, 0}},
        // U1 fails on A1, then is done on A2 (its lines in the log the other way round):
        // its first attempt failed. U2 is done first time; a line without a unit is a unit.
        {"unit retried then passed",
         {line("A2", true, 5, 10, "U1"), line("A1", false, 1, 4, "U1"),
          line("A1", true, 2, 10, "U2"), line("A2", true, 3, 10)},
         {3, 1, 3, 2, 10, 10, 4, {"A1", "A2"}, {}, 0}},
        // Nearest rank: of 1, 2, 3, 4 s the median is the 2nd, the 95th percentile the 4th.
        {"percentiles of four",
         {line("A1", true, 0, 3), line("A1", true, 1, 1), line("A1", true, 2, 4),
          line("A1", true, 3, 2)},
         {4, 0, 4, 4, 2, 4, 4, {"A1"}, {}, 0}},
        {"percentiles of one",
         {line("A1", false, 0, 7.5)},
         {0, 1, 1, 0, 7.5, 7.5, 1, {"A1"}, {}, 0}},
        // The last hour ends at the latest end (08:30:10): the device of 07:00 is outside it.
        {"last hour",
         {line("A1", true, -60, 10), line("A1", true, 0, 10), line("A1", true, 30, 10)},
         {3, 0, 3, 3, 10, 10, 2, {"A1"}, {}, 0}},
        {"failing slot flagged",
         devices("slot1", 10, 0) + devices("slot2", 10, 1) + devices("slot3", 10, 7) +
             devices("slot10", 10, 0),
         {32, 8, 40, 32, 10, 10, 40, {"slot1", "slot2", "slot3", "slot10"}, {"slot3"}, 0}},
        {"noise not flagged",
         noisy,
         {106, 14, 120, 106, 10, 10, 120, {"s1", "s2", "s3", "s4", "s5", "s6"}, {}, 0}},
        // Four devices, all failed: too few to say anything.
        {"too few to flag",
         devices("A1", 10, 0) + devices("A2", 4, 4),
         {10, 4, 14, 10, 10, 10, 14, {"A1", "A2"}, {}, 0}},
        {"damaged lines",
         {"{\"port\":\"A1\",\"outcome\":\"do", "not json", "[1,2]", "{\"outcome\":\"done\"}",
          "{\"port\":\"A1\",\"outcome\":\"done\",\"end\":\"yesterday\"}", "",
          line("A1", true, 0, 10)},
         {1, 0, 1, 1, 10, 10, 1, {"A1"}, {}, 5}},
        {"several stations",
         {line("/dev/ttyUSB0", true, 0, 10, {}, "bench1"),
          line("/dev/ttyUSB0", false, 0, 10, {}, "bench2")},
         {1, 1, 2, 1, 10, 10, 2, {"bench1 /dev/ttyUSB0", "bench2 /dev/ttyUSB0"}, {}, 0}},
    };
}

void PrintTo(const yieldcase& c, std::ostream* os) {
    *os << c.name;
}

class Yield : public ::testing::TestWithParam<yieldcase> {};

TEST_P(Yield, FiguresOfTheRecords) {
    const yieldcase& c = GetParam();
    station::summary sum;
    for (const QByteArray& l : c.lines) sum.addline(l);
    const station::yieldfigures y = sum.figures();
    const expected& w = c.want;
    EXPECT_EQ(y.done, w.done);
    EXPECT_EQ(y.failed, w.failed);
    EXPECT_EQ(y.units, w.units);
    EXPECT_EQ(y.firstpass, w.firstpass);
    EXPECT_DOUBLE_EQ(y.median, w.median);
    EXPECT_DOUBLE_EQ(y.p95, w.p95);
    EXPECT_EQ(y.lasthour, w.lasthour);
    QStringList names;
    int done = 0, failed = 0;
    for (const station::slotyield& s : y.perslot) {
        names << s.name;
        done += s.done;
        failed += s.failed;
    }
    EXPECT_EQ(names, w.names);
    EXPECT_EQ(done, y.done);
    EXPECT_EQ(failed, y.failed);
    EXPECT_EQ(y.flagged(), w.flagged);
    EXPECT_EQ(y.damaged, w.damaged);
    // The words say each flagged slot by name, and the damaged lines.
    const QString said = y.said().join('\n');
    for (const QString& f : w.flagged) EXPECT_TRUE(said.contains("slot " + f + " stands out"));
    EXPECT_EQ(said.contains("damaged"), w.damaged > 0) << said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, Yield, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<yieldcase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(YieldPeriod, SinceAndUntilAndTheHourLeaveOutWhatEndsOutside) {
    const QList<QByteArray> lines{line("A1", true, -10, 10), line("A1", false, 5, 10),
                                  line("A1", true, 50, 10), line("A1", true, 70, 10)};
    station::summary sum(t0, t0.addSecs(3600));
    for (const QByteArray& l : lines) sum.addline(l);
    EXPECT_EQ(sum.count(), 2); // ended from 08:00 until before 09:00
    // The live view's hour ends now: here 09:30, and only the device of 08:50 is in it.
    const station::yieldfigures y = sum.figures(t0.addSecs(5400));
    EXPECT_EQ(y.lasthour, 1);
    EXPECT_EQ(y.hourend, t0.addSecs(5400));
}

TEST(YieldLog, SeveralLogsAddUpAndAMissingOneIsSaid) {
    QTemporaryDir dir;
    QList<QString> paths;
    for (int i = 0; i < 2; ++i) {
        QFile f(dir.filePath(QStringLiteral("run%1.jsonl").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QByteArray& l : devices(QStringLiteral("A%1").arg(i), 3, i)) f.write(l + '\n');
        f.write("{\"cut short"); // a last line without its end
        paths << f.fileName();
    }
    station::summary sum;
    QString error;
    for (const QString& p : paths) EXPECT_TRUE(sum.addlog(p, error)) << error.toStdString();
    EXPECT_FALSE(sum.addlog(dir.filePath("none.jsonl"), error));
    EXPECT_TRUE(error.contains("none.jsonl")) << error.toStdString();
    const station::yieldfigures y = sum.figures();
    EXPECT_EQ(y.done + y.failed, 6);
    EXPECT_EQ(y.failed, 1);
    EXPECT_EQ(y.damaged, 2);
}

TEST(YieldStatistics, BinomialTailAndNearestRank) {
    EXPECT_DOUBLE_EQ(station::binomialtail(0, 5, 0.3), 1);
    EXPECT_DOUBLE_EQ(station::binomialtail(6, 5, 0.3), 0);
    EXPECT_NEAR(station::binomialtail(5, 5, 0.5), 1.0 / 32, 1e-12);
    EXPECT_NEAR(station::binomialtail(1, 3, 0.5), 7.0 / 8, 1e-12);
    EXPECT_NEAR(station::binomialtail(2, 4, 0.1), 1 - 0.9 * 0.9 * 0.9 * 0.9 - 4 * 0.1 * 0.729,
                1e-12);
    EXPECT_DOUBLE_EQ(station::nearestrank({}, 0.5), 0);
    EXPECT_DOUBLE_EQ(station::nearestrank({5, 1, 3}, 0.5), 3);
    EXPECT_DOUBLE_EQ(station::nearestrank({1, 2}, 0.5), 1);
    QList<double> hundred;
    for (int i = 100; i >= 1; --i) hundred << i;
    EXPECT_DOUBLE_EQ(station::nearestrank(hundred, 0.95), 95);
}

} // namespace
