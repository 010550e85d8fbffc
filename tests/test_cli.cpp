// download-cli end to end: the program and the device simulator as child processes,
// talking over pseudo-terminals.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "cli/render.h"
#include "devsimproc.h"
#include "link/frames.h"
#include "link/port/serialport.h"
#include "ptypair.h"
#include "qtenvironment.h"
#include "smallfs.h"
#include "station/engine.h"
#include "station/ports.h"

namespace {

// The documented exit statuses.
constexpr int exitok = 0;
constexpr int exitfailed = 1;
constexpr int exitusage = 2;
constexpr int exitimage = 3;
constexpr int exitportopen = 4;
constexpr int exitidle = 5;
constexpr int exitportlost = 6;

struct result {
    int code = -1; // -1: crashed or timed out
    QString out;
    QString err;
    // Wall time of the whole run, start-up included. The waiting tests use it as a lower bound,
    // and the progress test uses it to limit the number of lines.
    double seconds = 0;
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

// Runs the program to its end and gathers what it wrote. A run that outlasts ms fails the test and
// is killed; a kill is no normal exit, so code stays -1, which equals none of the documented
// statuses.
result runcli(const QStringList& args, int ms = 30000) {
    result r;
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(CLI_PATH), args);
    if (!p.waitForFinished(ms)) {
        ADD_FAILURE() << "download-cli did not end: " << args.join(' ').toStdString();
        p.kill();
        p.waitForFinished();
    }
    r.seconds = t.elapsed() / 1000.0;
    if (p.exitStatus() == QProcess::NormalExit) r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Each test has a temporary folder of its own that goes away with the fixture. Images, reports,
// logs and the links that stand for ports are made in it, so tests do not see each other's files.
struct Cli : ::testing::Test {
    QTemporaryDir dir;

    // The length and the seed are both in the file name, so different images in one test do not
    // overwrite each other. The same pair gives the same path and is written again.
    QString image(int n, unsigned seed = 1) {
        const QString path = dir.filePath(QStringLiteral("fw%1-%2.bin").arg(n).arg(seed));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(testimage(n, seed));
        return path;
    }
    // A report that cannot be opened gives an empty object, and lookups in it fall back to their
    // defaults. This is why callers read exit_code with toInt(-1): a missing report must not look
    // like status 0.
    static QJsonObject readjson(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        QJsonParseError e{};
        const QJsonDocument d = QJsonDocument::fromJson(f.readAll(), &e);
        EXPECT_EQ(e.error, QJsonParseError::NoError) << e.errorString().toStdString();
        return d.object();
    }
};

// Test messages and SCOPED_TRACE write to a standard stream, which cannot take a QString.
std::string str(const QString& s) {
    return s.toStdString();
}

// ---- whole images ---------------------------------------------------------------------

struct imagecase {
    QStringList choose; // --product or --protocol/--block
    QStringList sim;    // the matching simulator
    int length;
    int block; // 0: no blocks
    bool restart;
};

TEST_F(Cli, ImagesRebuiltByteForByte) {
    const imagecase cases[] = {
        {{"--product", "Quendal"}, {"--protocol", "1"}, 1000, 0, true},
        {{"--protocol", "1"}, {"--protocol", "1"}, 997, 0, false}, // short last frame
        {{"--product", "strell-usb WITH usb"}, {"--protocol", "1"}, 5, 0, true},
        {{"--product", "strell-without usb"},
         {"--protocol", "3", "--block", "128"},
         1000,
         128,
         true}, // a partial last block
        {{"--product", "MORVIK"}, {"--protocol", "3", "--block", "256"}, 1024, 256, true},
        {{"--protocol", "3", "--block", "128"},
         {"--protocol", "3", "--block", "128", "--noise", "20", "--split", "--seed", "3"},
         1030,
         128,
         true},
        // Devices that ask with 0xCB: the last, partial block must still be written.
        {{"--product", "MORVIK"},
         {"--protocol", "3", "--block", "256", "--ask", "cb"},
         997,
         256,
         true},
        {{"--protocol", "3", "--block", "128"},
         {"--protocol", "3", "--block", "128", "--ask", "mix"},
         13,
         128,
         false},
    };
    for (const imagecase& c : cases) {
        SCOPED_TRACE(str(c.choose.join(' ') + " / " + c.sim.join(' ') +
                         QStringLiteral(" / %1 bytes").arg(c.length)));
        const QString fw = image(c.length, static_cast<unsigned>(c.length) + 7);
        devsim sim;
        // Without the restart frame the simulator ends when the line has been quiet this long.
        ASSERT_TRUE(sim.start(c.sim + QStringList{"--expect", fw, "--idle-ms", "1500"}));
        QStringList args = QStringList{"--port", sim.port} + c.choose + QStringList{fw};
        if (c.restart) args << "--restart";
        const result r = runcli(args);
        EXPECT_EQ(r.code, exitok) << str(r.err);
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["match"], "yes");
        EXPECT_EQ(sim.summary["bytes"], QString::number(c.length));
        EXPECT_EQ(sim.summary["badframes"], "0");
        EXPECT_EQ(sim.summary["restart"], c.restart ? "yes" : "no");
        if (c.block > 0) {
            EXPECT_EQ(sim.summary["blockwrites"],
                      QString::number((c.length + c.block - 1) / c.block));
        }
        EXPECT_TRUE(r.err.isEmpty()) << str(r.err);
    }
}

TEST_F(Cli, Protocol2ImageLongerThanTheFirstFrameIsIncomplete) {
    // A protocol-2 device takes only the first data frame: an image that fits in it is done,
    // a longer one fails as incomplete, without the restart a partial image would boot.
    struct Case {
        int length;
        int code;
        const char* restart;
    };
    // Eight bytes fill the one data frame exactly. 20000 do not fit, so that run is expected to
    // end with status 7 and without a restart frame, even though --restart is given in both.
    for (const Case c : {Case{8, exitok, "yes"}, Case{20000, 7, "no"}}) {
        SCOPED_TRACE(c.length);
        const QString fw = image(c.length);
        const QString report = dir.filePath("p2.json");
        devsim sim;
        ASSERT_TRUE(sim.start({"--protocol", "2", "--expect", fw, "--idle-ms", "2000"}));
        const result r = runcli(
            {"--port", sim.port, "--product", "tessaro", "--restart", "--report", report, fw});
        EXPECT_EQ(r.code, c.code) << str(r.err);
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["data"], "1");
        EXPECT_EQ(sim.summary["bytes"], "8");
        // Expected in both rows, also when just 8 of the 20000 bytes arrived. The simulator's
        // verdict therefore cannot tell the two apart; the exit status, the restart and the
        // report's outcome do.
        EXPECT_EQ(sim.summary["match"], "yes");
        EXPECT_EQ(sim.summary["restart"], c.restart);
        QFile f(report);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        if (c.code == exitok) {
            EXPECT_TRUE(r.err.isEmpty()) << str(r.err);
            EXPECT_EQ(o["outcome"].toString(), "done");
        } else {
            EXPECT_TRUE(r.err.contains(sim.port + ": protocol 2 sends only the first frame: 8 of "
                                                  "20,000 bytes went out"))
                << str(r.err);
            EXPECT_EQ(o["outcome"].toString(), "incomplete");
        }
    }
}

// ---- several ports ---------------------------------------------------------------------

TEST_F(Cli, TwoPortsFlashedAtOnce) {
    const QString fw = image(600);
    const QString report = dir.filePath("both.json");
    devsim a, b;
    ASSERT_TRUE(a.start({"--protocol", "3", "--block", "128", "--expect", fw}));
    ASSERT_TRUE(
        b.start({"--protocol", "3", "--block", "128", "--expect", fw, "--delay-us", "300"}));
    // The second simulator answers with a delay of 300 microseconds, so the two transfers drift
    // apart and neither port can lean on the pace of the other.
    const result r = runcli({"--port", a.port, "--port", b.port, "--product", "Strell-Without USB",
                             "--restart", "--report", report, fw});
    EXPECT_EQ(r.code, exitok) << str(r.err);
    for (devsim* s : {&a, &b}) {
        EXPECT_EQ(s->finish(), 0);
        EXPECT_EQ(s->summary["match"], "yes");
        EXPECT_EQ(s->summary["restart"], "yes");
    }
    // Each port ends with its own line.
    for (const QString& port : {a.port, b.port})
        EXPECT_TRUE(r.out.contains(QStringLiteral("\n%1: done, 600/600 bytes in ").arg(port)))
            << str(r.out);
    const QJsonObject doc = readjson(report);
    EXPECT_EQ(doc["exit_code"].toInt(-1), exitok);
    const QJsonArray runs = doc["runs"].toArray();
    ASSERT_EQ(runs.size(), 2);
    // The runs stand in the order of the --port arguments, whichever device finished first.
    EXPECT_EQ(runs[0].toObject()["port"].toString(), a.port);
    EXPECT_EQ(runs[1].toObject()["port"].toString(), b.port);
    for (const QJsonValue& v : runs) {
        EXPECT_EQ(v.toObject()["outcome"].toString(), "done");
        EXPECT_EQ(v.toObject()["bytes_sent"].toInt(), 600);
    }
}

// The processes whose command line holds text: download-cli and anything it forked.
QStringList processeswith(const QString& text) {
    QStringList found;
    // The arguments in a cmdline file are separated by zero bytes, so text has to lie within one
    // argument. Folders that are no process have no such file, and a process may end between the
    // listing and the opening; in both cases the open fails and the entry is passed over.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(text.toUtf8())) found << pid;
    }
    return found;
}

TEST_F(Cli, FleetFlashesEveryPortInOneProcess) {
    // Each protocol's ports under way at the same time, at different paces, each device's
    // memory the image in the end; every port on the one process's event loop.
    struct fleetcase {
        QStringList choose;
        QStringList sim;
        int length;
    } cases[] = {
        {{"--product", "Quendal"}, {"--protocol", "1"}, 1203},
        {{"--product", "Strell-Without USB"}, {"--protocol", "3", "--block", "128"}, 1000},
        {{"--protocol", "3", "--block", "256"}, {"--protocol", "3", "--block", "256"}, 777},
        {{"--product", "Tessaro"}, {"--protocol", "2"}, 8},
    };
    for (const fleetcase& c : cases) {
        SCOPED_TRACE(str(c.choose.join(' ')));
        const QString fw = image(c.length, 21);
        // The lengths differ from row to row, so each fleet has a report path of its own, and the
        // process count below sees the current run alone.
        const QString report = dir.filePath(QStringLiteral("fleet%1.json").arg(c.length));
        devsim a, b, d;
        // Delays of 400 and 100 microseconds and none at all make the three devices ask at
        // different rates, so their requests reach the one event loop interleaved.
        ASSERT_TRUE(a.start(c.sim + QStringList{"--expect", fw, "--delay-us", "400"}));
        ASSERT_TRUE(b.start(c.sim + QStringList{"--expect", fw, "--delay-us", "100"}));
        ASSERT_TRUE(d.start(c.sim + QStringList{"--expect", fw}));
        QProcess p;
        p.start(QStringLiteral(CLI_PATH), QStringList{"--port", a.port, "--port", b.port, "--port",
                                                      d.port, "--restart", "--report", report, fw} +
                                              c.choose);
        ASSERT_TRUE(p.waitForStarted(5000));
        QElapsedTimer t;
        t.start();
        int most = 0;
        while (p.state() != QProcess::NotRunning && t.elapsed() < 30000) {
            // The report path is in this run's command line, and a forked helper would carry it
            // too and count as a second process. The sample is repeated after waits of at most 5
            // ms for as long as the run lasts, and the largest number seen is kept.
            most = std::max(most, static_cast<int>(processeswith(report).size()));
            p.waitForFinished(5);
        }
        ASSERT_EQ(p.state(), QProcess::NotRunning) << "download-cli did not end";
        EXPECT_EQ(most, 1) << "one process for every port";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), exitok) << p.readAllStandardError().toStdString();
        for (devsim* s : {&a, &b, &d}) {
            EXPECT_EQ(s->finish(), 0);
            EXPECT_EQ(s->summary["match"], "yes");
            EXPECT_EQ(s->summary["bytes"], QString::number(c.length));
            EXPECT_EQ(s->summary["restart"], "yes");
        }
        const QJsonArray runs = readjson(report)["runs"].toArray();
        ASSERT_EQ(runs.size(), 3);
        for (const QJsonValue& v : runs) {
            EXPECT_EQ(v.toObject()["outcome"].toString(), "done");
            EXPECT_EQ(v.toObject()["bytes_sent"].toInt(), c.length);
        }
    }
}

TEST_F(Cli, SeveralPortsExitWithTheWorstStatus) {
    const QString fw = image(300);
    const QString report = dir.filePath("worst.json");
    devsim good, hangs;
    ASSERT_TRUE(good.start({"--protocol", "1", "--expect", fw}));
    // It is given no image to expect, because it goes away after three data frames and could not
    // hold the whole of it.
    ASSERT_TRUE(hangs.start({"--protocol", "1", "--hangup-after", "3"}));
    const QString missing = dir.filePath("no-such-port");
    const result r = runcli({"--port", good.port, "--port", missing, "--port", hangs.port,
                             "--protocol", "1", "--restart", "--report", report, fw});
    // The three ports end with 0, 4 and 6, and the process returns the 6. The report further down
    // still holds each port's own status, in the order of the arguments.
    EXPECT_EQ(r.code, exitportlost) << str(r.err);
    EXPECT_EQ(good.finish(), 0) << "one failing port leaves the others alone";
    EXPECT_EQ(good.summary["match"], "yes");
    // This 3 is the simulator's own exit status after a hang-up. It has nothing to do with
    // exitimage, which happens to be the same number.
    EXPECT_EQ(hangs.finish(), 3);
    EXPECT_TRUE(r.err.contains(missing)) << str(r.err);
    const QJsonArray runs = readjson(report)["runs"].toArray();
    ASSERT_EQ(runs.size(), 3);
    EXPECT_EQ(runs[0].toObject()["exit_code"].toInt(-1), exitok);
    EXPECT_EQ(runs[1].toObject()["exit_code"].toInt(-1), exitportopen);
    EXPECT_EQ(runs[2].toObject()["exit_code"].toInt(-1), exitportlost);
}

// ---- failures ----------------------------------------------------------------------------

TEST_F(Cli, FailuresBeforeTheTransferHaveTheirOwnStatus) {
    ptypair pty; // a live port: nothing may reach it
    ASSERT_FALSE(pty.path.empty());
    const QString port = QString::fromStdString(pty.path);
    const QString fw = image(64);
    const QString toolarge = image(65537);
    const QString empty = image(0);
    const QString missingimage = dir.filePath("missing.bin");
    struct failure {
        const char* what;
        QStringList args;
        int code;
        QString named; // the error names this
    } cases[] = {
        {"port path missing",
         {"--port", "/dev/no-such-serial-port", "--protocol", "1", fw},
         exitportopen,
         "/dev/no-such-serial-port"},
        {"port name unknown",
         {"--port", "NoSuchPortName", "--protocol", "1", fw},
         exitportopen,
         "NoSuchPortName"},
        {"image missing",
         {"--port", port, "--protocol", "1", missingimage},
         exitimage,
         missingimage},
        {"image is a folder",
         {"--port", port, "--protocol", "1", dir.path()},
         exitimage,
         dir.path()},
        {"image too large for protocol 3",
         {"--port", port, "--product", "Morvik", toolarge},
         exitimage,
         toolarge},
        {"image empty, with --restart: nothing at all goes to the device",
         {"--port", port, "--product", "Morvik", "--restart", empty},
         exitimage,
         "The image is empty: there is nothing to send."},
        {"image empty, protocol 1",
         {"--port", port, "--product", "Quendal", empty},
         exitimage,
         empty},
        {"too large, several ports",
         {"--port", port, "--port", "/dev/no-such-serial-port", "--protocol", "3", "--block", "128",
          toolarge},
         exitimage,
         toolarge},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.what);
        const result r = runcli(c.args);
        EXPECT_EQ(r.code, c.code) << str(r.err);
        EXPECT_TRUE(r.err.contains(c.named)) << str(r.err);
        EXPECT_EQ(r.err.count('\n'), 1) << "said once: " << str(r.err);
        EXPECT_EQ(pty.readall(), "");
    }
}

TEST_F(Cli, SilentDeviceFailsAsIdle) {
    // The expected data frame is built from these bytes, so the image file for the 8-byte case has
    // to be made with the same length and the same seed, 3.
    const QByteArray eight = testimage(8, 3);
    struct silentcase {
        const char* what;
        QStringList choose;
        int length;
        QString said;
        std::string written; // all that reaches the device
        int frames, bytes;
    } cases[] = {
        // 65536 bytes is the largest image protocol 3 takes: it is not refused.
        {"never asks",
         {"--protocol", "3", "--block", "256"},
         65536,
         "the device stopped asking for data: nothing for 1 s; sent 0 of 65536 bytes",
         frames::start(3),
         1,
         0},
        // A protocol-2 device asks for nothing: silence after the one data frame is no answer.
        {"never answers",
         {"--protocol", "2"},
         8,
         "the device did not acknowledge every frame; sent 8 of 8 bytes",
         frames::start(2) + frames::data(2, 0, eight.toStdString()),
         2,
         8},
    };
    for (const silentcase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, since the simulated silence must start with nothing left over
        // from the case before.
        ptypair pty; // the far side never answers
        ASSERT_FALSE(pty.path.empty());
        const QString report = dir.filePath("idle.json");
        const QString fw = c.length == 8 ? image(8, 3) : image(c.length);
        // With --idle 1 the program gives up after one second without an answer, which is also the
        // "1 s" in the expected message. --restart is asked for, so the exact comparison of the
        // bytes below shows that it is held back.
        const result r = runcli(QStringList{"--port", QString::fromStdString(pty.path), "--idle",
                                            "1", "--restart", "--report", report, fw} +
                                c.choose);
        EXPECT_EQ(r.code, exitidle) << str(r.err);
        EXPECT_TRUE(r.err.contains(QString::fromStdString(pty.path) + ": " + c.said)) << str(r.err);
        EXPECT_EQ(pty.readall(), c.written) << "no restart frame after a silent device";
        const QJsonObject rep = readjson(report);
        EXPECT_EQ(rep["outcome"].toString(), "idle");
        EXPECT_EQ(rep["exit_code"].toInt(-1), exitidle);
        EXPECT_EQ(rep["frames_sent"].toInt(-1), c.frames);
        EXPECT_EQ(rep["bytes_sent"].toInt(-1), c.bytes);
        EXPECT_FALSE(rep["restart_sent"].toBool());
    }
}

// A simulated device whose port was left at 8O1 (leftat8o1): every run opens it, and the
// device ends with the image.
TEST_F(Cli, SimulatedDevicesPortOpensForEveryRun) {
    const QString fw = image(1000);
    devsim sim;
    // The simulator must outlive the first run, which sends no restart frame to end it. Its 20 s
    // of patience cover the pause until the second run has started.
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--idle-ms", "20000"}));
    ASSERT_TRUE(leftat8o1(sim.port));
    // The order matters: the run with --restart has to be the last, because its restart frame is
    // what ends the simulator. The summary then shows two starts and one device.
    for (const QStringList& extra : {QStringList{}, QStringList{"--restart"}}) {
        const result r = runcli(QStringList{"--port", sim.port, "--product", "quendal"} + extra +
                                QStringList{fw});
        EXPECT_EQ(r.code, 0) << str(r.err);
    }
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["match"], "yes");
    EXPECT_EQ(sim.summary["starts"], "2");
    EXPECT_EQ(sim.summary["restart"], "yes");
}

TEST_F(Cli, DeviceHangingUpIsAPortLostOnce) {
    const QString report = dir.filePath("lost.json");
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "1", "--hangup-after", "5"}));
    // The idle limit is 10 s, well beyond the moment of the hang-up, so a run that ended by
    // waiting for the silent device would show as idle and not as a lost port.
    const result r = runcli({"--port", sim.port, "--product", "quendal", "--idle", "10", "--report",
                             report, image(4000)});
    EXPECT_EQ(r.code, exitportlost) << str(r.err);
    EXPECT_EQ(sim.finish(), 3);
    EXPECT_EQ(r.err.count("lost the serial port"), 1) << str(r.err);
    EXPECT_EQ(r.err.count('\n'), 1) << "no error storm: " << str(r.err);
    const QJsonObject rep = readjson(report);
    EXPECT_EQ(rep["outcome"].toString(), "port-lost");
    // A data frame carries 8 bytes here, so the program's count must agree with the frames the
    // simulator saw: five of them make 40 bytes. A frame that was queued but did not reach the
    // device must not be counted.
    EXPECT_EQ(rep["bytes_sent"].toInt(-1), sim.summary["data"].toInt() * 8);
}

TEST_F(Cli, InterruptClosesThePortsAndReports) {
    const QString fw = image(1000);
    // SIGHUP: the terminal it ran in was closed.
    for (auto [nports, sig] : {std::pair{1, SIGTERM}, {2, SIGTERM}, {1, SIGHUP}}) {
        SCOPED_TRACE(nports);
        SCOPED_TRACE(sig);
        ptypair a, b; // silent devices
        ASSERT_FALSE(a.path.empty() || b.path.empty());
        std::vector<ptypair*> ptys{&a, &b};
        ptys.resize(static_cast<size_t>(nports));
        const QString report = dir.filePath(QStringLiteral("int%1-%2.json").arg(nports).arg(sig));
        QStringList args{"--protocol", "3",        "--block", "128", "--idle",
                         "60",         "--report", report,    fw};
        for (ptypair* t : ptys) args << "--port" << QString::fromStdString(t->path);
        QProcess p;
        p.start(QStringLiteral(CLI_PATH), args);
        // Every port is open once its start frame has arrived.
        std::vector<std::string> got(ptys.size());
        QElapsedTimer t;
        t.start();
        auto allstarted = [&] {
            bool all = true;
            for (size_t i = 0; i < ptys.size(); ++i) {
                got[i] += ptys[i]->readall();
                all = all && got[i].size() >= 4;
            }
            return all;
        };
        while (!allstarted() && t.elapsed() < 20000) p.waitForFinished(20);
        ASSERT_TRUE(allstarted()) << "the start frames did not arrive";
        ::kill(static_cast<pid_t>(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(20000)) << "a terminated run must end, every port";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), exitfailed);
        EXPECT_TRUE(p.readAllStandardError().contains("interrupted"));
        const QJsonObject rep = readjson(report);
        const QJsonArray runs = nports == 1 ? QJsonArray{rep} : rep["runs"].toArray();
        ASSERT_EQ(runs.size(), nports);
        for (const QJsonValue& v : runs) EXPECT_EQ(v.toObject()["outcome"].toString(), "failed");
    }
}

// A signal that comes while the ports are still being set up ends every port's run: nothing
// is left behind with its port open. (One that comes before the program has even reached its
// own code ends it the system's way, before any port is opened.)
TEST_F(Cli, SignalWhileThePortsStartEndsThemAll) {
    const QString fw = image(1000);
    // The delays are spread over the program's start-up. Which stage each of them hits depends on
    // the machine, so the checks below have to hold for whatever stage it is.
    for (int afterms : {5, 15, 30, 60}) {
        SCOPED_TRACE(afterms);
        ptypair a, b, c; // silent devices
        ASSERT_FALSE(a.path.empty() || b.path.empty() || c.path.empty());
        // Every process of the run carries this path in its command line.
        const QString report = dir.filePath(QStringLiteral("early%1.json").arg(afterms));
        QProcess p;
        p.start(QStringLiteral(CLI_PATH),
                {"--port", QString::fromStdString(a.path), "--port", QString::fromStdString(b.path),
                 "--port", QString::fromStdString(c.path), "--protocol", "1", "--idle", "60",
                 "--report", report, fw});
        ASSERT_TRUE(p.waitForStarted(5000));
        QThread::msleep(static_cast<unsigned long>(afterms));
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(20000)) << "a terminated run must end, every port";
        // The process started above has ended by now, so a process that still carries the report
        // path is one it left behind.
        QStringList left;
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(report.toUtf8()))
                left << pid;
        }
        EXPECT_TRUE(left.isEmpty()) << "still running: " << left.join(' ').toStdString();
        // In that case no report can be expected, but the check for processes left behind has been
        // made already.
        if (p.exitStatus() != QProcess::NormalExit) continue; // ended before its own code ran
        EXPECT_EQ(p.exitCode(), exitfailed);
        const QJsonArray runs = readjson(report)["runs"].toArray();
        ASSERT_EQ(runs.size(), 3);
        for (const QJsonValue& v : runs) EXPECT_EQ(v.toObject()["outcome"].toString(), "failed");
    }
}

// ---- report ------------------------------------------------------------------------------

// The log and the report are regular files: a FIFO (even one nobody reads), a folder or a
// device in their place is refused with exit 1 before a device hears anything.
TEST_F(Cli, LogAndReportThatAreNoRegularFileAreRefusedFirst) {
    const QString fw = image(500);
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    const struct {
        const char* flag;
        QString path;
        const char* says;
    } cases[] = {
        {"--log", fifo, "it is not a regular file"},
        {"--log", folder, "it is a folder"},
        {"--log", "/dev/null", "it is not a regular file"},
        {"--report", fifo, "it is not a regular file"},
        {"--report", folder, "it is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag + (" " + str(c.path)));
        ptypair dev;
        ASSERT_FALSE(dev.path.empty());
        const result r = runcli(
            {"--port", QString::fromStdString(dev.path), "--protocol", "1", c.flag, c.path, fw},
            10000);
        EXPECT_EQ(r.code, exitfailed) << str(r.err);
        EXPECT_TRUE(r.err.contains(c.path + ": " + c.says)) << str(r.err);
        EXPECT_EQ(dev.readall(), "") << "nothing reached the device";
    }
}

// A report that cannot be written whole (a full disk) is said, fails the run, and the report
// before it stays as it was.
TEST_F(Cli, ReportOnAFullDiskIsToldAndTheOldOneKept) {
    smallfs disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const QString fw = image(700, 3);
    const QString report = QString::fromStdString(disk.path("run.json"));
    {
        QFile old(report);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("{\"outcome\":\"old\"}\n");
    }
    disk.fill();
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw}));
    const result r = runcli({"--port", sim.port, "--protocol", "1", "--report", report, fw});
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["match"], "yes");
    EXPECT_EQ(r.code, exitfailed) << str(r.err);
    EXPECT_TRUE(r.err.contains("cannot write the report " + report)) << str(r.err);
    EXPECT_EQ(readjson(report)["outcome"].toString(), "old");
}

TEST_F(Cli, ReportHoldsTheRun) {
    const QString fw = image(1024, 5);
    const QString report = dir.filePath("run.json");
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "3", "--block", "256", "--expect", fw}));
    const result r =
        runcli({"--port", sim.port, "--product", "morvik", "--restart", "--report", report, fw});
    ASSERT_EQ(r.code, exitok) << str(r.err);
    ASSERT_EQ(sim.finish(), 0);

    const QJsonObject rep = readjson(report);
    QFile f(fw);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Computed from the file on disk and not from the bytes in memory, so it covers what the
    // program really read. toHex() gives small letters, and the comparison is exact.
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(rep["image_path"].toString(), QFileInfo(fw).absoluteFilePath());
    EXPECT_EQ(rep["image_size"].toInt(), 1024);
    EXPECT_EQ(rep["image_sha256"].toString(), sha);
    // The product was given as "morvik"; the report has the spelling of the product table.
    EXPECT_EQ(rep["product"].toString(), "Morvik");
    EXPECT_EQ(rep["protocol"].toInt(), 3);
    EXPECT_EQ(rep["block_size"].toInt(), 256);
    EXPECT_EQ(rep["port"].toString(), sim.port);
    // What the device counted is what the tool says it sent.
    EXPECT_EQ(rep["frames_sent"].toInt(), sim.summary["frames"].toInt());
    EXPECT_EQ(rep["block_writes"].toInt(), sim.summary["blockwrites"].toInt());
    // The device asks after every frame but the restart frame.
    EXPECT_EQ(rep["frames_received"].toInt(), rep["frames_sent"].toInt() - 1);
    EXPECT_EQ(rep["frames_bad_checksum"].toInt(-1), 0);
    EXPECT_EQ(rep["bytes_sent"].toInt(), 1024);
    EXPECT_TRUE(rep["restart_sent"].toBool());
    const QDateTime start = QDateTime::fromString(rep["start"].toString(), Qt::ISODateWithMs);
    const QDateTime end = QDateTime::fromString(rep["end"].toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(start.isValid() && end.isValid());
    EXPECT_LE(start, end);
    // The two times are in whole milliseconds, so their difference can be off by nearly one from a
    // duration measured more finely. 1.5 ms leaves room for that and for the rounding of the
    // duration.
    EXPECT_NEAR(rep["duration_s"].toDouble(-1), start.msecsTo(end) / 1000.0, 0.0015);
    EXPECT_EQ(rep["outcome"].toString(), "done");
    EXPECT_EQ(rep["exit_code"].toInt(-1), exitok);
    EXPECT_TRUE(rep["error"].isNull());
    // Written through a temporary file that is gone now.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QFileInfo(fw).fileName(), "run.json"}));
}

TEST_F(Cli, ProductRowsChooseProtocolAndBlockSize) {
    struct row {
        QStringList choose;
        // Null when the run names its protocol itself instead of a product.
        QJsonValue product;
        int protocol;
        QJsonValue block;
    } rows[] = {
        {{"--product", "STRELL-WITHOUT USB"}, "Strell-Without USB", 3, 128},
        {{"--product", "morvik"}, "Morvik", 3, 256},
        {{"--product", "Quendal"}, "Quendal", 1, QJsonValue::Null},
        {{"--product", "tESSARO"}, "Tessaro", 2, QJsonValue::Null},
        {{"--product", "strell-usb with usb"}, "Strell-USB with USB", 1, QJsonValue::Null},
        {{"--protocol", "3", "--block", "128"}, QJsonValue::Null, 3, 128},
        {{"--protocol", "2"}, QJsonValue::Null, 2, QJsonValue::Null},
    };
    const QString fw = image(16);
    const QString report = dir.filePath("choice.json");
    for (const row& c : rows) {
        SCOPED_TRACE(str(c.choose.join(' ')));
        // The port does not exist, so the run ends before a device is needed, and the report still
        // says what was chosen. Each run writes to the same report path, and readjson() sees the
        // newest.
        const result r = runcli(
            QStringList{"--port", "/dev/no-such-serial-port", "--report", report, fw} + c.choose);
        EXPECT_EQ(r.code, exitportopen);
        const QJsonObject rep = readjson(report);
        EXPECT_EQ(rep["product"], c.product);
        EXPECT_EQ(rep["protocol"].toInt(), c.protocol);
        // Compared as JSON values, so a block size of 0 or a missing key would not pass for the
        // null that protocols 1 and 2 must give.
        EXPECT_EQ(rep["block_size"], c.block);
        EXPECT_EQ(rep["outcome"].toString(), "port-open");
        EXPECT_EQ(rep["image_size"].toInt(), 16);
    }
}

// ---- usage -------------------------------------------------------------------------------

TEST_F(Cli, BadUsageIsRefused) {
    const QString fw = image(8);
    const QStringList p{"--port", "/dev/null"};
    const QList<QStringList> cases = {
        {},
        {"--bogus"},
        p + QStringList{"--protocol", "1"},                            // no image
        p + QStringList{"--protocol", "1", fw, fw},                    // two images
        QStringList{"--protocol", "1", fw},                            // no port
        p + QStringList{fw},                                           // no product
        p + QStringList{"--product", "Nonesuch", fw},                  // unknown product
        p + QStringList{"--product", "Morvik", "--protocol", "3", fw}, // both
        p + QStringList{"--product", "Morvik", "--block", "128", fw},  // block from product
        p + QStringList{"--protocol", "4", fw},                        // no such protocol
        p + QStringList{"--protocol", "3", fw},                        // block missing
        p + QStringList{"--protocol", "3", "--block", "64", fw},       // bad block
        p + QStringList{"--protocol", "1", "--block", "128", fw},      // block without 3
        p + QStringList{"--protocol", "1", "--idle", "0", fw},         // idle not positive
        p + QStringList{"--protocol", "1", "--idle", "soon", fw},      // idle not a number
        p + QStringList{"--port", "/dev/NULL", "--protocol", "1", fw}, // same port twice
        p + QStringList{"--protocol", "1", "--restart=yes", fw},       // flag with a value
        p + QStringList{"--protocol", "1", "--count", "3", fw},        // count without loop
        p + QStringList{"--protocol", "1", "--loop", "--count", "0", fw},
        p + QStringList{"--protocol", "1", "--loop", "--count", "two", fw},
        p + QStringList{"--protocol", "1", "--wait", "-1", fw},
        p + QStringList{"--protocol", "1", "--wait", "later", fw},
        p + QStringList{"--protocol", "1", "--loop", "--report", "r.json", fw}, // one run only
        p + QStringList{"--protocol", "1", "--log", "", fw},
        QStringList{"--port", "usb:0403", "--protocol", "1", fw}, // no product ID
        QStringList{"--port", "usb:0403:6001:", "--protocol", "1", fw},
        QStringList{"--port", "usb:04031:6001", "--protocol", "1", fw},
        QStringList{"--port", "usb:0x03:6001", "--protocol", "1", fw},
        QStringList{"--port", "[", "--protocol", "1", fw}, // a pattern that cannot be read
        p + QStringList{"--protocol", "1", "--slots", "no-such.slots", fw},
        p + QStringList{"--port", "/dev/tty*", "--all", "--protocol", "1", fw}, // one --port
        QStringList{"--summary"},                                               // nothing to read
        QStringList{"--summary", "run.jsonl", "--records", "dbname=x"},         // both
        QStringList{"--summary", "--port", "/dev/null", "run.jsonl"},           // a run's option
        QStringList{"--summary", "--since", "last week", "run.jsonl"},          // not a time
        QStringList{"--summary", "--since", "2027-13-01", "run.jsonl"},         // no such date
        p + QStringList{"--protocol", "1", "--json", fw},                       // without --summary
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(str(args.join(' ')));
        const result r = runcli(args);
        EXPECT_EQ(r.code, exitusage);
        EXPECT_TRUE(r.err.contains("--help")) << str(r.err);
        EXPECT_TRUE(r.out.isEmpty()) << str(r.out);
    }
}

TEST_F(Cli, HelpListsTheExitStatuses) {
    const result r = runcli({"--help"});
    EXPECT_EQ(r.code, exitok);
    // One line per option, its description beside it: man pages and completions read them.
    for (const char* option :
         {"--port PORT", "--all", "--product PRODUCT", "--protocol P", "--block B", "--restart",
          "--idle SECONDS", "--wait SECONDS", "--loop", "--count N", "--log FILE", "--monitor",
          "--report FILE", "--list-ports", "-h, --help"})
        EXPECT_TRUE(r.out.contains(QRegularExpression(
            QStringLiteral("\\n  %1  +\\S").arg(QRegularExpression::escape(option)))))
            << option;
    EXPECT_TRUE(r.out.contains("(default 10)")) << "the idle default";
    EXPECT_TRUE(r.out.contains(QRegularExpression("\\n  download-cli --port usb:\\S+ .*--loop")))
        << "a production-line example";
    EXPECT_TRUE(r.out.contains(QRegularExpression("\\n  download-cli --port '\\S+\\*\\S*' --all ")))
        << "a hub example";
    // The pattern wants the number at the start of a line after two blanks, with text behind it,
    // so the same digit somewhere else in the help does not count as a description.
    for (int code :
         {exitok, exitfailed, exitusage, exitimage, exitportopen, exitidle, exitportlost})
        EXPECT_TRUE(r.out.contains(QRegularExpression(QStringLiteral("\\n  %1  \\S").arg(code))))
            << "exit status " << code << " is described";
    for (const char* product : {"Strell-Without USB", "Morvik", "Quendal", "Tessaro"})
        EXPECT_TRUE(r.out.contains(product)) << product;
}

// ---- output ------------------------------------------------------------------------------

TEST_F(Cli, MonitorRowsAsTheWindowShowsThem) {
    const QString fw = image(40);
    const QString report = dir.filePath("mon.json");
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "3", "--block", "256", "--expect", fw}));
    const result r = runcli({"--port", sim.port, "--product", "Morvik", "--monitor", "--restart",
                             "--report", report, fw});
    ASSERT_EQ(r.code, exitok) << str(r.err);
    ASSERT_EQ(sim.finish(), 0);
    // A sent row has a blank after each byte, the last one included. A received row starts with
    // three blanks and has none at its end. No row can match both patterns, so the two counters
    // below cannot take each other's rows.
    const QRegularExpression sent(QStringLiteral("^([0-9A-F]{2} )+$"));
    const QRegularExpression received(QStringLiteral("^   [0-9A-F]{2}( [0-9A-F]{2})+$"));
    QStringList rows;
    int nsent = 0, nreceived = 0;
    for (const QString& l : r.lines()) {
        // Progress and result lines go to the same output and begin with the port's name, which a
        // monitor row does not.
        if (l.startsWith(sim.port)) continue; // a progress line
        rows << l;
        if (sent.match(l).hasMatch())
            ++nsent;
        else if (received.match(l).hasMatch())
            ++nreceived;
        else
            ADD_FAILURE() << "not a monitor row: \"" << str(l) << "\"";
    }
    ASSERT_GE(rows.size(), 3);
    // In the three whole rows checked here the last byte is the sum of the bytes before it: 01 +
    // B0 + 00 = B1, 11 + B0 + 01 = C2 and 01 + B0 + 04 = B5.
    EXPECT_EQ(rows.first(), "01 B0 00 B1 ");         // the start frame
    EXPECT_EQ(rows[1], "   11 B0 01 C2");            // the device's first request
    EXPECT_TRUE(rows[2].startsWith("0A B0 01 00 ")); // 8 bytes at block offset 0
    EXPECT_EQ(rows.last(), "01 B0 04 B5 ");          // the restart frame
    EXPECT_EQ(nsent, sim.summary["frames"].toInt());
    // The rows are counted against two sources: the sent ones against what the simulator received,
    // the received ones against the program's own report.
    EXPECT_EQ(nreceived, readjson(report)["frames_received"].toInt());
}

TEST_F(Cli, PlainProgressLinesWhenNotATerminal) {
    // 4000 bytes are 500 data frames of 8, and a delay of 3 ms at each of them gives the length of
    // the run.
    const QString fw = image(4000);
    devsim sim;
    // About a second and a half of requests, so the once-a-second rule matters.
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--delay-us", "3000"}));
    const result r = runcli({"--port", sim.port, "--protocol", "1", "--restart", fw});
    ASSERT_EQ(r.code, exitok) << str(r.err);
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_FALSE(r.out.contains('\r'));
    EXPECT_FALSE(r.out.contains('\x1b'));
    const QRegularExpression progress(QStringLiteral("^%1: (\\d+)/4000 bytes \\(\\d+%\\), ")
                                          .arg(QRegularExpression::escape(sim.port)));
    const QStringList lines = r.lines();
    ASSERT_FALSE(lines.isEmpty());
    // Starts below 0 so that a first line with 0 bytes passes. The count may stay the same from
    // one line to the next but may not fall.
    qint64 last = -1;
    int nprogress = 0;
    // The last line is left out because it is the port's result, which has another form and is
    // checked at the end.
    for (const QString& l : lines.mid(0, lines.size() - 1)) {
        const auto m = progress.match(l);
        ASSERT_TRUE(m.hasMatch()) << str(l);
        EXPECT_GE(m.captured(1).toLongLong(), last);
        last = m.captured(1).toLongLong();
        ++nprogress;
    }
    // A short run must still show some progress. The upper limit that follows grows with the run:
    // one that took 1.7 s may show 2 lines, one at its beginning and one a second later.
    EXPECT_GE(nprogress, 1);
    // At most one progress line a second (the run took less than the test waited).
    EXPECT_LE(nprogress, static_cast<int>(r.seconds) + 1) << str(r.out);
    EXPECT_TRUE(lines.last().startsWith(sim.port + ": done, 4000/4000 bytes in ")) << str(r.out);
}

TEST_F(Cli, TerminalProgressIsRedrawnInPlace) {
    ptypair term; // stands in for the operator's terminal
    ASSERT_FALSE(term.path.empty());
    const QString fw = image(2000);
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "3", "--block", "128", "--expect", fw}));
    QProcess p;
    // Standard output is the pair's slave side, which is a terminal to the program, so it chooses
    // the redrawn form over plain lines.
    p.setStandardOutputFile(QString::fromStdString(term.path));
    p.start(QStringLiteral(CLI_PATH),
            {"--port", sim.port, "--product", "strell-without usb", "--restart", fw});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), exitok) << p.readAllStandardError().toStdString();
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["match"], "yes");
    // Read after the program has ended. The text is still there because the pair keeps its own
    // slave descriptor open, so the line did not hang up with the program.
    const QString out = QString::fromUtf8(QByteArray::fromStdString(term.readall()));
    // One line for the one port, ended by a single newline when the run is over.
    EXPECT_EQ(out.count('\n'), 1) << str(out);
    EXPECT_TRUE(out.endsWith('\n')) << str(out);
    // Every redraw goes back to the start of the line and draws it whole.
    QStringList draws;
    for (QString d : out.split('\r')) {
        // The removed sequence erases from the cursor to the end of the screen. Without it and the
        // final newline, a piece is the bare text of one draw, and pieces left empty are skipped.
        d.remove(QStringLiteral("\x1b[J")).remove('\n');
        if (!d.isEmpty()) draws << d;
    }
    ASSERT_GE(draws.size(), 2) << str(out);
    for (const QString& d : draws) EXPECT_TRUE(d.startsWith(sim.port + "  [")) << str(d);
    EXPECT_TRUE(draws.last().contains("2000/2000 B")) << str(draws.last());
    EXPECT_TRUE(draws.last().contains("100%")) << str(draws.last());
    EXPECT_TRUE(draws.last().contains("done")) << str(draws.last());
}

// ---- progress arithmetic --------------------------------------------------------------

TEST(CliProgress, LinesShowRateAndTimeLeft) {
    // The rate is bytes over time gone, and the time left is the rest over that rate. 1200 of
    // 61200 bytes is 1.96 %, shown as 1 %, and 60000 bytes at 1200 B/s take 0:50. The 99999 s of
    // the fifth row are 27:46:39. With a rate of 0, or nothing left to send, there is no estimate
    // and dashes stand in its place.
    struct c {
        qint64 sent, total, nowms;
        const char* plain;
    } cases[] = {
        {0, 1000, 500, "p: 0/1000 bytes (0%), 0 B/s, --:-- left"},
        {500, 1000, 1000, "p: 500/1000 bytes (50%), 500 B/s, 0:01 left"},
        {2000, 8000, 1000, "p: 2000/8000 bytes (25%), 2.0 kB/s, 0:03 left"},
        {1200, 61200, 1000, "p: 1200/61200 bytes (1%), 1.2 kB/s, 0:50 left"},
        {1, 100000, 1000, "p: 1/100000 bytes (0%), 1 B/s, 27:46:39 left"},
        {4000, 4000, 2000, "p: 4000/4000 bytes (100%), 2.0 kB/s, --:-- left"},
    };
    for (const c& k : cases) {
        cli::rowstate r;
        r.name = "p";
        r.sent = k.sent;
        r.total = k.total;
        EXPECT_EQ(cli::plainline(r, k.nowms), k.plain);
        const QString t = cli::terminalline(r, k.nowms, 1);
        // The bar has 20 cells and is rounded down, so 2000 of 8000 bytes fill 5, and it is full
        // only when all bytes are sent.
        const int filled = k.total > 0 ? static_cast<int>(k.sent * 20 / k.total) : 0;
        EXPECT_TRUE(t.startsWith(QStringLiteral("p  [") + QString(filled, '#') +
                                 QString(20 - filled, '-') + "]"))
            << str(t);
    }
    cli::rowstate done;
    done.name = "p";
    done.sent = done.total = 3000;
    done.ended = done.ok = true;
    done.outcome = "done";
    done.endms = 1500;
    // The time passed in is far beyond the end, so this shows that an ended row uses its own end
    // time: 1500 ms, and 3000 bytes in it make 2.0 kB/s.
    EXPECT_EQ(cli::plainline(done, 99999), "p: done, 3000/3000 bytes in 1.5 s");
    EXPECT_TRUE(cli::terminalline(done, 99999, 1).endsWith("done in 1.5 s, 2.0 kB/s"));
}

// ---- production line: ports found afresh, one device after another, the run log --------

// download-cli in the background while the test plugs devices in and out.
struct running {
    QProcess p;
    QString out;
    QString err;

    void start(const QStringList& args) {
        p.start(QStringLiteral(CLI_PATH), args);
        EXPECT_TRUE(p.waitForStarted(10000));
    }
    // Adds to what was read before, because reading takes the text out of the process. await() can
    // therefore find text that arrived before it was called.
    void read() {
        out += QString::fromUtf8(p.readAllStandardOutput());
        err += QString::fromUtf8(p.readAllStandardError());
    }
    // Until standard output or error holds text.
    bool await(const QString& text, int ms = 20000) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            read();
            // The search comes after a read and before the check for the end, so the last words of
            // a program that has already ended are still found.
            if (out.contains(text) || err.contains(text)) return true;
            if (t.elapsed() > ms || p.state() == QProcess::NotRunning) return false;
            // This waits for standard output alone. The limit of 50 ms makes the loop come round
            // often enough to see text on standard error too.
            p.waitForReadyRead(50);
        }
    }
    int finish(int ms = 30000) {
        // Events processed meanwhile (devsim::finish) may have seen it end already.
        if (p.state() != QProcess::NotRunning && !p.waitForFinished(ms)) {
            ADD_FAILURE() << "download-cli did not end";
            p.kill();
            p.waitForFinished();
        }
        // Takes in what was written between the last read and the end; without it the summary
        // lines could be missing from out.
        read();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

// Every line of a run log as its JSON object; a line that is not one fails the test.
QList<QJsonObject> readlog(const QString& path) {
    QFile f(path);
    // A log that does not exist yet reads as no records, so a test may poll for it before the
    // first device is done.
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = f.readAll();
    // The station test reads the log while the program is still running, so this also requires
    // that a record appears together with its newline and is not seen half written.
    EXPECT_TRUE(all.isEmpty() || all.endsWith('\n')) << "the last line is whole";
    QList<QJsonObject> records;
    for (const QByteArray& line : all.split('\n')) {
        if (line.isEmpty()) continue;
        QJsonParseError e{};
        const QJsonDocument d = QJsonDocument::fromJson(line, &e);
        EXPECT_EQ(e.error, QJsonParseError::NoError)
            << "not one JSON object: " << line.toStdString();
        EXPECT_TRUE(d.isObject()) << line.toStdString();
        records << d.object();
    }
    return records;
}

TEST_F(Cli, LoopFlashesEachDevicePluggedIn) {
    const QString fw = image(1500, 11);
    const QStringList p3{"--protocol", "3", "--block", "128", "--expect", fw};
    struct plug {
        QStringList sim; // beyond p3
        // The status the program records for the device, which is not the simulator's own: a
        // hang-up is 6 in the log and 3 from the simulator.
        int code;        // the device's exit status
    };
    struct loopcase {
        const char* what;
        std::vector<plug> devices;
        int code;
        const char* summary;
    } cases[] = {
        {"three devices",
         {{{}, exitok}, {{}, exitok}, {{}, exitok}},
         exitok,
         "3 devices: 3 done, 0 failed"},
        // Unplugged after its fourth data frame: that device fails, the next is flashed.
        {"one unplugged mid-transfer",
         {{{}, exitok}, {{"--hangup-after", "4"}, exitportlost}, {{}, exitok}},
         exitportlost,
         "3 devices: 2 done, 1 failed"},
    };
    int n = 0;
    for (const loopcase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString port = dir.filePath(QStringLiteral("ttyLINE%1").arg(n));
        // The port and the log of a case share one number, so the increment belongs in the second
        // of the two names.
        const QString log = dir.filePath(QStringLiteral("line%1.jsonl").arg(n++));
        running cli; // there first: each device is flashed when it is plugged in
        // --count makes the loop end by itself after the last device. The 30 s of --wait cover the
        // gaps in which the port's path does not exist.
        cli.start({"--port", port, "--product", "Strell-Without USB", "--restart", "--loop",
                   "--count", QString::number(c.devices.size()), "--wait", "30", "--idle", "3",
                   "--log", log, fw});
        for (size_t i = 0; i < c.devices.size(); ++i) {
            devsim sim;
            ASSERT_TRUE(sim.start(p3 + c.devices[i].sim + QStringList{"--link", port}));
            EXPECT_EQ(sim.port, port);
            // Waits for this device to be finished before the next is plugged in, since both use
            // the same link.
            const int simcode = sim.finish();
            if (c.devices[i].code == exitok) {
                EXPECT_EQ(simcode, 0) << "device " << i + 1;
                EXPECT_EQ(sim.summary["match"], "yes") << "device " << i + 1;
                EXPECT_EQ(sim.summary["restart"], "yes");
            } else {
                EXPECT_EQ(simcode, 3) << "device " << i + 1 << " hung up";
            }
            // The link must be gone by now: the next simulator makes it anew, and its reappearing
            // is what tells the program that another device has come.
            EXPECT_FALSE(QFileInfo::exists(port)) << "unplugged";
        }
        // One lost device decides the exit status of the whole loop, although the device after it
        // was flashed without trouble.
        EXPECT_EQ(cli.finish(), c.code) << str(cli.err);
        QStringList results;
        for (const QString& l : cli.lines())
            if (l.startsWith(port + ": device ")) results << l;
        ASSERT_EQ(results.size(), static_cast<int>(c.devices.size())) << str(cli.out);
        const QList<QJsonObject> records = readlog(log);
        ASSERT_EQ(records.size(), static_cast<int>(c.devices.size()));
        for (size_t i = 0; i < c.devices.size(); ++i) {
            const int d = static_cast<int>(i) + 1;
            const QString head = QStringLiteral("%1: device %2: ").arg(port).arg(d);
            if (c.devices[i].code == exitok)
                EXPECT_TRUE(results[d - 1].startsWith(head + "done, 1500 bytes in "))
                    << str(results[d - 1]);
            else
                EXPECT_TRUE(results[d - 1].startsWith(head + "failed: port lost, "))
                    << str(results[d - 1]);
            // Records are in the order of the devices, so index d - 1 belongs to device d. With a
            // single port there is no other order they could be in.
            const QJsonObject& r = records[d - 1];
            EXPECT_EQ(r["device"].toInt(), d);
            EXPECT_EQ(r["port"].toString(), port);
            EXPECT_EQ(r["exit_code"].toInt(-1), c.devices[i].code);
            // Compares two truths: all 1500 bytes went out exactly when the device succeeded. A
            // lost device with a full count would fail here, and so would a good one with a short
            // count.
            EXPECT_EQ(r["bytes_sent"].toInt(-1) == 1500, c.devices[i].code == exitok);
            EXPECT_TRUE(r["usb"].isNull()) << "a pseudo-terminal has no USB identity";
        }
        EXPECT_EQ(cli.lines().last(), port + ": " + c.summary);
    }
}

// Labels that cannot be stored as given, and options that lack what they go with, are
// refused before any port is opened, each with its own words.
TEST_F(Cli, UnitLabelsAndNamesAreCheckedFirst) {
    const QString fw = image(8);
    const QString units = dir.filePath("units.txt");
    auto write = [&](const QByteArray& bytes) {
        QFile f(units);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const QStringList p{"--port", "/dev/null", "--protocol", "1"};
    struct badcase {
        QByteArray file; // the units file's bytes; empty: none written
        QStringList args;
        QString says;
    } cases[] = {
        {"SN-1\nSN\t2\n",
         {"--units", units},
         "line 2: the unit label \"SN?2\" holds a control "
         "character (U+0009 at character 3)"},
        {"SN-1\n" + QByteArray(201, 'x') + "\n",
         {"--units", units},
         "has 201 characters, more "
         "than the 200"},
        {{}, {"--units", dir.filePath("none.txt")}, "--units " + dir.filePath("none.txt")},
        {{}, {"--require-unit"}, "--require-unit goes with --units"},
        {{}, {"--records-required"}, "--records-required goes with --records"},
        {{}, {"--station", "bench\x1b[2J"}, "--station: the station name"},
        {{}, {"--operator", ""}, "--operator: the operator's name is empty"},
    };
    for (const badcase& c : cases) {
        SCOPED_TRACE(str(c.says));
        if (!c.file.isEmpty()) write(c.file);
        const result r = runcli(p + c.args + QStringList{fw});
        EXPECT_EQ(r.code, exitusage);
        EXPECT_TRUE(r.err.contains(c.says)) << str(r.err);
    }
}

TEST_F(Cli, TwoPortsShareOneLog) {
    const QString fw = image(1200, 4);
    const QString log = dir.filePath("shared.jsonl");
    const QStringList ports{dir.filePath("ttyA"), dir.filePath("ttyB")};
    running cli;
    // With ports named one by one, --count holds for each of them: 2 ports times 2 devices give
    // the 4 records checked below. Under --all the same option counts over the ports together.
    cli.start({"--port", ports[0], "--port", ports[1], "--protocol", "1", "--restart", "--loop",
               "--count", "2", "--wait", "30", "--idle", "3", "--log", log, fw});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        devsim a, b; // both ports at once
        ASSERT_TRUE(a.start({"--protocol", "1", "--expect", fw, "--link", ports[0]}));
        ASSERT_TRUE(b.start({"--protocol", "1", "--expect", fw, "--link", ports[1]}));
        // Both simulators have to end before the next round, because the new ones take over their
        // links.
        for (devsim* s : {&a, &b}) {
            EXPECT_EQ(s->finish(), 0);
            EXPECT_EQ(s->summary["match"], "yes");
        }
    }
    EXPECT_EQ(cli.finish(), exitok) << str(cli.err);
    const QList<QJsonObject> records = readlog(log);
    ASSERT_EQ(records.size(), 4);
    // How the records of the two ports alternate in the log is left open, so they are sorted by
    // port first. Within one port the device numbers must still come as 1 and then 2.
    std::map<QString, QList<int>> devices;
    for (const QJsonObject& r : records) {
        EXPECT_EQ(r["outcome"].toString(), "done");
        devices[r["port"].toString()] << r["device"].toInt();
    }
    for (const QString& port : ports) {
        EXPECT_EQ(devices[port], (QList<int>{1, 2})) << str(port);
        EXPECT_TRUE(cli.out.contains(port + ": device 2: done, 1200 bytes in ")) << str(cli.out);
        EXPECT_TRUE(cli.out.contains(port + ": 2 devices: 2 done, 0 failed")) << str(cli.out);
    }
}

// ---- a station: one adapter per slot of a hub, every port a pattern matches ----------------

TEST_F(Cli, AllFlashesEverySlotAsItsDeviceAppears) {
    const QString fw = image(1500, 21);
    const QString log = dir.filePath("hub.jsonl");
    const QString pattern = dir.filePath("slot*");
    constexpr int nslots = 6;
    constexpr int hangs = 4; // the slot whose device is unplugged mid-transfer
    running cli;             // there first: no slot has a device yet
    // The count equals the number of slots, and a device that is lost counts as well, so the run
    // ends once the sixth verdict is in.
    cli.start({"--port", pattern, "--all", "--loop", "--count", QString::number(nslots),
               "--product", "Strell-Without USB", "--restart", "--idle", "3", "--log", log, fw});
    std::vector<std::unique_ptr<devsim>> sims;
    // The pauses before slots 2 to 6 are 300, 0, 150, 300 and 0 ms, so some devices appear almost
    // together and others while earlier ones are at work.
    for (int i = 1; i <= nslots; ++i) {
        // One after another, while the earlier ones are being flashed or are done.
        if (i > 1) QThread::msleep(150 * static_cast<unsigned long>(i % 3));
        sims.push_back(std::make_unique<devsim>());
        QStringList args{
            "--protocol", "3", "--block", "128",
            "--expect",   fw,  "--link",  dir.filePath(QStringLiteral("slot%1").arg(i))};
        if (i == hangs)
            args << "--hangup-after"
                 << "4";
        ASSERT_TRUE(sims.back()->start(args)) << "slot " << i;
    }
    for (int i = 1; i <= nslots; ++i) {
        SCOPED_TRACE(i);
        devsim& sim = *sims[static_cast<size_t>(i - 1)];
        const int simcode = sim.finish();
        if (i == hangs) {
            EXPECT_EQ(simcode, 3) << "hung up";
            EXPECT_EQ(sim.summary["match"], "no");
        } else {
            EXPECT_EQ(simcode, 0);
            EXPECT_EQ(sim.summary["match"], "yes");
            EXPECT_EQ(sim.summary["restart"], "yes");
        }
    }
    // The five good devices do not hide the lost one: its status is the one the whole station ends
    // with.
    EXPECT_EQ(cli.finish(), exitportlost) << str(cli.err);

    // Each slot's device in the log under its own port, the lost one failed alone.
    const QList<QJsonObject> records = readlog(log);
    ASSERT_EQ(records.size(), nslots) << str(cli.out);
    std::map<QString, QJsonObject> byport;
    for (const QJsonObject& r : records) byport[r["port"].toString()] = r;
    // The map keeps one record for each port, so its size equals the number of records only if no
    // two of them name the same port.
    ASSERT_EQ(byport.size(), static_cast<size_t>(nslots)) << "every record names its own port";
    for (int i = 1; i <= nslots; ++i) {
        const QString port = dir.filePath(QStringLiteral("slot%1").arg(i));
        SCOPED_TRACE(str(port));
        ASSERT_EQ(byport.count(port), 1u);
        const QJsonObject& r = byport[port];
        EXPECT_EQ(r["device"].toInt(), 1) << "the first device on its port";
        EXPECT_EQ(r["exit_code"].toInt(-1), i == hangs ? exitportlost : exitok);
        EXPECT_EQ(r["bytes_sent"].toInt(-1) == 1500, i != hangs);
        // A pseudo-terminal has no stable links, but the record says so.
        ASSERT_TRUE(r["links"].isObject());
        EXPECT_TRUE(r["links"].toObject().contains("by_path"));
        EXPECT_TRUE(r["links"]["by_path"].isNull());
        EXPECT_TRUE(r["links"]["by_id"].isNull());
        EXPECT_TRUE(cli.out.contains(port + (i == hangs ? ": device 1: failed: port lost, "
                                                        : ": device 1: done, 1500 bytes in ")))
            << str(cli.out);
        EXPECT_TRUE(cli.out.contains(port + (i == hangs ? ": 1 device: 0 done, 1 failed\n"
                                                        : ": 1 device: 1 done, 0 failed\n")))
            << str(cli.out);
    }
    EXPECT_EQ(cli.lines().last(), pattern + ": 6 ports, 6 devices: 5 done, 1 failed");
    EXPECT_EQ(cli.err.count("lost the serial port"), 1) << str(cli.err);
}

// --count counts devices over every port: once that many have begun, none begins on any
// port, and those under way finish. A first signal lets the devices under way finish and
// lets none begin after it. Which slots' devices begin first is the machine's affair; how
// many do, and that each of them ends with the image, is the flasher's.
TEST_F(Cli, AllCountsDevicesOverEveryPortAndAFirstSignalLetsThoseUnderWayFinish) {
    enum class stop { count, signal };
    for (stop how : {stop::count, stop::signal}) {
        SCOPED_TRACE(how == stop::count ? "--count 2" : "a signal");
        QTemporaryDir folder;
        const QString fw = image(8000, 31); // about 2.3 s at the line's rate
        const QString log = folder.filePath("run.jsonl");
        QStringList args{"--port",     folder.filePath("slot*"),
                         "--all",      "--loop",
                         "--protocol", "1",
                         "--restart",  "--log",
                         log,          fw};
        if (how == stop::count)
            args << "--count"
                 << "2";
        running cli;
        cli.start(args);
        // Two devices, paced at the line's rate so that they are still under way when the
        // next two appear (or the signal comes).
        std::vector<std::unique_ptr<devsim>> sims;
        auto plug = [&](int i) {
            sims.push_back(std::make_unique<devsim>());
            ASSERT_TRUE(sims.back()->start({"--protocol", "1", "--pace", "--expect", fw, "--link",
                                            folder.filePath(QStringLiteral("slot%1").arg(i))}));
        };
        plug(1);
        plug(2);
        QThread::msleep(1000); // both found (as the system tells of their links) and begun
        if (how == stop::signal) {
            ASSERT_EQ(::kill(static_cast<pid_t>(cli.p.processId()), SIGINT), 0);
            ASSERT_TRUE(cli.await("finishing the 2 devices under way")) << str(cli.err);
        }
        plug(3);
        plug(4);
        EXPECT_EQ(cli.finish(), exitok) << str(cli.err);
        int flashed = 0, untouched = 0;
        for (auto& sim : sims) {
            sim->terminate();
            sim->finish();
            if (sim->summary["frames"] == "0") {
                ++untouched;
                continue;
            }
            ++flashed;
            EXPECT_EQ(sim->summary["match"], "yes");
            EXPECT_EQ(sim->summary["restart"], "yes");
        }
        EXPECT_EQ(flashed, 2) << str(cli.out);
        EXPECT_EQ(untouched, 2) << "a device began after the count or the signal";
        EXPECT_EQ(readlog(log).size(), 2);
        EXPECT_TRUE(cli.lines().last().endsWith(": 2 ports, 2 devices: 2 done, 0 failed"))
            << str(cli.out);
    }
}

// A station at work until the operator stops it: six devices appear one after another in
// the folder, each while the one before is still being flashed, the third is unplugged
// mid-transfer and the sixth comes back to the first slot once its device was taken away.
// Each device's verdict is on its own line and in its own line of the run log.
TEST_F(Cli, SixDevicesOneAfterAnotherEachWithItsVerdictAndLogLine) {
    const QString fw = image(3000, 41); // about 0.9 s at the line's rate
    QFile f(fw);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
    const QString log = dir.filePath("station.jsonl");
    const QString pattern = dir.filePath("slot*");
    auto slot = [&](int n) { return dir.filePath(QStringLiteral("slot%1").arg(n)); };
    struct plug {
        int slot;
        bool hangs; // unplugged mid-transfer
        // A slot numbers its own devices, so the sixth device, back in slot 1, is number 2 there
        // and not 6.
        int number; // the device's number on its slot
    } plugs[] = {{1, false, 1}, {2, false, 1}, {3, true, 1},
                 {4, false, 1}, {5, false, 1}, {1, false, 2}};
    running cli; // there first: no slot has a device yet
    // There is no --count, so the station runs until it gets the signal sent further down.
    cli.start({"--port", pattern, "--all", "--loop", "--product", "Morvik", "--restart", "--idle",
               "3", "--log", log, fw});
    std::vector<std::unique_ptr<devsim>> sims;
    for (const plug& p : plugs) {
        SCOPED_TRACE(p.slot);
        if (p.number > 1) { // the slot's first device is done and unplugged first
            // sims.front() is the first device of slot 1. Its simulator has to end, and its link
            // has to go, before another one can use the same path.
            ASSERT_EQ(sims.front()->finish(), 0);
            EXPECT_FALSE(QFileInfo::exists(slot(p.slot)));
        } else if (!sims.empty()) {
            QThread::msleep(300); // the device before is under way
        }
        sims.push_back(std::make_unique<devsim>());
        QStringList args{"--protocol", "3", "--block", "256",       "--pace",
                         "--expect",   fw,  "--link",  slot(p.slot)};
        if (p.hangs)
            args << "--hangup-after"
                 << "6";
        ASSERT_TRUE(sims.back()->start(args));
    }
    for (size_t i = 0; i < sims.size(); ++i) {
        SCOPED_TRACE(i);
        // The first simulator was already waited for above and is asked once more here; it has to
        // give the same status again.
        const int code = sims[i]->finish();
        EXPECT_EQ(code, plugs[i].hangs ? 3 : 0);
        EXPECT_EQ(sims[i]->summary["match"], plugs[i].hangs ? "no" : "yes");
    }
    // Every device has its line in the log by now: the operator stops the station.
    QElapsedTimer t;
    t.start();
    while (readlog(log).size() < 6 && t.elapsed() < 10000) QThread::msleep(50);
    // No device is under way by now, so this one signal is enough to end the station, and there is
    // no transfer left for it to wait for.
    ASSERT_EQ(::kill(static_cast<pid_t>(cli.p.processId()), SIGINT), 0);
    EXPECT_EQ(cli.finish(), exitportlost) << str(cli.err);

    const QList<QJsonObject> records = readlog(log);
    ASSERT_EQ(records.size(), 6) << str(cli.out);
    std::map<std::pair<QString, int>, QJsonObject> byslot;
    // The key is port and device number together, because slot 1 has two records and the port
    // alone would lose one of them.
    for (const QJsonObject& r : records) byslot[{r["port"].toString(), r["device"].toInt()}] = r;
    ASSERT_EQ(byslot.size(), 6u) << "each device once, under its slot and number";
    for (const plug& p : plugs) {
        SCOPED_TRACE(str(slot(p.slot)));
        const QJsonObject& r = byslot[{slot(p.slot), p.number}];
        EXPECT_EQ(r["image_sha256"].toString(), sha);
        EXPECT_EQ(r["image_size"].toInt(), 3000);
        EXPECT_EQ(r["product"].toString(), "Morvik");
        EXPECT_TRUE(r["usb"].isNull());
        EXPECT_TRUE(r["links"].isObject());
        EXPECT_EQ(r["outcome"].toString(), p.hangs ? "port-lost" : "done");
        EXPECT_EQ(r["exit_code"].toInt(-1), p.hangs ? exitportlost : exitok);
        EXPECT_EQ(r["restart_sent"].toBool(), !p.hangs);
        if (p.hangs) {
            // Six data frames of 8 bytes went out before the hang-up, the same 48 that the verdict
            // line shows as 48/3000.
            EXPECT_EQ(r["bytes_sent"].toInt(-1), 6 * 8);
            EXPECT_TRUE(r["error"].toString().contains("lost the serial port"))
                << str(r["error"].toString());
        } else {
            EXPECT_EQ(r["bytes_sent"].toInt(-1), 3000);
            EXPECT_TRUE(r["error"].isNull());
        }
        const QString verdict = QStringLiteral("%1: device %2: ").arg(slot(p.slot)).arg(p.number) +
                                (p.hangs ? QStringLiteral("failed: port lost, 48/3000 bytes in ")
                                         : QStringLiteral("done, 3000 bytes in "));
        // Exactly once: a verdict that was printed again, or also shown as a progress line, would
        // make the count 2.
        EXPECT_EQ(cli.out.count(verdict), 1) << str(cli.out);
    }
    // A line per slot, by name, and the total.
    const QStringList lines = cli.lines();
    ASSERT_GE(lines.size(), 6);
    // These come in the order of the slots and not of the endings: slot 1 is first, although its
    // second device was the last to be plugged in.
    EXPECT_EQ(lines.mid(lines.size() - 6),
              (QStringList{slot(1) + ": 2 devices: 2 done, 0 failed",
                           slot(2) + ": 1 device: 1 done, 0 failed",
                           slot(3) + ": 1 device: 0 done, 1 failed",
                           slot(4) + ": 1 device: 1 done, 0 failed",
                           slot(5) + ": 1 device: 1 done, 0 failed",
                           pattern + ": 5 ports, 6 devices: 5 done, 1 failed"}))
        << str(cli.out);
    EXPECT_EQ(cli.err.count("lost the serial port"), 1) << str(cli.err);
}

// --units - with --require-unit: labels typed on standard input as a scanner types them go to
// the devices in the order they appear; a device that appears with none waiting is held
// until one comes, and a label that cannot be stored as given is said and passed over.
TEST_F(Cli, ScannedLabelsGoToTheDevicesInTheOrderTheyAppear) {
    const QString fw = image(900, 23);
    const QString log = dir.filePath("units.jsonl");
    running cli;
    cli.start({"--port", dir.filePath("slot*"), "--all", "--loop", "--count", "3", "--protocol",
               "1", "--log", log, "--units", "-", "--require-unit", fw});
    auto type = [&](const QByteArray& keys) { // as a scanner types them
        cli.p.write(keys);
        EXPECT_TRUE(cli.p.waitForBytesWritten(5000));
    };
    type("SN-A\r\n\n");
    auto slot = [&](int i) { return dir.filePath(QStringLiteral("slot%1").arg(i)); };
    devsim first;
    ASSERT_TRUE(first.start({"--protocol", "1", "--expect", fw, "--link", slot(1)}));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(first.summary["match"], "yes");
    devsim second, third;
    ASSERT_TRUE(second.start({"--protocol", "1", "--expect", fw, "--link", slot(2)}));
    ASSERT_TRUE(cli.await(slot(2) + ": held: no unit label")) << str(cli.err);
    ASSERT_TRUE(third.start({"--protocol", "1", "--expect", fw, "--link", slot(3)}));
    ASSERT_TRUE(cli.await(slot(3) + ": held: no unit label")) << str(cli.err);
    type("SN\x07"
         "B\n");
    ASSERT_TRUE(cli.await("holds a control character")) << str(cli.err);
    EXPECT_EQ(readlog(log).size(), 1) << "held, both";
    type("SN-B\nSN-C\nSN-D\n");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(third.finish(), 0);
    EXPECT_EQ(cli.finish(), 0) << str(cli.err);
    const QList<QJsonObject> records = readlog(log);
    ASSERT_EQ(records.size(), 3);
    QStringList got;
    for (const QJsonObject& r : records)
        got << r["port"].toString().right(5) + "=" + r["unit_label"].toString();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (QStringList{"slot1=SN-A", "slot2=SN-B", "slot3=SN-C"}))
        << "each in the order its device was held";
    EXPECT_TRUE(cli.err.contains("1 unit label left for no device: SN-D")) << str(cli.err);
}

// Ports named one by one, each opened as it is, take the labels as a slot pattern's do.
TEST_F(Cli, PortsOfAListTakeTheLabelsToo) {
    const QString fw = image(700, 9);
    const QString log = dir.filePath("list.jsonl"), units = dir.filePath("units.txt");
    QFile f(units);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("SN-1\nSN-2\n");
    f.close();
    devsim a, b;
    ASSERT_TRUE(a.start({"--protocol", "1", "--expect", fw, "--link", dir.filePath("a")}));
    ASSERT_TRUE(b.start({"--protocol", "1", "--expect", fw, "--link", dir.filePath("b")}));
    const result r = runcli({"--port", dir.filePath("a"), "--port", dir.filePath("b"), "--protocol",
                             "1", "--log", log, "--units", units, fw});
    EXPECT_EQ(r.code, 0) << str(r.err);
    for (devsim* s : {&a, &b}) {
        EXPECT_EQ(s->finish(), 0);
        EXPECT_EQ(s->summary["match"], "yes");
    }
    QStringList got;
    for (const QJsonObject& rec : readlog(log)) got << rec["unit_label"].toString();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (QStringList{"SN-1", "SN-2"}));
}

TEST_F(Cli, PatternMatchingSeveralPortsNeedsAll) {
    const QString fw = image(700, 5);
    const QString a = dir.filePath("slotA"), b = dir.filePath("slotB");
    {
        // Two devices: without --all, neither is touched.
        devsim sa, sb;
        ASSERT_TRUE(sa.start({"--protocol", "1", "--expect", fw, "--link", a}));
        ASSERT_TRUE(sb.start({"--protocol", "1", "--expect", fw, "--link", b}));
        for (const QStringList& more : {QStringList{}, QStringList{"--loop"}}) {
            SCOPED_TRACE(str(more.join(' ')));
            const result r =
                runcli(QStringList{"--port", dir.filePath("slot*"), "--protocol", "1", fw} + more);
            EXPECT_EQ(r.code, exitusage) << str(r.err);
            EXPECT_TRUE(r.err.contains(QStringLiteral("2 ports match: %1, %2").arg(a, b)))
                << str(r.err);
        }
        for (devsim* s : {&sa, &sb}) {
            s->terminate();
            s->finish();
            EXPECT_EQ(s->summary["frames"], "0") << "nothing was sent";
        }
    }
    // Two paths to one device node are one port: flashed once, without --all.
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--link", a}));
    ASSERT_TRUE(QFile::link(QFileInfo(a).canonicalFilePath(), b));
    const result r = runcli({"--port", dir.filePath("slot?"), "--protocol", "1", "--restart", fw});
    EXPECT_EQ(r.code, exitok) << str(r.err);
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["match"], "yes");
    EXPECT_EQ(sim.summary["starts"], "1") << "one transfer";
    QFile::remove(b);
}

TEST_F(Cli, AllWithoutLoopFlashesWhatMatchesAndEnds) {
    const QString fw = image(900, 6);
    const QString report = dir.filePath("all.json");
    const QString pattern = dir.filePath("bay*");
    // Nothing there: refused at once, or after --wait.
    for (const QStringList& more : {QStringList{}, QStringList{"--wait", "1"}}) {
        SCOPED_TRACE(str(more.join(' ')));
        const result r =
            runcli(QStringList{"--port", pattern, "--all", "--protocol", "1", fw} + more);
        EXPECT_EQ(r.code, exitportopen) << str(r.err);
        EXPECT_TRUE(r.err.contains("no port matches " + pattern)) << str(r.err);
    }
    devsim s1, s2;
    ASSERT_TRUE(s1.start({"--protocol", "1", "--expect", fw, "--link", dir.filePath("bay1")}));
    ASSERT_TRUE(s2.start({"--protocol", "1", "--expect", fw, "--link", dir.filePath("bay2")}));
    // The fixture's labels: a pattern names the second bay.
    const QString slotfile = dir.filePath("bench.slots");
    {
        QFile f(slotfile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("# bench\n" + dir.filePath("bay1") + " A1\n" + dir.filePath("bay[2-9]") + " A2\n")
                    .toUtf8());
    }
    const result r = runcli({"--port", pattern, "--all", "--protocol", "1", "--restart", "--report",
                             report, "--slots", slotfile, fw});
    EXPECT_EQ(r.code, exitok) << str(r.err);
    for (const char* label : {"A1", "A2"})
        EXPECT_EQ(r.out.count(QStringLiteral("(slot %1").arg(label)), 1) << str(r.out);
    for (devsim* s : {&s1, &s2}) {
        EXPECT_EQ(s->finish(), 0);
        EXPECT_EQ(s->summary["match"], "yes");
    }
    const QJsonObject doc = readjson(report);
    EXPECT_EQ(doc["outcome"].toString(), "done");
    const QJsonArray runs = doc["runs"].toArray();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_EQ(runs[0]["port"].toString(), dir.filePath("bay1"));
    EXPECT_EQ(runs[1]["port"].toString(), dir.filePath("bay2"));
    EXPECT_EQ(runs[0]["slot_label"].toString(), "A1");
    EXPECT_EQ(runs[1]["slot_label"].toString(), "A2");
    for (const QJsonValue& run : runs) {
        EXPECT_EQ(run["bytes_sent"].toInt(), 900);
        EXPECT_TRUE(run["links"].isObject());
    }
    EXPECT_EQ(str(r.lines().last()), str(pattern + ": 2 ports, 2 devices: 2 done, 0 failed"));
}

TEST_F(Cli, ManyPortsOnATerminalAreFoldedInPlace) {
    ptypair term; // the operator's terminal
    ASSERT_FALSE(term.path.empty());
    const QString fw = image(1200, 8);
    const QString pattern = dir.filePath("fix*");
    QProcess p;
    p.setStandardOutputFile(QString::fromStdString(term.path));
    // The program starts before any device is plugged in, so the block on the terminal has to grow
    // from no port to three.
    p.start(QStringLiteral(CLI_PATH), {"--port", pattern, "--all", "--loop", "--count", "3",
                                       "--protocol", "1", "--restart", fw});
    ASSERT_TRUE(p.waitForStarted());
    std::vector<std::unique_ptr<devsim>> sims;
    for (int i = 1; i <= 3; ++i) {
        sims.push_back(std::make_unique<devsim>());
        ASSERT_TRUE(sims.back()->start({"--protocol", "1", "--expect", fw, "--link",
                                        dir.filePath(QStringLiteral("fix%1").arg(i))}));
    }
    for (auto& s : sims) {
        EXPECT_EQ(s->finish(), 0);
        // The devices are checked as well as the screen, so a folded display cannot pass over a
        // transfer that went wrong.
        EXPECT_EQ(s->summary["match"], "yes");
    }
    // Events processed meanwhile (devsim::finish) may have seen it end already.
    if (p.state() != QProcess::NotRunning) {
        ASSERT_TRUE(p.waitForFinished(30000));
    }
    EXPECT_EQ(p.exitCode(), exitok) << p.readAllStandardError().toStdString();
    const QString out = QString::fromUtf8(QByteArray::fromStdString(term.readall()));
    // No line per device: each port's devices are counted on the redrawn block.
    EXPECT_FALSE(out.contains(": device 1: ")) << str(out);
    EXPECT_TRUE(out.contains(pattern + ": 3 ports, ")) << "the block's head: " << str(out);
    // Under the pattern's folder, each port by its own name; its count once its device is done.
    EXPECT_TRUE(out.contains(QRegularExpression("(\\n|   )fix1: 1 done(\\s|$)"))) << str(out);
    // This is a port still at work: its name without the folder, and a bar of 20 cells. At least
    // one such line must have been drawn, though which port it shows is left open.
    EXPECT_TRUE(out.contains(QRegularExpression("\\nfix\\d  \\[[#-]{20}\\]"))) << str(out);
    // What stays on the screen: the summary, the block erased.
    QString last = out.mid(out.lastIndexOf(QStringLiteral("\x1b[J")) + 3);
    // The erase sequence is three characters long, so last begins right after the final one. What
    // was drawn before it is gone from the operator's screen.
    EXPECT_EQ(last.split('\n', Qt::SkipEmptyParts),
              (QStringList{dir.filePath("fix1") + ": 1 device: 1 done, 0 failed",
                           dir.filePath("fix2") + ": 1 device: 1 done, 0 failed",
                           dir.filePath("fix3") + ": 1 device: 1 done, 0 failed",
                           pattern + ": 3 ports, 3 devices: 3 done, 0 failed"}))
        << str(out);
}

TEST_F(Cli, WaitGivesUpWhenNoPortComes) {
    const QString fw = image(100);
    const QString absent = dir.filePath("ttyNONE");
    struct waitcase {
        QStringList args;
        const char* said;
    } cases[] = {
        {{"--port", absent, "--wait", "1"}, "no port at %1 within 1 s"},
        {{"--port", "usb:fffe:fffd", "--wait", "1"}, "no serial port has USB ID fffe:fffd"},
        {{"--port", absent, "--wait", "1", "--loop"}, "%1: no device came within 1 s"},
    };
    int n = 0;
    for (const waitcase& c : cases) {
        SCOPED_TRACE(str(c.args.join(' ')));
        const QString log = dir.filePath(QStringLiteral("wait%1.jsonl").arg(n++));
        const result r = runcli(c.args + QStringList{"--protocol", "1", "--log", log, fw});
        EXPECT_EQ(r.code, exitportopen) << str(r.err);
        const QString said = QString::fromLatin1(c.said).replace("%1", absent);
        EXPECT_TRUE(r.err.contains(said)) << str(r.err);
        EXPECT_GE(r.seconds, 0.9) << "it waited";
        // No device came: the run says so, and the log of device runs holds none.
        EXPECT_EQ(readlog(log).size(), 0);
        EXPECT_TRUE(QFileInfo::exists(log)) << "the log was opened";
    }
    // Without --wait a missing USB port fails at once.
    const result r = runcli({"--port", "usb:fffe:fffd:SN1", "--protocol", "1", fw});
    EXPECT_EQ(r.code, exitportopen);
    EXPECT_TRUE(r.err.contains("no serial port has USB ID fffe:fffd with serial number SN1"))
        << str(r.err);
}

TEST_F(Cli, PortThatWillNotOpenYetIsTriedAgain) {
    const QString fw = image(500, 2);
    const QString port = dir.filePath("ttySETTLE");
    {
        // There, but not a port: it never opens, and fails once the 2 s are up.
        QFile notaport(port);
        // An ordinary file gives a path that exists but cannot be opened as a serial port. The
        // scope closes it again before the program starts.
        ASSERT_TRUE(notaport.open(QIODevice::WriteOnly));
    }
    const result r = runcli({"--port", port, "--wait", "5", "--protocol", "1", fw});
    EXPECT_EQ(r.code, exitportopen) << str(r.err);
    EXPECT_TRUE(r.err.contains("cannot open port " + port)) << str(r.err);
    EXPECT_EQ(r.err.count('\n'), 1) << "said once: " << str(r.err);
    // The path was there from the start, so the 5 s of --wait do not apply; what counts is the
    // shorter time for which a refusing port is tried again. An upper limit is not checked.
    EXPECT_GE(r.seconds, 1.9) << "tried again for 2 s";

    // The device comes while the path still refuses: it is flashed.
    running cli;
    cli.start({"--port", port, "--wait", "5", "--protocol", "1", "--restart", fw});
    // Half a second lies well inside the 2 s of further tries, so the program has met the refusing
    // file at least once, or will do so, before the real device takes its place.
    QThread::msleep(500);
    // The file has to go first, as the simulator makes its link at the same path.
    ASSERT_TRUE(QFile::remove(port));
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--link", port}));
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["match"], "yes");
    EXPECT_EQ(cli.finish(), exitok) << str(cli.err);
}

TEST_F(Cli, SignalInALoopFinishesOrInterruptsTheDevice) {
    const QString fw = image(4000, 9);
    struct sigcase {
        int nsignals;
        int code;
        const char* result; // the device's line after its port
        const char* summary;
    } cases[] = {
        {1, exitok, "device 1: done, 4000 bytes in ", "1 device: 1 done, 0 failed"},
        {2, exitfailed, "device 1: failed: interrupted, ", "1 device: 0 done, 1 failed"},
    };
    for (const sigcase& c : cases) {
        SCOPED_TRACE(c.nsignals);
        const QString port = dir.filePath(QStringLiteral("ttySIG%1").arg(c.nsignals));
        const QString log = dir.filePath(QStringLiteral("sig%1.jsonl").arg(c.nsignals));
        // 500 frames at 2 ms each last at least a second. --idle-ms lets the simulator end by
        // itself after the second signal, when no restart frame reaches it.
        devsim sim; // slow enough to be under way when the signal comes
        ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--delay-us", "2000", "--idle-ms",
                               "1000", "--link", port}));
        running cli;
        cli.start({"--port", port, "--protocol", "1", "--restart", "--loop", "--wait", "30",
                   "--log", log, fw});
        // The first progress line shows that the device has begun. A signal before that would find
        // nothing under way and end the loop without a device.
        ASSERT_TRUE(cli.await(port + ": 0/4000 bytes")) << "the transfer began";
        cli.p.terminate();
        // The second signal may go out only after the first has been answered. Two equal signals
        // that are both still pending are delivered as one, and the interruption would be lost.
        ASSERT_TRUE(cli.await("finishing device 1")) << str(cli.err);
        if (c.nsignals == 2) cli.p.terminate();
        EXPECT_EQ(cli.finish(), c.code) << str(cli.err);
        const int simcode = sim.finish();
        // An interrupted device has a part of the image at most, so the simulator's status says
        // nothing useful in the second case and is not checked.
        if (c.code == exitok) {
            EXPECT_EQ(simcode, 0);
            EXPECT_EQ(sim.summary["match"], "yes");
        }
        EXPECT_TRUE(cli.out.contains(port + ": " + c.result)) << str(cli.out);
        EXPECT_EQ(cli.lines().last(), port + ": " + c.summary);
        const QList<QJsonObject> records = readlog(log);
        ASSERT_EQ(records.size(), 1) << "the device under way is logged either way";
        EXPECT_EQ(records[0]["exit_code"].toInt(-1), c.code);
    }
}

// A station engine on this process's event loop until it is over; its exit status, -1 when
// it does not end.
int runengine(station::engine& e) {
    int code = -1;
    QEventLoop loop;
    // Connected before start(), so the engine cannot finish without its status being kept.
    QObject::connect(&e, &station::engine::finished, &loop, [&](int c) {
        code = c;
        loop.quit();
    });
    // Gives up after 30 s. The loop then ends without a status, and code is still -1.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    e.start();
    loop.exec();
    return code;
}

// The port list as the window's tests offer it, with USB identities.
struct CliPorts : ::testing::Test {
    QList<serialsr::portentry> list;
    void SetUp() override {
        // Builds an entry with a USB identity. The plain ttyS0 below is made without it, so its
        // hasids keeps the default.
        auto usb = [](const char* name, quint16 v, quint16 p, const char* serial) {
            serialsr::portentry e;
            e.name = name;
            e.location = QStringLiteral("/dev/") + name;
            e.hasids = true;
            e.vendor = v;
            e.product = p;
            e.serialnumber = serial;
            return e;
        };
        serialsr::portentry plain;
        plain.name = "ttyS0";
        plain.location = "/dev/ttyS0";
        // The order counts: several matches are reported in it, and a test changes list[2], which
        // is ttyUSB1. The two 0403:6001 adapters differ by serial number alone, and ttyACM0 has
        // none.
        list = {plain, usb("ttyUSB0", 0x0403, 0x6001, "A1"), usb("ttyUSB1", 0x0403, 0x6001, "B2"),
                usb("ttyACM0", 0x2341, 0x0043, "")};
        // Returns the list as it is at the moment of each call, so a test can plug devices in and
        // out by changing it.
        serialsr::setportlister([this] { return list; });
    }
    // The lister refers to this fixture, so it has to be taken out before the fixture is
    // destroyed, or the next search would use an object that is gone.
    void TearDown() override { serialsr::setportlister(nullptr); }
};

TEST_F(CliPorts, UsbIdentityFindsThePort) {
    using res = station::portfind::result;
    // The word usb and the port names match in either case, while serial numbers do not: A1 finds
    // a port and a1 finds none. A port without a serial number does not match a specification that
    // asks for one.
    struct c {
        const char* spec;
        res what;
        const char* device; // one: the location
    } cases[] = {
        {"usb:0403:6001:A1", res::one, "/dev/ttyUSB0"},
        {"USB:0403:6001:B2", res::one, "/dev/ttyUSB1"},
        {"usb:403:6001:B2", res::one, "/dev/ttyUSB1"}, // leading zeros may go
        {"usb:2341:0043", res::one, "/dev/ttyACM0"},
        {"usb:0403:6001", res::several, ""},
        {"usb:0403:6001:a1", res::none, ""}, // the serial number as the device gives it
        {"usb:2341:0043:A1", res::none, ""},
        {"usb:1234:6001", res::none, ""},
        {"ttyusb1", res::one, "/dev/ttyUSB1"},
        {"ttyUSB9", res::none, ""},
        // A pattern without a folder matches the list's names, as COM* does on Windows.
        {"ttyUSB*", res::several, ""},
        {"*usb?", res::several, ""},
        {"ttyacm?", res::one, "/dev/ttyACM0"},
        {"COM*", res::none, ""},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.spec);
        station::portspec spec;
        QString error;
        ASSERT_TRUE(station::parseportspec(k.spec, spec, error)) << str(error);
        const station::portfind f = station::findport(spec);
        EXPECT_EQ(f.what, k.what);
        if (k.what == res::one) {
            EXPECT_EQ(f.device, k.device);
        }
        if (k.what == res::several) {
            // This holds for each row with several matches, since they all mean the two ttyUSB
            // ports. The name comes first, then the location in brackets.
            EXPECT_EQ(f.matches, (QStringList{"ttyUSB0 (/dev/ttyUSB0)", "ttyUSB1 (/dev/ttyUSB1)"}));
        }
    }
    // Matched afresh: the same device under another name after it was plugged in again.
    station::portspec spec;
    QString error;
    ASSERT_TRUE(station::parseportspec("usb:0403:6001:B2", spec, error));
    // The serial number stays B2 while the name and the location change, as when the system gives
    // a device the next free name. The parsed specification is used again without change.
    list[2].name = "ttyUSB4";
    list[2].location = "/dev/ttyUSB4";
    EXPECT_EQ(station::findport(spec).device, "/dev/ttyUSB4");
    list.removeAt(2);
    EXPECT_EQ(station::findport(spec).what, res::none);
}

TEST_F(CliPorts, SeveralMatchesRefuseAndNoneFailsToOpen) {
    QTemporaryDir dir;
    const QString fw = dir.filePath("fw.bin");
    QFile f(fw);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(testimage(64, 1));
    f.close();
    const QString log = dir.filePath("ports.jsonl");
    struct c {
        const char* spec;
        int code;
        const char* said;
    } cases[] = {
        // two adapters of the kind
        {"usb:0403:6001", exitusage, "ttyUSB0 (/dev/ttyUSB0), ttyUSB1 (/dev/ttyUSB1)"},
        // none with that serial number
        {"usb:0403:6001:C3", exitportopen, "with serial number C3"},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.spec);
        station::job j;
        j.ports = {k.spec};
        j.protocol = 1;
        j.image = fw;
        j.log = log;
        station::engine e(j);
        QStringList notes;
        QObject::connect(&e, &station::engine::note, [&](const QString& t) { notes << t; });
        int ended = 0;
        QObject::connect(&e, &station::engine::deviceended, [&] { ++ended; });
        EXPECT_EQ(runengine(e), k.code);
        EXPECT_EQ(ended, 0) << "no device ran";
        ASSERT_EQ(notes.size(), 1) << str(notes.join('\n'));
        EXPECT_TRUE(notes[0].contains(QLatin1String(k.said))) << str(notes[0]);
    }
    // Neither is a device's run: the log of device runs holds nothing.
    QFile in(log);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), QByteArray());
}

TEST_F(CliPorts, LogRecordsTheUsbIdentity) {
    // The IDs are text with four hexadecimal digits, leading zeros kept, as they are written in a
    // usb: specification. An empty serial number becomes null and not an empty string.
    QJsonObject a1{{"vendor", "0403"}, {"product", "6001"}, {"serial", "A1"}};
    QJsonObject acm{{"vendor", "2341"}, {"product", "0043"}, {"serial", QJsonValue::Null}};
    EXPECT_EQ(station::usbidentity("/dev/ttyUSB0"), QJsonValue(a1));
    EXPECT_EQ(station::usbidentity("/dev/ttyACM0"), QJsonValue(acm));
    EXPECT_TRUE(station::usbidentity("/dev/ttyS0").isNull()) << "listed, no USB identity";
    EXPECT_TRUE(station::usbidentity("/dev/pts/3").isNull()) << "not listed";
}

TEST(CliNode, ANewNodeAtTheSamePathIsAnotherDevice) {
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyX");
    const QString target = dir.filePath("node");
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.close();
    // The link has not been made yet, so there is no node to identify.
    EXPECT_FALSE(station::nodeid::of(link).present);
    ASSERT_TRUE(QFile::link(target, link));
    const station::nodeid first = station::nodeid::of(link);
    EXPECT_TRUE(first.present);
    EXPECT_EQ(station::nodeid::of(link), first) << "still the same device";
    // Unplugged and plugged in again, to the same node, under the same name.
    ASSERT_TRUE(QFile::remove(link));
    QThread::msleep(20); // past the file system's clock tick
    ASSERT_TRUE(QFile::link(target, link));
    // The link leads to the same target as before, so the difference can only come from the link
    // itself. This is how a loop tells a device that was plugged in again from one that stayed.
    EXPECT_NE(station::nodeid::of(link), first);
}

TEST(CliPattern, MatchesPathsAndCountsEachDeviceNodeOnce) {
    QTemporaryDir dir;
    // Device nodes every system has stand in for the ports.
    ASSERT_TRUE(QFile::link("/dev/null", dir.filePath("slot1")));
    ASSERT_TRUE(QFile::link("/dev/zero", dir.filePath("slot2")));
    ASSERT_TRUE(QFile::link("/dev/null", dir.filePath("slot3")));          // slot1's again
    ASSERT_TRUE(QFile::link(dir.filePath("gone"), dir.filePath("slot4"))); // unplugged
    QFile notes(dir.filePath("slot5.txt"));                                // not a port
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close();
    station::portspec spec;
    QString error;
    ASSERT_TRUE(station::parseportspec(dir.filePath("slot*"), spec, error));
    EXPECT_EQ(spec.how, station::portspec::kind::pattern);
    QStringList found;
    // slot1 and slot3 lead to one node, and the first by name is kept. slot4 leads nowhere, and
    // slot5.txt matches the pattern but is an ordinary file, so two ports are left.
    for (const station::portmatch& m : station::findall(spec)) found << m.device;
    EXPECT_EQ(found, (QStringList{dir.filePath("slot1"), dir.filePath("slot2")}));
    const station::portfind f = station::findport(spec);
    EXPECT_EQ(f.what, station::portfind::result::several);
    EXPECT_EQ(f.matches, found);

    // Brackets make a pattern as well as * and ? do, even when they allow a single character, as
    // here.
    ASSERT_TRUE(station::parseportspec(dir.filePath("slot[2]"), spec, error));
    EXPECT_EQ(station::findport(spec).what, station::portfind::result::one);
    EXPECT_EQ(station::findport(spec).device, dir.filePath("slot2"));
    ASSERT_TRUE(station::parseportspec(dir.filePath("bay?"), spec, error));
    EXPECT_EQ(station::findport(spec).what, station::portfind::result::none);
    // The message repeats the pattern as it was given, with its folder, so the operator sees where
    // the search took place.
    EXPECT_EQ(station::notfound(spec), "no port matches " + dir.filePath("bay?"));

    // A serial number is taken as it is, whatever its characters.
    ASSERT_TRUE(station::parseportspec("usb:0403:6001:A*1", spec, error));
    // The star does not turn this into a pattern: the usb: prefix is looked at first, and what
    // follows the second ID is kept as text.
    EXPECT_EQ(spec.how, station::portspec::kind::usb);
    EXPECT_EQ(spec.serial, "A*1");
}

TEST(CliPattern, StableLinksNameTheSlot) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("serial/by-path");
    QDir(dir.path()).mkpath("serial/by-id");
    const QString node = dir.filePath("ttyUSB3"), other = dir.filePath("ttyUSB4");
    for (const QString& n : {node, other}) {
        // Ordinary files do as nodes here, since the links are compared by where they lead and no
        // port is opened.
        QFile f(n);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString slot = dir.filePath("serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0");
    const QString id = dir.filePath("serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0");
    ASSERT_TRUE(
        QFile::link(other, dir.filePath("serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0")));
    ASSERT_TRUE(QFile::link(node, slot));
    ASSERT_TRUE(QFile::link(node, id));
    // From here on the links are looked for in the test's folder instead of the system's. The
    // setting outlives this test, so it is cleared at the end.
    station::setlinkfolder(dir.filePath("serial"));
    const station::portlinks l = station::linksof(node);
    EXPECT_EQ(l.bypath, slot);
    EXPECT_EQ(l.byid, id);
    EXPECT_EQ(station::linksof(slot).bypath, slot) << "found from the link itself too";
    const station::portlinks o = station::linksof(other);
    // This port has a link by its place on the hub but none by its identity. The two are filled in
    // separately, and the missing one becomes null in the JSON below.
    EXPECT_TRUE(o.byid.isEmpty());
    EXPECT_EQ(o.json(),
              QJsonValue(QJsonObject{
                  {"by_path", dir.filePath("serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0")},
                  {"by_id", QJsonValue::Null}}));
    // A device that does not exist is no error: it has neither link, and both keys are still
    // there.
    EXPECT_EQ(station::linksof(dir.filePath("nothing")).json(),
              QJsonValue(QJsonObject{{"by_path", QJsonValue::Null}, {"by_id", QJsonValue::Null}}));
    station::setlinkfolder({});
}

TEST(CliProgress, DeviceLinesNameTheSlot) {
    cli::rowstate r;
    r.name = "slot3";
    r.device = 5;
    r.sent = r.total = 2000;
    r.ended = r.ok = true;
    r.outcome = "done";
    r.endms = 1000;
    // Appended to the line as it is, so the leading blank and the brackets belong to this text and
    // not to deviceline().
    r.where = " (/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0, serial A1B2)";
    EXPECT_EQ(cli::deviceline(r), "slot3: device 5: done, 2000 bytes in 1.0 s (/dev/serial/by-path/"
                                  "pci-0000:00:14.0-usb-0:1.3:1.0-port0, serial A1B2)");
}

TEST(CliProgress, DeviceLinesOfALoop) {
    cli::rowstate r;
    r.name = "/dev/ttyUSB0";
    r.device = 7;
    r.sent = r.total = 20000;
    r.ended = r.ok = true;
    r.outcome = "done";
    r.startms = 1000;
    r.endms = 13100;
    // The time is the end minus the start, 13100 - 1000 = 12100 ms, given as 12.1 s. A finished
    // device shows its size once.
    EXPECT_EQ(cli::deviceline(r), "/dev/ttyUSB0: device 7: done, 20000 bytes in 12.1 s");
    r.ok = false;
    r.sent = 1200;
    r.outcome = "port lost";
    // A failed device gives the reason and how far it got, so the count becomes sent over total.
    EXPECT_EQ(cli::deviceline(r),
              "/dev/ttyUSB0: device 7: failed: port lost, 1200/20000 bytes in 12.1 s");
}

} // namespace
