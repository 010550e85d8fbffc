// A fresh main window over a temporary settings folder and a port list the test controls.
#pragma once

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "app/mainwindow.h"
#include "link/gui/openbinfile.h"
#include "link/gui/select02port.h"
#include "link/link.h"
#include "link/port/serialport.h"
#include "probe.h"
#include "settings/config.h"

struct guifixture : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window; // what Main() returns while it lives
    QList<serialsr::portentry> portlist;
    QStringList messages;
    QStringList details; // the detail text of each message, "" when it has none

    void SetUp() override {
        config::reset();
        config::setfolder(dir.path().toStdString());
        serialsr::setportlister([this] { return portlist; });
        MainWindow::setmessagedisplay([this](const QString& m, const QString& d) {
            messages << m;
            details << d;
        });
    }
    void TearDown() override {
        close();
        cbsr::setfilechooser(nullptr);
        serialsr::setportlister(nullptr);
        MainWindow::setmessagedisplay(nullptr);
        config::setfolder("");
    }
    // Starts the window, as main() does, with the settings and ports the test has set up.
    MainWindow* open() {
        if (!window) window = std::make_unique<MainWindow>();
        return window.get();
    }
    // Quits the window: its close handler runs, then it is gone.
    void close() {
        if (!window) return;
        window->close();
        window.reset();
    }
    // Runs the port choice; `act` drives the window while it is shown.
    void portchoice(std::function<void(select02port*)> act) {
        QTimer::singleShot(0, [act] {
            select02port* w = select02port::current();
            ASSERT_NE(w, nullptr);
            act(w);
        });
        open()->comnum->click(); // the window, made now if the test has not made it
    }
    void addport(const QString& name, const QString& location) {
        serialsr::portentry e;
        e.name = name;
        e.location = location;
        portlist << e;
    }
    // Stores settings as a previous run would have left them.
    void savesettings(const std::vector<std::pair<std::string, std::string>>& kv) {
        config::initconfig("download");
        for (auto& [k, v] : kv) config::putconfig(k, v);
        config::saveconfig();
        config::reset();
    }
    // The counter once the display has caught up with the last position reported: the
    // counter and the bar follow at the display's pace, not at every answer.
    static QString counter() {
        EXPECT_TRUE(QTest::qWaitFor([] { return Main()->progressshown(); }, 5000));
        return Main()->dcount->text();
    }
    // The window's core, seen through the tests' one way in.
    static serialsr::probe inside() { return serialsr::probe(Main()->core()); }
    // Lets queued messages and port events through.
    static void settle(int ms = 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
};
