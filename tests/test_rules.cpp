// The transfer's rules as the device and the operator see them, each a row of one table.
// A line carries devices of every protocol at once: each treats the frames of another
// format as noise, as a real device does, and one of them is attached and answers. After
// every step the rules that must hold whatever came before are checked.
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "link/frames.h"
#include "link/hex.h"
#include "link/link.h"
#include "simdevice.h"

using namespace serialsr;

namespace {

std::vector<uint8_t> image(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

// The core's host on a line of simulated devices. It keeps what the rules need to judge
// the core by: the frames in time order, and when the device spoke.
struct line : host, wire {
    serialsr::link core{this, this};
    // Listening devices, one per protocol (protocol 3 with the block size given).
    std::unique_ptr<sim::device> devs[3];
    int attached = 1; // the protocol of the device that answers
    size_t block = 128;

    std::vector<std::string> out; // the frames written, in order
    std::vector<frames::kind> kinds;
    std::vector<outcome> outcomes;
    std::vector<std::string> messages;
    std::vector<std::string> held; // answers the device holds back (it is busy)
    bool holding = false;
    bool losing = false;                         // frames written now are lost on the line
    bool mute = false;                           // the device answers nothing any more
    std::function<bool(frames::kind)> muteafter; // goes mute after taking such a frame
    std::function<void(outcome)> onended;        // what the front end does when told
    // Busy after taking such a frame (erasing, writing): deaf to what comes, its answer late.
    std::function<bool(frames::kind)> busyafter;
    bool busy = false;
    size_t delivered = 0;
    std::vector<uint8_t> chosen; // the image chosen last
    int restartstold = 0;        // told that the device restarted as its port went
    const std::string portname = "/dev/ttyUSB0";

    // What the rules check.
    bool answeredsincewrite = false;
    bool restartout = false;      // the restart frame went out since the last image was chosen
    std::set<std::string> broken; // each rule broken, once

    explicit line(int proto, size_t blocksize = 128) : attached(proto), block(blocksize) {
        newunits();
        core.portchanged(portname);
    }
    void newunits() {
        for (int p = 1; p <= 3; ++p) devs[p - 1] = std::make_unique<sim::device>(p, block);
    }
    sim::device& dev() { return *devs[attached - 1]; }

    bool unplugged = false; // no port: nothing can be written
    bool write(const std::string& f) override {
        if (unplugged) return false;
        out.push_back(f);
        return true;
    }
    void framewritten(const std::string&, frames::kind k) override {
        kinds.push_back(k);
        answeredsincewrite = false;
        if (k == frames::kind::restart) restartout = true;
    }
    void message(const std::string& m) override { messages.push_back(m); }
    void ended(outcome o, uint64_t, uint64_t) override {
        outcomes.push_back(o);
        if (o == outcome::complete) {
            // A pass is complete only on the device's word after the last frame written.
            if (!answeredsincewrite)
                broken.insert("complete without the device's word after the last frame");
            // And only when the device holds the image.
            if (attached != 2 || chosen.size() <= frames::maxpayload)
                if (!dev().holds(chosen)) broken.insert("complete, and the device lacks the image");
        }
        if (onended) onended(o);
    }
    void restarted() override { ++restartstold; }
    void changed(state s) override {
        if (s == state::restarted && !restartout)
            broken.insert("restarted with no restart frame written");
    }

    // The device speaks.
    void from(const std::string& f) {
        answeredsincewrite = true;
        core.datain(f);
        pump();
    }
    // Every frame written reaches every device; the attached one answers.
    void pump() {
        while (delivered < out.size()) {
            const std::string f = out[delivered++];
            if (losing) continue;
            std::string answer;
            bool took = false;
            for (int p = 1; p <= 3; ++p) {
                if (p == attached && busy) continue; // deaf while it erases or writes
                const sim::device::reaction r = devs[p - 1]->take(f);
                if (p == attached) answer = r.answer;
                if (p == attached && muteafter && muteafter(r.what)) mute = true;
                if (p == attached && busyafter && busyafter(r.what)) took = true;
            }
            if (took) busy = true;
            if (answer.empty() || mute) continue;
            if (holding || busy)
                held.push_back(answer);
            else
                from(answer);
        }
        for (int p = 1; p <= 3; ++p)
            if (devs[p - 1]->orphans != 0)
                broken.insert("protocol " + std::to_string(p) +
                              " device took a frame of its format before its start frame");
    }
    // The device is done erasing or writing: it hears again, and its answer comes.
    void done() {
        busy = false;
        if (!holding) release();
    }
    void release() {
        holding = false;
        std::vector<std::string> h;
        h.swap(held);
        for (const std::string& a : h) from(a);
    }
    void releasefirst() {
        if (held.empty()) return;
        const std::string a = held.front();
        held.erase(held.begin());
        from(a);
    }
    void ask() {
        if (!mute) from(dev().request());
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            core.tick();
            pump();
        }
    }
    choice choose(size_t n) {
        std::string why;
        restartout = false;
        chosen = image(n);
        const choice c = core.chooseimage(binstream::frombytes(image(n)), why);
        pump();
        return c;
    }
    // The port: the same one opened again, another, none; gone under the tool; and back.
    void reopen() { core.portchanged(portname); }
    void otherport() { core.portchanged("/dev/ttyUSB1"); }
    void closeport() {
        unplugged = true;
        core.portchanged({});
    }
    void unplug() {
        unplugged = true;
        held.clear();
        core.portlost();
    }
    void plugin(bool another) {
        unplugged = false;
        if (another) newunits();
        core.portchanged(portname);
        pump();
    }
    std::string send() {
        const std::string why = core.presssend();
        pump();
        return why;
    }
    void product(int32_t proto, int32_t mask = 0) {
        core.setprotocol(proto, mask);
        pump();
    }
    bool complete() const {
        for (outcome o : outcomes)
            if (o == outcome::complete) return true;
        return false;
    }
};

// Morvik, 2048 bytes under way: the device has had about a quarter of them and asks for more
// when the test lets it.
void midpass(line& l) {
    l.product(3, 255);
    l.choose(2048);
    l.holding = true;
    l.send();
    for (int i = 0; i < 70; ++i) l.releasefirst();
}

struct rule {
    const char* name;
    int attached;
    size_t block;
    std::function<void(line&)> run;  // the steps; the rules are checked after each
    std::function<void(line&)> then; // what the operator ends up with
};

const rule rules[] = {
    // ---- every frame follows a start frame of its own format, in the same pass ----
    {"product changed after the start frame went out, then Send", 2, 128,
     [](line& l) {
         l.product(1);
         l.choose(20);
         l.ticks(6);
         l.product(2);
         l.send();
         l.ticks(300);
     },
     [](line& l) {
         EXPECT_FALSE(l.complete());
         EXPECT_EQ(l.devs[1]->data, 0u);
     }},
    {"product changed after the image was chosen, the device asks", 1, 128,
     [](line& l) {
         l.product(2);
         l.choose(20);
         l.ticks(6);
         l.product(1);
         for (int i = 0; i < 5; ++i) l.ask();
     },
     [](line& l) { EXPECT_FALSE(l.complete()); }},
    {"product changed after a pass stopped part-way, the device asks", 1, 128,
     [](line& l) {
         l.product(2);
         l.choose(20);
         l.ticks(6);
         l.send();
         l.ticks(6);
         l.product(1);
         for (int i = 0; i < 5; ++i) l.ask();
     },
     [](line& l) {
         EXPECT_FALSE(l.complete());
         EXPECT_FALSE(l.core.enabled().restart);
     }},
    {"product changed while sending: the image is chosen again and goes out whole", 3, 256,
     [](line& l) {
         l.product(1);
         l.attached = 1;
         l.choose(600);
         l.ticks(6);
         l.send();
         for (int i = 0; i < 10; ++i) l.ask();
         l.attached = 3;
         l.product(3, 255);
         l.choose(600);
         l.send();
         l.ticks(10);
     },
     [](line& l) {
         EXPECT_TRUE(l.devs[2]->holds(image(600)));
         EXPECT_TRUE(l.complete());
     }},

    // ---- a pass ends on the device's word ----
    {"protocol 3, whole blocks: the device goes quiet after the last block-write", 3, 256,
     [](line& l) {
         l.muteafter = [](frames::kind k) { return k == frames::kind::blockwrite; };
         l.product(3, 255);
         l.choose(256);
         l.send();
         l.ticks(250);
     },
     [](line& l) {
         EXPECT_TRUE(l.devs[2]->holds(image(256)));
         EXPECT_FALSE(l.complete());
         EXPECT_FALSE(l.core.enabled().restart);
     }},
    {"protocol 3, a short tail: the device goes quiet after the last block-write", 3, 128,
     [](line& l) {
         l.product(3, 127);
         l.choose(1000);
         l.muteafter = [&l](frames::kind k) {
             return k == frames::kind::blockwrite && l.devs[2]->blockwrites == 8;
         };
         l.send();
         l.ticks(250);
     },
     [](line& l) {
         EXPECT_TRUE(l.devs[2]->holds(image(1000)));
         EXPECT_FALSE(l.complete());
     }},
    {"protocol 1, a short last frame: the device goes quiet after it", 1, 128,
     [](line& l) {
         l.muteafter = [](frames::kind k) { return k == frames::kind::data; };
         l.product(1);
         l.choose(5);
         l.ticks(6);
         l.send();
         l.ticks(250);
     },
     [](line& l) {
         EXPECT_TRUE(l.devs[0]->holds(image(5)));
         EXPECT_FALSE(l.complete());
     }},
    {"an empty image is refused when it is chosen: nothing goes to the device", 1, 128,
     [](line& l) {
         l.product(1);
         EXPECT_EQ(l.choose(0), choice::unfit);
         l.ticks(6);
         EXPECT_NE(l.send(), "");
         l.ticks(250);
     },
     [](line& l) {
         EXPECT_TRUE(l.out.empty());
         EXPECT_TRUE(l.outcomes.empty());
         EXPECT_FALSE(l.core.enabled().send);
         EXPECT_FALSE(l.core.enabled().restart);
         std::string why;
         EXPECT_EQ(l.core.chooseimage(binstream::frombytes({}), why), choice::unfit);
         EXPECT_EQ(why, emptymessage);
     }},
    {"protocol 1, the device confirms the last frame with its next request", 1, 128,
     [](line& l) {
         l.product(1);
         l.choose(21);
         l.ticks(6);
         l.send();
         l.ticks(6);
     },
     [](line& l) {
         EXPECT_TRUE(l.devs[0]->holds(image(21)));
         EXPECT_TRUE(l.complete());
         EXPECT_TRUE(l.core.enabled().restart);
     }},

    {"protocol 1: a request read with the one the last frame answers does not confirm it", 1, 128,
     [](line& l) {
         l.product(1);
         l.choose(16);
         l.ticks(6);
         l.mute = true;
         l.send();
         // The device asked twice before it had the last frame: both requests in one read.
         l.core.datain(frames::request() + frames::request());
         l.pump();
     },
     [](line& l) {
         EXPECT_FALSE(l.complete());
         l.mute = false;
         l.ask(); // its request after the last frame
         EXPECT_TRUE(l.complete());
     }},
    // ---- protocol 2: every frame acknowledged after it went out ----
    {"protocol 2: a late acknowledgement of the start frame, the data frame lost", 2, 128,
     [](line& l) {
         l.product(2);
         l.holding = true; // erasing: its answer to the start frame comes later
         l.choose(8);
         l.ticks(6);
         l.losing = true; // the data frame goes nowhere
         l.send();
         l.losing = false;
         l.release();
         l.ticks(250);
     },
     [](line& l) {
         EXPECT_FALSE(l.complete());
         EXPECT_FALSE(l.core.enabled().restart);
     }},
    {"protocol 2: a start frame unanswered while the device erases fails no pass after it", 2, 128,
     [](line& l) {
         l.product(2);
         // Erases after a start frame, deaf meanwhile, and answers when it is done.
         l.busyafter = [](frames::kind k) { return k == frames::kind::start; };
         l.choose(5);
         l.ticks(20);
         l.choose(5); // chosen again while it erases: this start frame goes unheard
         l.ticks(10);
         l.busyafter = nullptr;
         l.done();
         l.ticks(10);
         l.send();
         l.ticks(300);
     },
     [](line& l) {
         EXPECT_TRUE(l.dev().holds(image(5)));
         EXPECT_TRUE(l.complete());
         for (int pass = 0; pass < 2; ++pass) { // and every pass after it
             l.outcomes.clear();
             l.choose(5);
             l.ticks(10);
             l.send();
             l.ticks(300);
             EXPECT_EQ(l.outcomes, std::vector<outcome>{outcome::complete}) << "pass " << pass;
         }
     }},
    {"protocol 2: a late answer across a reopening of the port pays only for its own frame", 2, 128,
     [](line& l) {
         l.product(2);
         l.choose(8);
         l.ticks(6);
         // Writes the data frame slowly, deaf meanwhile; its answer comes when it is done.
         l.busyafter = [](frames::kind k) { return k == frames::kind::data; };
         l.send();
         l.ticks(3);
         l.reopen(); // Select Port, then Quit: the same port closed and opened again
         l.choose(8);
         l.ticks(6);
         l.busyafter = nullptr;
         l.done();
         l.send();
         l.ticks(300);
     },
     [](line& l) {
         // The device missed the second start frame and holds both data frames: no pass
         // that ends "complete" may say otherwise.
         EXPECT_FALSE(l.dev().holds(image(8)));
         EXPECT_FALSE(l.complete());
     }},
    {"protocol 2: a late answer after the port was reopened completes the pass it belongs to", 2,
     128,
     [](line& l) {
         l.product(2);
         l.choose(8);
         l.ticks(6);
         l.busyafter = [](frames::kind k) { return k == frames::kind::data; };
         l.send();
         l.ticks(3);
         l.reopen();
         l.ticks(20);
         l.busyafter = nullptr;
         l.done();
         l.ticks(6);
     },
     [](line& l) {
         EXPECT_TRUE(l.dev().holds(image(8)));
         EXPECT_EQ(l.outcomes, std::vector<outcome>{outcome::complete});
     }},

    // ---- the port chosen again ----
    {"Select Port, then Quit, during a transfer: the same port reopened and the pass goes on", 3,
     256,
     [](line& l) {
         midpass(l);
         l.reopen();
         l.release();
         l.ticks(6);
     },
     [](line& l) {
         EXPECT_TRUE(l.messages.empty());
         EXPECT_TRUE(l.devs[2]->holds(image(2048)));
         EXPECT_EQ(l.outcomes, std::vector<outcome>{outcome::complete});
     }},
    {"Select Port during a transfer, and the port will not open again: the operator is told", 3,
     256,
     [](line& l) {
         midpass(l);
         l.closeport();
         l.release();
         l.ticks(300);
     },
     [](line& l) {
         EXPECT_EQ(l.messages, std::vector<std::string>{changedmessage});
         EXPECT_EQ(l.outcomes, std::vector<outcome>{outcome::portlost});
         EXPECT_EQ(l.core.current(), state::portlost);
         EXPECT_TRUE(l.core.enabled().selectfile);
     }},
    {"the same product chosen again while the device is quiet makes Select File usable", 1, 128,
     [](line& l) {
         l.product(1);
         l.choose(100);
         l.ticks(6);
         l.holding = true; // quiet
         l.send();
         l.ticks(20);
         l.product(1);
     },
     [](line& l) {
         EXPECT_TRUE(l.core.enabled().selectfile);
         l.holding = false;
         l.held.clear();
         l.choose(100);
         l.ticks(6);
         l.send();
         l.ticks(6);
         EXPECT_TRUE(l.complete());
         EXPECT_TRUE(l.devs[0]->holds(image(100)));
     }},

    // ---- Restart: only for the unit that took the image, on its port ----
    {"protocol 1: the unit that took the image unplugged, another plugged in: no Restart", 1, 128,
     [](line& l) {
         l.product(1);
         l.choose(21);
         l.ticks(6);
         l.send();
         l.ticks(6);
         l.unplug();
         l.plugin(true);
         l.core.pressrestart();
         l.ticks(6);
     },
     [](line& l) {
         EXPECT_TRUE(l.complete());
         EXPECT_EQ(l.messages, std::vector<std::string>{lostmessage});
         EXPECT_FALSE(l.core.enabled().restart);
         EXPECT_FALSE(l.restartout);
         EXPECT_FALSE(l.devs[0]->restarted);
     }},
    {"Restart pressed, the port lost before its frame went out: no Restart for the next unit", 1,
     128,
     [](line& l) {
         l.product(1);
         l.choose(21);
         l.ticks(6);
         // Pressed as the pass ends, and the adapter pulled in that same read of the port.
         l.onended = [&l](outcome o) {
             if (o != outcome::complete) return;
             l.core.pressrestart();
             l.unplug();
         };
         l.send();
         l.ticks(6);
         l.plugin(false);
         l.core.pressrestart();
         l.ticks(6);
     },
     [](line& l) {
         EXPECT_TRUE(l.complete());
         EXPECT_FALSE(l.core.enabled().restart);
         EXPECT_EQ(l.core.current(), state::portlost);
         EXPECT_FALSE(l.restartout);
     }},
    {"a device whose port goes as it restarts: told it restarted, no warning", 1, 128,
     [](line& l) {
         l.product(1);
         l.choose(21);
         l.ticks(6);
         l.send();
         l.ticks(6);
         l.core.pressrestart();
         l.ticks(6);
         l.unplug();
     },
     [](line& l) {
         EXPECT_TRUE(l.devs[0]->restarted);
         EXPECT_EQ(l.core.current(), state::restarted);
         EXPECT_EQ(l.restartstold, 1);
         EXPECT_TRUE(l.messages.empty());
     }},

    {"Send with no port open: the operator is told, and Send is usable again", 3, 256,
     [](line& l) {
         l.unplugged = true;
         l.product(3, 255);
         l.choose(300);
         l.send();
         l.ticks(3);
     },
     [](line& l) {
         EXPECT_EQ(l.messages, std::vector<std::string>{noportmessage});
         EXPECT_EQ(l.core.current(), state::chosen);
         EXPECT_TRUE(l.core.enabled().send);
         l.unplugged = false; // a port chosen
         l.send();
         l.ticks(3);
         EXPECT_TRUE(l.complete());
         EXPECT_TRUE(l.devs[2]->holds(image(300)));
     }},
    // ---- a state moves on what went out ----
    {"Restart pressed as the pass ends, the port lost before its frame went out", 3, 128,
     [](line& l) {
         l.product(3, 127);
         l.choose(128);
         // The adapter is pulled as the pass ends, and Restart is pressed: the driver hears
         // of the loss only after the press.
         l.onended = [&l](outcome o) {
             if (o != outcome::complete) return;
             l.unplugged = true;
             l.core.pressrestart();
         };
         l.send();
         l.ticks(3);
         l.core.portlost();
         l.ticks(3);
     },
     [](line& l) {
         EXPECT_FALSE(l.restartout);
         EXPECT_FALSE(l.core.enabled().restart) << "the unit plugged in next may be another";
         l.plugin(false);
         l.core.pressrestart();
         l.ticks(3);
         EXPECT_FALSE(l.restartout);
         EXPECT_FALSE(l.devs[2]->restarted);
     }},
};

TEST(Rules, EachHoldsWhateverTheOperatorAndTheDeviceDo) {
    for (const rule& r : rules) {
        SCOPED_TRACE(r.name);
        line l(r.attached, r.block);
        r.run(l);
        for (const std::string& b : l.broken) ADD_FAILURE() << b;
        r.then(l);
    }
}

} // namespace
