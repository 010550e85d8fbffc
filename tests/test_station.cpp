// One port of the station in this process, run by its table: every row reached by a case of
// its own, over pseudo-terminals against the device simulator (or a silent line), driven by
// the event loop; and the README's copy of the table.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "devsimproc.h"
#include "ptypair.h"
#include "qtenvironment.h"
#include "readmecopy.h"
#include "station/portrun.h"
#include "station/reasons.h"

namespace {

using station::portevent;
using station::portrun;
using station::portstate;

std::string str(const QString& s) {
    return s.toStdString();
}

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Events flow until done() holds, or ms pass; done() at the end.
bool until(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// The port's host, as the engine is: what it was told.
struct told : station::porthost {
    int admits = -1;  // devices it lets begin; -1: any number
    bool keep = true; // the records are kept
    int begun = 0;
    std::vector<station::record> records;
    QStringList notes;
    int code = -1, done = -1, failed = -1;

    // What admit() answers first, one each time, before it counts (then: fallback); and
    // the unit label a device that begins takes.
    using admission = station::porthost::admission;
    std::deque<admission> answers;
    admission fallback = admission::begins;
    QString unit;
    QStringList holds; // why, each time a device was held
    int released = 0;  // times the port left the state held

    admission admit(portrun&, int, QString& u) override {
        admission a = fallback;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        if (a != admission::begins) return a;
        if (admits == 0) return admission::full;
        if (admits > 0) --admits;
        u = unit;
        return admission::begins;
    }
    void held(portrun&, const QString&, const QString& said) override { holds << said; }
    void unheld(portrun&) override { ++released; }
    void waiting(portrun&, int) override {}
    void started(portrun&, const station::record&) override { ++begun; }
    void progress(portrun&, qint64, qint64) override {}
    void monitorrow(portrun&, const QString&) override {}
    void note(const QString& t) override { notes << t; }
    void ended(portrun& p, const station::record& r) override {
        records.push_back(r);
        if (!keep) p.unkept();
    }
    void over(portrun&, int c, int d, int f) override {
        code = c;
        done = d;
        failed = f;
    }
    QStringList verdicts() const {
        QStringList v;
        for (const station::record& r : records) v << r.verdict;
        return v;
    }
};

struct StationPort : ::testing::Test {
    QTemporaryDir dir;
    std::vector<uint8_t> image;
    QString fw;
    std::vector<int> reached = std::vector<int>(station::portrowcount, 0);

    void SetUp() override { setimage(600); }
    void setimage(int n) {
        const QByteArray b = testimage(n, 5);
        image.assign(b.begin(), b.end());
        fw = dir.filePath(QStringLiteral("fw%1.bin").arg(n));
        QFile f(fw);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(b);
    }
    station::record base(const station::job& j) const {
        station::record r;
        r.protocol = j.protocol;
        r.imagepath = fw;
        r.imagesize = static_cast<qint64>(image.size());
        return r;
    }
    static station::job jobof(int protocol, bool loop = false, bool restart = false,
                              double idle = 2) {
        station::job j;
        j.protocol = protocol;
        j.blocklen = protocol == 3 ? 255 : 0;
        j.loop = loop;
        j.restart = restart;
        j.idle = idle;
        return j;
    }
    std::unique_ptr<portrun> make(told& host, const station::job& j, const QString& port,
                                  qint64 waitms) {
        station::portspec spec;
        QString error;
        EXPECT_TRUE(station::parseportspec(port, spec, error)) << str(error);
        return std::make_unique<portrun>(host, j, 0, spec, waitms, base(j), image);
    }
    // Until the port is over; then its rows count as reached.
    void finish(portrun& p, told& host, int ms = 20000) {
        EXPECT_TRUE(until([&] { return host.code >= 0; }, ms))
            << "still " << station::name(p.state());
        for (int i = 0; i < station::portrowcount; ++i) reached[i] += p.taken()[i];
    }
    QString slot(int n) const { return dir.filePath(QStringLiteral("slot%1").arg(n)); }
    // A character device to point a slot at, as a plugged-in device's node.
    static void pointat(const QString& link, const std::string& target) {
        const QString tmp = link + ".new";
        QFile::remove(tmp);
        ASSERT_EQ(::symlink(target.c_str(), tmp.toLocal8Bit().constData()), 0);
        ASSERT_EQ(::rename(tmp.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    }
    QStringList sim(int protocol) const {
        QStringList a{"--protocol", QString::number(protocol), "--expect", fw, "--idle-ms", "1500"};
        if (protocol == 3)
            a << "--block"
              << "256";
        return a;
    }
};

// Every row of the table, each reached by a case; what each case ends with is checked too.
TEST_F(StationPort, EveryRowIsReached) {
    // A path opened as it is: nothing at it, no device ran.
    {
        told h;
        auto p = make(h, jobof(1), dir.filePath("nothing"), 0);
        p->start();
        finish(*p, h);
        EXPECT_EQ(h.code, station::exitcode::portopen);
        EXPECT_TRUE(h.records.empty());
        EXPECT_EQ(h.begun, 0);
    }
    // Opened as it is and flashed: without a restart the last bytes drain; with one the
    // port goes as the device restarts. Done either way.
    for (bool restart : {false, true}) {
        devsim d;
        ASSERT_TRUE(d.start(sim(1)));
        told h;
        auto p = make(h, jobof(1, false, restart), d.port, 0);
        p->start();
        finish(*p, h);
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(d.summary["match"], "yes");
        EXPECT_EQ(h.verdicts(), QStringList{"done"});
        ASSERT_EQ(h.records.size(), 1u);
        EXPECT_EQ(h.records[0].restartsent, restart);
        EXPECT_EQ(d.summary["restart"], restart ? "yes" : "no");
    }
    // Stopped or interrupted before the start; a wait that runs out.
    for (portevent e : {portevent::stop, portevent::interrupt}) {
        told h;
        auto p = make(h, jobof(1), slot(9), 300);
        e == portevent::stop ? p->stop() : p->interrupt();
        p->start();
        finish(*p, h);
        EXPECT_EQ(h.code, station::exitcode::failed) << "without loop: interrupted waiting";
        EXPECT_TRUE(h.records.empty());
    }
    {
        told h;
        auto p = make(h, jobof(1), slot(9), 300);
        p->start();
        finish(*p, h);
        EXPECT_EQ(h.code, station::exitcode::portopen);
        ASSERT_EQ(h.notes.size(), 1);
        EXPECT_TRUE(h.notes[0].contains("within 0.3 s")) << str(h.notes[0]);
        EXPECT_TRUE(h.records.empty());
    }
    // Stopped, interrupted while waiting; the count reached; several ports match.
    for (portevent e : {portevent::stop, portevent::interrupt}) {
        told h;
        auto p = make(h, jobof(1, true), slot(9), -1);
        p->start();
        spin(50);
        EXPECT_EQ(p->state(), portstate::waiting);
        e == portevent::stop ? p->stop() : p->interrupt();
        finish(*p, h);
        EXPECT_EQ(h.code, station::exitcode::ok) << "a loop just ends";
    }
    {
        ptypair a, b;
        pointat(slot(1), a.path);
        pointat(slot(2), b.path);
        told h;
        h.admits = 0;
        auto counted = make(h, jobof(1, true), slot(1), -1);
        counted->start();
        finish(*counted, h);
        EXPECT_EQ(h.begun, 0) << "the count was reached: nothing begins";
        told s;
        auto several = make(s, jobof(1, true), dir.filePath("slot*"), -1);
        several->start();
        finish(*several, s);
        EXPECT_EQ(s.code, station::exitcode::usage);
        EXPECT_TRUE(s.records.empty());
        QFile::remove(slot(1));
        QFile::remove(slot(2));
    }
    // Something at the path that never opens: tried again while it settles, then failed;
    // with loop the port then waits for it to go, and a stop ends that. Stop and interrupt
    // while it settles.
    {
        QFile notaport(slot(3));
        ASSERT_TRUE(notaport.open(QIODevice::WriteOnly));
        notaport.close();
        told once;
        auto p = make(once, jobof(1), slot(3), 5000);
        p->start();
        finish(*p, once, 10000);
        EXPECT_EQ(once.verdicts(), QStringList{"port not opened"});
        EXPECT_TRUE(once.records[0].reason.startsWith("cannot open port " + slot(3)))
            << str(once.records[0].reason);
        told looped;
        auto l = make(looped, jobof(1, true), slot(3), -1);
        l->start();
        EXPECT_TRUE(until([&] { return !looped.records.empty(); }, 10000));
        EXPECT_EQ(l->state(), portstate::leaving);
        l->stop();
        finish(*l, looped);
        EXPECT_EQ(looped.code, station::exitcode::portopen);
        told stopped;
        auto s = make(stopped, jobof(1, true), slot(3), -1);
        s->start();
        EXPECT_TRUE(until([&] { return s->state() == portstate::settling; }));
        s->stop();
        finish(*s, stopped, 10000);
        EXPECT_EQ(stopped.verdicts(), QStringList{"port not opened"}) << "it still settles";
        told interrupted;
        auto i = make(interrupted, jobof(1, true), slot(3), -1);
        i->start();
        EXPECT_TRUE(until([&] { return i->state() == portstate::settling; }));
        i->interrupt();
        finish(*i, interrupted);
        EXPECT_EQ(interrupted.verdicts(), QStringList{"interrupted"});
        QFile::remove(slot(3));
    }
    // Device after device on one slot: restarted, its port going with it (done); the next
    // hangs up mid-transfer (port lost); then one that goes quiet (idle), each waited for
    // to go; the last stops the loop while it flashes, and finishes.
    {
        told h;
        auto p = make(h, jobof(3, true, true), slot(4), -1);
        p->start();
        devsim restarts, hangs, quiet, last;
        ASSERT_TRUE(restarts.start(sim(3) + QStringList{"--link", slot(4)}));
        EXPECT_EQ(restarts.finish(), 0);
        EXPECT_EQ(restarts.summary["match"], "yes");
        EXPECT_EQ(restarts.summary["restart"], "yes");
        ASSERT_TRUE(hangs.start(sim(3) + QStringList{"--link", slot(4), "--hangup-after", "2"}));
        EXPECT_EQ(hangs.finish(), 3);
        ASSERT_TRUE(until([&] { return h.records.size() == 2; }));
        ASSERT_TRUE(quiet.start(
            sim(3) + QStringList{"--link", slot(4), "--silent-after", "1", "--idle-ms", "4000"}));
        ASSERT_TRUE(until([&] { return h.records.size() == 3; }));
        quiet.finish();
        ASSERT_TRUE(last.start(sim(3) + QStringList{"--link", slot(4), "--delay-us", "3000"}));
        ASSERT_TRUE(until([&] { return p->state() == portstate::flashing; }));
        p->stop();
        EXPECT_EQ(last.finish(), 0);
        EXPECT_EQ(last.summary["match"], "yes");
        finish(*p, h);
        EXPECT_EQ(h.verdicts(), (QStringList{"done", "port lost", "device idle", "done"}));
        EXPECT_EQ(h.code, station::exitcode::portlost);
        EXPECT_EQ(h.done, 2);
        EXPECT_EQ(h.failed, 2);
    }
    // Without loop: a device that goes quiet, one that hangs up, an interrupt mid-transfer.
    {
        struct onecase {
            QStringList args;
            const char* verdict;
        } cases[] = {
            {{"--silent-after", "1", "--idle-ms", "4000"}, "device idle"},
            {{"--hangup-after", "2"}, "port lost"},
        };
        for (const onecase& c : cases) {
            devsim d;
            ASSERT_TRUE(d.start(sim(1) + c.args));
            told h;
            auto p = make(h, jobof(1), d.port, 0);
            p->start();
            finish(*p, h);
            d.finish();
            EXPECT_EQ(h.verdicts(), QStringList{c.verdict});
        }
        devsim d;
        ASSERT_TRUE(d.start(sim(1) + QStringList{"--delay-us", "3000"}));
        told h;
        auto p = make(h, jobof(1), d.port, 0);
        p->start();
        ASSERT_TRUE(until([&] { return p->state() == portstate::flashing; }));
        spin(100);
        p->interrupt();
        finish(*p, h);
        d.finish();
        EXPECT_EQ(h.verdicts(), QStringList{"interrupted"});
        EXPECT_EQ(d.summary["match"], "no");
    }
    // Protocol 2: an image longer than one frame is incomplete, the frame that went out
    // still reaching the device; a device that never acknowledges; one that hangs up as
    // its last frame is acknowledged, before the restart frame is out (port lost), with loop
    // and without.
    {
        setimage(20);
        devsim d;
        ASSERT_TRUE(d.start(sim(2)));
        told h;
        auto p = make(h, jobof(2), d.port, 0);
        p->start();
        finish(*p, h);
        d.finish();
        EXPECT_EQ(h.verdicts(), QStringList{"incomplete"});
        EXPECT_EQ(d.summary["data"], "1");
    }
    {
        setimage(8);
        for (bool loop : {false, true}) {
            ptypair silent;
            told h;
            auto p = make(h, jobof(2, loop, false, 0.5), QString::fromStdString(silent.path), 0);
            p->start();
            if (loop) {
                ASSERT_TRUE(until([&] { return !h.records.empty(); }));
                p->interrupt();
            }
            finish(*p, h);
            EXPECT_EQ(h.verdicts(), QStringList{"device idle"});
            EXPECT_TRUE(h.records[0].reason.contains("did not acknowledge every frame"));
        }
        for (bool loop : {false, true}) {
            devsim d;
            ASSERT_TRUE(d.start(sim(2) + QStringList{"--hangup-after", "1"}));
            told h;
            auto p = make(h, jobof(2, loop, true), d.port, 0);
            p->start();
            if (loop) {
                ASSERT_TRUE(until([&] { return !h.records.empty(); }));
                p->interrupt();
            }
            finish(*p, h);
            d.finish();
            EXPECT_EQ(h.verdicts(), QStringList{"port lost"});
            EXPECT_FALSE(h.records[0].restartsent);
        }
    }
    // An image the core will not take (empty): the pass never begins.
    for (bool loop : {false, true}) {
        image.clear();
        ptypair line;
        told h;
        auto p = make(h, jobof(1, loop), QString::fromStdString(line.path), 0);
        p->start();
        if (loop) {
            ASSERT_TRUE(until([&] { return !h.records.empty(); }));
            p->stop();
        }
        finish(*p, h);
        EXPECT_EQ(h.verdicts(), QStringList{"image not usable"});
        EXPECT_EQ(line.readall(), "") << "nothing reaches the device";
    }
    setimage(8);
    // Protocol 2 with a restart, on a line that stops taking bytes once the device has had
    // the image: the restart frame cannot go out, the port fails under it (the driver says
    // so, as for a port gone), and the device's run failed, with loop and without.
    for (bool loop : {false, true}) {
        SCOPED_TRACE(testing::Message() << "loop " << loop);
        ptypair line; // the device: acknowledges two frames
        told h;
        auto p = make(h, jobof(2, loop, true), QString::fromStdString(line.path), 0);
        p->start();
        int acked = 0;
        QElapsedTimer t;
        t.start();
        while (acked < 2 && t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            // The core writes a frame at a time and waits for its answer: a read is a frame.
            if (line.readall().empty()) continue;
            if (++acked == 2) { // the line stopped before the last answer
                ASSERT_EQ(::tcflow(line.slave, TCOOFF), 0);
            }
            line.write(frames::ack02());
        }
        if (loop) { // the device stays: the loop ends on an interrupt
            EXPECT_TRUE(until([&] { return !h.records.empty(); }));
            p->interrupt();
        }
        finish(*p, h);
        EXPECT_EQ(h.verdicts(), QStringList{"port lost"});
        ASSERT_EQ(h.records.size(), 1u);
        EXPECT_EQ(h.records[0].bytessent, 8);
        EXPECT_FALSE(h.records[0].restartsent);
    }
    // Held as it appears: records that cannot be stored, then no unit label, each asked again
    // as the port is released; it begins once admitted, with its label.
    {
        using A = station::porthost::admission;
        told h;
        h.answers = {A::norecords, A::norecords, A::nounit};
        h.unit = "SN-0001";
        auto p = make(h, jobof(1), slot(6), -1);
        p->start();
        devsim d;
        ASSERT_TRUE(d.start(sim(1) + QStringList{"--link", slot(6)}));
        ASSERT_TRUE(until([&] { return p->state() == portstate::held; }));
        for (int i = 0; i < 2; ++i) {
            p->release();
            spin(50);
            EXPECT_EQ(p->state(), portstate::held);
            EXPECT_EQ(h.begun, 0);
        }
        p->release();
        finish(*p, h);
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(d.summary["match"], "yes");
        EXPECT_EQ(h.verdicts(), QStringList{"done"});
        EXPECT_EQ(h.records[0].unitlabel, "SN-0001");
        ASSERT_EQ(h.holds.size(), 1) << "told once, as it was held";
        EXPECT_TRUE(h.holds[0].contains("held: records cannot be stored")) << str(h.holds[0]);
        EXPECT_EQ(h.released, 1);
    }
    // A held device that goes first: the port waits again. Released when no device may begin
    // any more; stopped and interrupted while held: no device ran, no record.
    {
        using A = station::porthost::admission;
        ptypair a;
        told gone;
        gone.fallback = A::nounit;
        auto g = make(gone, jobof(1, true), slot(7), -1);
        g->start();
        pointat(slot(7), a.path);
        ASSERT_TRUE(until([&] { return g->state() == portstate::held; }));
        EXPECT_TRUE(gone.holds.value(0).contains("held: no unit label"))
            << str(gone.holds.value(0));
        QFile::remove(slot(7));
        ASSERT_TRUE(until([&] { return g->state() == portstate::waiting; }));
        g->interrupt();
        finish(*g, gone);
        EXPECT_TRUE(gone.records.empty());
        for (const int how : {0, 1, 2}) {
            told h;
            h.answers = {A::nounit, A::full};
            if (how > 0) h.fallback = A::nounit;
            auto p = make(h, jobof(1, true), slot(7), -1);
            p->start();
            pointat(slot(7), a.path);
            ASSERT_TRUE(until([&] { return p->state() == portstate::held; }));
            how == 0 ? p->release() : how == 1 ? p->stop() : p->interrupt();
            finish(*p, h);
            EXPECT_TRUE(h.records.empty());
            EXPECT_EQ(h.begun, 0);
            EXPECT_EQ(h.released, 1);
            QFile::remove(slot(7));
        }
    }
    // A record that cannot be kept ends the loop once the device has gone.
    {
        told h;
        h.keep = false;
        auto p = make(h, jobof(1, true), slot(5), -1);
        p->start();
        devsim d;
        ASSERT_TRUE(d.start(sim(1) + QStringList{"--link", slot(5)}));
        d.finish();
        finish(*p, h);
        EXPECT_EQ(h.verdicts(), QStringList{"done"});
        EXPECT_EQ(h.code, station::exitcode::failed);
    }

    // Over a pseudo-terminal the last bytes leave at once, and the restart frame goes out as
    // soon as Restart is pressed (the device's last word left the link idle): restarting and
    // closing are over within the one turn, unless a write fails. What may come meanwhile on
    // a real line (a stop, an interrupt, the port going, the time limit) no line here can
    // set up; those rows are left to the real adapters.
    auto realline = [](const station::portrow& r) {
        if (r.from == portstate::restarting)
            return r.on == portevent::stop || r.on == portevent::interrupt;
        return r.from == portstate::closing && r.on != portevent::drained;
    };
    QStringList missed;
    for (int i = 0; i < station::portrowcount; ++i) {
        const station::portrow& r = station::portrows[i];
        if (realline(r)) continue;
        if (reached[i] == 0)
            missed << QStringLiteral("%1 / %2 / %3")
                          .arg(station::name(r.from), station::name(r.on), station::name(r.when));
    }
    EXPECT_TRUE(missed.isEmpty()) << "rows never taken:\n" << str(missed.join('\n'));
}

// Every row that fails a device gives its record exactly one code of the reason table, and
// every code but the report's own is one some row gives; done gives none.
TEST(StationStates, EveryFailureHasOneReasonCodeOfTheTable) {
    QStringList listed, given;
    for (const station::reasonrow& r : station::reasonrows) listed << r.code;
    EXPECT_EQ(listed.size(), QSet<QString>(listed.begin(), listed.end()).size()) << "each once";
    for (int i = 0; i < station::portrowcount; ++i) {
        const station::portoutcome o = station::portrows[i].ends;
        const char* code = station::reasonof(o);
        const int exit = station::exitcodeof(o);
        SCOPED_TRACE(station::name(o));
        if (exit <= 0) {
            EXPECT_EQ(code, nullptr) << "done, or no outcome: no code";
            continue;
        }
        ASSERT_NE(code, nullptr);
        EXPECT_TRUE(listed.contains(code)) << code;
        given << code;
    }
    given << station::reason::nodevice; // the report's entry for a port no device ran on
    given.removeDuplicates();
    listed.sort();
    given.sort();
    EXPECT_EQ(given, listed) << "a code no row gives";
}

TEST(StationStates, ReadmeShowsTheReasonCodesOfTheCode) {
    expectreadmecopy(README_PATH, "<!-- the reason codes, printed from the code -->\n",
                     "<!-- end of the reason codes -->", station::reasontable(),
                     "tools/statetable reasons");
}

TEST(StationStates, ReadmeShowsTheTableOfTheCode) {
    expectreadmecopy(README_PATH, "<!-- the station port's table, printed from the code -->\n",
                     "<!-- end of the station port's table -->", station::porttable(),
                     "tools/statetable station");
}

} // namespace
