// The station window offscreen: its choices kept in station.ini, the ports its pattern
// matches listed as they come and go, Start only with a product, an image and ports, Stop
// and a second Stop, keyboard order and names, and 32 tiles readable on a 1366x768 screen.
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "app/stationchoices.h"
#include "app/stationtile.h"
#include "app/stationwindow.h"
#include "app/tilegrid.h"
#include "link/gui/openbinfile.h"

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

bool waitfor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QStringList listed(const QListWidget* l) {
    QStringList s;
    for (int i = 0; i < l->count(); ++i) s << l->item(i)->text();
    return s;
}

class StationWindowTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QString settings() const { return dir.filePath("settings"); }
    QString image() {
        const QString p = dir.filePath("fw.bin");
        QFile f(p);
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(300, '\x5a'));
        return p;
    }
    void TearDown() override { cbsr::setfilechooser(nullptr); }
    // The operator's choices in the window: the image, the first product, the slots under
    // the test's folder and a run log there.
    void choose(StationWindow& w, const QString& logname) {
        const QString fw = image();
        cbsr::setfilechooser([fw] { return fw; });
        w.image->click();
        QTest::keyClick(w.product, Qt::Key_Down);
        w.ports->setText(dir.filePath("slot*"));
        w.log->setText(dir.filePath(logname));
    }
};

TEST_F(StationWindowTest, ChoicesAreKeptInStationIniAndComeBack) {
    stationchoices c;
    c.product = "Morvik";
    c.image = "/images/unit 7.bin";
    c.ports = "/dev/serial/by-path/*usb-0:1.*";
    c.log = dir.filePath("runs.jsonl");
    c.restart = false;
    ASSERT_TRUE(c.save(settings()));
    EXPECT_EQ(stationchoices::load(settings()), c);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(QDir(settings()).entryList(QDir::Files), QStringList{"station.ini"});

    StationWindow w(settings());
    EXPECT_EQ(w.product->currentText(), "Morvik");
    EXPECT_EQ(w.imagepath(), "/images/unit 7.bin");
    EXPECT_EQ(w.image->text(), "unit 7.bin");
    EXPECT_EQ(w.ports->text(), c.ports);
    EXPECT_EQ(w.log->text(), c.log);
    EXPECT_FALSE(w.restart->isChecked());
    EXPECT_EQ(w.choices(), c);

    // Changed in the window and kept when it closes.
    QTest::keyClick(w.product, Qt::Key_Up);
    w.ports->setText("/dev/ttyUSB*");
    w.restart->setChecked(true);
    w.close();
    const stationchoices back = stationchoices::load(settings());
    EXPECT_EQ(back.product, "Strell-Without USB");
    EXPECT_EQ(back.ports, "/dev/ttyUSB*");
    EXPECT_TRUE(back.restart);
    EXPECT_EQ(back.image, c.image);
}

// What is not a regular file of a plausible size in station.ini's place gives the defaults at
// once: the window is neither held in open() nor fills the memory.
TEST_F(StationWindowTest, OddFilesInStationIniGiveTheDefaults) {
    const QString ini = stationchoices::path(settings());
    QDir().mkpath(settings());
    const std::vector<std::pair<const char*, std::function<bool()>>> cases{
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(ini).constData(), 0644) == 0; }},
        {"a link to /dev/zero", [&] { return QFile::link("/dev/zero", ini); }},
        {"a file larger than any station.ini",
         [&] {
             QFile f(ini);
             return f.open(QIODevice::WriteOnly) && f.write("product=Morvik\n") > 0 &&
                    f.resize(64 << 20);
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        QFile::remove(ini);
        ASSERT_TRUE(make());
        EXPECT_EQ(stationchoices::load(settings()), stationchoices{});
        StationWindow w(settings());
        EXPECT_EQ(w.product->currentIndex(), -1);
    }
    // A folder in its place: Start says the choices cannot be kept, and why.
    QFile::remove(ini);
    ASSERT_TRUE(QDir().mkdir(ini));
    StationWindow w(settings());
    w.show();
    choose(w, "runs.jsonl");
    w.startstop->click();
    EXPECT_TRUE(w.notes->text().startsWith("The choices could not be kept in "))
        << w.notes->text().toStdString();
    if (w.running()) w.startstop->click();
    if (w.running()) w.startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w.running(); }));
}

TEST_F(StationWindowTest, WithoutAFileTheChoicesAreEmptyAndStartWaits) {
    StationWindow w(settings());
    EXPECT_EQ(w.product->currentIndex(), -1);
    EXPECT_TRUE(w.imagepath().isEmpty());
    EXPECT_FALSE(w.startstop->isEnabled());
    // Each choice alone is not enough; the three together are.
    const QString fw = image();
    cbsr::setfilechooser([fw] { return fw; });
    w.image->click();
    EXPECT_EQ(w.imagepath(), fw);
    EXPECT_FALSE(w.startstop->isEnabled());
    w.ports->setText(dir.filePath("slot*"));
    EXPECT_FALSE(w.startstop->isEnabled());
    QTest::keyClick(w.product, Qt::Key_Down);
    EXPECT_EQ(w.product->currentText(), "Strell-Without USB");
    EXPECT_TRUE(w.startstop->isEnabled());
    w.ports->clear();
    EXPECT_FALSE(w.startstop->isEnabled());
    // A cancelled dialog keeps the image chosen before.
    cbsr::setfilechooser([] { return QString(); });
    w.image->click();
    EXPECT_EQ(w.imagepath(), fw);
}

// The image is checked against the product whenever either is chosen: the form says why it
// does not fit, in download-cli's words, and Start stays off until it fits.
TEST_F(StationWindowTest, AnImageThatDoesNotFitIsToldInTheFormAndKeepsStartOff) {
    StationWindow w(settings());
    w.show();
    w.ports->setText(dir.filePath("slot*"));
    auto file = [this](const char* name, int size) {
        const QString p = dir.filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, '\x5a'));
        return p;
    };
    const struct {
        QString path;
        const char* product;
        QString says; // empty: it fits
    } cases[] = {
        {file("big.bin", 70000), "Morvik",
         "big.bin (70000 bytes): Firmware image too large for this product (max 65536 bytes)."},
        {file("big.bin", 70000), "Quendal", ""}, // no block addressing: no limit
        {file("empty.bin", 0), "Quendal",
         "empty.bin (0 bytes): The image is empty: there is nothing to send."},
        {dir.filePath("gone.bin"), "Quendal", "gone.bin: No such file or directory"},
        {file("fine.bin", 65536), "Morvik", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.path) + " " + c.product);
        w.product->setCurrentIndex(w.product->findText(c.product));
        const QString path = c.path;
        cbsr::setfilechooser([path] { return path; });
        w.image->click();
        EXPECT_EQ(w.imagepath(), c.path);
        EXPECT_EQ(w.imagecheck->isVisible(), !c.says.isEmpty());
        if (c.says.isEmpty())
            EXPECT_TRUE(w.imagecheck->text().isEmpty()) << str(w.imagecheck->text());
        else
            EXPECT_TRUE(w.imagecheck->text().endsWith(c.says)) << str(w.imagecheck->text());
        EXPECT_EQ(w.startstop->isEnabled(), c.says.isEmpty());
    }
    // The product chosen after the image checks it again.
    w.product->setCurrentIndex(w.product->findText("Quendal"));
    cbsr::setfilechooser([&] { return dir.filePath("big.bin"); });
    w.image->click();
    EXPECT_TRUE(w.startstop->isEnabled());
    w.product->setCurrentIndex(w.product->findText("Morvik"));
    EXPECT_FALSE(w.startstop->isEnabled());
    EXPECT_TRUE(w.imagecheck->isVisible());
}

TEST_F(StationWindowTest, ThePortsThePatternMatchesAreListedAsTheyComeAndGo) {
    StationWindow w(settings());
    w.show();
    const QString a = dir.filePath("slot1"), b = dir.filePath("slot2"),
                  other = dir.filePath("bay1");
    w.ports->setText(dir.filePath("slot*"));
    EXPECT_EQ(w.matching->count(), 0);
    // Character devices stand in for ports; a plain file is no port.
    ASSERT_TRUE(QFile::link("/dev/null", a));
    ASSERT_TRUE(QFile::link("/dev/null", other));
    QFile plain(dir.filePath("slot9"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Listed by the window's own polling, without a nudge.
    ASSERT_TRUE(waitfor([&] { return w.matching->count() == 1; }))
        << listed(w.matching).join(',').toStdString();
    EXPECT_EQ(listed(w.matching), QStringList{a});
    ASSERT_TRUE(QFile::link("/dev/zero", b));
    ASSERT_TRUE(waitfor([&] { return w.matching->count() == 2; }));
    EXPECT_EQ(listed(w.matching), (QStringList{a, b}));
    ASSERT_TRUE(QFile::remove(a));
    ASSERT_TRUE(waitfor([&] { return w.matching->count() == 1; }));
    EXPECT_EQ(listed(w.matching), QStringList{b});
    w.ports->setText(dir.filePath("bay*"));
    EXPECT_EQ(listed(w.matching), QStringList{other}) << "a new pattern is matched at once";
}

TEST_F(StationWindowTest, StopLetsTheRunEndAndASecondStopInterrupts) {
    StationWindow w(settings());
    w.show();
    choose(w, "logs/runs.jsonl");
    ASSERT_TRUE(w.startstop->isEnabled());
    w.startstop->click();
    ASSERT_TRUE(w.running());
    EXPECT_EQ(w.startstop->text(), "&Stop");
    EXPECT_FALSE(w.ports->isEnabled()) << "the choices stay as the run took them";
    EXPECT_FALSE(w.product->isEnabled());
    EXPECT_TRUE(w.summary->text().contains(
        "Run log: " + QDir::toNativeSeparators(dir.filePath("logs/runs.jsonl"))))
        << w.summary->text().toStdString();
    // Start kept the choices.
    EXPECT_EQ(stationchoices::load(settings()), w.choices());
    w.startstop->click();
    EXPECT_TRUE(w.summary->text().contains("Stopping")) << w.summary->text().toStdString();
    if (w.running()) {
        EXPECT_EQ(w.startstop->text(), "&Interrupt");
        w.startstop->click();
    }
    ASSERT_TRUE(waitfor([&] { return !w.running(); }));
    EXPECT_EQ(w.startstop->text(), "&Start");
    EXPECT_TRUE(w.startstop->isEnabled());
    EXPECT_TRUE(w.ports->isEnabled());
    EXPECT_TRUE(w.summary->text().contains("Done: 0    Failed: 0"))
        << w.summary->text().toStdString();
}

TEST_F(StationWindowTest, TabGoesDownTheFormToStartAndEveryControlHasAName) {
    StationWindow w(settings());
    w.show();
    QApplication::setActiveWindow(&w);
    w.product->setFocus();
    const std::vector<QWidget*> order{w.product,     w.image,           w.ports,     w.matching,
                                      w.requireunit, w.recordsrequired, w.log,       w.records,
                                      w.stationname, w.operatorname,    w.workorder, w.restart,
                                      w.startstop};
    QTest::keyClick(w.product, Qt::Key_Down); // Start needs a choice of each to take the focus
    const QString fw = image();
    cbsr::setfilechooser([fw] { return fw; });
    w.image->click();
    w.ports->setText("/dev/ttyNONE*");
    w.product->setFocus();
    for (size_t i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << i;
    }
    for (QWidget* c : order)
        EXPECT_FALSE(c->accessibleName().isEmpty()) << c->metaObject()->className();
    EXPECT_FALSE(w.summary->accessibleName().isEmpty());
    EXPECT_FALSE(w.tiles->accessibleName().isEmpty());
    // The labels' mnemonics lead to their fields.
    QTest::keyClick(&w, Qt::Key_O, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.ports);
    QTest::keyClick(&w, Qt::Key_L, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.log);
    QTest::keyClick(&w, Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.records);
}

// At 32 ports on a 1366x768 screen (less a desktop panel) every tile keeps its verdict
// whole and large, and the form above them keeps its room.
TEST_F(StationWindowTest, ThirtyTwoTilesStayReadableOnASmallScreen) {
    for (int n : {1, 6, 32}) {
        SCOPED_TRACE(n);
        StationWindow w(settings());
        w.resize(1366, 768 - 48);
        w.show();
        for (int i = 0; i < n; ++i)
            w.tiles->add(new StationTile(QStringLiteral("/dev/serial/by-path/slot%1").arg(i + 1)));
        QApplication::processEvents();
        ASSERT_EQ(w.tiles->tiles().size(), n);
        const QRect room = w.tiles->rect();
        EXPECT_GE(w.tiles->height(), 450) << "the form and summary leave the tiles their room";
        for (StationTile* t : w.tiles->tiles()) {
            t->setstarted(1, "FT1234AB");
            t->setended(false, "port lost", 700, 1500, 1000);
            EXPECT_TRUE(room.contains(t->geometry()));
            const QFontMetrics big(t->verdictlabel->font());
            EXPECT_LE(big.horizontalAdvance("WAITING"), t->verdictlabel->width());
            EXPECT_GE(t->verdictlabel->height(), big.height());
            EXPECT_GE(QFontInfo(t->verdictlabel->font()).pixelSize(), 20);
            EXPECT_EQ(t->reasonlabel->text(), "port lost");
            // Every line whole, in its short form where the long one has no room.
            for (QLabel* l : {t->byteslabel, t->statelabel, t->seriallabel, t->reasonlabel}) {
                EXPECT_FALSE(l->text().contains(QChar(0x2026))) << l->text().toStdString();
                EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width())
                    << l->text().toStdString();
            }
            EXPECT_TRUE(
                t->byteslabel->text().startsWith(n == 32 ? "700/1500 · " : "700 / 1500 bytes · "))
                << t->byteslabel->text().toStdString();
            t->setwaiting();
            EXPECT_FALSE(t->statelabel->text().contains(QChar(0x2026)));
            EXPECT_LE(QFontMetrics(t->statelabel->font()).horizontalAdvance(t->statelabel->text()),
                      t->statelabel->width());
            EXPECT_TRUE(t->slotlabel->text().endsWith(t->slot().section('/', -1)));
        }
        EXPECT_TRUE(w.summary->isVisible());
        EXPECT_LE(w.summary->geometry().bottom(), w.centralWidget()->height());
    }
}

} // namespace

TEST_F(StationWindowTest, TheRecordsDatabaseIsKeptInStationIni) {
    stationchoices c;
    c.records = "postgresql://flasher@db.bench/devices?sslmode=require";
    ASSERT_TRUE(c.save(settings()));
    QFile f(stationchoices::path(settings()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        f.readAll().contains("records=postgresql://flasher@db.bench/devices?sslmode=require\n"));
    EXPECT_EQ(stationchoices::load(settings()).records, c.records);

    StationWindow w(settings());
    EXPECT_EQ(w.records->text(), c.records);
    EXPECT_EQ(w.choices(), c);
    w.records->setText("service=bench");
    w.close();
    EXPECT_EQ(stationchoices::load(settings()).records, "service=bench");
}

TEST_F(StationWindowTest, APasswordNeverReachesStationIni) {
    const std::vector<std::pair<QString, QString>> cases{
        {"postgresql://flasher:s3cr%40t@db.bench:5432/devices",
         "postgresql://flasher@db.bench:5432/devices"},
        {"postgresql://db.bench/devices?password=s3cr%40t&sslmode=require",
         "postgresql://db.bench/devices?sslmode=require"},
        {"postgres://flasher@db.bench/devices?PassWord=s3cr%40t",
         "postgres://flasher@db.bench/devices"},
        {"host=db.bench password=s3cr@t dbname=devices", "host=db.bench dbname=devices"},
        {"password = 's3cr@t x' host=db.bench", "host=db.bench"},
        {"host=db.bench dbname=devices", "host=db.bench dbname=devices"},
    };
    for (const auto& [typed, kept] : cases) {
        stationchoices c;
        c.records = typed;
        ASSERT_TRUE(c.save(settings()));
        QFile f(stationchoices::path(settings()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_FALSE(text.contains("s3cr")) << text.toStdString();
        EXPECT_TRUE(text.contains("records=" + kept.toUtf8() + "\n")) << text.toStdString();
    }

    // Typed in the window: the run gets it, the field and the file do not keep it.
    StationWindow w(settings());
    w.show();
    choose(w, "runs.jsonl");
    w.records->setText("postgresql://flasher:s3cr%40t@127.0.0.1:1/devices");
    EXPECT_EQ(w.choices().records, "postgresql://flasher@127.0.0.1:1/devices");
    ASSERT_TRUE(w.startstop->isEnabled());
    w.startstop->click();
    EXPECT_EQ(w.records->text(), "postgresql://flasher@127.0.0.1:1/devices");
    EXPECT_FALSE(w.records->isEnabled());
    EXPECT_TRUE(w.summary->text().contains("Database: ")) << w.summary->text().toStdString();
    EXPECT_FALSE(w.summary->text().contains("s3cr")) << w.summary->text().toStdString();
    QFile f(stationchoices::path(settings()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("s3cr"));
    if (w.running()) w.startstop->click();
    if (w.running()) w.startstop->click();
    ASSERT_TRUE(waitfor([&] { return !w.running(); }));
    EXPECT_FALSE(w.summary->text().contains("s3cr")) << w.summary->text().toStdString();
    w.close();
    StationWindow again(settings());
    EXPECT_EQ(again.records->text(), "postgresql://flasher@127.0.0.1:1/devices");
}
