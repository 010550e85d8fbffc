// The rules the transfer's states keep whatever the operator does in between: each row is a
// sequence of the operator's and the device's steps, with the device model taking every
// frame written, and the rule checked on what the device and the operator end up with.
#include <functional>
#include <gtest/gtest.h>

#include "link/products.h"
#include "readmecopy.h"
#include "recorder.h"
#include "simdevice.h"

using namespace serialsr;

namespace {

std::vector<uint8_t> image(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

struct setup {
    int32_t protocol;
    int32_t mask;
    sim::askkind asks;
    const char* name;
};

const setup setups[] = {
    {1, 255, sim::askkind::b0, "protocol 1, 0xB0"},
    {1, 255, sim::askkind::cb, "protocol 1, 0xCB"},
    {3, 255, sim::askkind::b0, "protocol 3 (256), 0xB0"},
    {3, 255, sim::askkind::cb, "protocol 3 (256), 0xCB"},
    {3, 127, sim::askkind::mix, "protocol 3 (128), both in turn"},
};

// One port: the core, its recorder and the device on the line.
struct line : corefixture {
    sim::device dev;
    size_t seen = 0;
    std::vector<uint8_t> chosen;        // the image chosen last
    size_t choseat = 0;                 // rec.written.size() when it was chosen
    bool imageframebeforestart = false; // a data or block-write frame of it before its start

    explicit line(const setup& s) : dev(s.protocol, static_cast<size_t>(s.mask) + 1, s.asks) {
        core->setprotocol(s.protocol, s.mask);
    }
    // Every frame written reaches the device; its answers come back only when asked.
    void deliver() {
        for (; seen < rec.written.size(); ++seen) {
            if (rec.kinds[seen] == frames::kind::data ||
                rec.kinds[seen] == frames::kind::blockwrite) {
                bool started = false;
                for (size_t i = choseat; i < seen; ++i)
                    started = started || rec.kinds[i] == frames::kind::start;
                imageframebeforestart = imageframebeforestart || !started;
            }
            dev.take(rec.written[seen]);
        }
    }
    choice pick(std::vector<uint8_t> img) {
        deliver();
        chosen = img;
        choseat = rec.written.size();
        return choose(std::move(img));
    }
    // The device asks n times (or until nothing comes back), taking each answer.
    void asks(int n) {
        for (int i = 0; i < n; ++i) {
            const size_t before = rec.written.size();
            core->datain(dev.request());
            deliver();
            if (rec.written.size() == before) return;
        }
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            core->tick();
            deliver();
        }
    }
    void send() {
        ticks(ackticks); // the wait of the frame before runs out
        ASSERT_EQ(core->presssend(), "");
        ticks(2 * ackticks);
    }
    void toend() {
        for (int guard = 0; guard < 100000 && core->current() != state::ended; ++guard) {
            asks(1);
            ticks(1);
        }
    }
};

using scenario = std::function<void(line&)>;

struct scenariorow {
    const char* rule;
    scenario run;
};

const scenariorow scenarios[] = {
    {"a request after a new choice gets nothing until its start frame; the device ends with "
     "the new image",
     [](line& l) {
         l.pick(image(3000, 1));
         l.send();
         l.asks(40);
         l.ticks(l.p.stallticks() + 1); // the device stalls
         EXPECT_EQ(l.rec.stalls.size(), 1u);
         l.asks(3); // and asks again; the operator chooses another image meanwhile
         const size_t before = l.rec.written.size();
         ASSERT_EQ(l.pick(image(2440, 2)), choice::opened);
         l.asks(5);
         // Answered, if at all, only once the new image's start frame has gone out.
         if (l.rec.written.size() > before) {
             EXPECT_EQ(l.rec.kinds[before], frames::kind::start);
         }
         EXPECT_FALSE(l.imageframebeforestart);
         l.send();
         l.toend();
         EXPECT_FALSE(l.imageframebeforestart);
         EXPECT_TRUE(l.dev.holds(l.chosen));
     }},
    {"a file chosen while a wait runs: the parked start frame goes before any answer",
     [](line& l) {
         l.pick(image(700, 3));
         l.send();
         l.asks(10);
         ASSERT_GT(l.p.ackwait(), 0) << "the last answer's wait runs";
         l.pick(image(900, 4));
         l.asks(3); // requests while the start frame is parked, or before Send
         l.send();
         l.toend();
         EXPECT_FALSE(l.imageframebeforestart);
         EXPECT_TRUE(l.dev.holds(l.chosen));
     }},
    {"the end step only for a pass the image's own start frame began; a start-over puts the "
     "counter back",
     [](line& l) {
         l.pick(image(1024, 5));
         l.send();
         l.asks(60);
         const size_t shown = l.rec.progress.size();
         l.pick(image(16, 6)); // shorter than what the device has had so far
         l.asks(8);
         if (traits(l.p.protocol()).startonselection) l.ticks(ackticks); // its start frame out
         // Where its start frame has gone out, the requests may have taken the new image
         // whole: then the end came on the device's word for it, and for nothing else.
         if (l.core->current() == state::ended) {
             EXPECT_TRUE(l.dev.holds(l.chosen));
         } else {
             EXPECT_TRUE(l.rec.outcomes.empty());
         }
         if (l.core->current() != state::ended) l.send();
         ASSERT_GT(l.rec.progress.size(), shown);
         EXPECT_EQ(l.rec.progress[shown], 0) << "the counter starts over with the start frame";
         l.toend();
         EXPECT_EQ(l.rec.outcomes, std::vector<outcome>{outcome::complete});
         EXPECT_EQ(l.rec.progress.back(), 16);
         EXPECT_TRUE(l.dev.holds(l.chosen));
     }},
    {"Restart Device stays disabled from a new choice until that image's end step",
     [](line& l) {
         l.pick(image(300, 7));
         l.send();
         l.toend();
         EXPECT_TRUE(l.core->enabled().restart);
         l.pick(image(500, 8));
         EXPECT_FALSE(l.core->enabled().restart);
         l.send();
         for (int i = 0; i < 10; ++i) {
             l.asks(1);
             EXPECT_FALSE(l.core->enabled().restart) << "after " << i << " requests";
         }
         l.toend();
         EXPECT_TRUE(l.core->enabled().restart);
         EXPECT_TRUE(l.dev.holds(l.chosen));
     }},
    {"an image protocol 3 cannot address is refused when chosen, also after a stall",
     [](line& l) {
         l.pick(image(3000, 9));
         l.send();
         l.asks(20);
         l.ticks(l.p.stallticks() + 1);
         const size_t before = l.rec.written.size();
         const bool addressable = !traits(l.p.protocol()).blocks;
         EXPECT_EQ(l.pick(image(65537, 10)), addressable ? choice::opened : choice::unfit);
         if (addressable) return;
         l.asks(20);
         EXPECT_EQ(l.core->presssend(), "No firmware image to send.");
         l.ticks(20);
         EXPECT_EQ(l.rec.written.size(), before) << "nothing of it, nor of the image before";
     }},
    {"a new choice drops a Send still waiting for the idle link",
     [](line& l) {
         l.pick(image(100, 11));
         ASSERT_EQ(l.core->presssend(), "");
         const bool waiting =
             l.core->current() == state::primed || l.core->current() == state::starting;
         EXPECT_EQ(waiting, traits(l.p.protocol()).startonselection)
             << "the first data frame waits for the start frame's wait to run out";
         std::string reason;
         EXPECT_EQ(l.core->chooseimage(std::unique_ptr<binstream>(), reason), choice::unreadable);
         const size_t before = l.rec.written.size();
         l.ticks(20);
         l.asks(3);
         EXPECT_EQ(l.rec.written.size(), before) << "the dropped Send wrote something";
     }},
    {"another port chosen during a transfer ends it: nothing of it reaches the new port",
     [](line& l) {
         l.pick(image(4000, 13));
         l.send();
         l.asks(30);
         l.core->portchanged("/dev/ttyUSB1");
         EXPECT_EQ(l.rec.outcomes, std::vector<outcome>{outcome::portlost});
         EXPECT_EQ(l.core->current(), state::portlost);
         const size_t before = l.rec.written.size();
         l.asks(10);
         l.ticks(l.p.stallticks() + 10);
         EXPECT_EQ(l.rec.written.size(), before);
         EXPECT_TRUE(l.core->enabled().selectfile);
         EXPECT_FALSE(l.core->enabled().send);
     }},
};

TEST(States, RulesHoldWhateverCameBefore) {
    for (const scenariorow& r : scenarios)
        for (const setup& s : setups) {
            SCOPED_TRACE(std::string(r.rule) + " / " + s.name);
            line l(s);
            r.run(l);
        }
}

// Every state can be left by a new choice of file, the operator's way out; every row's
// target allows what the row's outcome implies.
TEST(States, EveryStateHasAWayOutByANewChoice) {
    for (int i = 0; i < states; ++i) {
        const state s = static_cast<state>(i);
        bool out = false;
        for (int r = 0; r < rowcount; ++r)
            out = out || (rows[r].from == s && rows[r].on == event::choose &&
                          rows[r].when == guard::always && rows[r].to == state::chosen);
        EXPECT_TRUE(out) << name(s);
        EXPECT_TRUE(enabled(s).selectfile || enabled(s).send == false) << name(s);
    }
    for (int r = 0; r < rowcount; ++r) {
        const row& w = rows[r];
        // Restart is offered after a complete pass, and after no other ending.
        if (w.ends != outcome::none) {
            EXPECT_EQ(enabled(w.to).restart, w.ends == outcome::complete) << r;
        }
    }
}

// The README prints the table from the code, between two marks; this fails when they differ.
TEST(States, ReadmeShowsTheTableOfTheCode) {
#ifdef README_PATH
    expectreadmecopy(README_PATH, "<!-- the transfer's table, printed from the code -->\n",
                     "<!-- end of the transfer's table -->", table(), "tools/statetable");
#else
    GTEST_SKIP() << "built without the README's path";
#endif
}

} // namespace
