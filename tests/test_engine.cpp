// The station engine in this process, as a front end drives it: its events for each port and
// device, the counts it keeps, and stop() as the station window's Stop button uses it.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

#include "devsimproc.h"
#include "qtenvironment.h"
#include "station/engine.h"
#include "station/slots.h"

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

int loglines(const QString& path) {
    if (path.isEmpty()) return 0;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(f.readAll().count('\n'));
}

// Everything the engine told, in order, as "event slot ..." lines.
struct recorder {
    station::engine& e;
    QStringList events;
    std::vector<station::record> ended;
    std::map<int, qint64> lastsent; // per slot
    bool backwards = false;         // progress that went back within a device
    int code = -1;

    explicit recorder(station::engine& eng) : e(eng) {
        using E = station::engine;
        QObject::connect(&e, &E::portadded, [this](int s, const QString& name) {
            events << QStringLiteral("added %1 %2").arg(s).arg(name);
        });
        QObject::connect(&e, &E::portwaiting,
                         [this](int s) { events << QStringLiteral("waiting %1").arg(s); });
        QObject::connect(&e, &E::devicestarted,
                         [this](int s, int n, const QString& device, const QString&) {
                             lastsent[s] = 0;
                             events << QStringLiteral("started %1 %2 %3").arg(s).arg(n).arg(device);
                         });
        QObject::connect(&e, &E::progress, [this](int s, qint64 sent, qint64) {
            backwards = backwards || sent < lastsent[s];
            lastsent[s] = sent;
        });
        QObject::connect(&e, &E::note, [this](const QString& t) { events << "note " + t; });
        QObject::connect(&e, &E::deviceended, [this](int s, const station::record& r) {
            ended.push_back(r);
            // The record is in the run log before it is told.
            const bool logged = loglines(e.logpath()) == static_cast<int>(ended.size());
            events << QStringLiteral("ended %1 %2 %3%4")
                          .arg(s)
                          .arg(r.number)
                          .arg(r.verdict, logged ? ", logged" : "");
        });
        QObject::connect(&e, &E::slotcounted, [this](int s, int done, int failed) {
            events << QStringLiteral("counted %1 %2 %3").arg(s).arg(done).arg(failed);
        });
        QObject::connect(&e, &E::portover, [this](int s, int c) {
            events << QStringLiteral("over %1 %2").arg(s).arg(c);
        });
        QObject::connect(&e, &E::finished, [this](int c) { code = c; });
    }
    // Until finished(), or ms; the exit status, -1 when it did not end.
    int run(int ms = 30000) {
        QElapsedTimer t;
        t.start();
        while (code < 0 && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return code;
    }
    QStringList of(const QString& head) const {
        return events.filter(QRegularExpression("^" + head));
    }
};

struct Engine : ::testing::Test {
    QTemporaryDir dir;
    QString fw;
    void SetUp() override {
        fw = dir.filePath("fw.bin");
        QFile f(fw);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(testimage(2000, 7));
    }
    QString slot(int n) const { return dir.filePath(QStringLiteral("slot%1").arg(n)); }
    // Every port the pattern matches, device after device, until count devices have begun.
    station::job hubjob(const QString& pattern, int count) const {
        station::job j;
        j.ports = {pattern};
        j.all = true;
        j.loop = true;
        j.count = count;
        j.image = fw;
        return j;
    }
    // The link made anew beside it and renamed into its place, as udev replaces a link.
    static void pointat(const QString& link, const QString& target) {
        const QByteArray tmp = QFile::encodeName(link + ".new");
        ::unlink(tmp.constData());
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), tmp.constData()), 0);
        ASSERT_EQ(::rename(tmp.constData(), QFile::encodeName(link).constData()), 0);
    }
};

// A slot file names each slot by its path or a pattern; without a line for it, a slot is
// called by the shortest tail of its path that no other slot shares.
TEST(SlotNames, TheFileNamesSlotsAndTailsNameTheRest) {
    QStringList errors;
    const station::slotnames names = station::slotnames::parse(
        "# the fixture of bench 2\n"
        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.1:1.0-port0   A1\n"
        "\n"
        "/dev/serial/by-path/*usb-0:1.4.2:1.0-port0 A2\n"
        "/dev/serial/by-id/usb-FTDI_FT232R_B7* B1\n"
        "nolabel\n",
        &errors);
    EXPECT_EQ(errors, QStringList{"line 6: \"nolabel\" has no label"});
    const struct {
        QStringList names; // the path, then its stable links
        QString label;
    } cases[] = {
        {{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.1:1.0-port0"}, "A1"},
        {{"/dev/ttyUSB3", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.2:1.0-port0"}, "A2"},
        {{"/dev/ttyUSB4", "", "/dev/serial/by-id/usb-FTDI_FT232R_B7X2-if00-port0"}, "B1"},
        {{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.3:1.0-port0"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(names.labelof(c.names), c.label) << str(c.names[0]);

    EXPECT_EQ(station::shorttails({"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.7:1.0-port0",
                                   "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.6:1.0-port0",
                                   "/tmp/bench/slot12"}),
              (QStringList{"7:1.0-port0", "6:1.0-port0", "slot12"}));
    EXPECT_EQ(station::shorttails({"/a/slot1", "/b/slot1"}), (QStringList{"a/slot1", "b/slot1"}));

    QTemporaryDir dir;
    station::slotnames loaded;
    QString error;
    EXPECT_TRUE(station::slotnames::load(dir.filePath("none"), loaded, error)) << "no file";
    EXPECT_TRUE(loaded.empty());
    EXPECT_FALSE(station::slotnames::load(dir.path(), loaded, error));
    EXPECT_TRUE(error.contains("it is a folder")) << str(error);
}

#ifdef __linux__
// Bytes this process has read from files so far (/proc/self/io).
qint64 bytesread() {
    QFile f("/proc/self/io");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("rchar: ")) return l.mid(7).toLongLong();
    return -1;
}

// An image larger than the product takes is refused on its size, before a byte of it is read:
// a huge file chosen by mistake costs neither the time nor the memory to read it.
TEST_F(Engine, AnImageTooLargeIsRefusedBeforeItIsRead) {
    const QString huge = dir.filePath("huge.bin");
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(512) << 20)); // sparse: no room taken
    }
    station::job j;
    j.ports = {dir.filePath("slot1")};
    ASSERT_TRUE(station::setproduct(j, "Morvik"));
    j.image = huge;
    station::engine e(j);
    recorder rec(e);
    const qint64 before = bytesread();
    e.start();
    EXPECT_EQ(rec.run(), 3) << str(rec.events.join('\n'));
    EXPECT_LT(bytesread() - before, qint64(1) << 20) << "the image was read";
    const QStringList notes = rec.of("note ");
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes[0].contains("(536870912 bytes): Firmware image too large")) << str(notes[0]);
}
#endif

// Two slots of a pattern, three devices: a port is told once, each device from its start to
// its verdict, the verdict after the record is in the log, each port's end, and the counts.
TEST_F(Engine, TellsEachPortAndDeviceFromStartToVerdict) {
    station::job j = hubjob(dir.filePath("slot*"), 3);
    ASSERT_TRUE(station::setproduct(j, "morvik")); // the table's spelling is looked up
    j.restart = true;
    j.idle = 3;
    j.log = dir.filePath("run.jsonl");
    station::engine e(j);
    recorder rec(e);
    e.start();
    EXPECT_TRUE(rec.events.isEmpty()) << "nothing is told inside start() before a port is there";

    const QStringList p3{"--protocol", "3", "--block", "256", "--expect", fw, "--link"};
    devsim first, lost;
    ASSERT_TRUE(first.start(p3 + QStringList{slot(1)}));
    ASSERT_TRUE(lost.start(p3 + QStringList{slot(2), "--hangup-after", "3"}));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(first.summary["match"], "yes");
    EXPECT_EQ(lost.finish(), 3);
    // Both devices gone, both slots wait for their next one.
    QElapsedTimer t;
    t.start();
    while (e.waiting() < 2 && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(e.waiting(), 2);
    devsim again; // the first slot's next device
    ASSERT_TRUE(again.start(p3 + QStringList{slot(1)}));
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(again.summary["match"], "yes");
    EXPECT_EQ(rec.run(), 6) << str(rec.events.join('\n'));
    EXPECT_TRUE(e.over());

    // Which slot the pattern found first is the machine's affair; each slot's story is not.
    std::map<QString, int> slotof;
    for (const QString& a : rec.of("added "))
        slotof[a.section(' ', 2)] = a.section(' ', 1, 1).toInt();
    ASSERT_EQ(slotof.size(), 2u) << str(rec.events.join('\n'));
    const int s1 = slotof[slot(1)], s2 = slotof[slot(2)];
    auto story = [&](int s) {
        QStringList out;
        for (const QString& ev : rec.events)
            if (ev.section(' ', 1, 1) == QString::number(s) && !ev.startsWith("note "))
                out << ev.section(' ', 0, 0) + " " + ev.section(' ', 2);
        return out;
    };
    EXPECT_EQ(story(s1), (QStringList{"added " + slot(1), "waiting ", "started 1 " + slot(1),
                                      "ended 1 done, logged", "counted 1 0", "waiting ",
                                      "started 2 " + slot(1), "ended 2 done, logged", "counted 2 0",
                                      "over 0"}))
        << str(rec.events.join('\n'));
    EXPECT_EQ(story(s2),
              (QStringList{"added " + slot(2), "waiting ", "started 1 " + slot(2),
                           "ended 1 port lost, logged", "counted 0 1", "waiting ", "over 6"}))
        << str(rec.events.join('\n'));
    EXPECT_FALSE(rec.backwards) << "a device's progress only goes forward";
    EXPECT_EQ(rec.lastsent[s1], 2000);
    EXPECT_EQ(e.done(), 2);
    EXPECT_EQ(e.failed(), 1);
    EXPECT_EQ(e.waiting(), 0);
    ASSERT_EQ(rec.ended.size(), 3u);
    for (const station::record& r : rec.ended) {
        EXPECT_EQ(r.product, "Morvik");
        EXPECT_EQ(r.protocol, 3);
        EXPECT_EQ(r.blocksize, 256);
        EXPECT_EQ(r.imagesize, 2000);
        EXPECT_EQ(r.imagesha256.size(), 64);
        EXPECT_EQ(r.ok(), r.slot == slot(1));
        EXPECT_EQ(r.reason.isEmpty(), r.ok()) << str(r.reason);
        EXPECT_LE(r.start, r.end);
    }
}

// Stop, as the station window's button: the device under way finishes and the run ends; a
// second Stop interrupts it. Without loop too, where download-cli's signal interrupts at once.
TEST_F(Engine, StopLetsTheDeviceFinishAndASecondInterruptsIt) {
    struct stopcase {
        bool loop;
        int stops;
        int code;
        const char* verdict;
    } cases[] = {
        {false, 1, 0, "done"},
        {true, 1, 0, "done"},
        {false, 2, 1, "interrupted"},
        {true, 2, 1, "interrupted"},
    };
    int n = 0;
    for (const stopcase& c : cases) {
        SCOPED_TRACE(testing::Message() << "loop " << c.loop << ", stops " << c.stops);
        const QString port = dir.filePath(QStringLiteral("ttySTOP%1").arg(n++));
        devsim sim; // slow enough to be under way when Stop comes
        ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--delay-us", "2000", "--idle-ms",
                               "1000", "--link", port}));
        station::job j;
        j.ports = {port};
        j.protocol = 1;
        j.restart = true;
        j.loop = c.loop;
        j.image = fw;
        station::engine e(j);
        recorder rec(e);
        QObject::connect(&e, &station::engine::progress, [&](int, qint64 sent, qint64) {
            if (sent < 400 || rec.of("note ").size() > 0 || e.over()) return;
            for (int i = 0; i < c.stops; ++i) e.stop();
        });
        e.start();
        EXPECT_EQ(rec.run(), c.code) << str(rec.events.join('\n'));
        sim.finish();
        ASSERT_EQ(rec.ended.size(), 1u) << "no device begins after Stop";
        EXPECT_EQ(rec.ended[0].verdict, c.verdict);
        EXPECT_EQ(rec.ended[0].bytessent == 2000, c.code == 0);
        EXPECT_EQ(sim.summary["match"], c.code == 0 ? "yes" : "no");
        const QStringList notes = rec.of("note ");
        ASSERT_FALSE(notes.isEmpty());
        EXPECT_TRUE(notes[0].contains(port + ": finishing device 1, then stopping"))
            << str(notes[0]);
    }
}

// Eight slots on four threads, a device on each, restarted: each port's run on its own,
// every device's memory the image, each port gone as its device restarts and counted done,
// the records in the log once each. (The ThreadSanitizer run of ./test runs this.)
TEST_F(Engine, EightPortsOnFourThreadsEachDeviceWhole) {
    station::job j = hubjob(dir.filePath("slot*"), 8);
    j.threads = 4;
    ASSERT_TRUE(station::setproduct(j, "Morvik"));
    j.restart = true;
    j.idle = 5;
    j.log = dir.filePath("run.jsonl");
    station::engine e(j);
    recorder rec(e);
    e.start();
    std::vector<std::unique_ptr<devsim>> sims;
    for (int i = 1; i <= 8; ++i) {
        sims.push_back(std::make_unique<devsim>());
        ASSERT_TRUE(sims.back()->start(
            {"--protocol", "3", "--block", "256", "--expect", fw, "--link", slot(i)}));
    }
    EXPECT_EQ(rec.run(60000), 0) << str(rec.events.join('\n'));
    for (auto& s : sims) {
        EXPECT_EQ(s->finish(), 0);
        EXPECT_EQ(s->summary["match"], "yes");
        EXPECT_EQ(s->summary["starts"], "1");
        EXPECT_EQ(s->summary["restart"], "yes");
    }
    ASSERT_EQ(rec.ended.size(), 8u);
    QStringList where;
    for (const station::record& r : rec.ended) {
        EXPECT_EQ(r.verdict, "done") << str(r.reason);
        EXPECT_TRUE(r.restartsent);
        EXPECT_EQ(r.bytessent, 2000);
        where << r.slot;
    }
    where.removeDuplicates();
    EXPECT_EQ(where.size(), 8) << "one device on each slot";
    EXPECT_EQ(loglines(j.log), 8);
    EXPECT_EQ(e.done(), 8);
    EXPECT_EQ(e.failed(), 0);
    EXPECT_TRUE(rec.of("note .*lost").isEmpty()) << "a port that goes as its device restarts";
    EXPECT_EQ(rec.of("over ").size(), 8);
}

// The unit under way on a slot taken out and another put in its place while the first, on
// its own line still, finishes: the first is done, and the second, though at the same path,
// is a new device that gets a whole transfer of its own (its own start frame, then Restart).
TEST_F(Engine, AUnitReplacedMidRunOnASlotIsANewDevice) {
    devsim first, second;
    ASSERT_TRUE(
        first.start({"--protocol", "1", "--expect", fw, "--pause-after", "3", "--pause-for", "1"}));
    ASSERT_TRUE(second.start({"--protocol", "1", "--expect", fw}));
    pointat(slot(1), first.port);
    station::job j = hubjob(dir.filePath("slot*"), 2);
    j.protocol = 1;
    j.restart = true;
    station::engine e(j);
    recorder rec(e);
    bool replaced = false;
    QObject::connect(&e, &station::engine::progress, [&](int, qint64 sent, qint64) {
        if (replaced || sent == 0) return;
        replaced = true;
        pointat(slot(1), second.port); // mid-run: the slot leads to the next unit now
    });
    e.start();
    EXPECT_EQ(rec.run(), 0) << str(rec.events.join('\n'));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(first.summary["match"], "yes");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(second.summary["match"], "yes");
    EXPECT_EQ(second.summary["starts"], "1") << "the second unit's own start frame, once";
    EXPECT_EQ(second.summary["restart"], "yes");
    ASSERT_EQ(rec.ended.size(), 2u);
    EXPECT_EQ(rec.ended[0].number, 1);
    EXPECT_EQ(rec.ended[1].number, 2);
    for (const station::record& r : rec.ended) {
        EXPECT_EQ(r.verdict, "done") << str(r.reason);
        EXPECT_EQ(r.slot, slot(1));
    }
}

// Ports found by the system's word alone: the look where no notice comes is put off for an
// hour, and still every device is found as it appears and every going is seen as it happens.
// The hub's folder is made only after the start (as /dev/serial/by-path comes with the first
// adapter); one slot's device ends and its link goes with it, the other's pseudo-terminal goes
// while its link stays (heard from /dev/pts); each slot then waits and takes its next device.
TEST_F(Engine, DevicesFoundAndSeenGoingByTheSystemsNoticesAlone) {
    struct lookput {
        lookput() { qputenv("DOWNLOAD_PORT_LOOK_MS", "3600000"); }
        ~lookput() { qunsetenv("DOWNLOAD_PORT_LOOK_MS"); }
    } off;
    const QString hub = dir.filePath("hub");
    auto at = [&](int n) { return hub + QStringLiteral("/slot%1").arg(n); };
    auto until = [](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return done();
    };
    station::job j = hubjob(hub + "/slot*", 4);
    j.protocol = 1;
    j.idle = 5;
    station::engine e(j);
    recorder rec(e);
    e.start();
    const QStringList p1{"--protocol", "1", "--expect", fw, "--idle-ms", "500"};
    ASSERT_TRUE(QDir().mkdir(hub));
    devsim linked, behind; // the one's link goes with it, the other's stays
    ASSERT_TRUE(linked.start(p1 + QStringList{"--link", at(1)}));
    EXPECT_EQ(linked.finish(), 0);
    // Told waiting for the slot's next device: once as the port came, again once it went.
    auto waits = [&] { return rec.of("waiting ").size(); };
    ASSERT_TRUE(until([&] { return rec.ended.size() == 1 && waits() == 2; }))
        << "the first device seen going with its link: " << str(rec.events.join('\n'));
    ASSERT_TRUE(behind.start(p1));
    pointat(at(2), behind.port);
    EXPECT_EQ(behind.finish(), 0);
    ASSERT_TRUE(until([&] { return rec.ended.size() == 2 && waits() == 4; }))
        << "the second seen going behind its link: " << str(rec.events.join('\n'));
    EXPECT_TRUE(QFileInfo(at(2)).isSymLink()) << "the link stays, leading nowhere";
    devsim next1, next2;
    ASSERT_TRUE(next1.start(p1 + QStringList{"--link", at(1)}));
    ASSERT_TRUE(next2.start(p1));
    pointat(at(2), next2.port);
    EXPECT_EQ(rec.run(), 0) << str(rec.events.join('\n'));
    for (devsim* d : {&linked, &behind, &next1, &next2}) {
        d->finish();
        EXPECT_EQ(d->summary["match"], "yes") << str(d->port);
    }
    ASSERT_EQ(rec.ended.size(), 4u);
    std::map<QString, int> perslot;
    for (const station::record& r : rec.ended) {
        EXPECT_EQ(r.verdict, "done") << str(r.reason);
        ++perslot[r.slot];
    }
    EXPECT_EQ(perslot, (std::map<QString, int>{{at(1), 2}, {at(2), 2}}));
}

// The engine ended mid-transfer, as the station window ends it when it closes: the device
// under way is interrupted, and its record is in the run log all the same.
TEST_F(Engine, EndedMidTransferTheRecordIsKept) {
    const QString port = dir.filePath("ttyEND");
    devsim sim;
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", fw, "--delay-us", "2000", "--idle-ms",
                           "1000", "--link", port}));
    station::job j;
    j.ports = {port};
    j.protocol = 1;
    j.loop = true;
    j.log = dir.filePath("end.jsonl");
    j.image = fw;
    auto e = std::make_unique<station::engine>(j);
    qint64 far = 0;
    QObject::connect(e.get(), &station::engine::progress,
                     [&](int, qint64 sent, qint64) { far = sent; });
    e->start();
    QElapsedTimer t;
    t.start();
    while (far < 400 && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    ASSERT_GE(far, 400);
    e.reset();
    sim.finish();
    EXPECT_EQ(sim.summary["match"], "no");
    QFile f(j.log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), 2) << "one record, and the end of its line";
    EXPECT_TRUE(lines[0].contains("\"outcome\":\"failed\"")) << lines[0].toStdString();
}

} // namespace
