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
    size_t delivered = 0;

    // What the rules check.
    int unmatched = 0; // protocol 2: frames written with no acknowledgement after them
    bool answeredsincewrite = false;
    bool restartout = false;      // the restart frame went out since the last image was chosen
    std::set<std::string> broken; // each rule broken, once

    explicit line(int proto, size_t blocksize = 128) : attached(proto), block(blocksize) {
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
        ++unmatched;
        if (k == frames::kind::restart) restartout = true;
    }
    void message(const std::string& m) override { messages.push_back(m); }
    void ended(outcome o, uint64_t, uint64_t) override {
        outcomes.push_back(o);
        if (o == outcome::complete) {
            // A pass is complete only on the device's word after the last frame written.
            if (attached == 2 ? unmatched != 0 : !answeredsincewrite)
                broken.insert("complete without the device's word after the last frame");
        }
        if (onended) onended(o);
    }
    void changed(state s) override {
        if (s == state::restarted && !restartout)
            broken.insert("restarted with no restart frame written");
    }

    // The device speaks.
    void from(const std::string& f) {
        answeredsincewrite = true;
        if (unmatched > 0) --unmatched;
        core.datain(f);
        pump();
    }
    // Every frame written reaches every device; the attached one answers.
    void pump() {
        while (delivered < out.size()) {
            const std::string f = out[delivered++];
            if (losing) continue;
            std::string answer;
            for (int p = 1; p <= 3; ++p) {
                const sim::device::reaction r = devs[p - 1]->take(f);
                if (p == attached) answer = r.answer;
                if (p == attached && muteafter && muteafter(r.what)) mute = true;
            }
            if (answer.empty() || mute) continue;
            if (holding)
                held.push_back(answer);
            else
                from(answer);
        }
        for (int p = 1; p <= 3; ++p)
            if (devs[p - 1]->orphans != 0)
                broken.insert("protocol " + std::to_string(p) +
                              " device took a frame of its format before its start frame");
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
    void choose(size_t n) {
        std::string why;
        restartout = false;
        core.chooseimage(binstream::frombytes(image(n)), why);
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
    {"protocol 1, an empty image: nothing is done until the device asks after Send", 1, 128,
     [](line& l) {
         l.product(1);
         l.choose(0);
         l.ticks(6);
         l.send(); // no data frame to send, and the device waits for one
         l.ticks(250);
     },
     [](line& l) {
         EXPECT_FALSE(l.complete());
         EXPECT_FALSE(l.core.enabled().restart);
         EXPECT_EQ(l.core.current(), state::stalled) << "a device quiet after the start frame";
         l.ask();
         EXPECT_TRUE(l.complete());
         EXPECT_EQ(l.outcomes, std::vector<outcome>{outcome::complete});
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
    {"protocol 2: the answer to an earlier image's start frame counts for that frame only", 2, 128,
     [](line& l) {
         l.product(2);
         l.holding = true;
         l.choose(8);
         l.ticks(6);
         l.choose(8); // chosen again before the device answered the first start frame
         l.ticks(6);
         l.releasefirst();  // the first start frame's answer; the second's still held
         l.holding = false; // the data frame's answer comes at once
         l.send();
         l.ticks(250);
     },
     [](line& l) { EXPECT_FALSE(l.complete()); }},
    {"protocol 2, an empty image: complete once its start frame is acknowledged", 2, 128,
     [](line& l) {
         l.product(2);
         l.choose(0);
         l.ticks(6);
         l.send();
         l.ticks(6);
     },
     [](line& l) {
         EXPECT_TRUE(l.complete());
         EXPECT_EQ(l.outcomes.size(), 1u);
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
         EXPECT_TRUE(l.core.enabled().restart) << "the dropped press leaves the button usable";
         l.unplugged = false; // plugged in again
         l.core.pressrestart();
         l.ticks(3);
         EXPECT_TRUE(l.restartout);
         EXPECT_TRUE(l.devs[2]->restarted);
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
