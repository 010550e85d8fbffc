#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <cstring>

#include "app/menubar.h"
#include "app/monitormodel.h"
#include "app/monitorview.h"
#include "guifixture.h"
#include "indicator/gui/cbkey.h"
#include "link/stream.h"
#include "ptypair.h"

namespace {

// The window with a pseudo-terminal as its saved port: the core writes its frames only to
// an open port.
struct Window : guifixture {
    ptypair dev; // the device's side, which nothing reads
    void SetUp() override {
        guifixture::SetUp();
        addport("dev", QString::fromStdString(dev.path));
        savesettings({{"port02name", "dev"}});
        open();
        ASSERT_TRUE(Main()->Seriala->isOpen());
    }
    QString writeimage(const QString& name, int n) {
        QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray b;
        for (int i = 0; i < n; ++i) b.append(static_cast<char>(i * 13 + 1));
        f.write(b);
        return path;
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> r;
        for (int i = 0; i < Main()->monitorrows->rowCount(); ++i)
            r.push_back(Main()->monitorrows->row(i));
        return r;
    }
    size_t sentrows() const { // rows of frames written: received ones are indented
        size_t n = 0;
        for (const auto& r : rows()) n += r[0] != ' ';
        return n;
    }
    void choose(int row) { Main()->product->setCurrentIndex(row); }
    void select(const QString& path) {
        cbsr::setfilechooser([path] { return path; });
        Main()->filename->click();
    }
};

// The first start: no port saved.
struct FirstStart : Window {
    void SetUp() override {
        guifixture::SetUp();
        open();
    }
};

// The window's layout and start-up state are requirements: the literals here are the
// required values, so a change to the constructor that moves one fails on purpose.
TEST_F(FirstStart, StartUpState) {
    MainWindow* w = Main();
    EXPECT_EQ(w->windowTitle(), "Download");
    EXPECT_EQ(w->centralWidget()->size(), QSize(590, 357));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w->key[i]->caption, QString::number(i + 1));
        EXPECT_TRUE(w->key[i]->lit);
        EXPECT_EQ(w->key[i]->textsize, 16);
        EXPECT_EQ(w->key[i]->geometry(), QRect(14, QList<int>{13, 53, 92, 200, 300}[i], 28, 28));
    }
    EXPECT_EQ(w->comnum->text(), "none");
    EXPECT_EQ(w->product->currentText(), "Select Product");
    EXPECT_EQ(w->product->count(), 6);
    EXPECT_FALSE(w->filename->isEnabled());
    EXPECT_FALSE(w->download->isEnabled());
    EXPECT_FALSE(w->Restart1->isEnabled());
    EXPECT_EQ(w->desc->count(), 0);
    EXPECT_EQ(w->monitorrows->rowCount(), 0);
    EXPECT_EQ(w->pbar->value(), 0);
    EXPECT_EQ(w->pbar->maximum(), 100);
    EXPECT_EQ(w->dcount->text(), "0000");
    EXPECT_EQ(inside().protocol(), 1);
    EXPECT_EQ(inside().blocklen(), 256);
    EXPECT_EQ(w->core().current(), serialsr::state::noimage);
    EXPECT_TRUE(w->Timer1->isActive());
    EXPECT_EQ(w->Timer1->interval(), 50);
    EXPECT_TRUE(messages.isEmpty());

    const std::pair<QWidget*, QRect> places[] = {
        {w->comnum, {55, 13, 150, 28}},      {w->product, {55, 53, 150, 27}},
        {w->filename, {54, 92, 150, 28}},    {w->desc, {8, 128, 197, 66}},
        {w->pbar, {9, 236, 196, 18}},        {w->RoundRectangle5, {9, 266, 196, 26}},
        {w->StaticText5, {9, 266, 196, 26}}, {w->dcount, {14, 268, 171, 20}},
        {w->monitor, {216, 13, 354, 324}},   {w->download, {55, 200, 150, 28}},
        {w->Restart1, {54, 300, 150, 28}},
    };
    for (auto& [widget, rect] : places)
        EXPECT_EQ(widget->geometry(), rect) << widget->metaObject()->className();
    for (QPushButton* b : {w->comnum, w->filename, w->download, w->Restart1})
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
}

// main() makes the window and owns it; Main() finds it while it lives, and only then.
TEST_F(Window, MainReturnsTheWindowWhileItLives) {
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Main(), window.get());
    // The core's rows go to its monitor.
    inside().cmdout(std::string("\x01\xB0\x04\xB5", 4), frames::kind::restart);
    EXPECT_EQ(Main()->monitorrows->rowCount(), 1);
    EXPECT_EQ(Main()->monitorrows->row(0), "01 B0 04 B5 ");
    close();
    EXPECT_EQ(Main(), nullptr);
    // A new window starts with a core of its own: nothing of the one before is left.
    MainWindow* again = open();
    EXPECT_EQ(Main(), again);
    EXPECT_EQ(inside().ackwait(), 0) << "no wait left from the frame before";
    EXPECT_EQ(again->monitorrows->rowCount(), 0);
}

TEST_F(Window, MenuBar) {
    MenuBar* m = MenuBar1();
    ASSERT_EQ(Main()->menuBar(), m);
    EXPECT_EQ(m->FileMenu->title(), "&File");
    EXPECT_EQ(m->FileQuit->text(), "&Quit");
    EXPECT_EQ(m->FileQuit->shortcut(), QKeySequence("Ctrl+Q"));
    QStringList edit;
    for (QAction* a : m->EditMenu->actions())
        edit << (a->isSeparator() ? "-" : a->text() + "|" + a->shortcut().toString());
    EXPECT_EQ(edit, QStringList({"&Undo|Ctrl+Z", "-", "Cu&t|Ctrl+X", "&Copy|Ctrl+C",
                                 "&Paste|Ctrl+V", "&Delete|", "-", "Select &All|Ctrl+A"}));
}

TEST_F(Window, ProductChoiceSetsProtocol) {
    struct Step {
        int row;
        int32_t protocol, blocklen;
        bool fileenabled;
    };
    // Each sequence runs from start-up; only rows 1 and 2 write the block mask.
    const std::vector<std::vector<Step>> sequences = {
        {{1, 3, 127, true}, {3, 1, 127, true}},
        {{2, 3, 255, true}, {4, 2, 255, true}},
        {{5, 1, 256, true}, {0, 1, 256, false}},
        {{4, 2, 256, true}, {0, 2, 256, false}, {1, 3, 127, true}},
    };
    for (const auto& seq : sequences) {
        close(); // a new window: a core of its own
        open();
        for (const Step& s : seq) {
            choose(s.row);
            EXPECT_EQ(inside().protocol(), s.protocol) << "row " << s.row;
            EXPECT_EQ(inside().blocklen(), s.blocklen) << "row " << s.row;
            EXPECT_EQ(Main()->filename->isEnabled(), s.fileenabled) << "row " << s.row;
        }
    }
    // Typed text is never added as a row.
    Main()->product->setFocus();
    QTest::keyClicks(Main()->product, "Other");
    QTest::keyClick(Main()->product, Qt::Key_Return);
    EXPECT_EQ(Main()->product->count(), 6);
}

// Another format drops the image chosen, also in the middle of a pass: nothing made for the
// product before may reach the device, so the file must be chosen again. A product of the
// same format keeps it.
TEST_F(Window, ProductOfAnotherFormatDropsTheImage) {
    Main()->Timer1->stop();
    choose(3); // protocol 1
    const QString image = writeimage("twenty.bin", 20);
    select(image);
    choose(5); // protocol 1 too
    settle();
    EXPECT_TRUE(messages.isEmpty());
    ASSERT_NE(Main()->core().image(), nullptr);
    EXPECT_TRUE(Main()->download->isEnabled());
    inside().idle();
    Main()->download->click();
    ASSERT_EQ(sentrows(), 2u) << "the start frame and the first data frame";

    choose(2); // protocol 3
    settle();
    EXPECT_EQ(messages, QStringList{serialsr::productchangedmessage});
    EXPECT_EQ(Main()->core().image(), nullptr);
    EXPECT_EQ(Main()->core().current(), serialsr::state::noimage);
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_FALSE(Main()->Restart1->isEnabled());
    EXPECT_TRUE(Main()->filename->isEnabled()) << "the file can be chosen again";
    inside().idle();
    Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    EXPECT_EQ(sentrows(), 2u) << "a request gets nothing of the image dropped";
    select(image);
    EXPECT_TRUE(Main()->download->isEnabled());
}

TEST_F(Window, TickCountsTheWaitDown) {
    Main()->Timer1->stop(); // ticks are driven by hand
    serialsr::probe p = inside();
    const std::string frame = "\x01\xB0\x04\xB5";
    // A frame written starts the wait; after `elapsed` ticks of it, or after an answer that
    // ended it (the command is then parked with no wait left), a second frame is parked and
    // goes out on the tick `sentat`.
    struct Case {
        int elapsed;
        bool answered;
        int sentat;
    };
    const Case cases[] = {{0, false, 5}, {1, false, 4}, {3, false, 2}, {2, true, 1}};
    for (const Case& c : cases) {
        p.cmdout(frame, frames::kind::unknown);
        for (int t = 0; t < c.elapsed; ++t) Main()->Timer1_Action();
        p.cmdout(frame, frames::kind::unknown);
        ASSERT_EQ(p.delaycmd(), frame) << "parked";
        if (c.answered) Main()->core().datain(std::string("\x20\x01\x21", 3));
        const size_t before = sentrows();
        for (int t = 1; t <= 6; ++t) {
            Main()->Timer1_Action();
            EXPECT_EQ(sentrows() - before, t >= c.sentat ? 1u : 0u)
                << "elapsed " << c.elapsed << " tick " << t;
        }
        p.idle();
    }
    // Nothing parked: the wait counts down one a tick and ticks write nothing.
    p.cmdout(frame, frames::kind::unknown);
    const size_t before = sentrows();
    for (int t = 1; t <= serialsr::ackticks + 1; ++t) {
        Main()->Timer1_Action();
        EXPECT_EQ(p.ackwait(), std::max(serialsr::ackticks - t, 0)) << "tick " << t;
    }
    EXPECT_EQ(sentrows(), before);
}

TEST_F(Window, PressesWaitForAnIdleLink) {
    Main()->Timer1->stop();
    choose(3); // protocol 1
    select(writeimage("twenty.bin", 20));
    ASSERT_EQ(rows().size(), 1u) << "start frame";
    ASSERT_EQ(inside().ackwait(), serialsr::ackticks);

    // Send inside the start frame's wait: nothing is parked, the buttons go at once.
    Main()->download->click();
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_FALSE(Main()->filename->isEnabled());
    EXPECT_TRUE(inside().delaycmd().empty());
    EXPECT_EQ(rows().size(), 1u);
    // The device acknowledges: the wait ends and the press goes at once, so the first eight
    // bytes lead.
    Main()->core().datain(std::string("\x20\x01\x21", 3));
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(rows()[2].substr(0, 9), "09 B0 01 ");
    EXPECT_EQ(counter(), "8 / 20");

    // Requests take the rest in order; the request after the short last frame is the
    // device's word that it has the whole image, and only it enables Restart.
    for (int i = 0; i < 2; ++i) Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    EXPECT_EQ(counter(), "20 / 20");
    EXPECT_FALSE(Main()->Restart1->isEnabled()) << "every byte out, not yet confirmed";
    Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    ASSERT_TRUE(Main()->Restart1->isEnabled());
    const auto r = rows();
    ASSERT_EQ(r.size(), 8u) << "the last request gets no answer";
    EXPECT_EQ(r[4].substr(0, 9), "09 B0 01 ");
    EXPECT_EQ(r[6].substr(0, 9), "05 B0 01 ");

    // Restart while a frame still awaits its acknowledgement: it goes once the wait is over.
    inside().cmdout(frames::ask(), frames::kind::unknown);
    Main()->Restart1->click();
    EXPECT_FALSE(Main()->Restart1->isEnabled());
    EXPECT_EQ(Main()->core().current(), serialsr::state::restarting);
    EXPECT_NE(rows().back(), "01 B0 04 B5 ");
    Main()->core().datain(std::string("\x20\x01\x21", 3));
    EXPECT_EQ(rows().back(), "01 B0 04 B5 ");
    EXPECT_EQ(Main()->core().current(), serialsr::state::restarted);
}

// Each press is taken once: a second Send while the first waits, or a second Restart, adds
// nothing. (A file choice drops waiting presses, and Restart is usable only after the end
// step, so a Send and a Restart never wait together.)
TEST_F(Window, PressesWaitingForTheLinkAreTakenOnce) {
    Main()->Timer1->stop();
    choose(3);
    select(writeimage("sixteen.bin", 16));
    Main()->download->click(); // inside the start frame's wait
    EXPECT_FALSE(Main()->core().presssend().empty()) << "Send is under way already";
    Main()->core().datain(std::string("\x20\x01\x21", 3)); // the wait ends
    for (int t = 0; t < 10; ++t) Main()->Timer1_Action();
    for (int i = 0; i < 2; ++i) Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    ASSERT_TRUE(Main()->Restart1->isEnabled());
    // A frame of the test's own awaits its acknowledgement: the presses wait for the link.
    inside().cmdout(frames::ask(), frames::kind::unknown);
    Main()->Restart1->click();
    Main()->core().pressrestart();
    EXPECT_EQ(Main()->core().current(), serialsr::state::restarting);
    for (int t = 0; t < 10; ++t) Main()->Timer1_Action();
    std::vector<std::string> sent;
    for (const auto& r : rows())
        if (r[0] != ' ') sent.push_back(r.substr(0, 9));
    EXPECT_EQ(sent, (std::vector<std::string>{"01 B0 00 ", "09 B0 01 ", "09 B0 01 ", "10 CB DB ",
                                              "01 B0 04 "}));
    EXPECT_EQ(Main()->core().current(), serialsr::state::restarted);
}

// After a finished transfer, a new file makes "Restart Device" unusable until the new
// image's end step: the device holds the old image only in part from the new start frame on.
TEST_F(Window, RestartWaitsForTheNewImagesEnd) {
    for (int row : {3, 2}) { // protocol 1, protocol 3
        SCOPED_TRACE(row);
        close();
        open();
        Main()->Timer1->stop();
        choose(row);
        auto ask = [] { Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4)); };
        auto send = [] {
            inside().idle(); // the wait of the frame before runs out
            Main()->download->click();
        };
        select(writeimage("first.bin", 5));
        send();
        for (int i = 0; i < 4 && !Main()->Restart1->isEnabled(); ++i) ask();
        ASSERT_TRUE(Main()->Restart1->isEnabled()) << "the first image went out";

        select(writeimage("second.bin", 40));
        EXPECT_FALSE(Main()->Restart1->isEnabled());
        Main()->core().pressrestart(); // not even from elsewhere
        EXPECT_NE(Main()->core().current(), serialsr::state::restarting);
        send();
        int asked = 0;
        for (; Main()->core().current() != serialsr::state::ended && asked < 20; ++asked) {
            EXPECT_FALSE(Main()->Restart1->isEnabled()) << "request " << asked;
            ask();
            Main()->Timer1_Action();
        }
        EXPECT_GE(asked, 5) << "five data frames";
        EXPECT_TRUE(Main()->Restart1->isEnabled());
        EXPECT_EQ(counter(), "40 / 40");
        for (const auto& r : rows()) EXPECT_NE(r.substr(0, 9), "01 B0 04 ") << "no restart frame";
    }
}

TEST_F(Window, TransferButtonsAndCounter) {
    choose(3); // protocol 1
    select(writeimage("five.bin", 5));
    EXPECT_EQ(Main()->desc->count(), 2);
    EXPECT_EQ(Main()->desc->item(0)->text(),
              QFileInfo(dir.filePath("five.bin")).absoluteFilePath());
    EXPECT_EQ(Main()->desc->item(1)->text(), "five.bin");
    EXPECT_EQ(counter(), "0 / 100") << "reset before the new maximum is set";
    EXPECT_EQ(Main()->pbar->maximum(), 5);
    EXPECT_TRUE(Main()->download->isEnabled());
    EXPECT_EQ(rows(), std::vector<std::string>{"01 B0 00 B1 "});

    inside().idle();
    Main()->download->click();
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].substr(0, 9), "06 B0 01 ");
    EXPECT_EQ(counter(), "5 / 5");
    EXPECT_EQ(Main()->pbar->value(), 5);
    // Every byte out: nothing is usable until the device's next request confirms it.
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_FALSE(Main()->filename->isEnabled());
    EXPECT_FALSE(Main()->Restart1->isEnabled());
    Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    EXPECT_EQ(rows().size(), 3u) << "the request after the last frame gets no answer";
    // Finished: select and restart usable, send not.
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_TRUE(Main()->filename->isEnabled());
    EXPECT_TRUE(Main()->Restart1->isEnabled());

    Main()->Restart1->click();
    EXPECT_EQ(rows().back(), "01 B0 04 B5 ");
    EXPECT_FALSE(Main()->Restart1->isEnabled());

    inside().idle(); // the restart frame's wait runs out
    // The same file again sends its start frame; a cancelled selection then empties the
    // lists and resets the counter against the old maximum, and leaves the pass as it was:
    // the device's 0xCB request is still answered.
    select(dir.filePath("five.bin"));
    cbsr::setfilechooser([] { return QString(); });
    Main()->filename->click();
    EXPECT_EQ(Main()->desc->count(), 0);
    EXPECT_EQ(Main()->monitorrows->rowCount(), 0);
    EXPECT_EQ(counter(), "0 / 5");
    EXPECT_NE(Main()->core().image(), nullptr) << "the image stays open";
    Main()->core().datain(std::string("\x10\xCB\xDB", 3));
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].substr(0, 9), "06 B0 01 ");
}

TEST_F(Window, StalledTransferSaysHowFarItGotAndCanStartOver) {
    Main()->Timer1->stop();
    choose(3); // protocol 1
    select(writeimage("big.bin", 20000));
    inside().idle();
    Main()->download->click();
    for (int i = 0; i < 150; ++i) Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    EXPECT_EQ(counter(), "1208 / 20000");
    EXPECT_FALSE(Main()->filename->isEnabled());
    for (int t = 0; t < inside().stallticks(); ++t) Main()->Timer1_Action();
    settle();
    EXPECT_TRUE(messages.isEmpty()) << "10 s have not passed since the last request";
    Main()->Timer1_Action();
    settle();
    EXPECT_EQ(messages, QStringList{"The device stopped asking for data after 1,208 of 20,000 "
                                    "bytes. Check the device and the product chosen, then "
                                    "select the file again to start over."});
    EXPECT_TRUE(Main()->filename->isEnabled());
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_FALSE(Main()->Restart1->isEnabled());

    // Starting over: the file again sends the start frame, and Send the first data frame.
    select(writeimage("big.bin", 20000));
    EXPECT_EQ(rows(), std::vector<std::string>{"01 B0 00 B1 "});
    EXPECT_TRUE(Main()->download->isEnabled());
    inside().idle();
    Main()->download->click();
    EXPECT_EQ(counter(), "8 / 20000");
}

TEST_F(Window, Protocol3WaitsForTheSendPress) {
    choose(2);
    select(writeimage("p3.bin", 300));
    EXPECT_EQ(Main()->monitorrows->rowCount(), 0);
    Main()->download->click();
    EXPECT_EQ(rows(), std::vector<std::string>{"01 B0 00 B1 "});
    EXPECT_FALSE(Main()->filename->isEnabled());
    EXPECT_FALSE(Main()->download->isEnabled());
}

// An empty file: a device told to start a download and given nothing holds no firmware.
TEST_F(Window, EmptyImageIsRefusedWhenChosen) {
    for (int product : {2, 3, 4}) { // protocols 3, 1 and 2
        SCOPED_TRACE(product);
        messages.clear();
        choose(product);
        Main()->monitorrows->clear();
        select(writeimage("empty.bin", 0));
        settle();
        EXPECT_EQ(messages, QStringList{"The image is empty: there is nothing to send."});
        EXPECT_EQ(Main()->core().image(), nullptr);
        EXPECT_FALSE(Main()->download->isEnabled());
        EXPECT_TRUE(rows().empty()) << "no start frame";
    }
}

// Refused when chosen: nothing of it can go out, so Send is not usable.
TEST_F(Window, ImageTooLargeForProtocol3IsRefusedWhenChosen) {
    choose(1);
    select(writeimage("big.bin", 65537));
    settle();
    EXPECT_EQ(messages,
              QStringList{"Firmware image too large for this product (max 65536 bytes)."});
    EXPECT_EQ(Main()->core().image(), nullptr);
    EXPECT_EQ(Main()->desc->count(), 0);
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_TRUE(Main()->filename->isEnabled());
    Main()->core().presssend();
    Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    EXPECT_EQ(rows(), std::vector<std::string>{"   11 B0 01 C2"}) << "a request, no answer";
    // The largest image protocol 3 can address is taken.
    messages.clear();
    select(writeimage("max.bin", 65536));
    settle();
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(Main()->download->isEnabled());
}

TEST_F(Window, UnreadableImageLeavesNothingToSend) {
    Main()->Timer1->stop();
    choose(3);
    select(writeimage("good.bin", 20));
    ASSERT_TRUE(Main()->download->isEnabled());
    select(dir.filePath("gone.bin"));
    settle();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0],
              "Cannot open the firmware image \"gone.bin\": No such file or directory.");
    // Nothing names the image chosen before any more, so it must not go out either.
    EXPECT_EQ(Main()->desc->count(), 0);
    EXPECT_FALSE(Main()->download->isEnabled());
    EXPECT_EQ(Main()->core().image(), nullptr);
    for (const char* ask : {"\x11\xB0\x01\xC2", "\x10\xCB\xDB"})
        Main()->core().datain(std::string(ask, std::strlen(ask)));
    EXPECT_EQ(Main()->monitorrows->rowCount(), 2) << "two requests, no answer";
    // A file that opens makes Send usable again.
    select(writeimage("good.bin", 20));
    EXPECT_TRUE(Main()->download->isEnabled());
    EXPECT_EQ(Main()->desc->count(), 2);
}

TEST_F(Window, MessagesWaitForTheHandlerAndNeverReenterTheReceivePath) {
    choose(3);
    std::string reason;
    ASSERT_EQ(Main()->core().chooseimage(
                  serialsr::binstream::frombytes(std::vector<uint8_t>(64, 0xAA)), reason),
              serialsr::choice::opened);
    Main()->monitorrows->clear(); // the start frame
    inside().idle();
    int displayed = 0;
    MainWindow::setmessagedisplay([&](const QString&, const QString&) {
        ++displayed;
        // While the box is up, the event loop delivers more bytes: two requests.
        Main()->core().datain(std::string("\x11\xB0\x01\xC2\x11\xB0", 6));
        Main()->core().datain(std::string("\x01\xC2", 2));
    });
    Main()->message("first");
    Main()->message("first"); // the same text waiting already: shown once
    EXPECT_EQ(displayed, 0) << "never shown inside the caller";
    settle();
    EXPECT_EQ(displayed, 1);
    // Both requests were parsed once each, in order: two rows in, two data frames out.
    auto r = rows();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "   11 B0 01 C2");
    EXPECT_EQ(r[1].substr(0, 9), "09 B0 01 ");
    EXPECT_EQ(r[2], "   11 B0 01 C2");
    EXPECT_EQ(r[3].substr(0, 9), "09 B0 01 ");
    EXPECT_EQ(Main()->core().image()->position(), 16u);
}

// Notes what the counter and the bar show each time they are painted.
struct paintlog : QObject {
    QStringList counter;
    QList<int> bar;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && o == Main()->dcount) counter << Main()->dcount->text();
        if (e->type() == QEvent::Paint && o == Main()->pbar) bar << Main()->pbar->value();
        return false;
    }
};

TEST_F(Window, CounterAndBarFollowAtTheDisplaysPaceAndEndOnTheLastPosition) {
    Main()->Timer1->stop();
    choose(3); // protocol 1
    select(writeimage("many.bin", 2000));
    paintlog log;
    Main()->dcount->installEventFilter(&log);
    Main()->pbar->installEventFilter(&log);
    inside().idle();
    Main()->download->click(); // the first eight bytes
    // The device asks for the rest faster than any eye can follow, and once more after the
    // last byte (which ends the transfer): 250 requests before the event loop runs again.
    const QString before = Main()->dcount->text();
    for (int i = 0; i < 250; ++i) Main()->core().datain(std::string("\x11\xB0\x01\xC2", 4));
    ASSERT_TRUE(Main()->Restart1->isEnabled()) << "transfer finished";
    EXPECT_EQ(Main()->progress(), 2000) << "the position is stored at once";
    EXPECT_FALSE(Main()->progressshown());
    EXPECT_EQ(Main()->dcount->text(), before) << "not redrawn for every answer";
    // Once the display catches up, the last paint of each shows the final position.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return !log.counter.isEmpty() && log.counter.last() == "2000 / 2000" &&
                   !log.bar.isEmpty() && log.bar.last() == 2000;
        },
        5000))
        << log.counter.join('|').toStdString();
    EXPECT_EQ(log.counter.count("2000 / 2000"),
              log.counter.size() - log.counter.indexOf("2000 / 2000"))
        << "nothing older is painted after the final position";
}

TEST_F(Window, MonitorDrawsEachRowWhereItsTextGoes) {
    // Hex rows are put together from drawn byte pairs, other rows drawn as text: either
    // way the ink must span the text's own width, and leading spaces must indent.
    const std::vector<std::string> texts = {"09 B0 01 00 FF 7A 3C 5D 88 E1 0F 4B ",
                                            "   11 B0 01 C2", "buff overflow"};
    for (const auto& t : texts) Main()->monitorrow(t);
    MonitorView* v = Main()->monitor;
    const QImage img = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb base = v->palette().color(QPalette::Base).rgb();
    const QFontMetrics fm(v->font());
    const int h = v->rowheight();
    std::vector<int> lefts;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        int left = img.width(), right = -1;
        for (int y = static_cast<int>(i) * h; y < static_cast<int>(i + 1) * h; ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) != base) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        ASSERT_GE(right, left) << "no ink";
        const QString text = QString::fromStdString(texts[i]).trimmed();
        EXPECT_NEAR(right - left + 1, fm.boundingRect(text).width(), 2);
        lefts.push_back(left);
    }
    EXPECT_NEAR(lefts[1] - lefts[0], fm.horizontalAdvance(QStringLiteral("   ")), 2);
}

TEST_F(Window, MonitorFollowsTheNewestRowUntilScrolledAway) {
    MonitorView* v = Main()->monitor;
    QScrollBar* sb = v->verticalScrollBar();
    auto newest = [&] { return v->indexAt(QPoint(5, v->viewport()->height() - 2)).row(); };
    auto caughtup = [&] {
        return QTest::qWaitFor([&] { return !v->behind(); }, 2000) && sb->maximum() > 0;
    };
    // Rows in bursts, as answers come: each catch-up shows the newest row at the bottom.
    int n = 0;
    for (int burst = 0; burst < 5; ++burst) {
        for (int i = 0; i < 40; ++i, ++n) Main()->monitorrow("row " + std::to_string(n));
        ASSERT_TRUE(caughtup());
        EXPECT_EQ(sb->value(), sb->maximum()) << "burst " << burst;
        EXPECT_EQ(Main()->monitorrows->rowCount() - 1, n - 1);
        EXPECT_GE(newest(), n - 2) << "burst " << burst << ": the newest rows are not in view";
    }
    // Scrolled up by the operator: new rows no longer move the view.
    sb->setValue(sb->maximum() / 2);
    const int kept = sb->value();
    for (int i = 0; i < 40; ++i, ++n) Main()->monitorrow("row " + std::to_string(n));
    ASSERT_TRUE(caughtup());
    EXPECT_EQ(sb->value(), kept);
    // Back at the bottom, it follows again.
    sb->setValue(sb->maximum());
    for (int i = 0; i < 40; ++i, ++n) Main()->monitorrow("row " + std::to_string(n));
    ASSERT_TRUE(caughtup());
    EXPECT_EQ(sb->value(), sb->maximum());
    EXPECT_GE(newest(), n - 2);
}

TEST_F(Window, MonitorOnScreenIsWhatTheViewHas) {
    // The rows are moved on screen when a few come and painted again when a page or more
    // does, and the scroll bar is painted again only when its look changes: what reaches
    // the screen must still be what a fresh paint shows, whether the view follows, was
    // scrolled away or comes back. A burst that leaves the handle where it is paints no bar.
    MonitorView* v = Main()->monitor;
    QScrollBar* sb = v->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Main()));
    struct paintcount : QObject {
        int n = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++n;
            return false;
        }
    } paints;
    sb->installEventFilter(&paints);
    int n = 0;
    auto burst = [&](int count) {
        for (int i = 0; i < count; ++i, ++n) {
            char hex[40];
            std::snprintf(hex, sizeof hex, "0A B0 01 %02X %02X %02X 5D ", n & 0xFF, (n * 7) & 0xFF,
                          (n >> 8) & 0xFF);
            Main()->monitorrow(n % 3 ? hex : "row " + std::to_string(n));
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return !v->behind(); }, 2000));
        QTest::qWait(20); // the repaint the catch-up asked for
    };
    auto onscreen = [&](QWidget* w) {
        const QPoint at = w->mapTo(Main(), QPoint(0, 0));
        return Main()
            ->screen()
            ->grabWindow(Main()->winId(), at.x(), at.y(), w->width(), w->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(sb->isVisible());
        for (QWidget* w : {static_cast<QWidget*>(sb), v->viewport()}) {
            const QImage a = onscreen(w);
            const QImage b = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(a.size(), b.size());
            EXPECT_TRUE(a == b) << (w == sb ? "the bar" : "the rows")
                                << " on the screen are not what the view has";
        }
    };
    for (int b = 0; b < 10; ++b) {
        burst(b < 3 ? 25 : b % 2 ? 3 : 60); // the handle shrinks, then rests at the bottom
        same("following");
    }
    const int before = paints.n;
    burst(60);
    burst(3);
    EXPECT_EQ(paints.n, before) << "a burst that left the handle where it was repainted it";
    same("following, handle at rest");
    sb->setValue(sb->maximum() / 2);
    QTest::qWait(20);
    same("scrolled away");
    burst(200); // the range grows under a kept value: the handle moves up
    same("scrolled away, rows added");
    sb->setValue(sb->maximum());
    QTest::qWait(20);
    same("back at the newest row");
    burst(60);
    same("following again");
}

TEST_F(Window, MonitorKeepsManyRowsCheaply) {
    for (int i = 0; i < 100000; ++i) Main()->monitorrow("   11 B0 01 C2");
    EXPECT_EQ(Main()->monitorrows->rowCount(), 100000);
    EXPECT_EQ(Main()->monitorrows->row(99999), "   11 B0 01 C2");
    EXPECT_LT(Main()->monitorrows->bytes(), 100000u * 32) << "a few bytes over the text a row";
}

TEST_F(FirstStart, CloseStopsTheTimerAndSavesNothing) {
    ASSERT_TRUE(Main()->Timer1->isActive());
    Main()->close();
    EXPECT_FALSE(Main()->Timer1->isActive());
    EXPECT_FALSE(QFile::exists(dir.filePath("download.ini")));
}

} // namespace

namespace {

TEST_F(Window, ImageRemovedAfterSelectionStillSendsWhatWasChosen) {
    choose(3);
    const QString path = writeimage("gone.bin", 12);
    select(path);
    QFile::remove(path);
    inside().idle();
    Main()->download->click();
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].substr(0, 9), "09 B0 01 ") << "eight bytes of the image chosen";
    EXPECT_EQ(counter(), "8 / 12");
}

TEST_F(Window, BadSettingsFilesStartWithDefaults) {
    const QString ini = dir.filePath("download.ini");
    for (int kind = 0; kind < 3; ++kind) {
        close();
        QFile::remove(ini);
        QDir(ini).removeRecursively();
        if (kind == 0) QDir().mkpath(ini); // a folder where the file should be
        if (kind == 1) {                   // binary garbage, several megabytes, no line breaks
            QFile f(ini);
            f.open(QIODevice::WriteOnly);
            QByteArray junk(8 << 20, '\x01');
            for (int i = 0; i < junk.size(); i += 97)
                junk[i] =
                    static_cast<char>(i % 251 + 1) == '\n' ? 'x' : static_cast<char>(i % 251 + 1);
            f.write(junk);
        }
        if (kind == 2) { // a port name that matches nothing
            QFile f(ini);
            f.open(QIODevice::WriteOnly);
            f.write("port02name\n\xff\xfe\x00junk\n");
        }
        open();
        settle();
        EXPECT_EQ(Main()->comnum->text(), "none") << kind;
        EXPECT_TRUE(messages.isEmpty()) << kind;
        EXPECT_FALSE(Main()->filename->isEnabled());
    }
}

} // namespace

namespace {

TEST(MonitorRows, RowsAcrossBlockEndsReadBackWhole) {
    MonitorModel m;
    std::vector<std::string> want;
    // Lengths chosen so rows end exactly on, and straddle, the 64 KiB block ends.
    const size_t lengths[] = {14, 0, 96, 65536, 1, 65535, 17, 65520, 54, 3};
    for (int round = 0; round < 40; ++round)
        for (size_t n : lengths) {
            std::string r(n, '\0');
            for (size_t i = 0; i < n; ++i) r[i] = static_cast<char>('A' + (round + i) % 26);
            want.push_back(r);
            m.append(r);
        }
    ASSERT_EQ(m.rowCount(), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(m.row(static_cast<int>(i)), want[i]) << i;
    EXPECT_EQ(m.data(m.index(2)).toString().toStdString(), want[2]);
    m.clear();
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(m.bytes(), 0u);
}

// Rows staged during a read reach the views in one insertion, and only then: a view that
// asks before (or while being told) sees a count that matches what it was told.
TEST(MonitorRows, StagedRowsReachTheViewsInOneInsertion) {
    MonitorModel m;
    std::vector<std::pair<int, int>> told;
    std::vector<int> countwhentold;
    QObject::connect(&m, &QAbstractItemModel::rowsAboutToBeInserted,
                     [&](const QModelIndex&, int, int) { countwhentold.push_back(m.rowCount()); });
    QObject::connect(&m, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                         told.emplace_back(first, last);
                         countwhentold.push_back(m.rowCount());
                     });
    m.append("first");
    m.stage("second");
    m.stage("third");
    EXPECT_EQ(m.rowCount(), 1);
    EXPECT_TRUE(m.staged());
    EXPECT_FALSE(m.data(m.index(1)).isValid());
    EXPECT_EQ(m.row(2), "third"); // stored all the same
    m.publish();
    m.publish(); // nothing new: nothing said
    EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{0, 0}, {1, 2}}));
    EXPECT_EQ(countwhentold, (std::vector<int>{0, 1, 1, 3}));
    EXPECT_EQ(m.data(m.index(2)).toString(), QStringLiteral("third"));
    EXPECT_FALSE(m.staged());
    m.stage("fourth");
    m.clear(); // staged rows go with the rest
    EXPECT_FALSE(m.staged());
    m.publish();
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(told.size(), 2u);
}

} // namespace
