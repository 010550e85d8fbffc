// The station window's tiles and their grid, offscreen: what a tile shows for each thing the
// engine tells, and that 1 to 32 tiles fit their room and stay readable.
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "app/stationtile.h"
#include "app/tilegrid.h"

namespace {

TEST(StationTile, WaitsForItsFirstDeviceUntilOneBegins) {
    StationTile t("slot3");
    EXPECT_EQ(t.shown(), StationTile::verdict::waiting);
    EXPECT_TRUE(t.waiting());
    EXPECT_EQ(t.verdictlabel->text(), "WAITING");
    EXPECT_EQ(t.statelabel->text(), "waiting for a device");
    EXPECT_EQ(t.slotlabel->text(), "slot3");
    EXPECT_EQ(t.accessibleName(), "Slot slot3");
    EXPECT_TRUE(t.accessibleDescription().startsWith("WAITING"))
        << qPrintable(t.accessibleDescription());

    t.setstarted(2, "FT4ABC12");
    EXPECT_EQ(t.shown(), StationTile::verdict::flashing);
    EXPECT_FALSE(t.waiting());
    EXPECT_EQ(t.seriallabel->text(), "serial FT4ABC12");
    EXPECT_EQ(t.statelabel->text(), "device 2: flashing");
    EXPECT_EQ(t.bar->value(), 0);
}

TEST(StationTile, ShowsProgressAsBytesAndShareOfTheBar) {
    StationTile t("slot1");
    t.setstarted(1, QString());
    EXPECT_EQ(t.seriallabel->text(), "serial number unknown");
    t.setprogress(300, 1200);
    EXPECT_EQ(t.bar->value(), 25);
    EXPECT_TRUE(t.byteslabel->text().startsWith("300 / 1200 bytes"))
        << qPrintable(t.byteslabel->text());
    t.setprogress(1200, 1200);
    EXPECT_EQ(t.bar->value(), 100);
    t.setprogress(0, 0); // an empty image: no division, an empty bar
    EXPECT_EQ(t.bar->value(), 0);
}

TEST(StationTile, DoneShowsTheBytesAndTheRateOverTheDevicesTime) {
    StationTile t("slot1");
    t.setstarted(4, "S1");
    t.setended(true, QString(), 20000, 20000, 4000);
    EXPECT_EQ(t.shown(), StationTile::verdict::done);
    EXPECT_EQ(t.verdictlabel->text(), "DONE");
    EXPECT_EQ(t.byteslabel->text(), "20000 / 20000 bytes · 5.0 kB/s");
    EXPECT_EQ(t.statelabel->text(), "device 4 done");
    EXPECT_EQ(t.bar->value(), 100);
    EXPECT_TRUE(t.reasonlabel->text().isEmpty());
    EXPECT_NE(t.palette().color(QPalette::Window),
              StationTile("x").palette().color(QPalette::Window));
}

TEST(StationTile, AFailedDeviceKeepsItsReasonWhileTheTileWaitsForTheNext) {
    StationTile t("slot4");
    t.setstarted(1, "S4");
    t.setprogress(512, 1500);
    t.setended(false, "port lost", 512, 1500, 2000);
    EXPECT_EQ(t.shown(), StationTile::verdict::failed);
    EXPECT_EQ(t.verdictlabel->text(), "FAILED");
    EXPECT_EQ(t.reasonlabel->text(), "port lost");
    EXPECT_EQ(t.bar->value(), 34) << "the bar stays where the device left off";
    EXPECT_TRUE(t.accessibleDescription().startsWith("FAILED: port lost; device 1 failed"));

    t.setwaiting();
    EXPECT_TRUE(t.waiting());
    EXPECT_EQ(t.shown(), StationTile::verdict::failed);
    EXPECT_EQ(t.verdictlabel->text(), "FAILED");
    EXPECT_EQ(t.reasonlabel->text(), "port lost");
    EXPECT_EQ(t.statelabel->text(), "waiting for the next device");
    EXPECT_TRUE(
        t.accessibleDescription().startsWith("FAILED: port lost; waiting for the next device"));

    // The next device clears the last one's verdict and reason.
    t.setstarted(2, "S5");
    EXPECT_EQ(t.shown(), StationTile::verdict::flashing);
    EXPECT_TRUE(t.reasonlabel->text().isEmpty());
    EXPECT_EQ(t.seriallabel->text(), "serial S5");
}

TEST(StationTile, ASmallTileShowsItsLinesShortRatherThanCut) {
    StationTile t("slot7");
    t.resize(600, 300);
    t.show();
    t.setstarted(3, "S7");
    t.setended(false, "port lost", 12000, 24000, 4000, "the device was unplugged: I/O error");
    EXPECT_EQ(t.byteslabel->text(), "12000 / 24000 bytes · 3.0 kB/s");
    EXPECT_EQ(t.reasonlabel->toolTip(), "port lost: the device was unplugged: I/O error");
    EXPECT_TRUE(t.accessibleDescription().startsWith(
        "FAILED: port lost (the device was unplugged: I/O error); device 3 failed"));
    t.setwaiting();
    EXPECT_EQ(t.statelabel->text(), "waiting for the next device");
    t.resize(160, 130); // a tile of 32 on a 1366x768 screen
    QApplication::processEvents();
    EXPECT_EQ(t.byteslabel->text(), "12000/24000 · 3.0 kB/s");
    EXPECT_EQ(t.byteslabel->toolTip(), "12000 / 24000 bytes · 3.0 kB/s");
    EXPECT_EQ(t.statelabel->text(), "waiting");
    EXPECT_TRUE(t.accessibleDescription().startsWith(
        "FAILED: port lost (the device was unplugged: I/O error); waiting for the next device"))
        << "a screen reader hears the whole words";
}

// A tile says how its slot has done since Start and how old its verdict is; once the device
// has gone, the verdict stays but paler, so an old DONE does not pass for a new one.
TEST(StationTile, CountsAndTheAgeOfTheLastVerdictTellAnOldVerdictFromANewOne) {
    StationTile t("slot2");
    t.resize(400, 260);
    t.show();
    EXPECT_EQ(t.countslabel->text(), "0 done · 0 failed");
    t.setstarted(5, "S2");
    t.setended(true, QString(), 1500, 1500, 900);
    t.setcounts(4, 1);
    EXPECT_EQ(t.countslabel->text(), "4 done · 1 failed · last 0 s ago");
    EXPECT_TRUE(t.accessibleDescription().endsWith("4 done · 1 failed · last 0 s ago"));
    const QColor fresh = t.palette().color(QPalette::Window);
    t.setwaiting();
    EXPECT_EQ(t.verdictlabel->text(), "DONE");
    EXPECT_NE(t.palette().color(QPalette::Window), fresh) << "paler once the device has gone";
    QTest::qWait(1100);
    t.refreshage();
    EXPECT_EQ(t.countslabel->text(), "4 done · 1 failed · last 1 s ago");
    const std::pair<qint64, const char*> ages[] = {
        {59000, "59 s ago"}, {60000, "1 min ago"}, {3599000, "59 min ago"}, {7200000, "2 h ago"}};
    for (auto [ms, text] : ages) EXPECT_EQ(tileage(ms), text);
}

TEST(StationTile, RatesReadInBytesOrKilobytesPerSecond) {
    EXPECT_EQ(tilerate(1000, 0), "");
    EXPECT_EQ(tilerate(500, 1000), "500 B/s");
    EXPECT_EQ(tilerate(3456, 1000), "3.5 kB/s");
    EXPECT_EQ(tilerate(38400, 10000), "3.8 kB/s");
    EXPECT_EQ(tilebytes(0, 65536), "0 / 65536 bytes");
}

// ---- the grid ----------------------------------------------------------------------------

// The tiles' room in the station window on a 1366x768 screen: the form and the summary above
// and below them and the desktop's panel take some 230 pixels.
const QSize smallscreen(1346, 540);

TEST(TileGrid, ChoosesTheColumnsThatMakeTheTilesLargest) {
    EXPECT_EQ(tilegrid(1, smallscreen, 6).columns, 1);
    const tileshape six = tilegrid(6, smallscreen, 6);
    EXPECT_EQ(six.columns, 3);
    EXPECT_EQ(six.rows, 2);
    const tileshape many = tilegrid(32, smallscreen, 6);
    EXPECT_EQ(many.columns, 8);
    EXPECT_EQ(many.rows, 4);
    // A tall, narrow room stacks them.
    EXPECT_EQ(tilegrid(4, QSize(300, 1200), 6).columns, 1);
    EXPECT_EQ(tilegrid(0, smallscreen, 6).columns, 1);
}

TEST(TileGrid, EveryCountFrom1To32FitsWithoutOverlapOrEmptyColumns) {
    for (int n = 1; n <= 32; ++n) {
        SCOPED_TRACE(n);
        const tileshape s = tilegrid(n, smallscreen, 6);
        ASSERT_GE(s.columns * s.rows, n);
        EXPECT_LT((s.columns - 1) * s.rows, n) << "no empty column";
        EXPECT_LT(s.columns * (s.rows - 1), n) << "no empty row";
        const QRect room(QPoint(0, 0), smallscreen);
        for (int i = 0; i < n; ++i) {
            const QRect r = tilerect(s, i, 6);
            EXPECT_TRUE(room.contains(r)) << i;
            for (int j = 0; j < i; ++j) EXPECT_FALSE(r.intersects(tilerect(s, j, 6))) << i << j;
        }
        // Room for the seven lines of a tile at a bench's reading size.
        EXPECT_GE(s.tile.width(), 150);
        EXPECT_GE(s.tile.height(), 125);
    }
}

TEST(TileGrid, PlacesItsTilesInOrderAndKeepsThemReadableAt32) {
    TileGrid grid;
    grid.resize(smallscreen);
    grid.show();
    for (int i = 0; i < 32; ++i) grid.add(new StationTile(QStringLiteral("slot%1").arg(i + 1)));
    ASSERT_EQ(grid.tiles().size(), 32);
    EXPECT_EQ(grid.shape().columns, 8);
    QSet<int> rows;
    for (int i = 0; i < 32; ++i) {
        StationTile* t = grid.tile(i);
        EXPECT_EQ(t->slot(), QStringLiteral("slot%1").arg(i + 1));
        EXPECT_EQ(t->geometry(), tilerect(grid.shape(), i, TileGrid::gap));
        EXPECT_TRUE(t->isVisible());
        rows << t->y();
        // The verdict, in its largest word, fits its tile and is larger than the lines.
        t->setended(false, "port lost", 1, 2, 1);
        QApplication::processEvents();
        const QFontMetrics big(t->verdictlabel->font());
        EXPECT_LE(big.horizontalAdvance("WAITING"), t->verdictlabel->width()) << i;
        EXPECT_GE(QFontInfo(t->verdictlabel->font()).pixelSize(),
                  QFontInfo(t->statelabel->font()).pixelSize() * 3 / 2)
            << i;
        EXPECT_GE(t->verdictlabel->height(), big.height()) << i;
    }
    EXPECT_EQ(rows.size(), 4);
    // Ports that leave a run leave no tile behind.
    grid.clear();
    EXPECT_TRUE(grid.tiles().isEmpty());
    EXPECT_TRUE(grid.findChildren<StationTile*>().isEmpty());
}

TEST(TileGrid, ALongSlotNameKeepsItsEnd) {
    TileGrid grid;
    grid.resize(smallscreen);
    const QString name = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.3:1.0-port0";
    for (int i = 0; i < 32; ++i) grid.add(new StationTile(name));
    grid.show();
    QApplication::processEvents();
    StationTile* t = grid.tile(0);
    const QString shown = t->slotlabel->text();
    EXPECT_NE(shown, name) << "too long for a tile of 32";
    EXPECT_TRUE(shown.endsWith("1.0-port0")) << qPrintable(shown);
    EXPECT_LE(QFontMetrics(t->slotlabel->font()).horizontalAdvance(shown), t->width());
    EXPECT_EQ(t->slotlabel->toolTip(), name);
}

TEST(TileGrid, TilesTakeTheFocusInTheirOrder) {
    TileGrid grid;
    grid.resize(smallscreen);
    for (int i = 0; i < 6; ++i) grid.add(new StationTile(QStringLiteral("slot%1").arg(i + 1)));
    grid.show();
    QApplication::setActiveWindow(&grid);
    grid.tile(0)->setFocus();
    ASSERT_TRUE(grid.tile(0)->hasFocus());
    for (int i = 1; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(grid.tile(i)->hasFocus()) << i;
    }
}

} // namespace
