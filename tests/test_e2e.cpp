// A firmware update through the real window, QSerialPort and a pseudo-terminal, against the
// device simulator.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>
#include <map>

#include "app/monitormodel.h"
#include "guifixture.h"
#include "transfer/stream.h"

namespace {

struct devsim {
    QProcess proc;
    QString port;
    std::map<QString, QString> summary;

    bool start(const QStringList& args) {
        proc.start(QStringLiteral(DEVSIM_PATH), args + QStringList{"--quiet"});
        if (!proc.waitForStarted(5000)) return false;
        while (!proc.canReadLine())
            if (!proc.waitForReadyRead(5000)) return false;
        const QString first = QString::fromLatin1(proc.readLine()).trimmed();
        if (!first.startsWith("PORT ")) return false;
        port = first.mid(5);
        return true;
    }
    // Waits for the simulator to end (it stops at the restart frame or when idle).
    int finish(int ms = 20000) {
        (void)QTest::qWaitFor([this] { return proc.state() == QProcess::NotRunning; }, ms);
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
            return -1;
        }
        for (const QByteArray& l : proc.readAllStandardOutput().split('\n')) {
            const int eq = l.indexOf('=');
            if (eq > 0) summary[QString::fromLatin1(l.left(eq))] = QString::fromLatin1(l.mid(eq + 1));
        }
        return proc.exitCode();
    }
    ~devsim() {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished();
        }
    }
};

struct EndToEnd : guifixture {
    devsim sim;

    QString writeimage(int n, unsigned seed = 1) {
        QString path = dir.filePath(QStringLiteral("fw%1.bin").arg(n));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray b;
        unsigned x = seed;
        for (int i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            b.append(static_cast<char>(x >> 16));
        }
        f.write(b);
        return path;
    }
    // The simulator's port becomes the saved port; the window opens it at start-up.
    void connect(const QStringList& args) {
        ASSERT_TRUE(sim.start(args));
        addport("sim", sim.port);
        savesettings({{"port02name", "sim"}});
        Main();
        ASSERT_TRUE(Main()->Seriala->isOpen());
        ASSERT_EQ(Main()->comnum->text(), "sim");
    }
    void select(const QString& path) {
        cbsr::setfilechooser([path] { return path; });
        Main()->filename->click();
    }
    // An operator's click comes long after the device answered the last frame. A command
    // sent inside the acknowledgement wait is parked, and an answer then leaves it parked.
    static void operatorpause() {
        ASSERT_TRUE(QTest::qWaitFor([] { return serialsr::ackwait == 0; }, 2000));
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("protocol %1 block %2 length %3 %4")
                         .arg(c.proto).arg(c.block).arg(c.length).arg(c.extra.join(' ')).toStdString());
        TearDown();
        SetUp();
        const QString image = writeimage(c.length, static_cast<unsigned>(c.length));
        connect(QStringList{"--protocol", QString::number(c.proto), "--block", QString::number(c.block),
                            "--expect", image, "--idle-ms", "3000"} + c.extra);
        Main()->product->setCurrentIndex(c.row);
        select(image);
        Main()->download->click();
        ASSERT_TRUE(QTest::qWaitFor([] { return Main()->Restart1->isEnabled(); }, 30000));
        EXPECT_EQ(Main()->dcount->text(), QStringLiteral("%1 / %1").arg(c.length));
        EXPECT_TRUE(Main()->filename->isEnabled());
        settle();
        EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
        operatorpause();
        Main()->Restart1->click();
        EXPECT_EQ(sim.finish(), 0);
        EXPECT_EQ(sim.summary["match"], "yes");
        EXPECT_EQ(sim.summary["restart"], "yes");
        EXPECT_EQ(sim.summary["badframes"], "0");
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
    operatorpause();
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
    EXPECT_EQ(Main()->dcount->text(), "8 / 40");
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
    // The window stays usable: product and file selection still work.
    Main()->product->setCurrentIndex(2);
    EXPECT_TRUE(Main()->filename->isEnabled());
}

} // namespace
