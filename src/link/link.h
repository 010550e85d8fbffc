// One port's link and firmware transfer: the receive ring and frame parsers, the single
// command output with its acknowledgement wait, the image and the device's data requests,
// the operator's presses and the stall watch. The window owns one; download-cli one per port.
// The transfer's states, and the rows that move it, are in link/states.h; this object runs
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "link/frames.h"
#include "link/states.h"
#include "link/stream.h"

namespace serialsr {

// Where the core's frames go: the port driver, or a test's line. All of a frame in one
// write; false when nothing was written (no port open), and then nothing moves.
struct wire {
    virtual ~wire() = default;
    virtual bool write(const std::string& frame) = 0;
};

// What the core tells its front end. The window and download-cli implement it; tests record
// it. Every call has an empty default. A host that acts on an event (a press) may call back
// into the core: a press made during a core call takes effect once the link is idle.
struct host {
    virtual ~host() = default;
    // A frame was written: what kind of frame it was.
    virtual void framewritten(const std::string& /*frame*/, frames::kind) {}
    virtual void monitorrow(const std::string&) {} // one traffic monitor row
    virtual void message(const std::string&) {}    // shown to the operator once
    virtual void updprogress(int32_t) {} // image position after a data frame, 0 at a start-over
    virtual void startedover() {}        // the image's start frame went out: from byte 0
    // No frame either way for the stall length during a transfer: sent of total bytes.
    virtual void stalled(uint64_t, uint64_t) {}
    // The pass is over: how it ended, and how far it got.
    virtual void ended(outcome, uint64_t /*sent*/, uint64_t /*total*/) {}
    // The port went away after the restart frame went out: the device restarted.
    virtual void restarted() {}
    virtual void changed(state) {} // where the transfer stands now: the buttons follow
};

// Receive-side counters, for reports; never shown by the window.
struct linkstats {
    uint64_t framesin = 0;  // frames accepted
    uint64_t framesout = 0; // frames written
    uint64_t badsums = 0;   // candidates dropped for a checksum mismatch
    uint64_t overflows = 0;
    uint64_t blockwrites = 0; // block-write frames written
};

constexpr int tickms = 50;      // the timer's period: the acknowledgement wait counts in these
constexpr int32_t ackticks = 5; // the acknowledgement wait, in ticks
// The stall's length in ticks: the window keeps the default, download-cli sets it from --idle.
constexpr int32_t defaultstallticks = 200; // 10 s: a device may erase its memory first

// Protocol 3 names blocks in 16 bits: the largest image it can address without wrapping.
constexpr uint64_t maxblockimage = 65536;

// What the operator reads when the device stopped asking, e.g. "... after 1,208 of 20,000
// bytes.", in the words of the protocol given.
std::string stallmessage(int32_t protocol, uint64_t sent, uint64_t total);
std::string groupdigits(uint64_t n); // 1234567 -> "1,234,567"
// Why an image of this length cannot go out with the protocol, or "" when it can: an empty
// image has nothing to send, and protocol 3 addresses no more than 64 KiB.
std::string unfit(int32_t protocol, uint64_t length);
extern const char* const emptymessage;
// What the operator reads when another product drops the image chosen.
extern const char* const productchangedmessage;
// What the operator reads when a press finds no port open.
extern const char* const noportmessage;
// What the operator reads when the port goes away.
extern const char* const lostmessage;
// What the operator reads when a pass cannot go on because another port is open now.
extern const char* const changedmessage;

enum class choice { opened, unreadable, unfit };

class link {
  public:
    explicit link(host* h = nullptr, wire* w = nullptr) : host_(h), wire_(w) {}
    link(const link&) = delete;
    link& operator=(const link&) = delete;

    void sethost(host* h) { host_ = h; }
    void setwire(wire* w) { wire_ = w; }

    // ---- the operator's side ----
    // A product of the product table, by its index; any other index reads as protocol 1.
    void chooseproduct(int index);
    void chooseprompt(); // "Select Product": "Select File" is not usable, the format stays
    void setprotocol(int32_t p, int32_t mask = 0); // mask 0: the block mask stays
    // How many quiet ticks make a stall (at least one): download-cli's --idle.
    void setstallticks(int32_t ticks) { stallticks_ = ticks > 0 ? ticks : 1; }
    // A new image, read whole now. Whether or not it opens, the image before is dropped.
    // reason: why it did not open (unreadable), or the operator's text (unfit).
    choice chooseimage(const std::string& path, std::string& reason);
    choice chooseimage(std::unique_ptr<binstream> image, std::string& reason);
    // "Send Firmware to Unit" and "Restart Device". Send returns why it cannot go, or "".
    std::string presssend();
    void pressrestart();
    void portlost(); // the port went away under the tool: none is open now
    // The port open now, by its location ("" none), after the front end closed or opened
    // one. The same port opened again is the same line, and a pass under way carries on;
    // another (or none) is as a lost port for it.
    void portchanged(const std::string& now);

    // ---- the port's side ----
    void datain(const uint8_t* data, size_t len);
    void datain(const std::string& s) {
        datain(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void tick(); // one tick of the timer: the wait, the stall watch, the idle link

    state current() const { return state_; }
    // The buttons the state allows; "Select File" only once a product is chosen.
    buttons enabled() const {
        buttons b = serialsr::enabled(state_);
        b.selectfile = b.selectfile && productchosen_;
        return b;
    }
    int32_t protocolinforce() const { return protocol; }
    uint8_t count() const { return static_cast<uint8_t>(rxin - rxout); } // unread bytes
    const binstream* image() const { return stream.get(); }
    const linkstats& stats() const { return stats_; }

  private:
    friend struct probe; // the tests' one way in

    host* host_ = nullptr;
    wire* wire_ = nullptr;

    // ---- the link's variables, by their names in the protocol description ----
    std::array<uint8_t, 256> rxbuff{}; // receive ring: 8-bit indices wrap by themselves
    uint8_t rxin = 0;                  // next slot to write
    uint8_t rxout = 0;                 // first unread byte
    std::array<uint8_t, 32> rxcmd{};   // frame under test, without its checksum
    int32_t protocol = 1;              // 1 and 3: P2 frames; 2: 02 frames
    int32_t blocklen = 256;            // protocol 3 block mask: 127 or 255
    int32_t ackwait = 0;               // ticks left of the acknowledgement wait; 0 = idle
    std::string delaycmd;              // the one command parked during a wait
    frames::kind delaykind = frames::kind::unknown;
    bool fwrtblock = false; // protocol 3: a block is started, its block-write not yet sent
    std::unique_ptr<binstream> stream; // the open image
    linkstats stats_;

    state state_ = state::noimage;
    state told_ = state::noimage;         // the state the host last heard of
    std::unique_ptr<binstream> incoming_; // an image chosen, until its row takes it
    bool productchosen_ = false;          // a product, not the prompt, is chosen
    bool parsing_ = false;                // inside datain: the idle link waits for its end
    std::string port_;                    // where the port open now is: "" none
    uint64_t losses_ = 0;                 // ports lost or changed so far
    // Protocol 2: the frames written and not acknowledged yet, oldest first. An answer pays
    // the oldest. A start frame's answer is as good as any other's, so a new start frame
    // takes the place of those still owed; any other frame before it (stale) keeps its
    // place, also across a change of product, so that a late answer to it cannot pass for
    // one of the new pass, until it has gone unanswered for the stall length.
    struct owedframe {
        bool start;
        bool stale;  // written before the start frame of the pass
        uint64_t at; // ticks_ when it was written
    };
    std::deque<owedframe> owed_;
    uint64_t ticks_ = 0; // ticks so far
    // Reads of the port so far, and the read during (or after) which the last frame was
    // written: a frame in that same read was sent before the device had the last frame.
    uint64_t reads_ = 0;
    uint64_t lastwriteread_ = 0;
    int32_t stallticks_ = defaultstallticks;
    int32_t quietticks_ = 0;  // ticks without a frame either way
    uint64_t framesseen_ = 0; // stats_.framesin when the watch last looked

    // ---- the operations ----
    void initbuffers();
    bool cmdout(const std::string& cmd, frames::kind what); // false: no port took it
    void chk4cmd();
    void datainP2();
    void parseP2cmd();
    void s9ina1x();
    void datain02();
    void parse02cmd();
    void rxdatarq();
    void initdown();
    void writeblock(uint16_t address);
    void restartdevice();

    // ---- the table's side ----
    void go(event e); // the first row of the state and event whose guard holds
    static bool tells(const row& r);
    void owe(frames::kind what); // protocol 2: a frame written is owed an answer
    void writeoff();             // protocol 2: earlier passes' frames too long unanswered
    bool holds(guard g) const;   // a row's guard
    void perform(action a);      // a row's action
    void report(outcome o);      // a row's outcome to the host
    void poke();                 // the link idle event, when it is idle and not parsing
    bool linkidle() const { return ackwait == 0 && delaycmd.empty(); }
    bool blockowed() const; // protocol 3: the block written last is owed its block-write
    void takeimage();
    void dropimage();
    void startover();
    void lose(event e);
    void parse();
    void watch();
};

} // namespace serialsr
