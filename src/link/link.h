// One port's link and firmware transfer: the receive ring and frame parsers, the single
// command output with its acknowledgement wait, the image and the device's data requests,
// the operator's presses and the stall watch. The window owns one; download-cli one per port.
// The transfer's states and what each event does to them are in link/states.h.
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

// What the core tells its front end. The window and download-cli implement it; tests record
// it. Every call but write() has an empty default. A host that acts on an event (a press)
// may call back into the core: a press made during a core call waits for the link.
struct host {
    virtual ~host() = default;
    // A frame to the port, all of its bytes in one write; what: which of the tool's frames.
    virtual void write(const std::string& frame, frames::kind what) = 0;
    virtual void monitorrow(const std::string&) {} // one traffic monitor row
    virtual void message(const std::string&) {}    // "buff overflow": shown to the operator once
    virtual void updprogress(int32_t) {} // image position after a data frame, 0 at a start-over
    virtual void startedover() {}        // the image's start frame went out: from byte 0
    // No frame from the device for the stall length during a transfer: sent of total bytes.
    virtual void stalled(uint64_t, uint64_t) {}
    // The pass is over: how it ended, and how far it got.
    virtual void ended(outcome, uint64_t /*sent*/, uint64_t /*total*/) {}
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

constexpr int32_t ackticks = 5; // the acknowledgement wait, in 50 ms ticks
// The stall's length in ticks: the window keeps the default, download-cli sets it from --idle.
constexpr int32_t defaultstallticks = 200; // 10 s: a device may erase its memory first

// Protocol 3 names blocks in 16 bits: the largest image it can address without wrapping.
constexpr uint64_t maxblockimage = 65536;

// What the operator reads when the device stopped asking, e.g. "... after 1,208 of 20,000
// bytes.", in the words of the protocol given.
std::string stallmessage(int32_t protocol, uint64_t sent, uint64_t total);
std::string groupdigits(uint64_t n); // 1234567 -> "1,234,567"
// Why an image of this length cannot go out with the protocol, or "" when it can.
std::string toolarge(int32_t protocol, uint64_t length);

enum class choice { opened, unreadable, toolarge };

class link {
  public:
    explicit link(host* h = nullptr) : host_(h) {}
    link(const link&) = delete;
    link& operator=(const link&) = delete;
    link(link&&) = default;
    link& operator=(link&&) = default;
    // Everything back to its start-up state; the host stays.
    void reset() { *this = link(host_); }

    void sethost(host* h) { host_ = h; }

    // ---- the operator's side ----
    // A product row of the product list: its protocol and, for protocol 3, its block mask.
    void chooseproduct(int row);
    void setprotocol(int32_t p, int32_t mask = 0); // mask 0: the block mask stays
    // How many quiet ticks make a stall (at least one): download-cli's --idle.
    void setstallticks(int32_t ticks) { stallticks = ticks > 0 ? ticks : 1; }
    // A new image, read whole now. Whether or not it opens, the image before is dropped,
    // with every press still waiting. reason: why it did not open (unreadable), or the
    // operator's text (toolarge). Protocols whose start frame goes out on selection send it.
    choice chooseimage(const std::string& path, std::string& reason);
    choice chooseimage(std::unique_ptr<binstream> image, std::string& reason);
    void cancelchoice(); // the file dialog cancelled: the 0xCB request gets nothing
    // "Send Firmware to Unit" and "Restart Device": now, or once the link is idle.
    // Send returns why it cannot go, or "" when it was taken.
    std::string presssend();
    void pressrestart();
    void portlost();    // the port went away: the pass ends, waiting presses are dropped
    void portchanged(); // the operator chose a port: as a lost port for the pass under way

    // ---- the port's side ----
    void datain(const uint8_t* data, size_t len);
    void datain(const std::string& s) {
        datain(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void tick(); // one tick of the 50 ms timer: the wait, the stall watch, a waiting press

    state current() const { return state_; }
    // The buttons the state allows; "Select File" only once a product is chosen.
    buttons enabled() const {
        buttons b = serialsr::enabled(state_);
        b.selectfile = b.selectfile && productchosen_;
        return b;
    }
    size_t waiting() const { return pending.size(); } // presses waiting for the link
    bool linkidle() const { return ackwait == 0 && delaycmd.empty(); }
    // Every press made has run and nothing is parked: nothing is left to write, although
    // the last frame's acknowledgement may still be awaited.
    bool allwritten() const { return pending.empty() && delaycmd.empty(); }
    uint8_t count() const { return static_cast<uint8_t>(rxin - rxout); }
    const binstream* image() const { return stream.get(); }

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
    bool downfw = false;    // download armed: the 0xCB request also pulls data
    bool fwrtblock = false; // protocol 3: a block is started, its block-write not yet sent
    int32_t stallticks = defaultstallticks;
    linkstats stats;

    // ---- the operations ----
    void initbuffers();
    void cmdout(const std::string& cmd, frames::kind what);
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
    void downdone();

  private:
    enum class press { send, restart };

    host* host_ = nullptr;
    state state_ = state::noimage;
    std::unique_ptr<binstream> stream; // the open image
    std::deque<press> pending;         // presses waiting for an idle link, in order
    bool productchosen_ = false;       // a product row, not the prompt, is chosen
    bool parsing_ = false;             // inside datain: a press made now waits
    bool startout_ = false;            // this image's start frame has gone out
    bool awaitack_ = false;            // protocol 2: the end step ran, no answer yet
    int32_t quietticks_ = 0;           // ticks without a frame from the device
    uint64_t framesseen_ = 0;          // stats.framesin when the last frame was noticed
    bool stallreported_ = false;       // told once; again only after a new frame

    void go(event e);
    void finish(outcome o);
    void startover();
    void startdownload();
    void pressed(press p);
    void run(press p);
    void watchstall();
    void droppresses() { pending.clear(); }
    void lose(event e); // the port went away or another was chosen
    void parse();
    void rowP2(int n, uint8_t sum);
};

} // namespace serialsr
