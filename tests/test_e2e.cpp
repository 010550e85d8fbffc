// A firmware update through the real window, QSerialPort and a pseudo-terminal, against the
// device simulator.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>
#include <QTimer>
#include <map>

#include "app/monitormodel.h"
#include "app/monitorview.h"
#include "devsimproc.h"
#include "guifixture.h"
#include "link/gui/select02port.h"
#include "link/port/serialport.h"
#include "link/stream.h"
#include "ptypair.h"
#include <fcntl.h>
#include <random>
#include <sys/resource.h>

namespace {

struct EndToEnd : guifixture {
    devsim sim;

    QString writeimage(int n, unsigned seed = 1) {
        QString path = dir.filePath(QStringLiteral("fw%1.bin").arg(n));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(testimage(n, seed));
        return path;
    }
    // The simulator's port becomes the saved port; the window opens it at start-up.
    void connect(const QStringList& args) {
        ASSERT_TRUE(sim.start(args));
        addport("sim", sim.port);
        savesettings({{"port02name", "sim"}});
        open();
        ASSERT_TRUE(Main()->Seriala->isOpen());
        ASSERT_EQ(Main()->comnum->text(), "sim");
    }
    void select(const QString& path) {
        cbsr::setfilechooser([path] { return path; });
        Main()->filename->click();
    }
};

struct Case {
    int row;   // product row
    int proto; // simulator protocol
    int block;
    int length;
    QStringList extra;
};

TEST_F(EndToEnd, ImageRebuiltByteForByte) {
    const Case cases[] = {
        {3, 1, 256, 1000, {}},
        {5, 1, 256, 997, {}},
        {1, 3, 128, 1000, {}},
        {2, 3, 256, 1024, {}},
        {2, 3, 256, 1030, {"--noise", "20", "--split", "--seed", "3"}},
        // Devices that ask with 0xCB, and an image that ends inside a block and a frame.
        {2, 3, 256, 997, {"--ask", "cb"}},
        {1, 3, 128, 13, {"--ask", "mix"}},
        {3, 1, 256, 997, {"--ask", "cb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("protocol %1 block %2 length %3 %4")
                         .arg(c.proto)
                         .arg(c.block)
                         .arg(c.length)
                         .arg(c.extra.join(' '))
                         .toStdString());
        TearDown();
        SetUp();
        const QString image = writeimage(c.length, static_cast<unsigned>(c.length));
        connect(QStringList{"--protocol", QString::number(c.proto), "--block",
                            QString::number(c.block), "--expect", image, "--idle-ms", "3000"} +
                c.extra);
        Main()->product->setCurrentIndex(c.row);
        select(image);
        Main()->download->click();
        ASSERT_TRUE(QTest::qWaitFor([] { return Main()->Restart1->isEnabled(); }, 30000));
        EXPECT_EQ(counter(), QStringLiteral("%1 / %1").arg(c.length));
        EXPECT_TRUE(Main()->filename->isEnabled());
        settle();
        EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
        Main()->Restart1->click();
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["match"], "yes");
        EXPECT_EQ(sim.summary["restart"], "yes");
        EXPECT_EQ(sim.summary["badframes"], "0");
        // The device's line went with its restart: no warning; the window says it restarted.
        ASSERT_TRUE(QTest::qWaitFor([] { return !Main()->Seriala->isOpen(); }, 5000));
        settle();
        EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
        ASSERT_GT(Main()->desc->count(), 0);
        EXPECT_EQ(Main()->desc->item(Main()->desc->count() - 1)->text(), "The device restarted.");
        // Every data request and answer is in the monitor, requests indented.
        const int rows = Main()->monitorrows->rowCount();
        EXPECT_GT(rows, c.length / 8 * 2);
        EXPECT_EQ(Main()->monitorrows->row(0), "01 B0 00 B1 ");
        sim.~devsim();
        new (&sim) devsim;
        messages.clear();
    }
}

TEST_F(EndToEnd, Protocol2SendsStartAndOneDataFrame) {
    const QString image = writeimage(40);
    connect({"--protocol", "2", "--expect", image, "--idle-ms", "1500"});
    Main()->product->setCurrentIndex(4);
    select(image);
    Main()->download->click();
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["data"], "1");
    EXPECT_EQ(sim.summary["match"], "yes");
    settle();
    // Each frame the device acknowledged shows as a received 02 row.
    QStringList rows;
    for (int i = 0; i < Main()->monitorrows->rowCount(); ++i)
        rows << QString::fromStdString(Main()->monitorrows->row(i));
    EXPECT_EQ(rows.size(), 4) << rows.join('|').toStdString();
    EXPECT_EQ(rows[0], "02 72 00 74 ");
    EXPECT_TRUE(rows[2].startsWith("02 72 08 "));
    EXPECT_EQ(counter(), "8 / 40");
    // Said as soon as the one data frame went out.
    // (The simulator's end closes the line: the lost port may follow.)
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages[0].toStdString(), "The device asked for no more data after 8 of 40 bytes: "
                                         "this product's device takes only the first data frame.");
}

TEST_F(EndToEnd, DeviceHangsUpMidTransfer) {
    const QString image = writeimage(4000);
    connect({"--protocol", "1", "--hangup-after", "20"});
    Main()->product->setCurrentIndex(3);
    select(image);
    Main()->download->click();
    EXPECT_EQ(sim.finish(), 3);
    EXPECT_EQ(sim.summary["data"], "20");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !messages.isEmpty(); }, 5000));
    QTest::qWait(300); // any error storm would show up here
    EXPECT_EQ(messages, QStringList{"Lost connection to device serial port."});
    EXPECT_FALSE(Main()->Seriala->isOpen());
    EXPECT_EQ(Main()->comnum->text(), "none");
    // The transfer ended there: the file can be chosen again, nothing else.
    EXPECT_TRUE(Main()->filename->isEnabled());
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_FALSE(Main()->Restart1->isEnabled());
    EXPECT_EQ(Main()->core().current(), serialsr::state::portlost);
    // Nothing spins once the port is closed: the process is idle.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    QTest::qWait(1000);
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    EXPECT_LT(cpu(after) - cpu(before), 500.0) << "milliseconds of CPU in one idle second";
    EXPECT_EQ(messages.size(), 1);
    // The window stays usable: product and file selection still work. Another format drops
    // the image of the pass that was lost, and the operator hears of it.
    Main()->product->setCurrentIndex(3);
    Main()->product->setCurrentIndex(2);
    EXPECT_TRUE(Main()->filename->isEnabled());
    settle();
    EXPECT_EQ(messages, (QStringList{"Lost connection to device serial port.",
                                     serialsr::productchangedmessage}));
    // ...and so does Select Port: a fresh device on a new port is opened.
    ptypair fresh;
    portlist.clear();
    addport("fresh", QString::fromStdString(fresh.path));
    portchoice([](select02port* w) {
        w->SerialPopup->setCurrentIndex(1);
        w->kok->click();
    });
    EXPECT_TRUE(Main()->Seriala->isOpen());
    EXPECT_EQ(Main()->comnum->text(), "fresh");
    EXPECT_EQ(messages.size(), 2);
}

TEST_F(EndToEnd, DeviceThatStopsAskingIsReportedAndTheTransferCanStartOver) {
    const QString image = writeimage(4000);
    connect({"--protocol", "3", "--block", "128", "--silent-after", "40", "--idle-ms", "60000"});
    Main()->Timer1->stop(); // the test ticks the clock itself
    Main()->product->setCurrentIndex(1);
    select(image);
    Main()->download->click();
    for (int t = 0; t < 20; ++t) Main()->Timer1_Action(); // the start frame's wait
    ASSERT_TRUE(QTest::qWaitFor([] { return Main()->dcount->text() == "320 / 4000"; }, 10000))
        << Main()->dcount->text().toStdString();
    QTest::qWait(200); // nothing more comes
    for (int t = 0; t <= inside().stallticks(); ++t) Main()->Timer1_Action();
    settle();
    EXPECT_EQ(messages, QStringList{"The device stopped asking for data after 320 of 4,000 bytes. "
                                    "Check the device and the product chosen, then select the "
                                    "file again to start over."});
    EXPECT_TRUE(Main()->filename->isEnabled());
    EXPECT_FALSE(Main()->Restart1->isEnabled());
    EXPECT_TRUE(Main()->Seriala->isOpen());
    // Choosing the file again makes the transfer ready to send once more.
    select(image);
    EXPECT_TRUE(Main()->download->isEnabled());
    EXPECT_EQ(counter(), "0 / 4000");
}

TEST_F(EndToEnd, ChoosingTheFileAgainAfterAStallSendsTheWholeImage) {
    // A protocol-3 device that stops asking after 6 data frames and is reported as stalled;
    // the operator chooses the file again, the device asks again, and the operator presses
    // Send. Its requests between the choice and the new start frame go unanswered either way
    // it asks.
    for (const char* asks : {"cb", "b0"}) {
        SCOPED_TRACE(asks);
        TearDown();
        SetUp();
        messages.clear();
        const QString image = writeimage(4000, 7);
        connect({"--protocol", "3", "--block", "256", "--ask", asks, "--pace", "--delay-us", "1000",
                 "--pause-after", "6", "--pause-for", "1", "--expect", image, "--idle-ms", "3000"});
        Main()->Timer1->stop(); // the test ticks the clock itself
        Main()->product->setCurrentIndex(2);
        select(image);
        Main()->download->click();
        ASSERT_TRUE(QTest::qWaitFor([] { return Main()->dcount->text() == "48 / 4000"; }, 10000))
            << Main()->dcount->text().toStdString();
        for (int t = 0; t <= inside().stallticks(); ++t) Main()->Timer1_Action();
        settle();
        ASSERT_EQ(messages.size(), 1) << messages.join('|').toStdString();
        EXPECT_TRUE(messages[0].startsWith("The device stopped asking for data after 48 of 4,000"))
            << messages[0].toStdString();
        EXPECT_TRUE(Main()->filename->isEnabled());
        // The file is chosen again while the device is quiet; then it asks again.
        select(image);
        const uint64_t framesout = Main()->core().stats().framesout;
        const uint64_t framesin = Main()->core().stats().framesin;
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Main()->core().stats().framesin > framesin; }, 10000));
        QTest::qWait(300); // its requests go unanswered
        EXPECT_EQ(Main()->core().stats().framesout, framesout);
        EXPECT_EQ(counter(), "0 / 4000");
        Main()->download->click();
        for (int t = 0; t < 10; ++t) Main()->Timer1_Action(); // a Send waiting for an idle link
        ASSERT_TRUE(QTest::qWaitFor([] { return Main()->Restart1->isEnabled(); }, 60000))
            << Main()->dcount->text().toStdString();
        EXPECT_EQ(counter(), "4000 / 4000");
        Main()->Restart1->click();
        for (int t = 0; t < 10; ++t) Main()->Timer1_Action();
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["match"], "yes");
        EXPECT_EQ(sim.summary["starts"], "2");
        EXPECT_EQ(sim.summary["restart"], "yes");
        sim.~devsim();
        new (&sim) devsim;
    }
}

// A Send whose start frame had not gone out when the port was lost is dropped: the button
// is as it was before the press, and nothing of the pass goes out.
TEST_F(EndToEnd, LostPortDropsASendWaitingForTheLink) {
    ptypair pty;
    addport("dev", QString::fromStdString(pty.path));
    savesettings({{"port02name", "dev"}});
    open();
    Main()->Timer1->stop();
    ASSERT_TRUE(Main()->Seriala->isOpen());
    Main()->product->setCurrentIndex(2); // protocol 3: Send sends the start frame
    select(writeimage(300));
    // A frame of the test's own awaits its acknowledgement: the press waits for the link.
    inside().cmdout(frames::ask(), frames::kind::unknown);
    ASSERT_GT(inside().ackwait(), 0);
    Main()->download->click();
    ASSERT_EQ(Main()->core().current(), serialsr::state::starting);
    ASSERT_FALSE(Main()->download->isEnabled());
    ASSERT_EQ(Main()->monitorrows->rowCount(), 1) << "the start frame waits";
    pty.hangup();
    ASSERT_TRUE(QTest::qWaitFor([] { return !Main()->Seriala->isOpen(); }, 5000));
    EXPECT_EQ(Main()->core().current(), serialsr::state::chosen);
    for (int t = 0; t < 10; ++t) Main()->Timer1_Action();
    EXPECT_EQ(Main()->monitorrows->rowCount(), 1) << "nothing went out on the closed port";
    EXPECT_EQ(inside().delaycmd(), "");
    EXPECT_TRUE(Main()->download->isEnabled()) << "Send as it was before the press";
    EXPECT_TRUE(Main()->filename->isEnabled()) << "the file can be chosen again";
}

// The link itself, with the test playing the device on the far side of a pty.
struct RawLink : guifixture {
    ptypair pty;
    void SetUp() override {
        guifixture::SetUp();
        addport("dev", QString::fromStdString(pty.path));
        savesettings({{"port02name", "dev"}});
    }
    std::string rows() const {
        std::string r;
        for (int i = 0; i < Main()->monitorrows->rowCount(); ++i)
            r += Main()->monitorrows->row(i) + "|";
        return r;
    }
};

// Rows read in quick succession are stored at once and reach the monitor with the display
// pass: the first after a quiet spell at once, the next with the pass that follows, even
// when nothing more comes.
TEST_F(RawLink, RowsOfQuickReadsReachTheMonitor) {
    open();
    ASSERT_TRUE(Main()->Seriala->isOpen());
    pty.write(std::string("\x20\x01\x21", 3));
    ASSERT_TRUE(QTest::qWaitFor([] { return Main()->monitorrows->rowCount() == 1; }, 5000));
    pty.write(std::string("\x20\x02\x22", 3));
    ASSERT_TRUE(QTest::qWaitFor([] { return Main()->monitorrows->rowCount() == 2; }, 3000))
        << "a row read just after a display pass never reached the views";
    EXPECT_EQ(rows(), "   20 01 21|   20 02 22|");
    EXPECT_TRUE(QTest::qWaitFor([] { return !Main()->monitor->behind(); }, 3000));
}

int lowlatencycalls = 0;
int lowlatencyfd = -2;
serialsr::latency refuse(int fd) {
    ++lowlatencycalls;
    lowlatencyfd = fd;
    return serialsr::latency::refused;
}

TEST_F(RawLink, BytesBothWaysAndLowLatencyRequest) {
    serialsr::setlowlatency(&refuse);
    open();
    serialsr::setlowlatency(nullptr);
    ASSERT_TRUE(Main()->Seriala->isOpen()) << "a refused low-latency request is harmless";
    EXPECT_EQ(lowlatencycalls, 1);
    EXPECT_EQ(lowlatencyfd, static_cast<int>(Main()->Seriala->handle()));
    EXPECT_EQ(serialsr::lowlatency(pty.slave), serialsr::latency::refused)
        << "a pty has no such mode";

    // A frame split over two writes arrives in batches and is parsed once.
    pty.write(std::string("\x20\x01", 2));
    QTest::qWait(20);
    pty.write(std::string("\x21\x20\x02\x22", 4));
    ASSERT_TRUE(QTest::qWaitFor([this] { return Main()->monitorrows->rowCount() == 2; }, 5000));
    EXPECT_EQ(rows(), "   20 01 21|   20 02 22|");

    // A command reaches the far side whole.
    inside().cmdout(std::string("\x01\xB0\x04\xB5", 4), frames::kind::restart);
    std::string got;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (got += pty.readall()).size() >= 4; }, 5000));
    EXPECT_EQ(got, std::string("\x01\xB0\x04\xB5", 4));
}

TEST_F(RawLink, GarbageFloodStaysQuietAndResponsive) {
    open();
    ASSERT_TRUE(Main()->Seriala->isOpen());
    std::mt19937 rng(11);
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(10);
    size_t sent = 0;
    std::string chunk(4096, '\0');
    while (sent < (1u << 20)) {
        for (char& c : chunk) c = static_cast<char>(rng());
        pty.write(chunk);
        sent += chunk.size();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return pty.readall().empty() && Main()->core().count() < 18; }, 10000));
    QTest::qWait(100);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    EXPECT_GT(ticks, 0) << "timers kept running during the flood";
    EXPECT_TRUE(Main()->Seriala->isOpen());
}

// What openport set on the driver is taken back when the port closes, and only then; a
// driver that had the flag already, or refused it, is left alone.
std::vector<std::string> latencylog;
serialsr::latency setsit(int) {
    latencylog.push_back("set");
    return serialsr::latency::set;
}
serialsr::latency hadit(int) {
    latencylog.push_back("had");
    return serialsr::latency::alreadyset;
}
bool restores(int fd) {
    // The descriptor handed back still names the open port, even after Qt closed its own.
    latencylog.push_back(fcntl(fd, F_GETFD) >= 0 ? "restore" : "restore on a closed descriptor");
    return true;
}

TEST(LowLatency, TakenBackAtCloseOnlyWhenThisProgramSetIt) {
    const std::pair<serialsr::lowlatencyfn, std::vector<std::string>> cases[] = {
        {&setsit, {"set", "restore"}},
        {&hadit, {"had"}},
        {&refuse, {}},
    };
    for (const auto& [fn, want] : cases) {
        ptypair pty;
        latencylog.clear();
        serialsr::setlowlatency(fn, &restores);
        {
            QSerialPort port;
            port.setPortName(QString::fromStdString(pty.path));
            ASSERT_TRUE(serialsr::openport(port));
            port.close();
            port.close();                          // a second close undoes nothing twice
            ASSERT_TRUE(serialsr::openport(port)); // and a reopen asks afresh
        }                                          // closed by its destructor
        serialsr::setlowlatency(nullptr);
        std::vector<std::string> twice = want;
        twice.insert(twice.end(), want.begin(), want.end());
        EXPECT_EQ(latencylog, twice);
    }
}

} // namespace

// A pseudo-terminal carries no parity: the simulated device's port opens however often it is
// opened, by the window started again with the saved port and by "Select Port" in it, and
// the last open carries the whole image.
TEST_F(EndToEnd, SimulatedDevicesPortOpensEveryTime) {
    const QString image = writeimage(600);
    ASSERT_TRUE(sim.start({"--protocol", "1", "--expect", image, "--idle-ms", "20000"}));
    ASSERT_TRUE(leftat8o1(sim.port));
    addport("sim", sim.port);
    savesettings({{"port02name", "sim"}});
    open();
    settle();
    ASSERT_TRUE(Main()->Seriala->isOpen()) << details.join('|').toStdString();
    close();
    open(); // the second start, with the saved port
    settle();
    ASSERT_TRUE(Main()->Seriala->isOpen()) << details.join('|').toStdString();
    EXPECT_EQ(Main()->comnum->text(), "sim");
    portchoice([](select02port* w) {
        w->SerialPopup->setCurrentIndex(1);
        w->kok->click();
    });
    settle();
    ASSERT_TRUE(Main()->Seriala->isOpen()) << details.join('|').toStdString();
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    Main()->product->setCurrentIndex(3); // protocol 1
    select(image);
    Main()->download->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return Main()->Restart1->isEnabled(); }, 30000));
    Main()->Restart1->click();
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_EQ(sim.summary["match"], "yes");
}
