// Firmware transfer: one serialsr::link driven through random interleavings of the
// operator's actions, the port's events and the device's traffic, on a line where devices of
// every protocol listen at once (tools/simdevice.h): each reads every frame written in its
// own format and treats the others as noise, as a real device does; one of them is attached
// and answers. A device speaks one protocol all its life; the product choices are the
// operator's, from the input. The core's internals are read through tests/probe.h only.
//
// The attached device does what a real device may do within its protocol, as the input
// says: it answers late (its answers wait until the input delivers them, and one made more
// than the stall length after the frame it answers never comes), goes busy after a frame of
// a kind (erasing after a start frame, writing a block: deaf to what comes meanwhile, its
// answer to that frame coming when it is done, or never), asks unprompted (a repeated
// request), goes quiet for good, hangs up, and is replaced by another unit (empty memory)
// where a port comes back. The operator chooses files (also twice in a row), products of
// the same and of another format, Send, Restart and the port again (the same one, another,
// one that will not open) at any moment.
//
// Input: byte 0 holds flags: bit 0 acts only through the buttons the window shows enabled;
// bits 1-3 the stall length (8 to 36 ticks); bits 4-5 how a device of protocol 1 or 3 asks
// for data (0xB0, 0xCB, or the two in turn). Byte 1 the line: bits 0-1 the protocol of the
// attached device (0 and 3: 1, 1: 2, 2: 3); bit 2 the protocol-3 device's block size (256,
// else 128); bit 3 no port open at the start (every write fails until a port is chosen).
// Then one action per opcode byte (value % 15), parameters after:
//    0 product  r     r % 7: 0 the row that is no product (protocol 1), 1 the prompt,
//                     2-6 the products of the product table
//    1 choose   len…  an image: length (imagelength; 0 is refused) and contents
//    2 choose   k     a file that does not open (k odd: by a path that does not exist)
//    3 choose   k     an image one byte to a few KiB over protocol 3's limit
//    4 send           "Send Firmware to Unit"
//    5 restart        "Restart Device"
//    6 ticks    k     k % 8 + 1 ticks of the 50 ms timer
//    7 stall          one tick more than the stall length
//    8 ask      s     the attached device speaks unprompted: protocols 1 and 3 their next
//                     request, split after s % 4 bytes (0: whole); protocol 2 an
//                     acknowledgement more
//    9 answers  k     the attached device's answers, oldest first, up to k % 32 + 1 of them,
//                     one read each, or (k & 0x80) all in one read
//   10 damaged  k m   a frame of the attached device's with byte k % n changed by m, or
//                     (m = 0) cut after k % n bytes
//   11 port     k     k % 4: 0 the port went away (writes fail until a port is chosen); 1 the
//                     same port chosen again (OK on it or Quit: the pass carries on; a port
//                     lost or closed opens again); 2 another port; 3 a port that will not
//                     open. k & 4: where a port comes back, another unit is on it
//   12 busy     k t   the attached device goes busy after its next frame of kind k % 5 (start,
//                     data, block-write, restart, any), for 1 + t % (stall length - 2) ticks;
//                     k & 0x80: and then answers nothing, ever
//   13 pulled         the cable pulled: frames written are lost and nothing comes in, until
//                     the driver notices (the next port action)
//   14 when told w a p  the front end acts inside the next call of the core of a kind, as a
//                     slot connected to the host's reports may: w % 3: 0 when told of a
//                     new state, 1 when told how a pass ended, 2 during a frame's write (the
//                     port fails under it and the driver reports it lost, as a flush that
//                     meets a pulled adapter does); a % 8 what it does: 0 choose an image of
//                     p % 64 bytes, 1 a file that does not open, 2 product row p % 7, 3 Send,
//                     4 Restart, 5 the port lost, 6 another port or none, 7 the same port
//
// Checked after every step, each against the devices' own memory and what the host was told
// (a violation prints "invariant broken" and aborts):
//  - no device accepted a data or block-write frame before a start frame of its format
//    (each device's orphan count stays 0); and no such frame goes out after a choice of
//    file, a change of format or a port event before the start frame that follows it;
//  - an outcome "complete" comes only once the attached device has spoken after the last
//    frame written (under protocols 1 and 3 a request; frames received in one read were all
//    sent before what the link writes during that read), with the image gone out whole; and
//    when the pass went to the attached device, of the format it speaks, every frame of it
//    arriving, the device's memory holds the image exactly; "incomplete" only under
//    protocol 2 for an image longer than one frame, leaving the image's first bytes in such
//    a device. What the protocol cannot detect is left out: a protocol-1 or 3 device, which
//    acknowledges nothing, that was deaf to a frame of the pass; a protocol-2 device deaf to
//    one where answers that may answer nothing (one more unprompted, noise in the ring,
//    answers on their way when a start frame went out) make up the count;
//  - Restart is offered only while the unit on the port is the one that took the image,
//    on a port that is open, and holds the image; a restart frame goes only to that unit,
//    once a pass; the state "restarted" only once the restart frame has been written; after
//    the end step nothing but the restart frame goes out until the next choice;
//  - a pass Send began ends with an outcome or a stall report the operator hears (where the
//    operator acts through the window's buttons only);
//  - Restart stays disabled from a choice of file until that image's end step; after a
//    choice no press is waiting (state chosen or ready, no image when refused); after a
//    port event that ends a pass neither, and the link is idle;
//  - a 0xCB request is answered only while a pass is under way (from a start frame until
//    the pass ends, another image or product, or a port event);
//  - under protocol 3 an image over 65536 bytes is refused at choice, with a reason, as is
//    an empty image under any, and nothing else is; a product row sets the protocol and
//    block size it names;
//  - the buttons the host shows, from the states it was told of ("Select File" once a
//    product is chosen), are the link's own enabled();
//  - every frame written decodes, under the protocol in force, as the kind the link names;
//    every data frame carries the image bytes the stream has just passed, at the right
//    block offset; a protocol-3 device of the block size in force never gets data past
//    its block's end;
//  - every move the host is told of, every frame written and every report is the work of
//    one row of serialsr::rows, found from the state before, the events the step can raise
//    and what the row does. The rows found are counted over the whole run (and fed to
//    libFuzzer as extra features, per protocol); at exit the process prints how many rows
//    were reached and which never were (FUZZ_ROWS=1: how often each was taken).
//
// At the end of the input, a pass under way whose frames all reached the attached device,
// of the format in force, is finished by that device alone (done with what it was busy
// with, its answers, and its request again when the link has gone quiet): it must end with
// the image in the device's memory.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/hex.h"
#include "link/link.h"
#include "link/products.h"
#include "link/stream.h"
#include "probe.h"
#include "simdevice.h"

namespace {

using serialsr::event;
using serialsr::outcome;
using serialsr::state;
using fk = frames::kind;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_transfer: invariant broken: %s\n  %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define CHECK(cond, detail)                                                                        \
    do {                                                                                           \
        if (!(cond)) fail(#cond, (detail));                                                        \
    } while (0)

bool flag(const char* name) {
    const char* e = std::getenv(name);
    return e && *e && *e != '0';
}

std::string hex(const std::string& s) {
    std::string out = cbsr::string2hex(s.substr(0, 24));
    if (s.size() > 24) out += "...";
    return out;
}

const char* kindname(fk k) {
    switch (k) {
    case fk::start:
        return "start";
    case fk::data:
        return "data";
    case fk::blockwrite:
        return "block-write";
    case fk::restart:
        return "restart";
    case fk::unknown:
        break;
    }
    return "unknown";
}

// ---- the rows of the table taken, over every input of this process ----

uint64_t rowhits[256];
uint64_t inputs = 0;
uint64_t totalwrites = 0, totalticks = 0, totalfeeds = 0;
// The rows each input takes, by protocol, as libFuzzer's extra features: an input that takes
// a row under a protocol not seen before is kept.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t rowfeatures[3][256];

std::string rowtext(int i) {
    const serialsr::row& r = serialsr::rows[i];
    std::string t = std::string(serialsr::name(r.from)) + " / " + serialsr::name(r.on);
    if (r.when != serialsr::guard::always) t += std::string(" [") + serialsr::name(r.when) + "]";
    t += std::string(" -> ") + serialsr::name(r.to);
    if (r.does != serialsr::action::none) t += std::string(", ") + serialsr::name(r.does);
    if (r.ends != outcome::none) t += std::string(", ends ") + serialsr::name(r.ends);
    return t;
}

void printrows() {
    if (inputs == 0) return;
    int reached = 0;
    for (int i = 0; i < serialsr::rowcount; ++i) reached += rowhits[i] != 0;
    std::fprintf(stderr, "fuzz_transfer: rows reached: %d of %d (%llu inputs)\n", reached,
                 serialsr::rowcount, static_cast<unsigned long long>(inputs));
    std::fprintf(stderr, "per input: %.1f frames written, %.1f ticks, %.1f reads\n",
                 double(totalwrites) / inputs, double(totalticks) / inputs,
                 double(totalfeeds) / inputs);
    for (int i = 0; i < serialsr::rowcount; ++i)
        if (rowhits[i] == 0)
            std::fprintf(stderr, "  never reached: row %d: %s\n", i, rowtext(i).c_str());
    if (flag("FUZZ_ROWS"))
        for (int i = 0; i < serialsr::rowcount; ++i)
            std::fprintf(stderr, "  row %2d taken %llu times: %s\n", i,
                         static_cast<unsigned long long>(rowhits[i]), rowtext(i).c_str());
}

// The events one step of the harness can raise, as bits.
constexpr uint32_t bit(event e) {
    return 1u << static_cast<unsigned>(e);
}
// Every call that may leave the link idle pokes it: the start or restart frame may go out,
// and its row moves on when it is written, or when no port takes it.
constexpr uint32_t idlemoves =
    bit(event::idle) | bit(event::startout) | bit(event::restartout) | bit(event::nowrite);

// Finds the row behind each move from what the host and the wire hear. A row runs as: its
// action's reports (a frame written, a start-over, a stall, the product or no-port message),
// its outcome, and the new state when it differs from the one before. A row whose action
// writes is found when its frame reaches the wire (whether or not a port takes it); any
// other when the host is told of its new state. The only row that writes nothing and keeps
// its state, a choice of image in state chosen, is counted by the step that makes it.
struct tracer {
    state cur = state::noimage; // the state the next row starts from
    uint32_t events = 0;        // what the step under way can raise
    // Reports since the last row found.
    outcome out = outcome::none;
    bool stall = false, startover = false, productmsg = false, noportmsg = false;
    bool lostmsg = false, changedmsg = false, restartmsg = false;
    // A writing row just found: its outcome and progress report follow its frame.
    int writer = -1;
    bool owesoutcome = false, owesprogress = false;

    std::string where() const {
        return std::string("from ") + serialsr::name(cur) + ", reports: outcome " +
               serialsr::name(out) + (stall ? ", stall" : "") + (startover ? ", start-over" : "") +
               (productmsg ? ", product message" : "") + (noportmsg ? ", no-port message" : "") +
               (lostmsg ? ", lost-port message" : "") +
               (changedmsg ? ", changed-port message" : "") + (restartmsg ? ", restarted" : "");
    }
    bool clean() const {
        return out == outcome::none && !stall && !startover && !productmsg && !noportmsg &&
               !lostmsg && !changedmsg && !restartmsg;
    }
    void reset() {
        out = outcome::none;
        stall = startover = productmsg = noportmsg = lostmsg = changedmsg = restartmsg = false;
    }
    int32_t protocol = 1; // in force
    void count(int i) {
        ++rowhits[i];
        uint8_t& f = rowfeatures[(protocol - 1) % 3][i];
        if (f < 255) ++f;
    }
    void take(int i) {
        count(i);
        cur = serialsr::rows[i].to;
        reset();
    }
    bool refused = false; // the frame written last found no port
    // Between rows: nothing is left that no row explains.
    void between(const char* what) {
        refused = false;
        CHECK(!owesoutcome && !owesprogress,
              std::string(what) + ": the row that wrote last did not report all of its work");
        writer = -1;
        CHECK(clean(),
              std::string(what) + ": reports that no row of the table explains, " + where());
    }
    void begin(uint32_t ev, state now) {
        between("step");
        CHECK(cur == now, std::string("the link is ") + serialsr::name(now) +
                              ", the host was last told " + serialsr::name(cur));
        events = ev;
    }
    void end(state now) {
        between("end of step");
        CHECK(cur == now, std::string("the link is ") + serialsr::name(now) + " after the step, " +
                              "the host was last told " + serialsr::name(cur));
    }
    // A frame was written by the row under way, which already stands in its new state.
    int wrote(fk k, state now) {
        between("frame written");
        const serialsr::action a = k == fk::start     ? serialsr::action::initdown
                                   : k == fk::restart ? serialsr::action::restartdevice
                                                      : serialsr::action::answer;
        int found = -1, n = 0;
        for (int i = 0; i < serialsr::rowcount; ++i) {
            const serialsr::row& r = serialsr::rows[i];
            if (r.from == cur && r.to == now && r.does == a && (events & bit(r.on))) {
                found = i;
                ++n;
            }
        }
        CHECK(n == 1, std::to_string(n) + " rows write a " + kindname(k) + " frame going to " +
                          serialsr::name(now) + ", " + where());
        take(found);
        writer = found;
        owesoutcome = serialsr::rows[found].ends != outcome::none;
        owesprogress = k == fk::data;
        return found;
    }
    void progress(int32_t n) {
        if (n == 0) return; // with a start-over, which says so itself
        CHECK(owesprogress, "a progress report no data frame explains");
        owesprogress = false;
    }
    void ended(outcome o) {
        if (owesoutcome && serialsr::rows[writer].ends == o) {
            owesoutcome = false;
            return;
        }
        CHECK(out == outcome::none, std::string("two outcomes in one row: ") + serialsr::name(out) +
                                        " and " + serialsr::name(o));
        out = o;
    }
    void changed(state s) {
        // The end of a writing row, or "Select File" told again; else a row that keeps its
        // state and reports.
        if (s == cur && clean()) {
            between("state told again");
            return;
        }
        CHECK(!owesoutcome && !owesprogress, "a writing row changed the state twice");
        writer = -1;
        int found = -1, n = 0;
        for (int i = 0; i < serialsr::rowcount; ++i) {
            const serialsr::row& r = serialsr::rows[i];
            const serialsr::action a = r.does;
            if (r.from != cur || r.to != s || !(events & bit(r.on))) continue;
            // A frame just found no port: its no-port row, and no other, moves on that.
            if ((r.on == event::nowrite) != refused) continue;
            if (r.from == r.to && r.ends == outcome::none && a == serialsr::action::none)
                continue; // tells nothing: the host does not hear of it
            if (a == serialsr::action::initdown || a == serialsr::action::answer ||
                a == serialsr::action::restartdevice)
                continue; // their frame was not written: their state would not move
            if (r.ends != out || stall != (a == serialsr::action::reportstall) ||
                startover != (a == serialsr::action::startover) ||
                productmsg != (a == serialsr::action::newproduct) ||
                noportmsg != (a == serialsr::action::reportnoport) ||
                lostmsg != (a == serialsr::action::reportlost) ||
                changedmsg != (a == serialsr::action::reportchanged) ||
                restartmsg != (a == serialsr::action::reportrestart))
                continue;
            found = i;
            ++n;
        }
        CHECK(n == 1, std::to_string(n) + " rows go to " + serialsr::name(s) + ", " + where());
        refused = false;
        take(found);
    }
    // A frame received: the event it raises comes next.
    void received() { between("frame received"); }
};

// ---- input ----

struct reader {
    const uint8_t* p;
    size_t left;
    bool done() const { return left == 0; }
    uint8_t u8() {
        if (!left) return 0;
        --left;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
};

// Lengths around the block sizes come up often, and protocol 3's 64 KiB limit now and then:
// a long image costs thousands of frames.
size_t imagelength(reader& in) {
    const uint8_t c = in.u8();
    switch (c >> 6) {
    case 0:
        return c & 63;
    case 1:
        return in.u16() % 1025;
    case 2: {
        const size_t block = (c & 4) ? 256 : 128;
        const size_t base = (in.u8() % 9) * block;
        const long delta = static_cast<long>(c & 3) - 2; // -2 .. +1
        return static_cast<size_t>(std::max<long>(0, static_cast<long>(base) + delta));
    }
    default:
        if ((c & 0x38) != 0x38) return in.u16() % 2049;
        if (c & 4) return (static_cast<size_t>(in.u8()) << 16 | in.u16()) % 65537;
        // 65536 and its neighbours, less a few blocks of 128.
        return serialsr::maxblockimage + (c & 3) - 2 - (in.u8() % 4) * 128;
    }
}

std::vector<uint8_t> imagebytes(reader& in, size_t len) {
    std::vector<uint8_t> b(len);
    const size_t take = std::min<size_t>(len, in.u8() % 16);
    uint32_t x = in.u32() | 1u;
    for (size_t i = 0; i < len; ++i) {
        if (i < take) {
            b[i] = in.u8();
        } else { // xorshift32: bytes that differ from frame to frame
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = static_cast<uint8_t>(x);
        }
    }
    return b;
}

constexpr size_t maxactions = 400;
constexpr size_t maxframesin = 12000; // device traffic fed per input, the final drive aside

// ---- the harness: the link's host and wire, and the line of devices on its port ----

// What the front end does when the core tells it something, inside that call: a press or a
// choice, as a window's slot may, or (during a write) the driver's report of a lost port.
enum class when { never, changed, ended, write };

struct harness : serialsr::host, serialsr::wire {
    serialsr::link link{this, this};
    serialsr::probe probe{link};
    tracer trace;
    bool obey = false;

    // The line: a device of each protocol listening, one of them attached and answering.
    sim::askkind asks = sim::askkind::b0;
    size_t block3 = 128; // the protocol-3 device's block size
    int attached = 1;    // the attached device's protocol
    std::unique_ptr<sim::device> devs[3];
    uint64_t unit = 0; // which units are on the port: another one on a new port
    // What the attached device sent back, not yet delivered, with the tick of the frame it
    // answers: a device answers within the stall length, or not at all.
    struct reply {
        std::string bytes;
        uint64_t at;
    };
    std::deque<reply> replies;
    uint64_t now = 0; // ticks so far
    // The attached device busy (erasing after a start frame, writing a block): deaf to what
    // comes meanwhile, its answer to the frame that made it busy held until it is done.
    int busyon = -1;          // the kind of frame that makes it busy next (-1 none, 4 any)
    int busyfor = 0;          // for how many ticks
    bool busyforgood = false; // and then it answers nothing, ever
    int busyleft = 0;         // ticks left busy: 0, it hears
    bool holdingreply = false;
    reply held;
    bool mute = false;  // quiet for good: it answers nothing
    bool limit = false; // the pass met what the protocol cannot detect (a frame the device
                        // did not hear, where it acknowledges nothing)
    // Protocol 2: a frame of the pass the device did not hear, and answers on the line that
    // may answer nothing (one more unprompted, noise that held answers in the ring past the
    // frames they were for, or answers still on their way when a start frame went out): the
    // count of answers cannot tell these from a good pass.
    bool deaf2 = false, extra2 = false;
    bool undetectable() const { return limit || (deaf2 && extra2); }
    std::string portname;                  // the port the core has open ("" none)
    std::string lastport = "/dev/ttyUSB0"; // the port the operator chose last
    int restartsinpass = 0;                // restart frames to the unit of the pass
    bool passopen = false;                 // Send took: a pass the operator must hear the end of
    bool passtold = false;                 // and heard it: an outcome or a stall
    // An answer to a frame of the pass came too late (it never came): a protocol-2 device,
    // which asks for nothing, cannot make up for it.
    bool lateanswer = false;
    uint64_t passat = 0; // now, when the pass's start frame went out
    // Protocol 2: when a frame other than a start frame was last written, and whether one
    // was written less than the stall length before the pass's start frame: its answer, if
    // it never comes, keeps the pass from completing until then.
    uint64_t otherat = 0;
    bool otherowed = false, stalebefore = false;
    bool portopen = true; // writes reach the port (else they fail)
    bool pulled = false;  // the cable is out: frames are lost, nothing comes in

    // The current image, as chosen, and its pass.
    bool hasimage = false;
    std::vector<uint8_t> image;
    bool started = false;      // a start frame since the last choice, format change or port event
    uint64_t passunit = 0;     // unit when that start frame went out
    bool passlost = false;     // a frame since that start frame was lost on the line
    bool noend = false;        // chosen, its end step not come yet
    bool over = false;         // the end step came: only a Restart until the next choice
    bool restartout = false;   // the restart frame written since the state became ended
    fk lastkind = fk::unknown; // of the last frame written

    // The device's word after the last frame written.
    bool infeed = false;      // inside datain
    bool wroteinfeed = false; // a frame written during this datain: what follows in it came
                              // before that frame
    bool asked = false;       // protocols 1 and 3: a request received after the last frame
    bool rowofwrite = false;  // the next monitor row is of the frame just written
    bool cbarmed = false;     // a 0xCB request pulls data
    bool cbunarmed = false;   // the frame received last is a 0xCB request, not armed
    bool lostinwrite = false; // the port went during the frame being written

    // The front end's action inside the next call of the given kind.
    when armed = when::never;
    uint8_t nestedop = 0, nestedarg = 0;
    int depth = 0; // actions under way, the outermost 1

    // What the host was told.
    state shown = state::noimage;
    bool productchosen = false; // a product row, not the prompt: "Select File" is usable
    size_t writes = 0;
    size_t framesin = 0;
    uint64_t memchecks = 0; // device memory checks made (FUZZ_TRACE reports them)

    sim::device& dev() { return *devs[attached - 1]; }
    uint64_t orphansheard[3] = {}; // orphans of a device that missed its start frame
    void newunits() {
        ++unit;
        for (uint64_t& o : orphansheard) o = 0;
        for (int p = 1; p <= 3; ++p)
            devs[p - 1] = std::make_unique<sim::device>(p, p == 3 ? block3 : 128, asks);
        replies.clear();
    }
    bool blockinforce(size_t block) const {
        return block == static_cast<size_t>(serialsr::blocksize(probe.blocklen()));
    }
    // The attached device speaks the format in force: protocol, and block size for 3.
    bool speaksformat() const {
        const int32_t p = probe.protocol();
        return attached == p && (p != 3 || blockinforce(block3));
    }
    // The pass under way went, whole, to the attached device of the format in force.
    bool passreached() const { return started && passunit == unit && !passlost && speaksformat(); }

    // ---- serialsr::wire: the line ----

    bool write(const std::string& f) override {
        const int32_t proto = probe.protocol();
        const frames::decoded d = frames::decode(proto, f);
        const auto where = [&] {
            return std::string(kindname(d.what)) + " frame " + hex(f) + " under protocol " +
                   std::to_string(proto) + ", state " + serialsr::name(link.current());
        };
        CHECK(d.what != fk::unknown, where() + ": no frame of the protocol in force");
        // The row whose action writes stands in its new state already; it is taken whether
        // or not a port takes the frame.
        const int row = trace.wrote(d.what, link.current());
        // 0xCB pulls data only while a pass is under way: from a start frame until the pass
        // ends, the image or the format changes, or the port goes.
        if (serialsr::rows[row].on == event::request)
            CHECK(!cbunarmed, where() + ": answers a 0xCB request with no download armed");
        if (d.what == fk::start) cbarmed = true;
        if (d.what == fk::restart && portopen && !pulled) {
            // Only to the unit that took the image, once a pass.
            CHECK(unit == passunit, where() + ": to a unit that did not take the image");
            CHECK(restartsinpass == 0, where() + ": a second restart frame in one pass");
            ++restartsinpass;
            if (passreached() && !undetectable())
                CHECK(dev().holds(image), where() + ": to a unit that does not hold the image");
        }
        // After the end step the device keeps what it got: nothing but the restart frame.
        if (over) CHECK(d.what == fk::restart, where() + ": after the end step");
        if (d.what == fk::data || d.what == fk::blockwrite) {
            CHECK(hasimage && link.image(), where() + ": no image chosen");
            // Nothing of an image before its own start frame on this port in this format
            // (a frame no port takes goes nowhere).
            if (portopen) CHECK(started, where() + ": before the start frame of its pass");
            if (proto == 3)
                CHECK(image.size() <= serialsr::maxblockimage,
                      where() + ": an image of " + std::to_string(image.size()) + " bytes");
        }
        if (d.what == fk::data) {
            const uint64_t pos = link.image()->position();
            const size_t n = d.payload.size();
            CHECK(n >= 1 && n <= size_t(frames::maxpayload) && pos >= n && pos <= image.size(),
                  where() + ": " + std::to_string(n) + " bytes ending at " + std::to_string(pos));
            CHECK(std::equal(d.payload.begin(), d.payload.end(), image.begin() + (pos - n),
                             [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }),
                  where() + ": not the image's bytes " + std::to_string(pos - n) + " to " +
                      std::to_string(pos));
            if (proto == 3)
                CHECK(d.offset == ((pos - n) & static_cast<uint64_t>(probe.blocklen())),
                      where() + ": block offset " + std::to_string(d.offset));
        }
        if (!portopen) {
            // The row's frame found no port: the no-port row that follows tells instead.
            trace.owesoutcome = trace.owesprogress = false;
            trace.refused = true;
            return false;
        }
        if (d.what != fk::start) {
            otherat = now;
            otherowed = true;
        }
        if (d.what == fk::start) {
            started = true;
            passunit = unit;
            passlost = pulled;
            stalebefore = otherowed && now - otherat < static_cast<uint64_t>(probe.stallticks());
            passat = now;
            lateanswer = false;
            limit = false;
            deaf2 = false;
            // Answers still on their way: one may be for an earlier start frame, which this
            // one takes the place of, or both start frames may be answered; the count cannot
            // tell which.
            if (attached == 2 && (!replies.empty() || holdingreply)) extra2 = true;
        }
        if (pulled) {
            passlost = passlost || started;
        } else {
            const uint64_t overruns = devs[2]->overruns;
            for (int p = 1; p <= 3; ++p) {
                if (p == attached && busyleft > 0) {
                    // Deaf: the frame goes unheard. Where the device acknowledges nothing,
                    // nothing can tell the tool so.
                    if (p != 2) limit = true;
                    if (p == 2) deaf2 = true;
                    continue;
                }
                const sim::device::reaction r = devs[p - 1]->take(f);
                if (p != attached) continue;
                if (busyon >= 0 && (busyon == 4 || busyon == static_cast<int>(r.what)) &&
                    r.what != fk::unknown) {
                    busyon = -1;
                    busyleft = busyfor;
                    held = {r.answer, now};
                    holdingreply = !r.answer.empty() && !busyforgood;
                    if (busyforgood) mute = true;
                } else if (!r.answer.empty() && !mute) {
                    replies.push_back({r.answer, now});
                }
            }
            if (proto == 3 && blockinforce(block3))
                CHECK(devs[2]->overruns == overruns,
                      where() + ": data past the end of the protocol-3 device's block");
        }
        // The frame is out; the port may fail under it, and the driver reports it lost.
        lostinwrite = false;
        if (armed == when::write) {
            armed = when::never;
            portgone(true, false);
            portname.clear();
            lostinwrite = true;
            ++nestedruns;
            // Nothing moves on a frame whose port went under it: the lost port's row tells,
            // and the row that wrote reports nothing more.
            const uint32_t outer = trace.events;
            trace.events |= bit(event::portlost);
            trace.writer = -1;
            trace.owesoutcome = trace.owesprogress = false;
            link.portlost();
            CHECK(trace.clean(), "the lost port's row left reports unexplained");
            trace.events = outer;
        }
        return true;
    }

    // ---- serialsr::host ----

    void framewritten(const std::string& f, fk what) override {
        ++writes;
        ++totalwrites;
        rowofwrite = true;
        const frames::decoded d = frames::decode(probe.protocol(), f);
        CHECK(d.what == what,
              std::string(kindname(what)) + " frame " + hex(f) + " decodes as " + kindname(d.what));
        lastkind = what;
        if (what == fk::restart) restartout = true;
        // The device's word must come after this frame (on the port it went to).
        asked = false;
        lostinwrite = false;
        if (infeed) wroteinfeed = true;
    }

    void monitorrow(const std::string&) override {
        if (rowofwrite) {
            rowofwrite = false;
            return;
        }
        // A frame received, just before the link acts on it. Sent before any frame written
        // during this read, it answers only the frames written before the read.
        trace.received();
        ++framesin;
        if (probe.protocol() == 2) {
            if (!wroteinfeed) asked = true; // any valid frame is its answer
        } else {
            const std::array<uint8_t, 32>& c = probe.rxcmd();
            const bool request = (c[0] >> 4) == frames::typerequest &&
                                 ((c[1] == frames::cmdfirmware && (c[0] & frames::countmask) >= 1 &&
                                   c[2] == frames::subdata) ||
                                  c[1] == frames::cmdask);
            cbunarmed = c[1] == frames::cmdask && (c[0] >> 4) == frames::typerequest && !cbarmed;
            if (!wroteinfeed) asked = asked || request;
        }
    }

    void message(const std::string& m) override {
        if (m == serialsr::productchangedmessage) trace.productmsg = true;
        if (m == serialsr::noportmessage) trace.noportmsg = true;
        if (m == serialsr::lostmessage) trace.lostmsg = true;
        if (m == serialsr::changedmessage) trace.changedmsg = true;
    }
    void restarted() override { trace.restartmsg = true; }
    void updprogress(int32_t n) override { trace.progress(n); }
    void startedover() override { trace.startover = true; }
    void stalled(uint64_t, uint64_t) override {
        trace.stall = true;
        passtold = true;
    }

    void changed(state s) override {
        CHECK(s == link.current(), std::string("told ") + serialsr::name(s) + ", the link is " +
                                       serialsr::name(link.current()));
        trace.changed(s);
        const state before = shown;
        shown = s;
        if (s != before) {
            // A pass Send began ends with an outcome or a stall the operator hears (the
            // window allows no choice of file while it is under way).
            const bool under = s == state::primed || s == state::sending ||
                               s == state::confirming || s == state::stalled;
            if (under && !passopen) {
                passopen = true;
                passtold = false;
            }
            if (!under && passopen) {
                passopen = false;
                if (obey && before != state::primed)
                    CHECK(passtold, std::string("a pass ended silently: ") +
                                        serialsr::name(before) + " to " + serialsr::name(s));
            }
            // Into ended from restarting: a Restart dropped, no end step.
            if (s == state::ended && before != state::restarting) {
                // The end step only for a pass this image's own start frame began.
                CHECK(started, "the end step before the start frame of the pass");
                noend = false;
                over = true;
                restartout = false;
            }
            if (s == state::restarting) restartout = false;
            if (s == state::restarted)
                CHECK(restartout && lastkind == fk::restart,
                      "state restarted with no restart frame written since the end step");
        }
        if (armed == when::changed && s != before) nested();
    }

    void ended(outcome o, uint64_t sent, uint64_t total) override {
        trace.ended(o);
        passtold = true;
        const int32_t proto = probe.protocol();
        const std::string what = std::string("ended(") + serialsr::name(o) + ", " +
                                 std::to_string(sent) + ", " + std::to_string(total) +
                                 ") under protocol " + std::to_string(proto);
        if (o == outcome::complete) {
            CHECK(hasimage && total == image.size() && sent == total, what);
            // The device's word after the last frame written.
            CHECK(asked, what + ": no word from the device since the last " + kindname(lastkind) +
                             " frame");
            CHECK(started, what + " before the start frame of the pass");
            // What the user ends up with.
            if (passreached() && !undetectable()) {
                ++memchecks;
                CHECK(dev().holds(image),
                      what + ": the device holds " + std::to_string(dev().memory().size()) +
                          " bytes for an image of " + std::to_string(image.size()));
            }
        }
        if (o == outcome::complete) cbarmed = false;
        // Protocol 2 takes only the first data frame: an image that does not fit it.
        if (o == outcome::incomplete)
            CHECK(proto == 2 && image.size() > size_t(frames::maxpayload),
                  what + " for an image of " + std::to_string(image.size()) + " bytes");
        // "incomplete" is said as the one frame goes out: it says what went out, so it is
        // held to the device's memory only where the device heard it.
        if (o == outcome::incomplete && proto == 2 && passreached() && !deaf2) {
            ++memchecks;
            CHECK(dev().holdsstart(image), what + ": the device holds " +
                                               std::to_string(dev().memory().size()) +
                                               " bytes that are not the image's first");
        }
        if (armed == when::ended) {
            // The row that ended the pass is told of its state before the front end acts.
            if (link.current() != shown) changed(link.current());
            if (armed == when::ended) nested();
        }
    }

    // The window's buttons: those of the last state it was told of, "Select File" only once
    // a product is chosen.
    serialsr::buttons showing() const {
        serialsr::buttons b = serialsr::enabled(shown);
        b.selectfile = b.selectfile && productchosen;
        return b;
    }

    // ---- around every step ----

    void begin(uint32_t events) {
        ++depth;
        if (depth == 1) {
            trace.begin(events, link.current());
        } else {
            // A step inside a call of the core: the call's own row is told already.
            CHECK(trace.cur == link.current(), "a step inside a call, the host not told");
            trace.events |= events;
        }
        trace.protocol = probe.protocol();
    }

    void settle(const char* step) {
        if (--depth > 0) return; // the call it is inside goes on
        trace.end(link.current());
        const serialsr::buttons b = link.enabled();
        const serialsr::buttons s = showing();
        CHECK(shown == link.current() && b.send == s.send && b.restart == s.restart &&
                  b.selectfile == s.selectfile,
              std::string(step) + ": the host shows " + serialsr::name(shown) + ", the link is " +
                  serialsr::name(link.current()));
        CHECK(!noend || !b.restart, std::string(step) +
                                        ": Restart enabled before the end step, state " +
                                        serialsr::name(link.current()));
        // Restart only while the unit on the port is the one that took the image, and holds it.
        if (b.restart) {
            CHECK(unit == passunit && !portname.empty(),
                  std::string(step) +
                      ": Restart offered, the unit on the port did not take the image");
            if (passreached() && !undetectable())
                CHECK(dev().holds(image),
                      std::string(step) + ": Restart offered, the unit does not hold the image");
        }
        // A device deaf to the start frame takes what follows as if it had come first: the
        // tool sent the start frame, and cannot know.
        if (limit || deaf2) orphansheard[attached - 1] = dev().orphans;
        for (int p = 1; p <= 3; ++p)
            CHECK(devs[p - 1]->orphans == orphansheard[p - 1],
                  std::string(step) + ": the protocol-" + std::to_string(p) +
                      " device took a data or block-write frame before a start frame");
    }

    // ---- the actions ----

    // A call the front end acted inside: what the call alone would leave is not checked.
    uint64_t nestedruns = 0;

    void product(int r) {
        // The format the row names, and whether it is another one: its image is dropped.
        const int32_t p0 = probe.protocol(), b0 = probe.blocklen();
        int32_t p = p0, b = b0;
        if (r == 0 || r >= 2) {
            const int i = r - 2;
            p = i >= 0 && i < serialsr::productcount ? serialsr::products[i].protocol : 1;
            const int32_t mask =
                i >= 0 && i < serialsr::productcount ? serialsr::products[i].blocklen : 0;
            if (mask) b = mask;
        }
        if (p != p0 || b != b0) {
            // Another format: nothing of the pass before goes on.
            hasimage = false;
            image.clear();
            started = false;
            noend = false;
            over = false;
            cbarmed = false;
        }
        productchosen = r != 1;
        const uint64_t n0 = nestedruns;
        // The same format again is the operator's way out of a quiet device.
        begin(bit(event::product) | bit(event::stall));
        if (r == 1)
            link.chooseprompt();
        else
            link.chooseproduct(r == 0 ? -1 : r - 2);
        if (nestedruns == n0)
            CHECK(probe.protocol() == p && probe.blocklen() == b,
                  "product row " + std::to_string(r) + ": protocol " +
                      std::to_string(probe.protocol()) + "/" + std::to_string(probe.blocklen()) +
                      ", the row names " + std::to_string(p) + "/" + std::to_string(b));
        settle("product");
    }

    // After a choice of file, whatever came of it (unless the front end acted inside it).
    void chosen(serialsr::choice c, bool opened, const std::string& reason, uint64_t n0) {
        CHECK((c == serialsr::choice::opened) == opened, "choice result");
        if (c == serialsr::choice::unfit)
            CHECK(!reason.empty(), "an image refused as unfit with no reason");
        const state s = link.current();
        if (nestedruns != n0) {
            // The front end acted inside the call: its own step was checked.
        } else if (!opened) {
            CHECK(!link.image(), "a refused image is open");
            CHECK(s == state::noimage,
                  std::string("state ") + serialsr::name(s) + " after a refusal");
        } else {
            CHECK(link.image() && link.image()->bytes() == image,
                  "the image opened is not the one chosen");
            // No press waits: Send is pressed again for this image.
            CHECK(s == state::chosen || s == state::ready,
                  std::string("state ") + serialsr::name(s) + " after a choice of file");
        }
        settle("choose");
    }

    // What a choice of file starts afresh; opened: whether the image opens.
    void choosing(bool opened) {
        restartsinpass = 0;
        started = false;
        cbarmed = false;
        over = false;
        hasimage = opened;
        noend = opened;
        if (!opened) image.clear();
    }

    void choosebytes(std::vector<uint8_t> bytes) {
        const size_t len = bytes.size();
        const bool fits = len > 0 && (probe.protocol() != 3 || len <= serialsr::maxblockimage);
        const state s0 = link.current();
        const uint64_t n0 = nestedruns;
        begin(fits ? bit(event::choose) | idlemoves : bit(event::refuse));
        image = bytes;
        choosing(fits);
        std::string reason;
        const serialsr::choice c =
            link.chooseimage(serialsr::binstream::frombytes(std::move(bytes)), reason);
        // Protocol 3 refuses what it cannot address, and nothing else.
        CHECK(c == (fits ? serialsr::choice::opened : serialsr::choice::unfit),
              "an image of " + std::to_string(len) + " bytes under protocol " +
                  std::to_string(probe.protocol()));
        if (c == serialsr::choice::opened && s0 == state::chosen) {
            // The one row that neither writes nor moves: chosen, choose -> chosen, taken
            // first in the call.
            for (int i = 0; i < serialsr::rowcount; ++i)
                if (serialsr::rows[i].from == state::chosen &&
                    serialsr::rows[i].on == event::choose)
                    trace.count(i);
        }
        chosen(c, fits, reason, n0);
    }

    void choosegood(reader& in) {
        const size_t len = imagelength(in);
        choosebytes(imagebytes(in, len));
    }

    // An image just over what protocol 3 can address.
    void chooseover(reader& in) {
        const uint8_t k = in.u8();
        const size_t len = serialsr::maxblockimage + 1 + (k & 0x80 ? (k & 0x7F) * 32u : k % 4u);
        choosebytes(imagebytes(in, len));
    }

    void chooseunreadable(bool bypath) {
        const uint64_t n0 = nestedruns;
        begin(bit(event::refuse));
        choosing(false);
        std::string reason;
        const serialsr::choice c =
            bypath ? link.chooseimage("/nonexistent/fuzz_transfer/image.bin", reason)
                   : link.chooseimage(std::unique_ptr<serialsr::binstream>(), reason);
        CHECK(c == serialsr::choice::unreadable, "a file that cannot be read opened");
        if (bypath) CHECK(!reason.empty(), "no reason given for a missing file");
        chosen(c, false, reason, n0);
    }

    void send() {
        if (obey && !showing().send) return;
        const state s0 = link.current();
        const size_t w0 = writes;
        const uint64_t n0 = nestedruns;
        begin(bit(event::send) | idlemoves);
        const std::string why = link.presssend();
        if (nestedruns != n0) {
            // The front end acted inside the call: its own step was checked.
        } else if (!why.empty()) {
            CHECK(link.current() == s0 && writes == w0, "a refused Send changed something");
        } else {
            CHECK(s0 == state::chosen || s0 == state::ready,
                  std::string("Send taken in state ") + serialsr::name(s0));
        }
        settle("send");
    }

    void restart() {
        if (obey && !showing().restart) return;
        begin(bit(event::restart) | idlemoves);
        link.pressrestart();
        settle("restart");
    }

    void tick() {
        ++totalticks;
        ++now;
        begin(bit(event::stall) | idlemoves);
        link.tick();
        settle("tick");
        if (busyleft > 0 && --busyleft == 0 && holdingreply) {
            holdingreply = false; // done: its answer goes out now
            replies.push_back(held);
        }
    }

    // Bytes from the line, in one read; none come in on a closed port or a pulled cable
    // (a port may go inside the read before).
    void feed(const std::string& bytes) {
        if (!portopen || pulled) return;
        ++totalfeeds;
        const uint32_t parsed = probe.protocol() == 2 ? bit(event::ack) : bit(event::request);
        begin(parsed | idlemoves);
        infeed = true;
        wroteinfeed = false;
        link.datain(bytes);
        infeed = false;
        settle("device");
    }

    // The attached device speaks only while it hears and has not gone quiet for good.
    bool speaking() const { return portopen && !pulled && busyleft == 0 && !mute; }

    void ask(size_t split) {
        if (!speaking()) return;
        if (attached == 2) extra2 = true;
        const std::string f = attached == 2 ? frames::ack02() : dev().request();
        split %= f.size();
        if (split) feed(f.substr(0, split));
        feed(f.substr(split));
    }

    // The next answer, oldest first: one the device made more than the stall length after
    // the frame it answers never comes (such a device has failed the run).
    bool nextreply(std::string& out) {
        const uint64_t stall = static_cast<uint64_t>(probe.stallticks());
        while (!replies.empty()) {
            const reply r = replies.front();
            replies.pop_front();
            if (now - r.at < stall) {
                out = r.bytes;
                return true;
            }
            if (r.at >= passat) lateanswer = true;
        }
        return false;
    }

    void answers(uint8_t k) {
        if (pulled || !portopen) return;
        size_t n = k % 32 + 1;
        std::string r;
        if (k & 0x80) {
            std::string all;
            for (; n > 0 && nextreply(r); --n) all += r;
            if (!all.empty()) feed(all);
            return;
        }
        for (; n > 0 && nextreply(r); --n) feed(r); // a port lost inside a read clears them
    }

    void damaged(uint8_t k, uint8_t m) {
        if (!speaking()) return;
        extra2 = true;
        const bool cb = asks == sim::askkind::cb || (asks == sim::askkind::mix && (k & 1));
        std::string f = attached == 2 ? frames::ack02() : cb ? frames::ask() : frames::request();
        const size_t at = k % f.size();
        if (m == 0)
            f.resize(at);
        else
            f[at] = static_cast<char>(static_cast<uint8_t>(f[at]) ^ m);
        if (!f.empty()) feed(f);
    }

    // The device on the port, as the input says: busy after its next frame of a kind.
    void busy(uint8_t k, uint8_t t) {
        busyon = k % 5 == 4 ? 4 : static_cast<int>(k % 4); // start, data, block-write, restart
        static_assert(static_cast<int>(fk::start) < 4 && static_cast<int>(fk::data) < 4 &&
                          static_cast<int>(fk::blockwrite) < 4 && static_cast<int>(fk::restart) < 4,
                      "frame kinds as busy triggers");
        // Within the stall length: a device that takes longer has failed the run.
        busyfor = 1 + t % std::max(1, probe.stallticks() - 2);
        busyforgood = (k & 0x80) != 0;
    }

    // The harness's side of a port event that ends what was under way: the unit there may
    // be another, nothing in flight from the one before comes in, and it hears again.
    void portgone(bool gone, bool another) {
        pulled = false;
        portopen = !gone; // a lost port takes writes again once a port is chosen
        if (another) newunits();
        replies.clear(); // nothing of the port before comes in on this one
        otherowed = false;
        extra2 = false; // nor are its bytes in the ring any more
        busyleft = 0;
        holdingreply = false;
        busyon = -1;
        if (another) mute = false;
        started = false;
        cbarmed = false;
    }

    // k % 4: 0 the port went away; 1 the operator chose the same port again (OK on it, or
    // Quit), which opens it again if it was closed; 2 another port; 3 a port that will not
    // open. k & 4: where the port comes back, another unit is on it.
    void port(uint8_t k) {
        const int what = k % 4;
        const uint64_t n0 = nestedruns;
        if (what == 0) {
            begin(bit(event::portlost));
            portgone(true, false);
            portname.clear();
            link.portlost();
            if (nestedruns == n0) aftergone(link.current());
            settle("port lost");
            return;
        }
        if (what == 1 && portopen && !pulled && !portname.empty()) {
            // The same line closed and opened again: whatever was under way carries on.
            begin(0);
            link.portchanged(portname);
            settle("same port again");
            return;
        }
        std::string next; // what == 3: none opens
        if (what == 1 && !pulled) next = lastport;
        if (what == 2) {
            lastport = lastport == "/dev/ttyUSB0" ? "/dev/ttyUSB1" : "/dev/ttyUSB0";
            next = lastport;
        }
        const bool changes = next != portname;
        begin(changes ? bit(event::portchanged) : 0);
        if (changes) portgone(next.empty(), what == 2 || (k & 4));
        portname = next;
        link.portchanged(next);
        if (nestedruns == n0 && changes) aftergone(link.current());
        settle("port chosen");
    }
    void aftergone(state s) {
        CHECK(s != state::starting && s != state::restarting && s != state::ready &&
                  s != state::primed && s != state::sending && s != state::confirming &&
                  s != state::stalled,
              std::string("state ") + serialsr::name(s) + " after the port went");
        CHECK(probe.linkidle(), "the link waits on a port that is gone");
    }

    void pull() {
        pulled = true;
        replies.clear();
    }

    // The front end acts inside a call of the core.
    void arm(uint8_t w, uint8_t op, uint8_t arg) {
        armed = w % 3 == 0 ? when::changed : w % 3 == 1 ? when::ended : when::write;
        nestedop = op;
        nestedarg = arg;
    }

    void nested() {
        armed = when::never;
        ++nestedruns;
        const uint32_t outer = trace.events;
        nestedaction();
        trace.events = outer;
    }
    void nestedaction() {
        switch (nestedop % 8) {
        case 0: { // a small image, its bytes from the argument
            if (obey && !showing().selectfile) return;
            std::vector<uint8_t> b(nestedarg % 64);
            for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + nestedarg);
            choosebytes(std::move(b));
            return;
        }
        case 1:
            if (obey && !showing().selectfile) return;
            chooseunreadable(nestedarg & 1);
            return;
        case 2:
            product(nestedarg % 7);
            return;
        case 3:
            send();
            return;
        case 4:
            restart();
            return;
        case 5:
            port(static_cast<uint8_t>(nestedarg & 4)); // lost
            return;
        case 6:
            port(static_cast<uint8_t>((2 + (nestedarg & 1)) | (nestedarg & 4))); // another, none
            return;
        default:
            port(static_cast<uint8_t>(1 | (nestedarg & 4))); // the same port again
            return;
        }
    }

    void quiet() {
        for (int t = 0; t < 4 * serialsr::ackticks && !probe.linkidle(); ++t) tick();
    }

    // The attached device alone finishes the pass under way: it answers every frame, and
    // asks again when the link has gone quiet. It must end with the image in its memory.
    void drive() {
        armed = when::never;
        busyon = -1;
        while (busyleft > 0) tick(); // it is done with what it was busy with
        quiet();
        const state s = link.current();
        if (!portopen || pulled || !hasimage || !passreached() || mute || undetectable()) return;
        if (s != state::ready && s != state::primed && s != state::sending &&
            s != state::confirming && s != state::stalled)
            return;
        const int32_t proto = probe.protocol();
        // Protocol 2 takes only the first data frame of a longer image, and in state ready
        // waits for Send; a protocol-2 device never asks.
        if (proto == 2 && (s == state::ready || s == state::stalled)) return;
        // The device heard the whole pass, and no answer is missing before it.
        if (proto == 2 && (lateanswer || deaf2 || stalebefore)) return;
        const size_t rounds = replies.size() + 4 * (image.size() / 8 + image.size() / 64 + 8) + 64;
        size_t idle = 0; // rounds with nothing written: damaged frames' bytes in the ring
                         // may swallow a few requests before the parser is past them
        for (size_t round = 0; round < rounds && link.current() != state::ended && idle < 32;
             ++round) {
            quiet();
            const size_t w0 = writes;
            cbunarmed = false;
            if (replies.empty()) {
                // A protocol-2 device speaks only to answer. The bytes of a damaged frame
                // left in the ring may hold its last acknowledgement there, waiting for
                // bytes that never come: then only the stall ends the pass.
                if (proto == 2 && probe.count() > 0) return;
                if (proto == 2) break;
                ask(0);
            } else {
                answers(0);
            }
            // A 0xCB request with no download armed is rightly left unanswered (a device
            // that asks both ways gets on with 0xB0): no quiet round.
            if (writes != w0)
                idle = 0;
            else if (!cbunarmed)
                ++idle;
        }
        if (proto == 2 && lateanswer) return;
        CHECK(link.current() == state::ended,
              std::string("the device answered everything and the pass is ") +
                  serialsr::name(link.current()) + " at " +
                  std::to_string(link.image() ? link.image()->position() : 0) + " of " +
                  std::to_string(image.size()) + " under protocol " + std::to_string(proto));
        CHECK(dev().holds(image), "the device's memory is not the image");
    }
};

const char* const actionnames[] = {"product", "choose", "unreadable", "over-size", "send",
                                   "restart", "ticks",  "stall",      "ask",       "answers",
                                   "damaged", "port",   "busy",       "pulled",    "when told"};
constexpr int actions = sizeof actionnames / sizeof actionnames[0];

// FUZZ_TRACE=1: one line per action, to follow a failing input by eye.
void trace(const harness& h, size_t n, const char* name, size_t writes0) {
    static const bool on = flag("FUZZ_TRACE");
    if (!on) return;
    const serialsr::link& l = h.link;
    std::fprintf(
        stderr,
        "%3zu %-10s protocol %d/%d  %-10s  position %llu of %zu  wait %d%s  owed %zu  busy %d%s  "
        "replies %zu  frames written %zu%s\n",
        n, name, h.probe.protocol(), h.probe.blocklen(), serialsr::name(l.current()),
        static_cast<unsigned long long>(l.image() ? l.image()->position() : 0), h.image.size(),
        h.probe.ackwait(), h.probe.delaycmd().empty() ? "" : " (parked)", h.probe.owed(),
        h.busyleft, h.asked ? "  asked" : "", h.replies.size(), h.writes - writes0,
        h.portopen ? "" : "  (no port)");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (serialsr::rowcount > static_cast<int>(sizeof rowhits / sizeof rowhits[0])) {
        std::fprintf(stderr, "fuzz_transfer: %d rows, room for fewer\n", serialsr::rowcount);
        std::abort();
    }
    std::atexit(printrows);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++inputs;
    reader in{data, size};
    auto h = std::make_unique<harness>();
    const uint8_t flags = in.u8();
    h->obey = flags & 1;
    h->link.setstallticks(8 + 4 * ((flags >> 1) & 7));
    const int ask = (flags >> 4) & 3;
    h->asks = ask == 1 ? sim::askkind::cb : ask == 2 ? sim::askkind::mix : sim::askkind::b0;
    const uint8_t line = in.u8();
    h->attached = (line & 3) % 3 + 1;
    h->block3 = line & 4 ? 256 : 128;
    h->portopen = !(line & 8);
    h->newunits();
    if (h->portopen) {
        h->portname = h->lastport;
        h->link.portchanged(h->portname);
    }
    h->begin(0);
    h->settle("start"); // the window's buttons before anything happens

    for (size_t n = 0; n < maxactions && !in.done() && h->framesin < maxframesin; ++n) {
        const int op = in.u8() % actions;
        const size_t w0 = h->writes;
        switch (op) {
        case 0:
            h->product(in.u8() % 7);
            break;
        case 1:
        case 2:
        case 3:
            if (h->obey && !h->showing().selectfile) break;
            if (op == 1) h->choosegood(in);
            if (op == 2) h->chooseunreadable(in.u8() & 1);
            if (op == 3) h->chooseover(in);
            break;
        case 4:
            h->send();
            break;
        case 5:
            h->restart();
            break;
        case 6:
            for (int k = in.u8() % 8 + 1; k > 0; --k) h->tick();
            break;
        case 7:
            for (int k = h->probe.stallticks() + 1; k > 0; --k) h->tick();
            break;
        case 8:
            h->ask(in.u8());
            break;
        case 9:
            h->answers(in.u8());
            break;
        case 10: {
            const uint8_t k = in.u8();
            h->damaged(k, in.u8());
            break;
        }
        case 11:
            h->port(in.u8());
            break;
        case 12: {
            const uint8_t k = in.u8();
            h->busy(k, in.u8());
            break;
        }
        case 13:
            h->pull();
            break;
        default: {
            const uint8_t w = in.u8(), op2 = in.u8();
            h->arm(w, op2, in.u8());
            break;
        }
        }
        trace(*h, n, actionnames[op], w0);
    }
    h->drive();
    if (flag("FUZZ_TRACE"))
        std::fprintf(stderr, "device memory checks: %llu\n",
                     static_cast<unsigned long long>(h->memchecks));
    return 0;
}
