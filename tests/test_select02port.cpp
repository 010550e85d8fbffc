#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>
#include <QTimer>
#include <memory>

#include "guifixture.h"
#include "link/gui/select02port.h"
#include "link/port/serialport.h"
#include "ptypair.h"

namespace {

struct PortWindow : guifixture {
    // Owns the pairs for the length of a test. Holding them by pointer keeps a reference to one
    // pair valid when a later addpty grows the vector.
    std::vector<std::unique_ptr<ptypair>> ptys;
    // A port the real QSerialPort can open.
    QString addpty(const QString& name) {
        ptys.push_back(std::make_unique<ptypair>());
        addport(name, QString::fromStdString(ptys.back()->path));
        return QString::fromStdString(ptys.back()->path);
    }
    // Returns an empty list when the file can't be opened, so a size check also catches a missing
    // file.
    QStringList filelines() {
        QFile f(dir.filePath("download.ini"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList l = QString::fromLatin1(f.readAll()).split('\n');
        // The text ends in a newline, so split leaves an empty last element: "a\nb\n" gives "a",
        // "b" and "". An empty file still splits into one empty string, so there is an element to
        // remove.
        l.removeLast();
        return l;
    }
};

// Size, places and fonts are required values, repeated here on purpose.
TEST_F(PortWindow, LayoutAndRows) {
    // The paths lead nowhere on purpose: ports are listed by name without being opened.
    addport("ttyS0", "/nonexistent/0");
    addport("ttyUSB0", "/nonexistent/1");
    addport("ttyACM0", "/nonexistent/2");
    open();
    portchoice([](select02port* w) {
        EXPECT_EQ(w->windowTitle(), "Select Port");
        EXPECT_EQ(w->size(), QSize(222, 104));
        // Equal minimum and maximum sizes mean the operator can't resize the window.
        EXPECT_EQ(w->minimumSize(), w->maximumSize());
        EXPECT_TRUE(w->isModal());
        EXPECT_FALSE(w->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_EQ(w->SerialPopup->geometry(), QRect(10, 14, 202, 20));
        EXPECT_EQ(w->kok->geometry(), QRect(151, 57, 61, 27));
        EXPECT_EQ(w->refresh->geometry(), QRect(10, 57, 60, 27));
        EXPECT_EQ(w->kquit->geometry(), QRect(82, 57, 61, 27));
        EXPECT_EQ(w->kok->font().pointSize(), 12);
        QStringList rows;
        for (int i = 0; i < w->SerialPopup->count(); ++i) rows << w->SerialPopup->itemText(i);
        // "none" takes row 0, so the port registered at index i sits at row i + 1. The other tests
        // rely on this when they select row 1 or 2.
        EXPECT_EQ(rows, QStringList({"none", "ttyS0", "ttyUSB0", "ttyACM0"}));
        EXPECT_EQ(w->SerialPopup->currentIndex(), 0);
        // Moves off row 0 first, otherwise the reset by refresh could not be seen.
        w->SerialPopup->setCurrentIndex(2);
        w->refresh->click();
        EXPECT_EQ(w->SerialPopup->currentIndex(), 0) << "refresh selects none again";
        w->kquit->click();
    });
    EXPECT_EQ(select02port::current(), nullptr);
}

TEST_F(PortWindow, OkStoresSavesAndOpens) {
    addpty("ttyS0");
    const QString location = addpty("ttyUSB0");
    open();
    EXPECT_EQ(Main()->comnum->text(), "none");
    portchoice([](select02port* w) {
        w->SerialPopup->setCurrentIndex(2);
        w->kok->click();
    });
    EXPECT_EQ(config::getstring("port02name"), "ttyUSB0");
    QStringList lines = filelines();
    // Stops the test on a short file, before the lines are indexed. A key and its value take one
    // line each, so the value follows its key.
    ASSERT_EQ(lines.size(), 256);
    EXPECT_EQ(lines[0], "port02name");
    EXPECT_EQ(lines[1], "ttyUSB0");
    EXPECT_TRUE(Main()->Seriala->isOpen());
    // QSerialPort gives the name without the leading "/dev/", and mid(5) drops those five
    // characters: "/dev/pts/7" becomes "pts/7".
    EXPECT_EQ(Main()->Seriala->portName(), location.mid(5)); // "pts/N"
    EXPECT_EQ(Main()->comnum->text(), "ttyUSB0");
    // Line settings of the device.
    EXPECT_EQ(Main()->Seriala->baudRate(), 38400);
    EXPECT_EQ(Main()->Seriala->parity(), QSerialPort::OddParity);
    EXPECT_EQ(Main()->Seriala->dataBits(), QSerialPort::Data8);
    EXPECT_EQ(Main()->Seriala->stopBits(), QSerialPort::OneStop);
    EXPECT_EQ(Main()->Seriala->flowControl(), QSerialPort::NoFlowControl);
    // Pending events run first, so that a report arriving late still counts against the empty
    // list.
    settle();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    // The position is recorded on close, in memory until the next save.
    EXPECT_TRUE(config::getpoz("select02port").left.has_value());
}

TEST_F(PortWindow, OkOnNoneAndQuitStoreNothing) {
    addpty("ttyS0");
    savesettings({{"port02name", "ttyS0"}});
    open();
    EXPECT_EQ(Main()->comnum->text(), "ttyS0");
    const QStringList before = filelines();
    // Pass 0 presses OK with "none" still selected, pass 1 selects a port and then quits. Both
    // must leave the stored name and the whole file as they were.
    for (int button = 0; button < 2; ++button) {
        portchoice([button](select02port* w) {
            if (button == 0) {
                w->kok->click();
            } else {
                w->SerialPopup->setCurrentIndex(1);
                w->kquit->click();
            }
        });
        EXPECT_EQ(config::getstring("port02name"), "ttyS0");
        EXPECT_EQ(filelines(), before);
        EXPECT_TRUE(Main()->Seriala->isOpen()) << "the saved port is opened again";
        EXPECT_EQ(Main()->comnum->text(), "ttyS0");
        EXPECT_TRUE(config::getpoz("select02port").top.has_value());
    }
}

TEST_F(PortWindow, PositionRoundTripAndOffScreen) {
    savesettings({{"select02port_left", "100"}, {"select02port_top", "120"}});
    QPoint seen;
    portchoice([&](select02port* w) {
        seen = w->pos();
        w->move(130, 140);
        w->kquit->click();
    });
    EXPECT_EQ(seen, QPoint(100, 120));
    EXPECT_EQ(config::getint("select02port_left"), 130);
    EXPECT_EQ(config::getint("select02port_top"), 140);

    // Left comes first, then top. Both values lie far outside a usual screen.
    config::putpoz("select02port", -5000, 90000);
    portchoice([&](select02port* w) {
        seen = w->pos();
        w->kquit->click();
    });
    // Only the rejection is checked; where the window goes instead is left open.
    EXPECT_NE(seen, QPoint(-5000, 90000)) << "an off-screen position is ignored";
}

TEST_F(PortWindow, SavedPortMatchesNamesLikeSettingsKeys) {
    struct Case {
        const char* what;
        std::vector<QString> names;
        const char* saved; // nullptr: no key
        int opened;        // index of the port expected open, -1 none
    };
    const Case cases[] = {
        {"letter case ignored", {"ttyS0", "ttyUSB0"}, "TTYusb0", 1},
        {"last of duplicates wins", {"dup", "other", "DUP"}, "dup", 2},
        {"absent key", {"ttyS0"}, nullptr, -1},
        {"no such port", {"ttyS0"}, "ttyS9", -1},
    };
    for (const Case& c : cases) {
        // The main window closes before its pseudo-terminals are destroyed. The port list and the
        // pairs are emptied together, so each row starts with only its own ports and its indexes
        // match locations.
        close();
        portlist.clear();
        ptys.clear();
        std::vector<QString> locations;
        for (const QString& n : c.names) locations.push_back(addpty(n));
        if (c.saved)
            savesettings({{"port02name", c.saved}});
        else
            QFile::remove(dir.filePath("download.ini"));
        open();
        settle();
        // An absent key or an unknown name is no error and brings no message, unlike a listed port
        // that fails to open.
        EXPECT_TRUE(messages.isEmpty()) << c.what;
        if (c.opened < 0) {
            EXPECT_FALSE(Main()->Seriala->isOpen()) << c.what;
            EXPECT_EQ(Main()->comnum->text(), "none") << c.what;
        } else {
            EXPECT_TRUE(Main()->Seriala->isOpen()) << c.what;
            // For the duplicates row, "dup" matches both index 0 and index 2, and the path
            // expected is locations[2], that of "DUP".
            EXPECT_EQ("/dev/" + Main()->Seriala->portName(), locations[c.opened]) << c.what;
            EXPECT_EQ(Main()->comnum->text(), QString(c.saved)) << "shown as stored: " << c.what;
        }
    }
}

TEST_F(PortWindow, PortThatCannotOpenIsReportedEachTime) {
    addport("ttyGone", "/nonexistent/ttyGone");
    savesettings({{"port02name", "ttyGone"}});
    open();
    settle();
    EXPECT_EQ(messages, QStringList{"Error opening device serial port."});
    ASSERT_EQ(details.size(), 1);
    EXPECT_TRUE(details[0].startsWith("/nonexistent/ttyGone: ")) << details[0].toStdString();
    EXPECT_FALSE(details[0].contains("dialout")) << "no permission fault, no group advice";
    EXPECT_EQ(Main()->comnum->text(), "none");
    // Emptied so that the comparison below counts only the report caused by the second choice.
    messages.clear();
    portchoice([](select02port* w) {
        w->SerialPopup->setCurrentIndex(1);
        w->kok->click();
    });
    settle();
    // The port window only answers; the port is opened once, after it has closed.
    EXPECT_EQ(messages, QStringList{"Error opening device serial port."});
}

TEST_F(PortWindow, PortHeldByAnotherProgram) {
    const QString location = addpty("ttyHeld");
    QSerialPort other;
    other.setPortName(location);
    ASSERT_TRUE(other.open(QIODevice::ReadWrite)); // takes the port exclusively
    savesettings({{"port02name", "ttyHeld"}});
    open();
    settle();
    EXPECT_EQ(messages, QStringList{"Error opening device serial port."});
    ASSERT_EQ(details.size(), 1);
    EXPECT_TRUE(details[0].startsWith(location + ": ")) << details[0].toStdString();
    // Its lock held by another program, not a matter of this user's rights.
    EXPECT_TRUE(details[0].contains("in use by another program")) << details[0].toStdString();
    EXPECT_FALSE(details[0].contains("dialout")) << details[0].toStdString();
    EXPECT_EQ(Main()->comnum->text(), "none");
}

// The settings file cannot be written (a folder in its place): the port chosen is used, and
// the operator is told once that it will not be kept.
TEST_F(PortWindow, SettingsThatCannotBeKeptAreToldOnce) {
    addpty("ttyS0");
    ASSERT_TRUE(QDir(dir.path()).mkdir("download.ini"));
    open();
    for (int i = 0; i < 2; ++i) {
        portchoice([](select02port* w) {
            w->SerialPopup->setCurrentIndex(1);
            w->kok->click();
        });
        settle();
        EXPECT_TRUE(Main()->Seriala->isOpen());
        EXPECT_EQ(Main()->comnum->text(), "ttyS0");
    }
    const QString told = "The chosen port is used now, but it could not be kept for the next "
                         "start: the settings file cannot be written.";
    EXPECT_EQ(messages, QStringList{told});
    ASSERT_EQ(details.size(), 1);
    EXPECT_TRUE(details[0].contains("download.ini")) << details[0].toStdString();
}

// The port chosen again during a transfer is a change of port: the device there may not be
// the one that heard the start frame, so the transfer ends and nothing more of it goes out.
// Select Port, then Quit or OK on the same port: the port is closed and opened again, and
// the transfer carries on. Another port ends it, and the operator is told.
TEST_F(PortWindow, ChoosingThePortAgain) {
    addpty("dev");
    addpty("other");
    ptypair& dev = *ptys[0];
    ptypair& other = *ptys[1];
    savesettings({{"port02name", "dev"}});
    open();
    Main()->Timer1->stop(); // ticks by hand
    ASSERT_TRUE(Main()->Seriala->isOpen());
    const QString image = dir.filePath("fw.bin");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100, '\x5A'));
    }
    Main()->product->setCurrentIndex(3); // protocol 1: the start frame goes with the choice
    cbsr::setfilechooser([image] { return image; });
    Main()->filename->click();
    inside().idle(); // the start frame's wait runs out
    Main()->download->click();
    const std::string request("\x11\xB0\x01\xC2", 4);
    dev.write(request);
    std::string got;
    // Start frame 4 bytes, then two data frames of 8 bytes, 12 each.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (got += dev.readall()).size() >= 28; }, 5000))
        << got.size();
    ASSERT_EQ(Main()->core().current(), serialsr::state::sending);

    portchoice([](select02port* w) { w->kquit->click(); });
    portchoice([](select02port* w) {
        w->SerialPopup->setCurrentIndex(1); // "dev", the port in use
        w->kok->click();
    });
    EXPECT_TRUE(Main()->Seriala->isOpen());
    EXPECT_EQ(Main()->core().current(), serialsr::state::sending);
    inside().idle();
    dev.write(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (got += dev.readall()).size() >= 40; }, 5000))
        << "the transfer goes on on the port opened again";
    EXPECT_EQ(Main()->core().image()->position(), 24u);
    settle();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();

    portchoice([](select02port* w) {
        w->SerialPopup->setCurrentIndex(2); // another port
        w->kok->click();
    });
    EXPECT_TRUE(Main()->Seriala->isOpen());
    EXPECT_EQ(Main()->core().current(), serialsr::state::portlost);
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_FALSE(Main()->Restart1->isEnabled());
    EXPECT_TRUE(Main()->filename->isEnabled()) << "the file can be chosen again";
    settle();
    EXPECT_EQ(messages, QStringList{serialsr::changedmessage});

    // Requests of either kind on the port open now reach the window and get no answer, now
    // or on a tick.
    const uint64_t framesout = Main()->core().stats().framesout;
    for (const std::string& ask : {request, std::string("\x10\xCB\xDB", 3)}) {
        const uint64_t before = Main()->core().stats().framesin;
        other.write(ask);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Main()->core().stats().framesin == before + 1; }, 5000));
        for (int t = 0; t < 10; ++t) Main()->Timer1_Action();
        settle(20);
        EXPECT_EQ(other.readall(), "") << "written after another port was chosen";
        EXPECT_EQ(Main()->core().stats().framesout, framesout);
    }
    EXPECT_EQ(Main()->core().image()->position(), 24u) << "the image went no further";
}

TEST(OpenFaultDetail, NamesTheReasonAndForPermissionTheFix) {
    // Root opens any port, so the permission case is checked on the text itself.
    const QString denied = serialsr::openfaultdetail("/dev/ttyUSB0", "Permission denied",
                                                     QSerialPort::PermissionError);
    EXPECT_TRUE(denied.startsWith("/dev/ttyUSB0: Permission denied.")) << denied.toStdString();
    EXPECT_TRUE(denied.contains("\"dialout\"") && denied.contains("log in again"))
        << denied.toStdString();
    const QString missing = serialsr::openfaultdetail("/dev/ttyUSB0", "No such file or directory",
                                                      QSerialPort::DeviceNotFoundError);
    // Comparing the whole text shows that nothing follows the reason when the fault is not one of
    // permission.
    EXPECT_EQ(missing, "/dev/ttyUSB0: No such file or directory.");
}

} // namespace
