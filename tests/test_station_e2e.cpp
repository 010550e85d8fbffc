// The station window end to end on an X server: six simulated devices appear one after
// another in a folder as slot1..slot6, the fourth unplugged mid-transfer; the window's
// engine flashes each as it appears. Every other device holds the image, each tile gives
// its device's verdict and waits for the next, and the run log has a line per device.
#include <QAction>
#include <QApplication>
#include <QBarSet>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "app/menubar.h"
#include "app/stationchoices.h"
#include "app/stationtile.h"
#include "app/stationwindow.h"
#include "app/tilegrid.h"
#include "app/yieldview.h"
#include "devsimproc.h"
#include "pgcluster.h"

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

bool waitfor(const std::function<bool()>& done, int ms = 60000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

StationTile* tilenamed(const StationWindow& w, const QString& slot) {
    for (StationTile* t : w.tiles->tiles())
        if (t->slot() == slot) return t;
    return nullptr;
}

// The image at fw and the window's choices in dir/settings: a Strell-Without USB (protocol 3,
// 128-byte blocks) on every dir/slot*, its run log at log.
bool choosestation(const QTemporaryDir& dir, const QString& fw, const QByteArray& image,
                   const QString& log, bool restart) {
    QFile f(fw);
    if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size()) return false;
    stationchoices c;
    c.product = "Strell-Without USB";
    c.image = fw;
    c.ports = dir.filePath("slot*");
    c.log = log;
    c.restart = restart;
    return c.save(dir.filePath("settings"));
}

TEST(StationE2E, SixDevicesOneUnpluggedEachTileGivesItsVerdict) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fw = dir.filePath("fw.bin");
    const QString log = dir.filePath("logs/station.jsonl");
    ASSERT_TRUE(choosestation(dir, fw, testimage(1500, 21), log, true));

    StationWindow w(dir.filePath("settings"));
    w.resize(1366, 720);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(w.startstop->isEnabled());
    w.startstop->click(); // there first: no slot has a device yet
    ASSERT_TRUE(w.running());

    constexpr int nslots = 6;
    constexpr int hangs = 4; // unplugged mid-transfer
    std::vector<std::unique_ptr<devsim>> sims;
    for (int i = 1; i <= nslots; ++i) {
        const QString slot = dir.filePath(QStringLiteral("slot%1").arg(i));
        QStringList args{"--protocol", "3", "--block", "128", "--expect", fw, "--link", slot};
        if (i == hangs)
            args << "--hangup-after"
                 << "4";
        sims.push_back(std::make_unique<devsim>());
        ASSERT_TRUE(sims.back()->start(args)) << "slot " << i;
        // The next device comes once the window has a tile for this one.
        ASSERT_TRUE(waitfor([&] { return tilenamed(w, slot) != nullptr; })) << "slot " << i;
        EXPECT_EQ(w.tiles->tiles().size(), i);
    }
    for (int i = 1; i <= nslots; ++i) {
        SCOPED_TRACE(i);
        devsim& sim = *sims[static_cast<size_t>(i - 1)];
        const int code = sim.finish(60000);
        if (i == hangs) {
            EXPECT_EQ(code, 3) << "hung up";
            EXPECT_EQ(sim.summary["match"], "no");
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(sim.summary["match"], "yes");
            EXPECT_EQ(sim.summary["restart"], "yes");
        }
    }
    // Every slot has had its device, and waits for the next one.
    ASSERT_TRUE(waitfor([&] {
        for (StationTile* t : w.tiles->tiles())
            if (!t->waiting() || t->shown() == StationTile::verdict::waiting) return false;
        return w.tiles->tiles().size() == nslots;
    })) << w.summary->text().toStdString();

    for (int i = 1; i <= nslots; ++i) {
        SCOPED_TRACE(i);
        StationTile* t = tilenamed(w, dir.filePath(QStringLiteral("slot%1").arg(i)));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->statelabel->text(), "waiting for the next device");
        // The slot's counts as the engine told them, and the age of its verdict.
        EXPECT_TRUE(t->countslabel->text().startsWith(i == hangs ? "0 done · 1 failed · last "
                                                                 : "1 done · 0 failed · last "))
            << t->countslabel->text().toStdString();
        if (i == hangs) {
            EXPECT_EQ(t->shown(), StationTile::verdict::failed);
            EXPECT_EQ(t->verdictlabel->text(), "FAILED");
            EXPECT_EQ(t->reasonlabel->text(), "port lost");
            EXPECT_LT(t->bar->value(), 100);
        } else {
            EXPECT_EQ(t->shown(), StationTile::verdict::done);
            EXPECT_EQ(t->verdictlabel->text(), "DONE");
            EXPECT_TRUE(t->reasonlabel->text().isEmpty());
            EXPECT_EQ(t->bar->value(), 100);
            EXPECT_TRUE(t->byteslabel->text().startsWith("1500 / 1500 bytes"))
                << t->byteslabel->text().toStdString();
        }
    }
    const QString summary = w.summary->text();
    EXPECT_TRUE(summary.startsWith("Done: 5    Failed: 1    Waiting: 6")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("Run log: " + QDir::toNativeSeparators(log)))
        << summary.toStdString();

    // The run log: a line per device, under its own slot, the lost one failed alone.
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    std::map<QString, QJsonObject> byport;
    int lines = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        ++lines;
        const QJsonObject r = QJsonDocument::fromJson(line).object();
        byport[r["port"].toString()] = r;
    }
    EXPECT_EQ(lines, nslots);
    ASSERT_EQ(byport.size(), static_cast<size_t>(nslots));
    for (int i = 1; i <= nslots; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject& r = byport[dir.filePath(QStringLiteral("slot%1").arg(i))];
        EXPECT_EQ(r["device"].toInt(), 1);
        EXPECT_EQ(r["product"].toString(), "Strell-Without USB");
        EXPECT_EQ(r["exit_code"].toInt(-1) == 0, i != hangs);
        EXPECT_EQ(r["bytes_sent"].toInt(-1) == 1500, i != hangs);
    }

    // A seventh device into the slot emptied by the one pulled out: flashed, and the slot's
    // tile counts both.
    {
        const QString slot = dir.filePath(QStringLiteral("slot%1").arg(hangs));
        devsim seventh;
        ASSERT_TRUE(
            seventh.start({"--protocol", "3", "--block", "128", "--expect", fw, "--link", slot}));
        EXPECT_EQ(seventh.finish(60000), 0);
        EXPECT_EQ(seventh.summary["match"], "yes");
        StationTile* t = tilenamed(w, slot);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(waitfor([&] { return t->shown() == StationTile::verdict::done; }));
        EXPECT_TRUE(t->countslabel->text().startsWith("1 done · 1 failed"))
            << t->countslabel->text().toStdString();
        EXPECT_EQ(w.tiles->tiles().size(), nslots) << "the same slot, the same tile";
        ASSERT_TRUE(waitfor([&] { return w.summary->text().startsWith("Done: 6    Failed: 1"); }))
            << w.summary->text().toStdString();
    }

    // Stop: no device is under way, so the run ends, and the window is ready for the next.
    w.startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w.running(); }));
    for (StationTile* t : w.tiles->tiles()) {
        EXPECT_FALSE(t->waiting()) << t->slot().toStdString();
        EXPECT_EQ(t->statelabel->text(), "no device more on this port");
        EXPECT_NE(t->shown(), StationTile::verdict::flashing) << "each keeps its verdict";
    }
    EXPECT_EQ(w.startstop->text(), "&Start");
    EXPECT_TRUE(w.summary->text().startsWith("Done: 6    Failed: 1"))
        << w.summary->text().toStdString();
}

// The operator's choices for one slot's device in dir, and a window opened on them.
struct bench {
    QTemporaryDir dir;
    QString fw;
    explicit bench(int imagelen = 1500) {
        fw = dir.filePath("fw.bin");
        QFile f(fw);
        if (f.open(QIODevice::WriteOnly)) f.write(testimage(imagelen, 22));
    }
    QString slot(int i) const { return dir.filePath(QStringLiteral("slot%1").arg(i)); }
    std::unique_ptr<StationWindow> window(const QString& records = QString()) {
        stationchoices c;
        c.product = "Strell-Without USB";
        c.image = fw;
        c.ports = dir.filePath("slot*");
        c.log = dir.filePath("station.jsonl");
        c.restart = false;
        c.save(dir.filePath("settings"));
        auto w = std::make_unique<StationWindow>(dir.filePath("settings"));
        w->resize(1366, 720);
        w->show();
        if (!records.isEmpty()) w->records->setText(records);
        return w;
    }
    // A device that takes its time: each answer 100 ms after its request.
    std::unique_ptr<devsim> slowdevice(int i) {
        auto sim = std::make_unique<devsim>();
        if (!sim->start({"--protocol", "3", "--block", "128", "--expect", fw, "--delay-us",
                         "100000", "--link", slot(i)}))
            return nullptr;
        return sim;
    }
    QList<QJsonObject> records() const {
        QFile f(dir.filePath("station.jsonl"));
        QList<QJsonObject> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
        return out;
    }
    QStringList outcomes() const {
        QStringList out;
        for (const QJsonObject& r : records()) out << r["outcome"].toString();
        return out;
    }
};

// Whether the window's first tile shows its device being flashed.
bool flashing(const StationWindow& w) {
    return !w.tiles->tiles().isEmpty() &&
           w.tiles->tiles()[0]->shown() == StationTile::verdict::flashing;
}

// Closing (or File > Quit, Ctrl+Q) while a device is being flashed asks first: go on, let it
// finish and then close, or interrupt it. With no device under way it closes at once.
TEST(StationE2E, ClosingWithADeviceUnderWayAsksFirst) {
    int asked = 0;
    StationWindow::closing answer = StationWindow::closing::goon;
    StationWindow::setcloseasker([&](int underway) {
        ++asked;
        EXPECT_EQ(underway, 1);
        return answer;
    });
    {
        bench b;
        auto w = b.window();
        EXPECT_EQ(w->menus->FileQuit->shortcut(), QKeySequence("Ctrl+Q"));
        w->startstop->click();
        auto sim = b.slowdevice(1);
        ASSERT_TRUE(sim);
        ASSERT_TRUE(waitfor([&] { return flashing(*w); }));
        EXPECT_FALSE(w->close()) << "go on";
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(w->running());
        answer = StationWindow::closing::finishfirst;
        EXPECT_FALSE(w->close());
        EXPECT_EQ(asked, 2);
        // The device finishes, and then the window closes by itself.
        ASSERT_TRUE(waitfor([&] { return !w->isVisible(); }));
        EXPECT_FALSE(w->running());
        EXPECT_EQ(sim->finish(), 0);
        EXPECT_EQ(sim->summary["match"], "yes");
        EXPECT_EQ(b.outcomes(), QStringList{"done"});
    }
    {
        bench b;
        auto w = b.window();
        w->startstop->click();
        EXPECT_TRUE(w->close()) << "no device under way: closed without asking";
        EXPECT_EQ(asked, 2);
    }
    {
        bench b;
        auto w = b.window();
        w->startstop->click();
        auto sim = b.slowdevice(1);
        ASSERT_TRUE(sim);
        ASSERT_TRUE(waitfor([&] { return flashing(*w); }));
        answer = StationWindow::closing::interrupt;
        EXPECT_TRUE(w->close());
        EXPECT_EQ(asked, 3);
        w.reset(); // the application ends
        EXPECT_EQ(b.outcomes(), QStringList{"failed"}) << "interrupted, and its record written";
        sim->terminate();
        sim->finish();
        EXPECT_EQ(sim->summary["match"], "no");
    }
    StationWindow::setcloseasker(nullptr);
}

// No text widens the window: a long run log path, a long note, an address that cannot be
// reached: Start and the summary stay on the screen, the whole text in the tooltip.
TEST(StationE2E, LongTextsNeverWidenTheWindow) {
    bench b;
    auto w = b.window("postgresql://flasher@127.0.0.1:1/" + QString(300, 'd'));
    const QString longlog = b.dir.filePath(QString(40, 'x') + "/" + QString(200, 'y') + ".jsonl");
    w->log->setText(longlog);
    w->startstop->click();
    ASSERT_TRUE(waitfor([&] { return w->summary->text().contains("cannot reach"); }))
        << w->summary->text().toStdString();
    w->notes->settext(QString(2000, 'n'));
    QApplication::processEvents();
    EXPECT_LE(w->width(), 1366);
    EXPECT_LE(w->frameGeometry().right(), w->screen()->geometry().right());
    const QRect start = w->startstop->geometry();
    EXPECT_LE(start.right(), w->centralWidget()->width()) << "Start is on the window";
    EXPECT_LE(w->summary->geometry().right(), w->centralWidget()->width());
    EXPECT_EQ(w->summary->toolTip(), w->summary->text());
    EXPECT_TRUE(w->summary->text().contains(QDir::toNativeSeparators(longlog)));
    w->startstop->click();
    if (w->running()) w->startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w->running(); }));
}

// The password typed once serves every run of the window: a second Start connects again,
// though the field and station.ini never show it.
TEST(StationE2E, TheDatabasePasswordTypedOnceServesTheNextRun) {
    pgcluster server;
    ASSERT_TRUE(server.ok()) << server.why();
    for (const char* v : {"PGPASSWORD", "PGPASSFILE"}) qunsetenv(v);
    bench b;
    const QString url = QString::fromStdString(server.url());
    auto w = b.window(url);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        w->startstop->click();
        ASSERT_TRUE(w->running());
        ASSERT_TRUE(
            waitfor([&] { return w->summary->text().contains("Database: connected"); }, 20000))
            << w->summary->text().toStdString();
        EXPECT_FALSE(w->records->text().contains("pw")) << w->records->text().toStdString();
        w->startstop->click();
        if (w->running()) w->startstop->click();
        ASSERT_TRUE(waitfor([&] { return !w->running(); }));
    }
    QFile ini(stationchoices::path(b.dir.filePath("settings")));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_FALSE(ini.readAll().contains(pgcluster::password));
}

// Start, Stop and Start again in the same window, with and without a records database,
// devices plugged in and pulled out meanwhile: every run ends, the window never crashes
// (this runs under the sanitizers too), and the run log has a line for each device that
// ended, every one that was done holding the whole image.
TEST(StationE2E, RepeatedStartAndStopWithDevicesComingAndGoing) {
    pgcluster server;
    ASSERT_TRUE(server.ok()) << server.why();
    bench b(800);
    auto w = b.window();
    std::mt19937 rng(4127);
    int seen = 0; // log lines of the rounds before
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        w->records->setText(round % 2 ? QString::fromStdString(server.url()) : QString());
        ASSERT_TRUE(w->startstop->isEnabled());
        w->startstop->click();
        ASSERT_TRUE(w->running());
        std::vector<std::unique_ptr<devsim>> sims;
        const int devices = static_cast<int>(rng() % 4);
        for (int i = 1; i <= devices; ++i) {
            QStringList args{"--protocol", "3",  "--block", "128",
                             "--expect",   b.fw, "--link",  b.slot(i)};
            if (rng() % 3 == 0) args << "--hangup-after" << QString::number(1 + rng() % 5);
            sims.push_back(std::make_unique<devsim>());
            ASSERT_TRUE(sims.back()->start(args));
        }
        QTest::qWait(static_cast<int>(rng() % 600));
        w->startstop->click();                                // Stop
        if (rng() % 2 && w->running()) w->startstop->click(); // and Interrupt
        ASSERT_TRUE(waitfor([&] { return !w->running(); }, 30000));
        // This round's lines, by slot.
        const QList<QJsonObject> lines = b.records().mid(seen);
        seen += static_cast<int>(lines.size());
        std::map<QString, QString> outcome;
        for (const QJsonObject& r : lines) outcome[r["port"].toString()] = r["outcome"].toString();
        EXPECT_EQ(outcome.size(), static_cast<size_t>(lines.size())) << "a line per device";
        for (int i = 1; i <= devices; ++i) {
            devsim& sim = *sims[static_cast<size_t>(i - 1)];
            // The run is over: nothing more comes to it. Unplugged (its link goes).
            sim.terminate();
            EXPECT_GE(sim.finish(10000), 0);
            // A verdict true to the device's memory.
            if (outcome.count(b.slot(i)) && outcome[b.slot(i)] == "done") {
                EXPECT_EQ(sim.summary["match"], "yes") << i;
            }
        }
        // What the window told of this run is what its log holds.
        int done = 0;
        for (const auto& [slot, o] : outcome) done += o == "done";
        const QString told = QStringLiteral("Done: %1    Failed: %2")
                                 .arg(done)
                                 .arg(static_cast<int>(outcome.size()) - done);
        EXPECT_TRUE(w->summary->text().startsWith(told))
            << str(told) << " / " << w->summary->text().toStdString();
    }
    w->close();
}

// The station names its slots: station.slots beside station.ini gives a slot's label, and a
// slot it does not name is called by the shortest tail of its path no other slot shares. The
// tiles show the labels, in their order.
TEST(StationE2E, TilesShowTheSlotFilesLabelsInTheirOrder) {
    bench b;
    auto w = b.window(); // station.slots is read at Start
    {
        QFile f(b.dir.filePath("settings/station.slots"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("# bench 2\n" + b.slot(1) + " B2\n" + b.dir.filePath("slot2") + " A1\n").toUtf8());
    }
    w->startstop->click();
    std::vector<std::unique_ptr<devsim>> sims;
    for (int i = 1; i <= 3; ++i) {
        sims.push_back(std::make_unique<devsim>());
        ASSERT_TRUE(sims.back()->start(
            {"--protocol", "3", "--block", "128", "--expect", b.fw, "--link", b.slot(i)}));
    }
    ASSERT_TRUE(waitfor([&] { return w->tiles->tiles().size() == 3; }));
    QStringList labels, shown;
    for (StationTile* t : w->tiles->tiles()) {
        labels << t->label();
        shown << t->slotlabel->text();
    }
    EXPECT_EQ(labels, (QStringList{"A1", "B2", "slot3"}));
    EXPECT_EQ(shown, labels);
    EXPECT_EQ(w->tiles->tiles()[0]->slotlabel->toolTip(), b.slot(2)) << "the path on request";
    EXPECT_EQ(w->tiles->tiles()[0]->accessibleName(), "Slot A1");
    for (auto& sim : sims) EXPECT_EQ(sim->finish(), 0);
    w->startstop->click();
    if (w->running()) w->startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w->running(); }));
}

// A scanner types each unit's label into the scan field and Enter. With "Hold without a
// label" the device that appears first waits, its tile HELD, until one is scanned; a label
// scanned ahead waits, shown on the summary line, for the next device. Each tile
// names its unit; each record carries its label and the station, operator and work order
// of the fields, which station.ini keeps.
TEST(StationE2E, ScannedLabelsGoToTheNextDeviceAndItsTile) {
    bench b;
    auto w = b.window();
    w->stationname->setText("bench-7");
    w->operatorname->setText("Ada");
    w->workorder->setText("WO-55");
    w->requireunit->setChecked(true);
    EXPECT_FALSE(w->scan->isEnabled()) << "scanning goes with a run";
    w->startstop->click();
    ASSERT_TRUE(w->running());
    ASSERT_TRUE(w->scan->isEnabled());
    devsim first;
    ASSERT_TRUE(
        first.start({"--protocol", "3", "--block", "128", "--expect", b.fw, "--link", b.slot(1)}));
    ASSERT_TRUE(waitfor([&] {
        StationTile* t = tilenamed(*w, b.slot(1));
        return t && t->verdictlabel->text() == "HELD";
    }));
    EXPECT_EQ(tilenamed(*w, b.slot(1))->reasonlabel->text(), "no unit label");
    EXPECT_TRUE(b.records().isEmpty());
    auto scan = [&](const QString& label) {
        w->scan->setFocus();
        QTest::keyClicks(w->scan, label);
        QTest::keyClick(w->scan, Qt::Key_Return);
    };
    scan("SN-1001");
    EXPECT_TRUE(w->scan->text().isEmpty()) << "ready for the next";
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(first.summary["match"], "yes");
    ASSERT_TRUE(waitfor([&] { return b.records().size() == 1; }));
    EXPECT_TRUE(tilenamed(*w, b.slot(1))->seriallabel->text().startsWith("unit SN-1001"))
        << str(tilenamed(*w, b.slot(1))->seriallabel->text());
    scan("SN-1002"); // ahead of its device
    ASSERT_TRUE(waitfor([&] {
        return w->summary->text().contains("Unit labels waiting: SN-1002");
    })) << str(w->summary->text());
    devsim second;
    ASSERT_TRUE(
        second.start({"--protocol", "3", "--block", "128", "--expect", b.fw, "--link", b.slot(2)}));
    EXPECT_EQ(second.finish(), 0);
    ASSERT_TRUE(waitfor([&] { return b.records().size() == 2; }));
    EXPECT_FALSE(w->summary->text().contains("Unit labels waiting")) << str(w->summary->text());
    EXPECT_TRUE(tilenamed(*w, b.slot(2))->seriallabel->text().startsWith("unit SN-1002"));
    w->startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w->running(); }));
    QStringList got;
    for (const QJsonObject& r : b.records())
        got << QStringList{r["unit_label"].toString(), r["station"].toString(),
                           r["operator"].toString(), r["work_order"].toString()}
                   .join('/');
    EXPECT_EQ(got, (QStringList{"SN-1001/bench-7/Ada/WO-55", "SN-1002/bench-7/Ada/WO-55"}));
    const stationchoices kept = stationchoices::load(b.dir.filePath("settings"));
    EXPECT_EQ(kept.station, "bench-7");
    EXPECT_EQ(kept.operatorname, "Ada");
    EXPECT_EQ(kept.workorder, "WO-55");
    EXPECT_TRUE(kept.requireunit);
    EXPECT_FALSE(kept.recordsrequired);
}

// Six slots, six devices on each one after another; on the third five of six hang up. The
// yield view, told of each device by the engine, marks that slot (a bar of its own colour,
// its name in words) and no other, and the same day read back from the run log agrees.
TEST(StationE2E, TheYieldViewMarksTheSlotThatFailsOften) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fw = dir.filePath("fw.bin");
    ASSERT_TRUE(choosestation(dir, fw, testimage(600, 23), dir.filePath("station.jsonl"), false));
    StationWindow w(dir.filePath("settings"));
    w.resize(1366, 720);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.startstop->click();
    ASSERT_TRUE(w.running());

    constexpr int nslots = 6, rounds = 6, failing = 3;
    for (int k = 1; k <= rounds; ++k) {
        SCOPED_TRACE(k);
        std::vector<std::unique_ptr<devsim>> sims;
        for (int i = 1; i <= nslots; ++i) {
            QStringList args{
                "--protocol", "3", "--block", "128",
                "--expect",   fw,  "--link",  dir.filePath(QStringLiteral("slot%1").arg(i))};
            if (i == failing && k != 4)
                args << "--hangup-after"
                     << "2";
            if (i == 5 && k == 2)
                args << "--hangup-after"
                     << "2"; // once: no pattern
            sims.push_back(std::make_unique<devsim>());
            ASSERT_TRUE(sims.back()->start(args));
        }
        for (auto& s : sims) s->finish(60000);
        // Each device's end has reached the view, and each slot waits for the next.
        ASSERT_TRUE(waitfor([&] {
            const station::yieldfigures& y = w.yield->figures();
            if (y.done + y.failed != k * nslots) return false;
            for (StationTile* t : w.tiles->tiles())
                if (!t->waiting() || t->shown() == StationTile::verdict::flashing) return false;
            return true;
        })) << w.yield->heading->text().toStdString();
    }
    const station::yieldfigures y = w.yield->figures();
    const QString bad = dir.filePath("slot3");
    EXPECT_EQ(y.flagged(), QStringList{bad});
    EXPECT_EQ(y.failed, 6);
    ASSERT_EQ(w.yield->done->count(), nslots);
    for (int i = 0; i < nslots; ++i) {
        SCOPED_TRACE(i);
        const bool flagged = i == failing - 1;
        // The failed part of the flagged slot's bar is drawn in its own colour.
        EXPECT_EQ(w.yield->standsout->at(i), flagged ? 5 : 0);
        EXPECT_EQ(w.yield->failed->at(i), i == 4 ? 1 : 0);
        EXPECT_EQ(w.yield->done->at(i), flagged ? 1 : i == 4 ? 5 : 6);
    }
    EXPECT_NE(w.yield->standsout->color(), w.yield->failed->color());
    QStringList said;
    for (FitLabel* l : w.yield->lines) said << l->text();
    EXPECT_TRUE(said.join('\n').contains("slot " + bad + " stands out: 5 of 6 failed"))
        << str(said.join('\n'));
    EXPECT_EQ(w.yield->heading->text(), "Since Start");
    EXPECT_EQ(said.value(0), "30 done, 6 failed (83.3%)");
    // The view never widens the window.
    EXPECT_LE(w.frameGeometry().width(), 1366);

    // Today, read from the run log through the same summary: the same figures.
    w.yield->day->setDate(QDate::currentDate());
    w.yield->showdaybutton->click();
    EXPECT_FALSE(w.yield->live());
    EXPECT_EQ(w.yield->figures().flagged(), QStringList{bad});
    EXPECT_EQ(w.yield->figures().done, 30);
    EXPECT_EQ(w.yield->standsout->at(failing - 1), 5);
    EXPECT_EQ(w.yield->heading->text(), "From the log");
    EXPECT_TRUE(w.yield->heading->toolTip().contains(dir.filePath("station.jsonl")));
    // The day before holds none of them.
    w.yield->day->setDate(QDate::currentDate().addDays(-1));
    w.yield->showdaybutton->click();
    EXPECT_EQ(w.yield->figures().done + w.yield->figures().failed, 0);
    EXPECT_EQ(w.yield->done->count(), 0);
    w.yield->livebutton->click();
    EXPECT_TRUE(w.yield->live());
    EXPECT_EQ(w.yield->figures().done, 30);
    w.startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w.running(); }));
}

// Opened at its own size on a 1366x768 screen, the window shows 32 tiles with every verdict
// large enough to read across a bench, without being resized.
TEST(StationE2E, ThirtyTwoVerdictsReadableAtTheWindowsOwnSize) {
    QTemporaryDir dir;
    StationWindow w(dir.filePath("settings"));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_LE(w.frameGeometry().width(), 1366);
    EXPECT_LE(w.frameGeometry().height(), 768);
    for (int i = 0; i < 32; ++i)
        w.tiles->add(new StationTile(QStringLiteral("/dev/serial/by-path/slot%1").arg(i + 1)));
    QApplication::processEvents();
    for (StationTile* t : w.tiles->tiles()) {
        t->setstarted(1, "FT1234AB");
        EXPECT_GE(QFontInfo(t->verdictlabel->font()).pixelSize(), 24) << t->slot().toStdString();
        EXPECT_LE(QFontMetrics(t->verdictlabel->font()).horizontalAdvance("FLASHING"),
                  t->verdictlabel->width());
    }
}

} // namespace
