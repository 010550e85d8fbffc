// Device records in a PostgreSQL database: the spool and what has gone from it, a log line
// as a row, passwords kept out of every message, and against a real server of the test's
// own (pgcluster.h) the sender in this process and download-cli with simulated devices.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <QUuid>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "devsimproc.h"
#include "pgcluster.h"
#include "qtenvironment.h"
#include "smallfs.h"
#include "station/engine.h"
#include "station/records.h"
#include "station/runlog.h"
#include "station/words.h"

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

void writefile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readfile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The columns of a row, by name.
std::map<std::string, std::optional<QByteArray>> named(const station::rowvalues& row) {
    std::map<std::string, std::optional<QByteArray>> out;
    const auto& cols = station::recordcolumns();
    EXPECT_EQ(row.size(), cols.size());
    for (size_t i = 0; i < std::min(row.size(), cols.size()); ++i) out[cols[i].name] = row[i];
    return out;
}

// ---- the spool, without a server ---------------------------------------------------------

TEST(RecordsSpool, CompleteLinesOnlyEachWithTheOffsetAfterIt) {
    QTemporaryDir dir;
    const QString spool = dir.filePath("s.jsonl");
    writefile(spool, "{\"a\":1}\n\n{\"b\":22}\n{\"c\":3"); // the last still being written
    const auto all = station::readspool(spool, 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "{\"a\":1}");
    EXPECT_EQ(all[0].end, 8);
    EXPECT_EQ(all[1].text, "{\"b\":22}");
    EXPECT_EQ(all[1].end, 18);
    const auto rest = station::readspool(spool, all[0].end);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].text, "{\"b\":22}");
    EXPECT_EQ(station::readspool(spool, 0, 1).size(), 1u);
    EXPECT_TRUE(station::readspool(spool, 18).empty()) << "a line without its newline waits";
    EXPECT_TRUE(station::readspool(dir.filePath("none"), 0).empty());
}

TEST(RecordsSpool, MarkerIsReplacedWholeAndDistrustedWhenTheSpoolIsShorter) {
    QTemporaryDir dir;
    const QString spool = dir.filePath("s.jsonl");
    writefile(spool, QByteArray(100, 'x') + '\n');
    EXPECT_EQ(station::readmarker(spool), 0) << "nothing sent yet";
    QString error;
    ASSERT_TRUE(station::writemarker(spool, 60, error)) << str(error);
    EXPECT_EQ(station::readmarker(spool), 60);
    ASSERT_TRUE(station::writemarker(spool, 101, error)) << str(error);
    EXPECT_EQ(station::readmarker(spool), 101);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"s.jsonl", "s.jsonl.sent"}))
        << "no temporary file left behind";
    writefile(spool, "{}\n"); // a spool made anew
    EXPECT_EQ(station::readmarker(spool), 0);
    writefile(station::markerpath(spool), "twelve\n");
    EXPECT_EQ(station::readmarker(spool), 0);
}

// A last line cut short (a write that failed half-way on a full disk, a file cut by hand) is
// ended before the next record goes on: the record stays a line of its own.
TEST(RecordsSpool, ACutLastLineIsEndedBeforeTheNextRecord) {
    QTemporaryDir dir;
    const QString log = dir.filePath("run.jsonl");
    writefile(log, "{\"a\":1}\n{\"port\":\"slot2\",\"outco");
    station::runlog w;
    QString error;
    ASSERT_TRUE(w.open(log, error)) << str(error);
    station::record r;
    r.slot = "slot3";
    ASSERT_TRUE(w.append(r, error)) << str(error);
    ASSERT_TRUE(w.append(r, error)) << str(error);
    const auto lines = station::readspool(log, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].text, "{\"port\":\"slot2\",\"outco") << "kept as it was";
    for (int i : {2, 3})
        EXPECT_EQ(QJsonDocument::fromJson(lines[i].text).object()["port"].toString(), "slot3");
}

// Where the run log or the spool should be, anything but a regular file is refused at once:
// a FIFO without a reader is not waited on.
TEST(RecordsSpool, TheRunLogIsARegularFile) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const std::pair<QString, QString> cases[] = {
        {fifo, "it is not a regular file"},
        {"/dev/null", "it is not a regular file"},
        {dir.path(), "it is a folder"},
    };
    for (const auto& [path, says] : cases) {
        SCOPED_TRACE(str(path));
        station::runlog w;
        QString error;
        EXPECT_FALSE(w.open(path, error));
        EXPECT_TRUE(error.contains(says)) << str(error);
    }
}

TEST(RecordsRow, LogLineBecomesItsRow) {
    QTemporaryDir dir;
    const QString log = dir.filePath("run.jsonl");
    station::record r;
    r.slot = "/dev/serial/by-path/slot3";
    r.number = 4;
    r.links = QJsonObject{{"by_path", "/dev/serial/by-path/slot3"}, {"by_id", QJsonValue()}};
    r.usb = QJsonObject{{"vendor", "0403"}, {"product", "6001"}, {"serial", "A1B2"}};
    r.product = "Morvik";
    r.protocol = 3;
    r.blocksize = 256;
    r.imagepath = dir.filePath("fw-7.bin");
    r.imagesize = 3000;
    r.imagesha256 = QString(64, 'a');
    r.exitcode = 6;
    r.reason = "lost the serial port";
    r.reasoncode = "port-lost";
    r.unitlabel = "SN 0042/ü";
    r.operatorname = "Ada";
    r.workorder = "WO-12";
    r.bytessent = 48;
    r.start = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 250), Qt::UTC);
    r.end = r.start.addMSecs(1500);
    station::runlog w;
    QString error;
    ASSERT_TRUE(w.open(log, error)) << str(error);
    ASSERT_TRUE(w.append(r, error)) << str(error);
    ASSERT_TRUE(w.append(r, error)) << str(error);
    const auto lines = station::readspool(log, 0);
    ASSERT_EQ(lines.size(), 2u);
    const QJsonObject first = QJsonDocument::fromJson(lines[0].text).object();

    station::rowvalues row;
    ASSERT_TRUE(station::rowof(lines[0].text, "elsewhere", row, error)) << str(error);
    auto c = named(row);
    EXPECT_EQ(c["id"], first["id"].toString().toUtf8());
    EXPECT_EQ(c["station"], QSysInfo::machineHostName().toUtf8()) << "the line's own station";
    EXPECT_EQ(c["slot"], "/dev/serial/by-path/slot3");
    EXPECT_EQ(c["device_number"], "4");
    EXPECT_EQ(c["link_by_path"], "/dev/serial/by-path/slot3");
    EXPECT_FALSE(c["link_by_id"].has_value());
    EXPECT_EQ(c["usb_serial"], "A1B2");
    EXPECT_EQ(c["usb_vendor"], "0403");
    EXPECT_EQ(c["product"], "Morvik");
    EXPECT_EQ(c["block_size"], "256");
    EXPECT_EQ(c["image_name"], "fw-7.bin");
    EXPECT_EQ(c["image_size"], "3000");
    EXPECT_EQ(c["image_sha256"], QByteArray(64, 'a'));
    EXPECT_EQ(c["outcome"], "port-lost");
    EXPECT_EQ(c["exit_code"], "6");
    EXPECT_EQ(c["reason"], "lost the serial port");
    EXPECT_EQ(c["reason_code"], "port-lost");
    EXPECT_EQ(c["unit_label"], QStringLiteral("SN 0042/ü").toUtf8());
    EXPECT_EQ(c["operator"], "Ada");
    EXPECT_EQ(c["work_order"], "WO-12");
    EXPECT_EQ(c["bytes_sent"], "48");
    EXPECT_EQ(c["started_at"], "2026-03-04T05:06:07.250Z");
    EXPECT_EQ(c["ended_at"], "2026-03-04T05:06:08.750Z");
    EXPECT_EQ(c["duration_s"], "1.5");
    EXPECT_FALSE(c["program_version"].value_or("").isEmpty());
    EXPECT_EQ(QJsonDocument::fromJson(*c["record"]).object(), first);

    station::rowvalues second;
    ASSERT_TRUE(station::rowof(lines[1].text, "elsewhere", second, error));
    EXPECT_NE(second[0], row[0]) << "each line its own id";
}

TEST(RecordsRow, LineWithoutIdGetsOneFromItsBytes) {
    QString error;
    station::rowvalues a, b, other;
    const QByteArray line = R"({"port":"p","outcome":"done","device":1})";
    ASSERT_TRUE(station::rowof(line, "st", a, error));
    ASSERT_TRUE(station::rowof(line, "st", b, error));
    ASSERT_TRUE(station::rowof(R"({"port":"q","outcome":"done","device":1})", "st", other, error));
    EXPECT_EQ(a[0], b[0]);
    EXPECT_NE(a[0], other[0]);
    EXPECT_EQ(named(a)["station"], "st") << "a line without a station is this one's";
    EXPECT_FALSE(station::rowof("[1,2]", "st", a, error));
    EXPECT_FALSE(station::rowof("{\"port\":", "st", a, error));
}

TEST(RecordsAddress, PasswordsAreNeverShown) {
    struct addr {
        QString conninfo;
        QStringList secrets; // as written and as libpq reads them
    } cases[] = {
        {"postgresql://line:s3cr%3Bet@db.example/records", {"s3cr%3Bet", "s3cr;et"}},
        {"postgresql://line@db.example/records?password=hunter22&sslmode=disable", {"hunter22"}},
        {"host=db.example user=line password='pa ss\\'wd' dbname=records",
         {"pa ss\\'wd", "pa ss'wd"}},
        {"host=db.example password=plainpw", {"plainpw"}},
        // A URL as the value of dbname=, which libpq reads as a whole address.
        {"dbname=postgresql://line:S3cret%21@db.example/records?host=/run/pg",
         {"S3cret%21", "S3cret!"}},
        {"dbname='postgresql://line@db.example/records?password=n3sted' user=line", {"n3sted"}},
    };
    for (const addr& a : cases) {
        SCOPED_TRACE(str(a.conninfo));
        const QString name = station::databasename(a.conninfo);
        EXPECT_TRUE(name.contains("db.example")) << str(name);
        EXPECT_TRUE(name.contains("records") || !a.conninfo.contains("records")) << str(name);
        for (const QString& s : a.secrets) {
            EXPECT_FALSE(name.contains(s)) << str(name);
            const QString text = QStringLiteral("failed near \"%1\" in %2").arg(s, a.conninfo);
            const QString m = station::masked(text, a.conninfo);
            EXPECT_FALSE(m.contains(s)) << str(m);
            EXPECT_TRUE(m.contains("***")) << str(m);
        }
    }
    QString error;
    EXPECT_TRUE(station::checkaddress(cases[0].conninfo, error)) << str(error);
    const QString bad = "postgresql://line:t0ps3cret@db.example/records?nonsense=1";
    EXPECT_FALSE(station::checkaddress(bad, error));
    EXPECT_FALSE(error.contains("t0ps3cret")) << str(error);
    EXPECT_FALSE(error.isEmpty());
}

// ---- against a real server ---------------------------------------------------------------

// One server for every test below, each test in a database of its own.
class Records : public ::testing::Test {
  public:
    static void SetUpTestSuite() { server_ = std::make_unique<pgcluster>(); }
    static void TearDownTestSuite() { server_.reset(); }

  protected:
    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->why();
        static int n = 0;
        db_ = "t" + std::to_string(++n);
        ASSERT_EQ(server_->sql("CREATE DATABASE " + db_), 0);
    }
    pgcluster& server() { return *server_; }
    QString url(const std::string& pw = pgcluster::password) const {
        return QString::fromStdString(server_->url(pw, db_));
    }
    // The rows of a query in this test's database, fields split.
    QList<QStringList> query(const std::string& sql) const {
        std::string out;
        EXPECT_EQ(server_->sql(sql, db_, &out), 0) << sql;
        QList<QStringList> rows;
        for (const QString& l : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts))
            rows << l.split('\t');
        return rows;
    }
    int stored() const {
        const auto rows = query("SELECT count(*) FROM device_runs");
        return rows.isEmpty() ? -1 : rows[0][0].toInt();
    }
    // Until the query's first field is want, or ms have passed; the last value seen.
    QString awaitvalue(const std::string& sql, const QString& want, int ms = 20000) const {
        QElapsedTimer t;
        t.start();
        QString last;
        for (;;) {
            std::string out;
            server_->sql(sql, db_, &out);
            last = QString::fromStdString(out).trimmed();
            if (last == want || t.elapsed() > ms) return last;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(50);
        }
    }

    QTemporaryDir dir;
    std::string db_;

  private:
    static std::unique_ptr<pgcluster> server_;
};
std::unique_ptr<pgcluster> Records::server_;

// Runs events until pred holds or ms have passed.
template <class Pred> bool until(Pred pred, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TEST_F(Records, QuotesSemicolonsAndBackslashesAreStoredAsWritten) {
    const QString serial = QStringLiteral("A'1\";B\\2'); DROP TABLE device_runs; --\\'");
    const QString image = QStringLiteral("/tmp/fw \"x\"; it's\\odd'--;.bin");
    QJsonObject line{
        {"id", "0d6a3c1e-2f57-4a8e-9c1b-11aa22bb33cc"},
        {"port", "slot'1;\\"},
        {"device", 1},
        {"usb", QJsonObject{{"vendor", "0403"}, {"product", "6001"}, {"serial", serial}}},
        {"image_path", image},
        {"unit_label", serial},
        {"operator", image},
        {"outcome", "done"},
        {"exit_code", 0},
        {"error", QJsonValue()}};
    const QString spool = dir.filePath("s.jsonl");
    writefile(spool, QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    station::recordsender sender(url(), spool);
    sender.start();
    ASSERT_TRUE(until([&] { return sender.pending() == 0; })) << "state " << int(sender.state());
    const auto rows = query(
        "SELECT usb_serial, image_name, image_path, slot, unit_label, operator FROM device_runs");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0], (QStringList{serial, QFileInfo(image).fileName(), image, "slot'1;\\", serial,
                                    image}));
    // The worker's word on its state reaches this thread as an event of its own.
    EXPECT_TRUE(until([&] { return sender.state() == station::dbstate::connected; }));
}

TEST_F(Records, RecordSentTwiceIsStoredOnce) {
    const QString spool = dir.filePath("s.jsonl");
    QByteArray lines;
    for (int i = 0; i < 3; ++i)
        lines +=
            QJsonDocument(QJsonObject{{"port", QStringLiteral("p%1").arg(i)},
                                      {"outcome", "done"},
                                      {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}})
                .toJson(QJsonDocument::Compact) +
            '\n';
    writefile(spool, lines);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            station::recordsender sender(url(), spool);
            sender.start();
            ASSERT_TRUE(until([&] { return sender.pending() == 0; }));
        }
        EXPECT_EQ(station::readmarker(spool), lines.size());
        EXPECT_EQ(stored(), 3);
        QFile::remove(station::markerpath(spool)); // as if the marker had been lost
    }
    EXPECT_EQ(query("SELECT count(DISTINCT slot) FROM device_runs")[0][0], "3");
}

// The README's SQL, block by block.
QStringList readmesql() {
    QFile f(QStringLiteral(README_PATH));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QString readme = QString::fromUtf8(f.readAll());
    QStringList sql;
    for (qsizetype at = 0; (at = readme.indexOf("```sql\n", at)) >= 0;) {
        at += 7;
        sql << readme.mid(at, readme.indexOf("```", at) - at).trimmed();
    }
    return sql;
}

// Lines with a record on either side.
QByteArray goodline(int i) {
    return QJsonDocument(QJsonObject{{"port", QStringLiteral("p%1").arg(i)},
                                     {"outcome", "done"},
                                     {"start", "2026-03-04T05:06:07.250Z"},
                                     {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}})
               .toJson(QJsonDocument::Compact) +
           '\n';
}

// A line the database refuses as data, or one that is no record, is put aside (kept in the
// spool and beside it, counted, named) and the lines after it go: one bad line never holds
// back the records of the devices after it.
TEST_F(Records, LinesThatCannotBeStoredArePutAsideAndTheRestGo) {
    const QByteArray bad[] = {
        "{\"start\":\"not a time\",\"outcome\":\"done\"}",
        "{\"device\":1e10,\"outcome\":\"done\"}",
        "{\"port\":\"cut short\",\"outco",
    };
    const QString spool = dir.filePath("s.jsonl");
    QByteArray lines = goodline(0);
    for (int i = 0; i < 3; ++i) lines += bad[i] + '\n' + goodline(i + 1);
    writefile(spool, lines);
    station::recordsender sender(url(), spool);
    QStringList said;
    QObject::connect(&sender, &station::recordsender::changed,
                     [&](station::dbstate, const QString& t) { said << t; });
    sender.start();
    ASSERT_TRUE(until([&] { return sender.pending() == 0; })) << str(said.join('\n'));
    EXPECT_EQ(stored(), 4);
    EXPECT_EQ(query("SELECT string_agg(slot, ',' ORDER BY slot) FROM device_runs")[0][0],
              "p0,p1,p2,p3");
    EXPECT_EQ(readfile(station::asidepath(spool)), bad[0] + '\n' + bad[1] + '\n' + bad[2] + '\n');
    EXPECT_EQ(readfile(spool), lines) << "the spool keeps them too";
    ASSERT_TRUE(until([&] { return said.join('\n').contains("3 lines of"); }));
    const QString last = said.filter("put aside").last();
    EXPECT_TRUE(last.contains("put aside in " + station::asidepath(spool))) << str(last);
    EXPECT_NE(sender.state(), station::dbstate::refused) << str(said.join('\n'));
}

// The marker cannot be written (a folder in its place; a disk without room, where the write
// may even seem to succeed): each line still goes once, the sender comes to rest, and it says
// it cannot keep how far it has gone.
TEST_F(Records, MarkerThatCannotBeWrittenSendsEachLineOnceAndRests) {
    smallfs disk;
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "a full disk" : "a folder in the marker's place");
        if (full && !disk.ok()) GTEST_SKIP() << disk.why();
        ASSERT_EQ(server().sql("DROP TABLE IF EXISTS device_runs, download_schema", db_), 0);
        const QString spool =
            full ? QString::fromStdString(disk.path("s.jsonl")) : dir.filePath("s.jsonl");
        QByteArray lines;
        for (int i = 0; i < 5; ++i) lines += goodline(i);
        writefile(spool, lines);
        if (full)
            disk.fill();
        else
            ASSERT_TRUE(QDir().mkdir(station::markerpath(spool)));
        station::recordsender sender(url(), spool);
        QStringList said;
        QObject::connect(&sender, &station::recordsender::changed,
                         [&](station::dbstate, const QString& t) { said << t; });
        sender.start();
        ASSERT_TRUE(until([&] { return sender.pending() == 0 && stored() == 5; }))
            << str(said.join('\n'));
        EXPECT_TRUE(until([&] { return said.join('\n').contains("cannot keep how far"); }))
            << str(said.join('\n'));
        // At rest: no more statements go to the database (before, every line went again
        // and again, thousands of transactions a second).
        const auto commits = [&] {
            return query("SELECT pg_stat_force_next_flush(); SELECT xact_commit + xact_rollback "
                         "FROM pg_stat_database WHERE datname = current_database()")
                .value(0)
                .value(0)
                .toLongLong();
        };
        const qint64 before = commits();
        until([] { return false; }, 1500);
        EXPECT_LT(commits() - before, 20);
        EXPECT_EQ(sender.pending(), 0);
        disk.empty();
    }
}

// A role with exactly the rights the README names (to read download_schema, to insert into
// device_runs) stores records, and a line sent again is stored once.
TEST_F(Records, TheRightsTheReadmeNamesAreEnough) {
    {
        station::recordsender owner(url(), dir.filePath("empty.jsonl")); // creates the tables
        owner.start();
        ASSERT_TRUE(until([&] { return owner.state() == station::dbstate::connected; }));
    }
    const std::string role = "line_" + db_;
    ASSERT_EQ(server().sql("CREATE ROLE " + role +
                               " LOGIN PASSWORD 'l1ne'; GRANT CONNECT ON "
                               "DATABASE " +
                               db_ + " TO " + role + ";",
                           db_),
              0);
    const QStringList grants = readmesql().filter(QRegularExpression("^GRANT"));
    ASSERT_EQ(grants.size(), 1);
    QString granted = grants[0];
    granted.replace(" TO line;", QString::fromStdString(" TO " + role + ";"));
    ASSERT_EQ(server().sql("REVOKE ALL ON device_runs, download_schema FROM PUBLIC; " +
                               granted.toStdString(),
                           db_),
              0);
    const QString asline = QString::fromStdString("postgresql://" + role + ":l1ne@/" + db_ +
                                                  "?host=" + server().socketdir() +
                                                  "&port=" + std::to_string(pgcluster::port));
    const QString spool = dir.filePath("s.jsonl");
    writefile(spool, goodline(0) + goodline(1) + goodline(2));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(station::markerpath(spool)); // the second round sends them again
        station::recordsender sender(asline, spool);
        QStringList said;
        QObject::connect(&sender, &station::recordsender::changed,
                         [&](station::dbstate, const QString& t) { said << t; });
        sender.start();
        ASSERT_TRUE(until([&] { return sender.pending() == 0; })) << str(said.join('\n'));
        EXPECT_EQ(stored(), 3);
        EXPECT_FALSE(said.join('\n').contains("refuses")) << str(said.join('\n'));
        EXPECT_FALSE(QFile::exists(station::asidepath(spool))) << "a line sent again is no fault";
    }
}

// A database of an earlier schema is brought to the current one in place, in one
// transaction: its rows stay, and records with the newer fields go in.
TEST_F(Records, AnOlderSchemaIsMigratedInPlace) {
    const struct {
        int version;
        const char* drops; // the columns the version did not have yet
    } versions[] = {
        {1, "slot_label, DROP COLUMN unit_label, DROP COLUMN operator, DROP COLUMN work_order, "
            "DROP COLUMN reason_code"},
        {2, "unit_label, DROP COLUMN operator, DROP COLUMN work_order, DROP COLUMN reason_code"},
    };
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version);
        ASSERT_EQ(server().sql("DROP TABLE IF EXISTS device_runs, download_schema", db_), 0);
        {
            station::recordsender owner(url(), dir.filePath("empty.jsonl"));
            owner.start();
            ASSERT_TRUE(until([&] { return owner.state() == station::dbstate::connected; }));
        }
        // As that version left it.
        ASSERT_EQ(
            server().sql("DROP INDEX device_runs_unit; ALTER TABLE device_runs DROP "
                         "COLUMN " +
                             std::string(v.drops) +
                             "; UPDATE download_schema SET version = " + std::to_string(v.version) +
                             "; INSERT INTO device_runs (id, station, outcome, record) "
                             "VALUES (gen_random_uuid(), 'old', 'done', '{}')",
                         db_),
            0);
        const QString spool = dir.filePath(QStringLiteral("s%1.jsonl").arg(v.version));
        QJsonObject o = QJsonDocument::fromJson(goodline(1)).object();
        o["slot_label"] = "A1";
        o["station"] = "bench-2";
        o["unit_label"] = "SN-7";
        o["operator"] = "Ada";
        o["work_order"] = "WO-3";
        o["outcome"] = "idle";
        o["reason_code"] = "idle";
        writefile(spool, QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        station::recordsender sender(url(), spool);
        sender.start();
        ASSERT_TRUE(until([&] { return sender.pending() == 0; }));
        EXPECT_EQ(query("SELECT max(version), count(*) FROM download_schema")[0],
                  (QStringList{"3", "1"}));
        EXPECT_EQ(query("SELECT station, coalesce(slot_label, '-'), coalesce(unit_label, '-'), "
                        "coalesce(operator, '-'), coalesce(work_order, '-'), "
                        "coalesce(reason_code, '-') FROM device_runs ORDER BY station"),
                  (QList<QStringList>{{"bench-2", "A1", "SN-7", "Ada", "WO-3", "idle"},
                                      {"old", "-", "-", "-", "-", "-"}}));
        EXPECT_EQ(
            query("SELECT count(*) FROM pg_indexes WHERE indexname = 'device_runs_unit'")[0][0],
            "1");
    }
}

TEST_F(Records, SchemaNewerThanKnownIsRefusedClearly) {
    ASSERT_EQ(server().sql("CREATE TABLE download_schema (version integer NOT NULL); "
                           "INSERT INTO download_schema VALUES (99)",
                           db_),
              0);
    const QString spool = dir.filePath("s.jsonl");
    writefile(spool, "{\"port\":\"p\",\"outcome\":\"done\"}\n");
    station::recordsender sender(url(), spool);
    QStringList said;
    QObject::connect(&sender, &station::recordsender::changed,
                     [&](station::dbstate, const QString& t) { said << t; });
    sender.start();
    ASSERT_TRUE(until([&] { return sender.state() == station::dbstate::refused; }))
        << str(said.join('\n'));
    EXPECT_TRUE(said.last().contains("schema version 99")) << str(said.last());
    EXPECT_TRUE(said.last().contains("1 record waiting in " + spool)) << str(said.last());
    EXPECT_EQ(sender.pending(), 1);
    EXPECT_TRUE(query("SELECT to_regclass('device_runs') IS NULL")[0][0] == "t")
        << "nothing created in a schema it does not know";
}

// The README's three queries, as an engineer would run them: the last image on a unit label,
// today's failures by slot and reason code, the yield per station per day.
TEST_F(Records, ReadmeQueriesAnswer) {
    const QStringList sql = readmesql().filter(QRegularExpression("^SELECT"));
    ASSERT_EQ(sql.size(), 3);
    ASSERT_TRUE(sql[0].contains("'SN-0042'"));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto line = [&](const char* station, const QString& slot, const char* unit, const char* image,
                    const char* code, const QDateTime& end) {
        const bool done = QByteArray(code) == "done";
        QJsonObject o{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                      {"station", station},
                      {"port", slot},
                      {"unit_label", unit ? QJsonValue(unit) : QJsonValue()},
                      {"operator", "Ada"},
                      {"work_order", "WO-9"},
                      {"image_path", QStringLiteral("/srv/fw/%1").arg(image)},
                      {"image_sha256", QString(64, QLatin1Char(image[0]))},
                      {"outcome", done ? "done" : code},
                      {"reason_code", done ? QJsonValue() : QJsonValue(code)},
                      {"error", done ? QJsonValue() : QJsonValue("why, in words")},
                      {"start", end.addSecs(-5).toString(Qt::ISODateWithMs)},
                      {"end", end.toString(Qt::ISODateWithMs)}};
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    };
    const QString spool = dir.filePath("s.jsonl");
    writefile(spool, line("bench-2", "slot1", "SN-0042", "old.bin", "done", now.addDays(-3)) +
                         line("bench-3", "slot1", "SN-0042", "mid.bin", "done", now.addSecs(-60)) +
                         line("bench-2", "slot1", "SN-0042", "new.bin", "port-lost", now) +
                         line("bench-2", "slot2", "SN-0043", "new.bin", "idle", now) +
                         line("bench-2", "slot2", nullptr, "new.bin", "idle", now.addSecs(-10)) +
                         line("bench-2", "slot2", "SN-0044", "new.bin", "done", now.addSecs(-30)) +
                         line("bench-3", "slot1", "SN-0045", "new.bin", "idle", now.addDays(-2)));
    station::recordsender sender(url(), spool);
    sender.start();
    ASSERT_TRUE(until([&] { return sender.pending() == 0; }));

    const auto last = query(sql[0].toStdString());
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0].mid(0, 8), (QStringList{"new.bin", QString(64, 'n'), "port-lost", "port-lost",
                                              "bench-2", "slot1", "Ada", "WO-9"}));
    EXPECT_EQ(query(sql[1].toStdString()),
              (QList<QStringList>{{"bench-2", "slot2", "idle", "2"},
                                  {"bench-2", "slot1", "port-lost", "1"}}));
    const QStringList day = query("SELECT current_date, current_date - 2, current_date - 3")[0];
    EXPECT_EQ(query(sql[2].toStdString()),
              (QList<QStringList>{{"bench-2", day[0], "4", "1", "25.0"},
                                  {"bench-3", day[0], "1", "1", "100.0"},
                                  {"bench-3", day[1], "1", "0", "0.0"},
                                  {"bench-2", day[2], "1", "1", "100.0"}}));
}

// ---- download-cli with simulated devices ---------------------------------------------

struct running {
    QProcess p;
    QString out, err;

    void start(const QStringList& args, const QString& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home); // the default spool
        for (const char* v : {"PGPASSWORD", "PGHOST", "PGUSER", "PGDATABASE", "PGSERVICE"})
            env.remove(v);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(CLI_PATH), args);
        EXPECT_TRUE(p.waitForStarted(10000));
    }
    void read() {
        out += QString::fromUtf8(p.readAllStandardOutput());
        err += QString::fromUtf8(p.readAllStandardError());
    }
    bool await(const QString& text, int times = 1, int ms = 20000) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            read();
            if (err.count(text) >= times) return true;
            if (t.elapsed() > ms || p.state() == QProcess::NotRunning) return false;
            p.waitForReadyRead(50);
        }
    }
    int finish(int ms = 40000) {
        if (p.state() != QProcess::NotRunning && !p.waitForFinished(ms)) {
            ADD_FAILURE() << "download-cli did not end";
            p.kill();
            p.waitForFinished();
        }
        read();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
};

class RecordsCli : public Records {
  protected:
    QString image(int n, unsigned seed) {
        const QString path = dir.filePath(QStringLiteral("fw%1.bin").arg(seed));
        writefile(path, testimage(n, seed));
        return path;
    }
    static QString sha(const QString& path) {
        return QString::fromLatin1(
            QCryptographicHash::hash(readfile(path), QCryptographicHash::Sha256).toHex());
    }
    // Every line of a log, as objects.
    static QList<QJsonObject> readlog(const QString& path) {
        QList<QJsonObject> out;
        for (const auto& l : station::readspool(path, 0))
            out << QJsonDocument::fromJson(l.text).object();
        return out;
    }
    QString home() const { return dir.filePath("home"); }
    // The table holds each of the log's lines once, and no other.
    void storedonce(const QList<QJsonObject>& lines) const {
        const QString n = QString::number(lines.size());
        EXPECT_EQ(query("SELECT count(*), count(DISTINCT id) FROM device_runs")[0],
                  (QStringList{n, n}));
        for (const QJsonObject& l : lines)
            EXPECT_EQ(query("SELECT count(*) FROM device_runs WHERE id = '" +
                            l["id"].toString().toStdString() + "'")[0][0],
                      "1");
    }
};

// Six devices on six ports, the database up: each record stored once, with its fields.
TEST_F(RecordsCli, SixDevicesEachStoredOnceWithTheirFields) {
    const QString fw = image(3000, 3);
    const QString log = dir.filePath("run.jsonl");
    std::vector<std::unique_ptr<devsim>> sims;
    QStringList args;
    for (int i = 0; i < 6; ++i) {
        sims.push_back(std::make_unique<devsim>());
        ASSERT_TRUE(sims.back()->start({"--protocol", "3", "--block", "256", "--expect", fw}));
        args << "--port" << sims.back()->port;
    }
    // The station's labels for two of its slots.
    const QString slotfile = dir.filePath("station.slots");
    writefile(slotfile, (sims[0]->port + " A1\n" + sims[1]->port + " A2\n").toUtf8());
    running cli;
    cli.start(args + QStringList{"--product", "Morvik", "--restart", "--idle", "5", "--log", log,
                                 "--records", url(), "--slots", slotfile, fw},
              home());
    for (auto& s : sims) EXPECT_EQ(s->finish(), 0);
    ASSERT_EQ(cli.finish(), 0) << str(cli.err);
    for (auto& s : sims) EXPECT_EQ(s->summary["match"], "yes");
    EXPECT_TRUE(cli.err.contains("records: connected to database " + QString::fromStdString(db_)))
        << str(cli.err);
    EXPECT_FALSE(cli.err.contains(pgcluster::password) || cli.out.contains(pgcluster::password));
    EXPECT_FALSE(cli.err.contains("waiting")) << str(cli.err);

    const QList<QJsonObject> lines = readlog(log);
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(query("SELECT count(*), count(DISTINCT id) FROM device_runs")[0],
              (QStringList{"6", "6"}));
    for (const QJsonObject& l : lines) {
        const QString id = l["id"].toString();
        SCOPED_TRACE(str(id));
        const auto rows =
            query("SELECT slot, coalesce(slot_label, '-'), device_number, product, image_name, "
                  "image_size, image_sha256, "
                  "outcome, exit_code, bytes_sent, station, program_version, reason IS NULL, "
                  "started_at <= ended_at, ended_at = '" +
                  l["end"].toString().toStdString() +
                  "'::timestamptz, duration_s >= 0, "
                  "record->>'id' FROM device_runs WHERE id = '" +
                  id.toStdString() + "'");
        ASSERT_EQ(rows.size(), 1);
        const QString label = l["port"].toString() == sims[0]->port   ? "A1"
                              : l["port"].toString() == sims[1]->port ? "A2"
                                                                      : "-";
        EXPECT_EQ(l["slot_label"].toString("-"), label);
        EXPECT_EQ(rows[0],
                  (QStringList{l["port"].toString(), label, "1", "Morvik", "fw3.bin", "3000",
                               sha(fw), "done", "0", "3000", QSysInfo::machineHostName(), "1.0",
                               "t", "t", "t", "t", id}));
    }
    QSet<QString> ports;
    for (const auto& r : query("SELECT slot FROM device_runs")) ports << r[0];
    EXPECT_EQ(ports.size(), 6);
    EXPECT_EQ(station::readmarker(log), QFileInfo(log).size()) << "all of the spool went";
}

// A station's devices in the database: six, one after another on the slots of a pattern,
// five with labels read from --units (one unit twice: flashed again after it failed), the
// sixth with none left for it; the second hangs up mid-transfer. Station, operator and work
// order given. The README's three queries return exactly those rows.
TEST_F(RecordsCli, LabelledDevicesAnswerTheReadmesQueries) {
    const QString fw = image(1500, 21);
    const QString log = dir.filePath("station.jsonl");
    const QString units = dir.filePath("units.txt");
    writefile(units, "SN-0041\nSN-0042\r\n\nSN-0043\nSN-0042\nSN-0045\n");
    running cli;
    cli.start({"--port",      dir.filePath("slot*"),
               "--all",       "--loop",
               "--count",     "6",
               "--product",   "Morvik",
               "--restart",   "--idle",
               "5",           "--log",
               log,           "--records",
               url(),         "--units",
               units,         "--station",
               "line-4",      "--operator",
               "Ada L.",      "--order",
               "WO-2027/001", fw},
              home());
    auto slot = [&](int i) { return dir.filePath(QStringLiteral("slot%1").arg(i)); };
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        devsim sim;
        QStringList args{"--protocol", "3", "--block", "256", "--expect", fw, "--link", slot(i)};
        if (i == 2)
            args << "--hangup-after"
                 << "3";
        ASSERT_TRUE(sim.start(args));
        sim.finish();
        EXPECT_EQ(sim.summary["match"], i == 2 ? "no" : "yes");
    }
    EXPECT_EQ(cli.finish(), station::exitcode::portlost) << str(cli.err);
    EXPECT_TRUE(cli.err.contains("(unit SN-0041)") || cli.out.contains("(unit SN-0041)"))
        << str(cli.out + cli.err);

    const QList<QJsonObject> lines = readlog(log);
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[5]["unit_label"].isNull()) << "none was given";
    EXPECT_TRUE(lines[0]["reason_code"].isNull()) << "done";
    EXPECT_EQ(lines[1]["reason_code"].toString(), "port-lost");
    EXPECT_EQ(query("SELECT count(*), count(DISTINCT id) FROM device_runs")[0],
              (QStringList{"6", "6"}));
    EXPECT_EQ(query("SELECT slot, coalesce(unit_label, '-'), outcome, coalesce(reason_code, '-'), "
                    "station, operator, work_order FROM device_runs ORDER BY started_at"),
              (QList<QStringList>{
                  {slot(1), "SN-0041", "done", "-", "line-4", "Ada L.", "WO-2027/001"},
                  {slot(2), "SN-0042", "port-lost", "port-lost", "line-4", "Ada L.", "WO-2027/001"},
                  {slot(3), "SN-0043", "done", "-", "line-4", "Ada L.", "WO-2027/001"},
                  {slot(4), "SN-0042", "done", "-", "line-4", "Ada L.", "WO-2027/001"},
                  {slot(5), "SN-0045", "done", "-", "line-4", "Ada L.", "WO-2027/001"},
                  {slot(6), "-", "done", "-", "line-4", "Ada L.", "WO-2027/001"}}));

    const QStringList sql = readmesql().filter(QRegularExpression("^SELECT"));
    ASSERT_EQ(sql.size(), 3);
    const auto last = query(sql[0].toStdString());
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0].mid(0, 8), (QStringList{"fw21.bin", sha(fw), "done", "", "line-4", slot(4),
                                              "Ada L.", "WO-2027/001"}));
    EXPECT_EQ(query(sql[1].toStdString()),
              (QList<QStringList>{{"line-4", slot(2), "port-lost", "1"}}));
    EXPECT_EQ(
        query(sql[2].toStdString()),
        (QList<QStringList>{{"line-4", query("SELECT current_date")[0][0], "6", "5", "83.3"}}));
}

// --records-required: while the server is stopped no device begins; one that appears is
// held, the operator told why at once, and it begins once the server is back. Every record
// stored once.
TEST_F(RecordsCli, RecordsRequiredHoldsDevicesWhileTheServerIsStopped) {
    const QString fw = image(1500, 22);
    const QString log = dir.filePath("station.jsonl");
    running cli;
    cli.start({"--port", dir.filePath("slot*"), "--all", "--loop", "--product", "Morvik",
               "--restart", "--idle", "5", "--log", log, "--records", url(), "--records-required",
               fw},
              home());
    auto slot = [&](int i) { return dir.filePath(QStringLiteral("slot%1").arg(i)); };
    auto device = [&](int i) {
        devsim sim;
        ASSERT_TRUE(
            sim.start({"--protocol", "3", "--block", "256", "--expect", fw, "--link", slot(i)}));
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["match"], "yes");
    };
    device(1);
    EXPECT_EQ(awaitvalue("SELECT count(*) FROM device_runs", "1"), "1");
    ASSERT_TRUE(server().stop());
    ASSERT_TRUE(cli.await("records cannot be stored in the database: ")) << str(cli.err);
    EXPECT_TRUE(cli.err.contains("no device begins until they can")) << str(cli.err);
    devsim held;
    ASSERT_TRUE(
        held.start({"--protocol", "3", "--block", "256", "--expect", fw, "--link", slot(2)}));
    ASSERT_TRUE(cli.await(slot(2) + ": held: records cannot be stored")) << str(cli.err);
    until([] { return false; }, 1500);
    EXPECT_EQ(readlog(log).size(), 1) << "the held device has not run";
    const QDateTime back = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(server().start()) << server().why();
    ASSERT_TRUE(cli.await("records can be stored in the database again")) << str(cli.err);
    EXPECT_EQ(held.finish(), 0);
    EXPECT_EQ(held.summary["match"], "yes");
    device(3);
    EXPECT_EQ(awaitvalue("SELECT count(*) FROM device_runs", "3"), "3");
    ::kill(static_cast<pid_t>(cli.p.processId()), SIGINT);
    EXPECT_EQ(cli.finish(), 0) << str(cli.err);

    const QList<QJsonObject> lines = readlog(log);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1]["port"].toString(), slot(2));
    EXPECT_GE(QDateTime::fromString(lines[1]["start"].toString(), Qt::ISODateWithMs), back)
        << "it began once the server was back";
    storedonce(lines);
    EXPECT_EQ(cli.err.count("records cannot be stored in the database: "), 1)
        << "said once: " << str(cli.err);
}

// download-cli --summary over a run log and over the database that log went to: the same
// figures, to the character, as a table and as JSON, with and without --since.
TEST_F(RecordsCli, SummaryOfTheLogAndOfItsDatabaseAreTheSame) {
    const QString log = dir.filePath("run.jsonl");
    {
        station::runlog w;
        QString error;
        ASSERT_TRUE(w.open(log, error)) << str(error);
        const QDateTime t0 = QDateTime::fromString("2027-01-04T06:00:00Z", Qt::ISODate);
        // Four slots of ten devices, the third failing seven times in ten.
        for (int i = 0; i < 40; ++i) {
            station::record r;
            r.slot = QStringLiteral("/dev/serial/by-path/slot%1").arg(i % 4 + 1);
            r.slotlabel = i % 4 == 0 ? QStringLiteral("A1") : QString();
            r.number = i / 4 + 1;
            r.protocol = 3;
            r.exitcode = i % 4 == 2 && i / 4 < 7 ? station::exitcode::portlost : 0;
            r.start = t0.addSecs(i * 180);
            r.end = r.start.addMSecs(9000 + 250 * (i % 9));
            ASSERT_TRUE(w.append(r, error)) << str(error);
        }
    }
    // Units retried, in the form lines with a unit carry.
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::Append));
    for (const char* l :
         {R"({"id":"5b0c2a4e-8f1d-4c3a-9e7b-000000000001","port":"/dev/serial/by-path/slot2",)"
          R"("unit_label":"U7","outcome":"idle","start":"2027-01-04T08:10:00.000Z",)"
          R"("end":"2027-01-04T08:10:12.000Z","duration_s":12)",
          R"({"id":"5b0c2a4e-8f1d-4c3a-9e7b-000000000002","port":"/dev/serial/by-path/slot4",)"
          R"("unit_label":"U7","outcome":"done","start":"2027-01-04T08:11:00.000Z",)"
          R"("end":"2027-01-04T08:11:10.500Z","duration_s":10.5)"})
        f.write(QByteArray(l) + "}\n");
    f.close();
    station::recordsender sender(url(), log);
    sender.start();
    ASSERT_TRUE(until([&] { return sender.pending() == 0; })) << "state " << int(sender.state());
    ASSERT_EQ(stored(), 42);

    for (const QStringList& extra :
         {QStringList{}, QStringList{"--json"}, QStringList{"--since", "2027-01-04T07:00:00Z"},
          QStringList{"--json", "--since", "2027-01-04T07:00:00Z"}}) {
        SCOPED_TRACE(str(extra.join(' ')));
        running fromlog, fromdb;
        fromlog.start(QStringList{"--summary"} + extra + QStringList{log}, home());
        fromdb.start(QStringList{"--summary"} + extra + QStringList{"--records", url()}, home());
        ASSERT_EQ(fromlog.finish(), 0) << str(fromlog.err);
        ASSERT_EQ(fromdb.finish(), 0) << str(fromdb.err);
        EXPECT_EQ(str(fromdb.out), str(fromlog.out));
        EXPECT_TRUE(fromlog.err.isEmpty() && fromdb.err.isEmpty()) << str(fromdb.err);
        EXPECT_FALSE(fromdb.out.contains(pgcluster::password));
        // Over the whole day the third slot stands out; since 07:00 it has 2 failed of 5.
        const bool all = !extra.contains("--since");
        if (extra.contains("--json")) {
            const QJsonObject o = QJsonDocument::fromJson(fromdb.out.toUtf8()).object();
            EXPECT_EQ(o["flagged"].toArray(),
                      all ? QJsonArray{"/dev/serial/by-path/slot3"} : QJsonArray{});
            EXPECT_EQ(o["devices"].toInt(), all ? 42 : 22);
            EXPECT_EQ(o["units"].toInt(), all ? 41 : 21);
        } else {
            EXPECT_EQ(fromdb.out.contains("slot /dev/serial/by-path/slot3 stands out"), all)
                << str(fromdb.out);
        }
    }
    // A log that cannot be read is named and fails the summary (status 1); the rest is summed.
    running missing;
    missing.start({"--summary", "--json", dir.filePath("none.jsonl"), log}, home());
    EXPECT_EQ(missing.finish(), 1);
    EXPECT_TRUE(missing.err.contains("none.jsonl")) << str(missing.err);
    EXPECT_EQ(QJsonDocument::fromJson(missing.out.toUtf8()).object()["devices"].toInt(), 42);
}

// A station at work while the server stops and starts again: every record stored once.
TEST_F(RecordsCli, ServerStoppedMidRunAndStartedAgainLosesNothing) {
    const QString fw = image(1500, 5);
    const QString log = dir.filePath("station.jsonl");
    const QString pattern = dir.filePath("slot*");
    running cli;
    cli.start({"--port", pattern, "--all", "--loop", "--product", "Morvik", "--restart", "--idle",
               "5", "--log", log, "--records", url(), fw},
              home());
    int plugged = 0;
    auto device = [&] {
        devsim sim;
        ++plugged;
        ASSERT_TRUE(sim.start({"--protocol", "3", "--block", "256", "--expect", fw, "--link",
                               dir.filePath(QStringLiteral("slot%1").arg(plugged))}));
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["match"], "yes");
    };
    device();
    device();
    EXPECT_EQ(awaitvalue("SELECT count(*) FROM device_runs", "2"), "2");
    ASSERT_TRUE(server().stop());
    device();
    device();
    ASSERT_TRUE(cli.await("records: cannot reach")) << str(cli.err);
    EXPECT_TRUE(cli.err.contains("waiting in " + log)) << str(cli.err);
    ASSERT_TRUE(server().start()) << server().why();
    ASSERT_TRUE(cli.await("records: connected to", 2)) << str(cli.err);
    device();
    device();
    EXPECT_EQ(awaitvalue("SELECT count(*) FROM device_runs", "6"), "6");
    ::kill(static_cast<pid_t>(cli.p.processId()), SIGINT);
    EXPECT_EQ(cli.finish(), 0) << str(cli.err);

    const QList<QJsonObject> lines = readlog(log);
    ASSERT_EQ(lines.size(), 6);
    storedonce(lines);
    EXPECT_EQ(cli.err.count("records: cannot reach"), 1) << "said once: " << str(cli.err);
}

// The disk under the run log fills up while 32 devices are flashed: every record the spool
// holds is stored once, a record that found no room is said, and the run ends by itself
// (before, a marker left empty by the full disk had every line sent again without end).
TEST_F(RecordsCli, DiskFillingUpMidRunLosesNoRecordTheSpoolHolds) {
    smallfs disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const QString fw = image(400, 12);
    const QString log = QString::fromStdString(disk.path("station.jsonl"));
    std::vector<std::unique_ptr<devsim>> sims;
    QStringList args;
    for (int i = 0; i < 32; ++i) {
        sims.push_back(std::make_unique<devsim>());
        ASSERT_TRUE(sims.back()->start({"--protocol", "1", "--expect", fw}));
        args << "--port" << sims.back()->port;
    }
    disk.fill(12 * 1024); // room for a dozen records or so
    running cli;
    cli.start(args + QStringList{"--protocol", "1", "--log", log, "--records", url(), fw}, home());
    const int code = cli.finish(120000);
    for (auto& sim : sims) {
        EXPECT_EQ(sim->finish(), 0);
        EXPECT_EQ(sim->summary["match"], "yes") << "every device is flashed all the same";
    }
    EXPECT_EQ(code, 1) << str(cli.err);
    EXPECT_TRUE(cli.err.contains("No space left on device") || cli.err.contains("disk full"))
        << str(cli.err);
    QSet<QString> ids;
    for (const QJsonObject& l : readlog(log))
        if (l.contains("id")) ids << l["id"].toString();
    EXPECT_GT(ids.size(), 0);
    EXPECT_LT(ids.size(), 32) << "the disk did fill up";
    const auto rows = query("SELECT id FROM device_runs");
    QSet<QString> storedids;
    for (const QStringList& r : rows) storedids << r[0];
    EXPECT_EQ(rows.size(), storedids.size()) << "none stored twice";
    EXPECT_EQ(storedids, ids) << "every record of the spool stored, and no other";
}

// A wrong password, an unknown host, a server that is down: said plainly, without the
// password; the devices are flashed all the same and their records wait in the spool (the
// user's data folder without --log), to go with a later run once the database is there.
TEST_F(RecordsCli, UnreachableDatabaseLeavesTheRecordsWaiting) {
    const QString fw = image(700, 9);
    const QString spool = home() + "/download-cli/records.jsonl";
    struct badcase {
        QString conninfo;
        QString says;
    } cases[] = {
        {url("wrong'pass;word"), "password authentication failed"},
        {"postgresql://download:wrong%27pass%3Bword@no-such-host.invalid/records",
         "no-such-host.invalid"},
    };
    int n = 0;
    for (const badcase& c : cases) {
        SCOPED_TRACE(str(c.says));
        devsim sim;
        ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw}));
        running cli;
        cli.start({"--port", sim.port, "--protocol", "1", "--records", c.conninfo, fw}, home());
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(cli.finish(), 0) << str(cli.err);
        EXPECT_EQ(sim.summary["match"], "yes");
        ++n;
        EXPECT_TRUE(cli.err.contains("records: cannot reach")) << str(cli.err);
        EXPECT_TRUE(cli.err.contains(c.says)) << str(cli.err);
        for (const char* secret : {"wrong'pass;word", "wrong%27pass%3Bword", pgcluster::password})
            EXPECT_FALSE(cli.err.contains(secret) || cli.out.contains(secret)) << str(cli.err);
        EXPECT_TRUE(cli.err.contains(QStringLiteral("%1 record%2 waiting in %3; they go with the "
                                                    "next run")
                                         .arg(n)
                                         .arg(n == 1 ? "" : "s")
                                         .arg(spool)))
            << str(cli.err);
        EXPECT_EQ(readlog(spool).size(), n);
        EXPECT_EQ(station::readmarker(spool), 0);
    }
    EXPECT_EQ(query("SELECT to_regclass('device_runs') IS NULL")[0][0], "t") << "nothing stored";

    // The next run, the database there: what waited goes first, then its own record.
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw}));
    running cli;
    cli.start({"--port", sim.port, "--protocol", "1", "--records", url(), fw}, home());
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(cli.finish(), 0) << str(cli.err);
    const QList<QJsonObject> lines = readlog(spool);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(query("SELECT count(*), count(DISTINCT id) FROM device_runs")[0],
              (QStringList{"3", "3"}));
    const auto order = query("SELECT id FROM device_runs ORDER BY stored_at, ended_at");
    ASSERT_EQ(order.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i][0], lines[i]["id"].toString()) << "in order";
    EXPECT_FALSE(cli.err.contains("waiting")) << str(cli.err);
}

} // namespace
