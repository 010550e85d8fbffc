// Firmware transfer: one serialsr::link driven through random interleavings of the
// operator's actions, the port's events and the device's traffic. Every frame the link
// writes goes to the simulated device (tools/simdevice.h), whose memory is what the user
// ends up with.
//
// Input: byte 0 holds flags: bit 0 acts only through the buttons the window shows enabled;
// bits 1-3 the stall length (8 to 36 ticks); bits 4-5 how the device asks for data (0xB0,
// 0xCB, or the two in turn). Then one action per opcode byte (value % 13), parameters after:
//    0 product  r     product row r % 7 - 1 (-1: no row, 0: the prompt, 1-5 the products)
//    1 choose   len…  an image that opens: length (imagelength) and contents
//    2 choose   k     a file that does not open (k odd: by a path that does not exist)
//    3 choose   k     an image one byte to a few KiB over protocol 3's limit
//    4 send           "Send Firmware to Unit"
//    5 restart        "Restart Device"
//    6 ticks    k     k % 8 + 1 ticks of the 50 ms timer
//    7 stall          one tick more than the stall length
//    8 0xB0     s     the request 11 B0 01 C2, split after s % 4 bytes (0: whole)
//    9 0xCB     s     the request 10 CB DB, split after s % 3 bytes
//   10 device   k     the device's own answers, oldest first, up to k % 32 + 1 of them
//                     (protocol 2: its acknowledgement, whether or not it owes one)
//   11 port     k     k odd: the port went away (portlost), even: another chosen (portchanged)
//   12 cancel         the file dialog cancelled
//
// Checked after every step (a violation prints "invariant broken" and aborts):
//  (a) no data or block-write frame reaches the device between a choice of file and the
//      start frame of the image chosen;
//  (b) a data request between a choice and the start frame of its image gets no answer;
//  (c) the pass ends (state ended, or ended(complete)) only once the image's own start
//      frame has gone out, and when it ends with every frame since that start frame taken
//      by the same device, the device's memory is the image, every byte of it written;
//      a protocol-2 pass that ends incomplete leaves the image's start in the device;
//      and once the end step has run, nothing but the restart frame goes out until the
//      next choice, so the device keeps what it got;
//  (d) "Restart Device" stays disabled from a choice of file until that image's end step;
//  (e) an image over 65536 bytes is refused at choice under protocol 3, with a reason,
//      and no data frame ever carries it under protocol 3;
//  (f) after every choice of file, opened or not, and after a lost or changed port, no
//      press is waiting;
//  (g) after a lost or changed port, nothing of that pass is written until a new choice
//      (a port lost in state "ended" keeps Restart; every other frame waits for a choice);
//  (h) the buttons the host shows, from the states it was told of ("Select File" once a
//      product is chosen), are the link's own enabled() of its state;
// and besides: every frame written decodes as the kind the link names it, under the
// protocol in force; every data frame carries the image's bytes that the stream just
// passed; the device never gets data past the end of its block.
//
// At the end of the input, a pass under way with a device that took it all is driven to
// its end by the device alone (its answers, and its request again when the link has gone
// quiet), and must end with the image in the device's memory.
#include <algorithm>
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
#include "simdevice.h"

namespace {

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

// Lengths around the block sizes and protocol 3's 64 KiB limit come up often.
size_t imagelength(reader& in) {
    const uint8_t c = in.u8();
    switch (c >> 6) {
    case 0:
        return c & 63;
    case 1:
        return in.u16() % 4097;
    case 2:
        return (static_cast<size_t>(in.u8()) << 16 | in.u16()) % 65537;
    default: {
        const size_t block = (c & 4) ? 256 : 128;
        const size_t m = in.u8();
        const size_t base = m == 255 ? serialsr::maxblockimage : m * block;
        const long delta = static_cast<long>(c & 3) - 2; // -2 .. +1
        return static_cast<size_t>(std::max<long>(0, static_cast<long>(base) + delta));
    }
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
constexpr size_t maxrequests = 12000; // device traffic fed per input, the final drive aside

// ---- the harness: the host of the link, and the device on its port ----

struct harness : serialsr::host {
    serialsr::link link{this};
    bool obey = false;
    sim::askkind asks = sim::askkind::b0;

    // The device on the port, of the product chosen; another one when the product's
    // protocol or block size changes.
    std::unique_ptr<sim::device> dev;
    int32_t devproto = 0;
    int32_t devmask = 0;
    uint64_t devgen = 0;
    std::deque<std::string> replies; // what the device sent back, not yet delivered

    // The current image, as chosen.
    bool hasimage = false;
    std::vector<uint8_t> image;
    bool startsince = false; // its start frame has been written since it was chosen
    uint64_t passdev = 0;    // devgen when that start frame went out
    bool noend = false;      // chosen, its end step not come yet
    bool endcheck = false;   // the end step came: check the device once nothing is parked
    bool lost = false;       // a port lost or changed since the last choice
    bool lostkeeps = false;  // ... in state ended: a Restart may still go out
    bool cancelled = false;  // the file dialog cancelled since the last start frame
    bool over = false;       // the end step came: only a Restart until the next choice
    bool ending = false;     // ... during this step: the image's last data frame may follow

    // What the host was told.
    state shown = state::noimage;
    bool productchosen = false; // a product row, not the prompt: "Select File" is usable
    size_t writes = 0;
    size_t requests = 0;
    uint64_t endchecks = 0; // device memory checks made (FUZZ_TRACE reports them)

    void newdevice() {
        devproto = link.protocol;
        devmask = link.blocklen;
        ++devgen;
        dev = std::make_unique<sim::device>(
            devproto, static_cast<size_t>(serialsr::blocksize(devmask)), asks);
        replies.clear();
    }

    bool devicematches() const {
        return dev && devproto == link.protocol && (devproto != 3 || devmask == link.blocklen);
    }

    // ---- serialsr::host ----

    void write(const std::string& f, fk what) override {
        ++writes;
        const frames::decoded d = frames::decode(link.protocol, f);
        const auto where = [&] {
            return std::string(kindname(what)) + " frame " + hex(f) + " under protocol " +
                   std::to_string(link.protocol) + ", state " + serialsr::name(link.current());
        };
        CHECK(d.what == what, where() + ": decodes as " + kindname(d.what));
        // (g) a lost or changed port ends the pass: nothing of it goes to the port.
        if (lost)
            CHECK(what == fk::restart && lostkeeps,
                  where() + ": written after the port was lost, before a new choice");
        // After the end step the device keeps what it got: nothing but the restart frame.
        if (over || ending) {
            const bool last = ending && what == fk::data && link.image() &&
                              link.image()->position() == image.size();
            CHECK(what == fk::restart || last,
                  where() + ": written after the end step, before a new choice");
            ending = ending && !last;
        }
        if (what == fk::start) {
            startsince = true;
            cancelled = false;
            passdev = devgen;
        }
        if (what == fk::data || what == fk::blockwrite) {
            // (a) nothing of an image before its own start frame.
            CHECK(hasimage && link.image(), where() + ": no image chosen");
            CHECK(startsince, where() + ": before the chosen image's start frame");
            // (e) never an image protocol 3 cannot address.
            if (link.protocol == 3)
                CHECK(image.size() <= serialsr::maxblockimage,
                      where() + ": an image of " + std::to_string(image.size()) + " bytes");
        }
        if (what == fk::data) {
            const uint64_t pos = link.image()->position();
            const size_t n = d.payload.size();
            CHECK(n >= 1 && n <= size_t(frames::maxpayload) && pos >= n && pos <= image.size(),
                  where() + ": " + std::to_string(n) + " bytes ending at " + std::to_string(pos));
            CHECK(std::equal(d.payload.begin(), d.payload.end(), image.begin() + (pos - n),
                             [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }),
                  where() + ": not the image's bytes " + std::to_string(pos - n) + " to " +
                      std::to_string(pos));
            if (link.protocol == 3)
                CHECK(d.offset == ((pos - n) & static_cast<uint64_t>(link.blocklen)),
                      where() + ": block offset " + std::to_string(d.offset));
        }
        if (!devicematches()) newdevice();
        const sim::device::reaction r = dev->take(f);
        CHECK(dev->overruns == 0, where() + ": data past the end of its block");
        if (!r.answer.empty()) replies.push_back(r.answer);
    }

    void changed(state s) override {
        CHECK(s == link.current(), std::string("told ") + serialsr::name(s) + ", the link is " +
                                       serialsr::name(link.current()));
        const bool into = s != shown; // the state is told again when "Select File" changes
        shown = s;
        if (s == state::ended && into) {
            // (c) the end step only for a pass this image's own start frame began.
            CHECK(startsince, "the end step before the chosen image's start frame");
            noend = false;
            endcheck = true;
            ending = true;
        }
    }

    void ended(serialsr::outcome o, uint64_t sent, uint64_t total) override {
        const std::string what = std::string("ended(") + serialsr::name(o) + ", " +
                                 std::to_string(sent) + ", " + std::to_string(total) + ")";
        if (o == serialsr::outcome::complete) {
            CHECK(startsince, what + " before the chosen image's start frame");
            CHECK(hasimage && total == image.size() && sent == total, what);
            endcheck = true;
        }
        if (o == serialsr::outcome::incomplete && link.protocol == 2 && startsince &&
            passdev == devgen && devicematches()) {
            ++endchecks;
            CHECK(dev->holdsstart(image), what + ": the device holds " +
                                              std::to_string(dev->memory().size()) +
                                              " bytes that are not the image's first");
        }
    }

    // The window's buttons: those of the last state it was told of, "Select File" only once
    // a product is chosen.
    serialsr::buttons showing() const {
        serialsr::buttons b = serialsr::enabled(shown);
        b.selectfile = b.selectfile && productchosen;
        return b;
    }

    // ---- after every step ----

    void settle(const char* step) {
        const serialsr::buttons b = link.enabled();
        const serialsr::buttons s = showing();
        if (ending) over = true;
        ending = false;
        // (h) the window's buttons follow the states it is told of.
        CHECK(shown == link.current() && b.send == s.send && b.restart == s.restart &&
                  b.selectfile == s.selectfile,
              std::string(step) + ": the host shows " + serialsr::name(shown) + ", the link is " +
                  serialsr::name(link.current()));
        // (d) no Restart between a choice and its image's end step.
        CHECK(!noend || !b.restart, std::string(step) +
                                        ": Restart enabled before the end step, state " +
                                        serialsr::name(link.current()));
        // (c) the user's view: the device holds the image once the pass has ended.
        if (endcheck && link.delaycmd.empty()) {
            endcheck = false;
            if (link.current() == state::ended && startsince && passdev == devgen &&
                devicematches()) {
                ++endchecks;
                CHECK(dev->holds(image),
                      std::string(step) + ": the pass ended and the device holds " +
                          std::to_string(dev->memory().size()) + " bytes for an image of " +
                          std::to_string(image.size()) + " (protocol " +
                          std::to_string(link.protocol) + ")");
            }
        }
    }

    // ---- the actions ----

    void product(int row) {
        link.chooseproduct(row);
        productchosen = row != 0;
        if (!devicematches()) newdevice(); // another device on the port
        settle("product");
    }

    // A choice of file, whatever came of it.
    void chosen(serialsr::choice c, bool opened, const std::string& reason) {
        CHECK((c == serialsr::choice::opened) == opened, "choice result");
        // (f) every press waiting belonged to the image before.
        CHECK(link.waiting() == 0, "a press still waiting after a choice of file");
        lost = false;
        endcheck = false;
        over = ending = false;
        if (!opened) {
            hasimage = false;
            noend = false;
            image.clear();
            CHECK(!link.image(), "a refused image is open");
            CHECK(link.current() == state::noimage,
                  std::string("state ") + serialsr::name(link.current()) + " after a refusal");
            if (c == serialsr::choice::toolarge)
                CHECK(!reason.empty(), "an image refused as too large with no reason");
        } else {
            noend = true;
            CHECK(link.image() && link.image()->bytes() == image,
                  "the image opened is not the one chosen");
        }
        settle("choose");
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

    void choosebytes(std::vector<uint8_t> bytes) {
        const size_t len = bytes.size();
        const bool fits = link.protocol != 3 || len <= serialsr::maxblockimage;
        hasimage = true;
        image = bytes;
        startsince = false; // the write hooks see the new image from here on
        lost = false;
        over = ending = false;
        std::string reason;
        const serialsr::choice c =
            link.chooseimage(serialsr::binstream::frombytes(std::move(bytes)), reason);
        // (e) protocol 3 refuses what it cannot address, and nothing else.
        CHECK(c == (fits ? serialsr::choice::opened : serialsr::choice::toolarge),
              "an image of " + std::to_string(len) + " bytes under protocol " +
                  std::to_string(link.protocol));
        chosen(c, fits, reason);
    }

    void chooseunreadable(bool bypath) {
        hasimage = false;
        startsince = false;
        lost = false;
        over = ending = false;
        std::string reason;
        const serialsr::choice c =
            bypath ? link.chooseimage("/nonexistent/fuzz_transfer/image.bin", reason)
                   : link.chooseimage(std::unique_ptr<serialsr::binstream>(), reason);
        CHECK(c == serialsr::choice::unreadable, "a file that cannot be read opened");
        if (bypath) CHECK(!reason.empty(), "no reason given for a missing file");
        chosen(c, false, reason);
    }

    void send() {
        if (obey && !showing().send) return;
        const state s0 = link.current();
        const size_t w0 = writes;
        const std::string why = link.presssend();
        if (!why.empty()) {
            CHECK(link.current() == s0 && writes == w0, "a refused Send changed something");
        } else {
            CHECK(link.image(), "Send taken with no image");
            if (link.protocol == 3)
                CHECK(image.size() <= serialsr::maxblockimage,
                      "Send taken for an image protocol 3 cannot address");
        }
        settle("send");
    }

    void restart() {
        if (obey && !showing().restart) return;
        link.pressrestart();
        settle("restart");
    }

    void tick() {
        link.tick();
        settle("tick");
    }

    // Bytes from the device side. (b) Before the chosen image's start frame, nothing
    // answers them: the parser writes only answers, never a parked frame.
    void feed(const std::string& bytes) {
        const size_t w0 = writes;
        const bool before = !startsince;
        link.datain(bytes);
        if (before)
            CHECK(writes == w0,
                  "device bytes " + hex(bytes) + " answered before the chosen image's start frame");
        settle("device");
    }

    void request(bool cb, size_t split) {
        const std::string req = cb ? frames::ask() : frames::request();
        ++requests;
        split %= req.size();
        if (split) feed(req.substr(0, split));
        feed(req.substr(split));
    }

    void deviceanswers(size_t k) {
        for (; k > 0; --k) {
            if (link.protocol == 2) {
                if (replies.empty()) replies.push_back(frames::ack02());
            } else if (replies.empty()) {
                return;
            }
            const std::string r = replies.front();
            replies.pop_front();
            ++requests;
            feed(r);
        }
    }

    void port(bool gone) {
        const state s0 = link.current();
        if (gone)
            link.portlost();
        else
            link.portchanged();
        // (f) and (g): the presses go with the port, and nothing more of the pass.
        CHECK(link.waiting() == 0, "a press still waiting after the port went");
        CHECK(link.delaycmd.empty() && link.ackwait == 0, "the new port starts with a wait");
        lost = true;
        lostkeeps = link.current() == state::ended;
        if (s0 != state::ended) endcheck = false;
        settle(gone ? "port lost" : "port changed");
    }

    void cancel() {
        if (obey && !showing().selectfile) return;
        cancelled = true;
        link.cancelchoice();
        settle("cancel");
    }

    // The device alone finishes the pass under way: it answers every frame, and asks again
    // when the link has gone quiet. It must end with the image in its memory.
    void drive() {
        for (int t = 0; t < 4 * serialsr::ackticks && !(link.linkidle() && link.waiting() == 0);
             ++t)
            tick();
        const state s = link.current();
        if (link.protocol == 2 || lost || !hasimage || !startsince || passdev != devgen ||
            !devicematches() || !serialsr::toolarge(link.protocol, image.size()).empty())
            return;
        // A cancelled file dialog disarms the 0xCB request until the next start frame.
        if (cancelled && asks == sim::askkind::cb) return;
        if (s != state::sending && s != state::stalled) return;
        const size_t blocks = image.size() / 128 + 2;
        const size_t limit = 2 * (image.size() / 8 + blocks) + 64;
        size_t quiet = 0;
        for (size_t round = 0; round < limit && link.current() != state::ended && quiet < 8;
             ++round) {
            for (int t = 0; t < 4 * serialsr::ackticks && !(link.linkidle() && link.waiting() == 0);
                 ++t)
                tick();
            const size_t w0 = writes;
            if (replies.empty()) replies.push_back(dev->request());
            const std::string r = replies.front();
            replies.pop_front();
            feed(r);
            quiet = writes == w0 ? quiet + 1 : 0;
        }
        CHECK(link.current() == state::ended,
              std::string("the device asked for all of it and the pass is ") +
                  serialsr::name(link.current()) + " at " +
                  std::to_string(link.image() ? link.image()->position() : 0) + " of " +
                  std::to_string(image.size()));
        for (int t = 0; t < 4 * serialsr::ackticks && !link.delaycmd.empty(); ++t) tick();
        CHECK(!endcheck, "the end was never checked");
        CHECK(dev->holds(image), "the device's memory is not the image");
    }
};

const char* const actionnames[] = {"product", "choose", "unreadable", "over-size", "send",
                                   "restart", "ticks",  "stall",      "0xB0",      "0xCB",
                                   "device",  "port",   "cancel"};
constexpr int actions = sizeof actionnames / sizeof actionnames[0];

// FUZZ_TRACE=1: one line per action, to follow a failing input by eye.
void trace(const harness& h, size_t n, const char* name, size_t writes0) {
    static const bool on = flag("FUZZ_TRACE");
    if (!on) return;
    const serialsr::link& l = h.link;
    std::fprintf(stderr,
                 "%3zu %-10s protocol %d/%d  %-9s  position %llu of %zu  wait %d%s  waiting %zu  "
                 "frames written %zu\n",
                 n, name, l.protocol, l.blocklen, serialsr::name(l.current()),
                 static_cast<unsigned long long>(l.image() ? l.image()->position() : 0),
                 h.image.size(), l.ackwait, l.delaycmd.empty() ? "" : " (one parked)", l.waiting(),
                 h.writes - writes0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    reader in{data, size};
    auto h = std::make_unique<harness>();
    const uint8_t flags = in.u8();
    h->obey = flags & 1;
    h->link.stallticks = 8 + 4 * ((flags >> 1) & 7);
    const int ask = (flags >> 4) & 3;
    h->asks = ask == 1 ? sim::askkind::cb : ask == 2 ? sim::askkind::mix : sim::askkind::b0;
    h->newdevice();

    for (size_t n = 0; n < maxactions && !in.done() && h->requests < maxrequests; ++n) {
        const int op = in.u8() % actions;
        const size_t w0 = h->writes;
        switch (op) {
        case 0:
            h->product(in.u8() % 7 - 1);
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
            for (int k = h->link.stallticks + 1; k > 0; --k) h->tick();
            break;
        case 8:
            h->request(false, in.u8());
            break;
        case 9:
            h->request(true, in.u8());
            break;
        case 10:
            h->deviceanswers(in.u8() % 32 + 1);
            break;
        case 11:
            h->port(in.u8() & 1);
            break;
        default:
            h->cancel();
            break;
        }
        trace(*h, n, actionnames[op], w0);
    }
    h->drive();
    if (flag("FUZZ_TRACE"))
        std::fprintf(stderr, "device memory checks: %llu\n",
                     static_cast<unsigned long long>(h->endchecks));
    return 0;
}
