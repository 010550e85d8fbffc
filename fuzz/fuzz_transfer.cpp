// Firmware transfer: random sequences of operator actions and device traffic.
//
// Input: byte 0 holds flags (bit 0: act only through enabled buttons, as the window
// lets an operator). Then one action per opcode byte (value % 11), parameters after it:
//    0 product  p         p % 5: 0 none, 1 protocol 3/127, 2 protocol 3/255, 3 protocol 1,
//                         4 protocol 2
//    1 select   kind ...  kind % 8: 0 cancelled, 1 missing file, 2 a folder, 3-7 a temp file
//                         opened through openimage, as the window does; then length
//                         (imagelength) and contents
//    2 send               "Send Firmware to Unit": presssend, refused when downloadblocked()
//                         says so
//    3 restart            pressrestart
//    4 ticks    k         k % 8 + 1 ticks of the 50 ms timer, each tick() then afterTick()
//    5 request  s         the 0xB0 request 11 B0 01 C2, split after s % 4 bytes (0: whole)
//    6 request  s         the 0xCB request 10 CB DB, split after s % 3 bytes
//    7 burst    k k m     (k % 2048) + 1 requests in one batch; bit i % 8 of m picks 0xCB
//    8 ack      w         a frame that only ends the wait: w odd 02 72 00 74, even 20 01 21
//    9 noise    n bytes   n % 64 raw bytes
//   10 initdown           (free mode only)
//
// Checked on every action: every written frame passes its format's checksum (the four-byte
// 02 restart frame aside) and is followed by its monitor row; the data frames the transfer
// produces since the image was chosen (or since the last start frame went out, which starts
// the device and the image over) rebuild the image from its start, byte for byte and
// never past its end, with 8 bytes a frame but the last, block offsets equal to the position
// AND the mask, and block-write addresses equal to the start of the block holding the last
// byte sent; the same holds, strictly, for the frames in the order they are written: no data
// frame is overtaken, replaced, or written after another image was chosen; progress follows
// the position; the end-of-transfer step comes only at the end; the acknowledgement wait and
// its single parked command behave as a wait-and-replace slot; a press runs at once only on
// an idle link with no press waiting, and otherwise joins the queue of waiting presses, which
// run in the order made, one per tick that finds the link idle, after a command an answer
// left parked has gone out: no press is lost, replaced or overtaken; choosing an image
// forgets every waiting Send and keeps the Restarts; protocol 3 answers a request on a
// finished or final block with its block-write, and nothing once the image is done.
//
// And at the end, what the user is left with: a device that keeps asking (any mix of the
// two requests, read from what input is left) until nothing comes back ends with every
// byte of the image in its memory. The device is the simulator's device model, built from
// the frames that reach it: protocol 1 appends data, protocol 3 stages data at its block
// offset and writes the staged bytes where a block-write says, and a start frame starts it
// over. Checked when the image was sent with one product throughout and the download is
// still armed or already finished.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "link/serialsr.h"
#include "simdevice.h"
#include "transfer/frames.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

std::string* scratch = nullptr; // the temporary folder, once made

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_transfer: invariant broken: %s\n  %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::error_code ec;
    if (scratch) fs::remove_all(*scratch, ec);
    std::abort();
}

#define CHECK(cond, detail)                                                                        \
    do {                                                                                           \
        if (!(cond)) fail(#cond, (detail));                                                        \
    } while (0)

std::string hex(const std::string& s) {
    std::string out = cbsr::string2hex(s.substr(0, 24));
    if (s.size() > 24) out += "...";
    return out;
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

// Lengths around the block sizes and the 64 KiB limit of protocol 3 come up often.
size_t imagelength(reader& in) {
    const uint8_t c = in.u8();
    switch (c >> 6) {
    case 0:
        return c & 63;
    case 1:
        return in.u16() % 4097;
    case 2:
        return (static_cast<size_t>(in.u8()) << 16 | in.u16()) % 70001;
    default: {
        const size_t block = (c & 4) ? 256 : 128;
        const size_t m = in.u8();
        const size_t base = m == 255 ? 65536 : m * block;
        const int delta = static_cast<int>(c & 3) - 1; // -1, 0, +1, +2
        return static_cast<size_t>(std::max<long>(0, static_cast<long>(base) + delta));
    }
    }
}

std::vector<uint8_t> imagebytes(reader& in, size_t len) {
    std::vector<uint8_t> b(len);
    const size_t take = std::min<size_t>(len, in.u8());
    uint32_t x = in.u32() | 1u;
    for (size_t i = 0; i < len; ++i) {
        if (i < take) {
            b[i] = in.u8();
        } else { // xorshift32: cheap bytes that differ from frame to frame
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = static_cast<uint8_t>(x);
        }
    }
    return b;
}

// ---- host ----

struct event {
    enum kind { write, row, progress, done } k;
    std::string text;
    int64_t n = 0;
};

struct recorder : serialsr::host {
    std::vector<event> log;
    std::vector<std::string> messages;
    void write(const std::string& f) override { log.push_back({event::write, f}); }
    void monitorrow(const std::string& r) override { log.push_back({event::row, r}); }
    void message(const std::string& t) override { messages.push_back(t); }
    void updprogress(int32_t n) override { log.push_back({event::progress, {}, n}); }
    void downdone(bool atend) override { log.push_back({event::done, {}, atend ? 1 : 0}); }
    void stalled(uint64_t, uint64_t) override {}
};

// ---- frames ----

using fk = frames::kind;
using decoded = frames::decoded;

// Protocol, mask and image a frame was built for: a parked frame keeps them.
struct tag {
    int32_t proto;
    uint64_t mask;
    uint64_t gen;
};

// The one decoder, and what this harness asks of the transfer's frames besides: a frame
// of the transfer, 1 to 8 image bytes a data frame, block-writes in protocol 3 only.
decoded decode(const std::string& f, const tag& t) {
    const auto what = [&] { return "frame " + hex(f) + "of protocol " + std::to_string(t.proto); };
    const decoded d = frames::decode(t.proto, f);
    CHECK(d.what != fk::unknown, what() + ": none of the transfer's frames");
    if (d.what == fk::data)
        CHECK(!d.payload.empty() && d.payload.size() <= size_t(frames::maxpayload), what());
    if (d.what == fk::blockwrite) CHECK(t.proto == 3, what() + ": block-write outside protocol 3");
    return d;
}

// ---- the harness ----

struct parked {
    std::string frame;
    tag t;
    fk kind;
};

bool flag(const char* name) {
    const char* e = std::getenv(name);
    return e && *e && *e != '0';
}

// Never destroyed: the exit handler that removes the folder still needs its name.
const std::string& tmpfolder() {
    static const std::string& f = *[] {
        std::vector<std::string> bases;
        if (const char* t = std::getenv("TMPDIR")) bases.emplace_back(t);
        bases.emplace_back("/dev/shm");
        bases.emplace_back("/tmp");
        for (const auto& b : bases) {
            std::string tmpl = b + "/fuzz_transfer.XXXXXX";
            if (mkdtemp(tmpl.data())) {
                std::atexit([] {
                    std::error_code ec;
                    fs::remove_all(tmpfolder(), ec);
                });
                return scratch = new std::string(tmpl);
            }
        }
        std::fprintf(stderr, "fuzz_transfer: no temporary folder\n");
        std::abort();
    }();
    return f;
}

constexpr size_t maxactions = 400;
constexpr size_t maxrequests = 12000; // enough to finish a 70000-byte image

struct harness {
    recorder rec;
    bool obey = false;

    // The image as chosen, and how far its data frames have come.
    bool hasimage = false;
    std::vector<uint8_t> image;
    uint64_t gen = 0;
    uint64_t ppos = 0;          // bytes carried by the data frames produced, in production order
    uint64_t wpos = 0;          // the same in the order written
    std::optional<parked> slot; // what delaycmd must hold
    std::deque<serialsr::press> pend; // what serialsr::pending must hold, oldest first

    // The window's buttons.
    bool fileon = false, sendon = false, restarton = false;

    size_t requests = 0;
    size_t logmark = 0;

    // The device's own view: its memory, built only from what reached it. It keeps it
    // across a selection, as a real device does, and starts over on a start frame.
    std::unique_ptr<sim::device> dev;
    int32_t devproto = 0;
    uint64_t devmask = 0;
    bool sameproduct = false; // no product chosen since the image was
    uint64_t sentgen = 0;     // the image a Send ran for
    uint64_t donegen = 0;     // the image whose end-of-transfer step ran

    void device(const std::string& f, const tag& t) {
        if (!dev || t.proto != devproto || (devproto == 3 && t.mask != devmask))
            return;   // another product's frame
        dev->take(f); // its answer is not sent: the harness plays the device's requests itself
        CHECK(dev->overruns == 0, "data past the end of its block: " + hex(f));
    }

    tag now() const { return {serialsr::protocol, static_cast<uint64_t>(serialsr::blocklen), gen}; }

    uint64_t position() const { return serialsr::stream ? serialsr::stream->position() : 0; }

    bool idle() const { return serialsr::ackwait == 0 && !slot; }

    static bool isdata(fk k) { return k == fk::data || k == fk::blockwrite; }

    // A frame handed to the output, in the order the transfer built it.
    void produced(const std::string& f, const tag& t, bool byrequest,
                  std::vector<int64_t>& progress) {
        const decoded d = decode(f, t);
        const auto what = [&] {
            return "produced " + hex(f) + "at image position " + std::to_string(ppos);
        };
        if (byrequest) CHECK(isdata(d.what), what() + ": a request got a start or restart frame");
        if (d.what == fk::data) {
            CHECK(hasimage, what() + ": data without an image");
            const size_t n = d.payload.size();
            CHECK(n >= 1 && n <= 8, what());
            CHECK(ppos + n <= image.size(),
                  what() + ": past the image's end " + std::to_string(image.size()));
            CHECK(std::equal(d.payload.begin(), d.payload.end(), image.begin() + ppos,
                             [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }),
                  what() + ": bytes differ from the image");
            CHECK(n == 8 || ppos + n == image.size(), what() + ": short frame before the end");
            if (t.proto == 3)
                CHECK(d.offset == (ppos & t.mask),
                      what() + ": block offset " + std::to_string(d.offset));
            ppos += n;
            progress.push_back(static_cast<int64_t>(ppos & 0xFFFFFFFFu));
        } else if (d.what == fk::blockwrite) {
            CHECK(ppos > 0, what() + ": block-write before any data");
            const uint64_t first = (ppos - 1) & ~t.mask;
            CHECK(d.address == (first & 0xFFFF), what() + ": address " + std::to_string(d.address) +
                                                     ", block starts at " + std::to_string(first));
        }
    }

    // A frame as it reached the port.
    void written(const std::string& f, const tag& t) {
        const decoded d = decode(f, t);
        device(f, t);
        // The start frame starts the device over, and the image with it, whenever it goes
        // out: what was sent before is forgotten.
        if (f == frames::start(serialsr::protocol)) {
            ppos = wpos = 0;
            if (donegen == gen) donegen = 0; // the end has to come again
        }
        if (!isdata(d.what)) return;
        if (t.gen != gen) // built for an earlier image, parked across the selection
            fail("data frames written out of order",
                 "frame " + hex(f) + "of an earlier image written after a new one was chosen");
        const auto what = [&] {
            return "written " + hex(f) + "at written position " + std::to_string(wpos);
        };
        if (d.what == fk::data) {
            const size_t n = d.payload.size();
            CHECK(wpos + n <= image.size(), what() + ": past the image's end");
            CHECK(std::equal(d.payload.begin(), d.payload.end(), image.begin() + wpos,
                             [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }),
                  what() + ": not the next bytes of the image");
            if (t.proto == 3) CHECK(d.offset == (wpos & t.mask), what() + ": block offset");
            wpos += n;
        } else {
            CHECK(wpos > 0, what() + ": block-write before its block");
            CHECK(d.address == (((wpos - 1) & ~t.mask) & 0xFFFF),
                  what() + ": not the block holding the last byte sent");
        }
    }

    // Events since the last call; valid until the host records again.
    struct events {
        const event* b;
        size_t n;
        size_t size() const { return n; }
        const event& operator[](size_t i) const { return b[i]; }
        const event* begin() const { return b; }
        const event* end() const { return b + n; }
    };
    events take() {
        events e{rec.log.data() + logmark, rec.log.size() - logmark};
        logmark = rec.log.size();
        return e;
    }
    void forget() {
        rec.log.clear();
        logmark = 0;
    }

    // Checks common to every action; returns the frames written (in order).
    std::vector<std::string> settle(const events& ev, const std::vector<int64_t>& progress) {
        std::vector<std::string> writes;
        std::vector<int64_t> prog;
        bool done = false;
        for (size_t i = 0; i < ev.size(); ++i) {
            switch (ev[i].k) {
            case event::write:
                CHECK(i + 1 < ev.size() && ev[i + 1].k == event::row &&
                          ev[i + 1].text == cbsr::string2hex(ev[i].text),
                      "write of " + hex(ev[i].text) + "without its monitor row");
                writes.push_back(ev[i].text);
                ++i;
                break;
            case event::progress:
                prog.push_back(ev[i].n);
                break;
            case event::done:
                CHECK(ev[i].n == 1, "end-of-transfer step with the image not at its end");
                done = true;
                donegen = gen;
                break;
            case event::row:
                break; // a received frame
            }
        }
        CHECK(prog == progress, "progress calls do not follow the data frames");
        if (done) {
            CHECK(serialsr::stream && serialsr::stream->eof(), "end-of-transfer step too early");
            CHECK(!serialsr::downfw, "download still armed after the end-of-transfer step");
            fileon = restarton = true;
        }
        CHECK(ppos == position(), "image position " + std::to_string(position()) +
                                      ", data frames carried " + std::to_string(ppos));
        CHECK(serialsr::ackwait >= 0 && serialsr::ackwait <= serialsr::ackticks,
              "ackwait " + std::to_string(serialsr::ackwait));
        CHECK(serialsr::delaycmd == (slot ? slot->frame : std::string()),
              "pending command " + hex(serialsr::delaycmd) + "is not the one parked");
        CHECK(serialsr::pending == pend,
              "waiting presses: " + names(serialsr::pending) + ", expected " + names(pend));
        CHECK(serialsr::downloadblocked().empty() ==
                  !(serialsr::protocol == 3 && serialsr::stream &&
                    serialsr::stream->length() > serialsr::maxblockimage),
              "downloadblocked");
        CHECK(rec.messages.empty(), "message \"" + rec.messages.front() + "\"");
        return writes;
    }

    static std::vector<std::string> writesof(const events& ev) {
        std::vector<std::string> writes;
        for (const auto& e : ev)
            if (e.k == event::write) writes.push_back(e.text);
        return writes;
    }

    static const char* name(serialsr::press p) {
        return p == serialsr::press::send ? "Send" : "Restart";
    }

    static std::string names(const std::deque<serialsr::press>& q) {
        if (q.empty()) return "none";
        std::string out;
        for (const serialsr::press p : q) out += std::string(out.empty() ? "" : ", ") + name(p);
        return out;
    }

    // A press run on an idle link, at once or by afterTick: nothing is parked, so its one
    // frame (none for a protocol 1 or 2 Send with nothing left to send) goes out at once.
    void ranpress(serialsr::press p, const std::vector<std::string>& writes, const tag& t,
                  std::vector<int64_t>& progress) {
        const bool send = p == serialsr::press::send;
        const std::string what = std::string(name(p)) + " run on an idle link";
        CHECK(writes.size() <= 1, what + " wrote " + std::to_string(writes.size()) + " frames");
        if (send) sentgen = gen;
        if (writes.empty()) {
            CHECK(send && t.proto != 3, what + " wrote nothing");
            CHECK(serialsr::ackwait == 0, what + " opened a wait without a frame");
            return;
        }
        CHECK(serialsr::ackwait == serialsr::ackticks, what + ": its frame opened no wait");
        produced(writes[0], t, false, progress);
        const fk want = !send ? fk::restart : t.proto == 3 ? fk::start : fk::data;
        CHECK(decode(writes[0], t).what == want, what + " wrote " + hex(writes[0]));
        if (send && t.proto == 3) CHECK(serialsr::downfw, what + " left the download unarmed");
        written(writes[0], t);
    }

    // "Send Firmware to Unit" or "Restart Device": runs at once on an idle link (no wait,
    // nothing parked) with no press waiting, else joins the end of the queue.
    void press(serialsr::press p) {
        const bool wasidle = idle();
        const bool queued = !pend.empty();
        const int32_t wait0 = serialsr::ackwait;
        const uint64_t pos0 = position();
        const tag t = now();
        if (p == serialsr::press::send)
            serialsr::presssend();
        else
            serialsr::pressrestart();
        const events ev = take();
        const std::vector<std::string> writes = writesof(ev);
        std::vector<int64_t> progress;
        if (wasidle && !queued) {
            ranpress(p, writes, t, progress);
        } else {
            CHECK(writes.empty(),
                  std::string(name(p)) +
                      (wasidle ? " ran ahead of a waiting press (" + names(pend) + ")"
                               : " wrote during a wait or with one parked"));
            CHECK(serialsr::ackwait == wait0 && position() == pos0,
                  std::string(name(p)) + " waiting for the link changed it");
            pend.push_back(p); // settle: none was replaced or dropped
        }
        settle(ev, progress);
    }

    // initdown straight through cmdout, as choosing an image for protocol 1 or 2 does: the
    // start frame is written when no wait runs, else parked in place of what was parked.
    // chosen: through selectionstart, as the front ends call it after choosing an image,
    // which sends the start frame only for the protocols that send it then.
    void initdown(bool chosen = false) {
        const int32_t wait0 = serialsr::ackwait;
        const std::string parked0 = serialsr::delaycmd;
        const tag t = now();
        if (chosen)
            serialsr::selectionstart();
        else
            serialsr::initdown();
        const events ev = take();
        const std::vector<std::string> writes = writesof(ev);
        std::vector<int64_t> progress;
        CHECK(serialsr::downfw, "initdown left the download unarmed");
        if (wait0 == 0) {
            CHECK(writes.size() == 1, "initdown wrote " + std::to_string(writes.size()) +
                                          " frames with no wait running");
            CHECK(serialsr::ackwait == serialsr::ackticks, "a write opened no wait");
            CHECK(serialsr::delaycmd == parked0, "the parked command changed with no wait");
            produced(writes[0], t, false, progress);
            CHECK(decode(writes[0], t).what == fk::start, "initdown wrote " + hex(writes[0]));
            written(writes[0], t);
        } else {
            CHECK(writes.empty(), "written during a wait");
            CHECK(serialsr::ackwait == wait0, "the wait count moved");
            const std::string f = serialsr::delaycmd;
            produced(f, t, false, progress);
            CHECK(decode(f, t).what == fk::start, "initdown parked " + hex(f));
            if (slot && isdata(slot->kind))
                fail("data frames written out of order",
                     "parked " + hex(slot->frame) + "replaced by " + hex(f));
            slot = parked{f, t, fk::start};
        }
        settle(ev, progress);
    }

    // Bytes from the device.
    void feed(const std::string& bytes) {
        const int32_t wait0 = serialsr::ackwait;
        const tag t = now();
        serialsr::datain(bytes);
        const events ev = take();
        std::vector<int64_t> progress;
        std::vector<std::string> writes;
        bool received = false, wroteafter = false;
        for (size_t i = 0; i < ev.size(); ++i) {
            if (ev[i].k == event::write) {
                writes.push_back(ev[i].text);
                wroteafter = true;
                ++i; // its row
            } else if (ev[i].k == event::row) {
                received = true;
                wroteafter = false;
            }
        }
        // Received frames end the wait at once; an answer opens a new one. The parked
        // command and a waiting press stay (settle checks both).
        if (received)
            CHECK(serialsr::ackwait == (wroteafter ? serialsr::ackticks : 0),
                  "ackwait " + std::to_string(serialsr::ackwait) + " after a received frame");
        else
            CHECK(serialsr::ackwait == wait0 && writes.empty(), "traffic without a valid frame");
        for (const auto& w : writes) {
            produced(w, t, true, progress);
            if (slot && isdata(slot->kind))
                fail("data frames written out of order",
                     "request answered with " + hex(w) + "while " + hex(slot->frame) + "is parked");
            written(w, t);
        }
        settle(ev, progress);
    }

    // One tick of the window's timer: tick(), then afterTick(). The tick counts the wait
    // down and writes the parked command when it runs out; afterTick, on a link with no wait,
    // writes a command an answer left parked, or else runs the oldest waiting press.
    void tick() {
        const int32_t wait0 = serialsr::ackwait;
        const tag t = now();
        serialsr::tick();
        serialsr::afterTick();
        const events ev = take();
        const std::vector<std::string> writes = writesof(ev);
        std::vector<int64_t> progress;
        if (wait0 <= 1 && slot) {
            CHECK(writes.size() == 1 && writes[0] == slot->frame,
                  "the parked frame was not written (" + std::to_string(writes.size()) +
                      " frames written)");
            CHECK(serialsr::ackwait == serialsr::ackticks, "the parked frame opened no wait");
            const parked pk = *slot;
            slot.reset();
            written(pk.frame, pk.t); // the waiting presses stay for later ticks
        } else if (wait0 <= 1) {
            if (pend.empty()) {
                CHECK(writes.empty() && serialsr::ackwait == 0,
                      "a tick wrote with nothing parked and no press waiting");
            } else {
                const serialsr::press p = pend.front(); // the oldest, and only that one
                pend.pop_front();
                ranpress(p, writes, t, progress);
            }
        } else {
            CHECK(writes.empty(), "a tick wrote during a wait");
            CHECK(serialsr::ackwait == wait0 - 1, "a tick counted wrong");
        }
        // A tick runs one press; only a Send that wrote nothing (protocol 1 or 2, nothing
        // left to send) leaves the link idle, and then the next press goes on the next tick.
        CHECK(serialsr::ackwait != 0 || !slot,
              "a tick left the link idle with a command still parked");
        CHECK(serialsr::ackwait != 0 || pend.empty() || (wait0 <= 1 && writes.empty()),
              "a tick left the link idle with a press still waiting");
        settle(ev, progress);
    }

    // One request, alone in an empty ring: the rules of a single answer.
    void request(bool cb, size_t split) {
        const std::string req = cb ? frames::ask() : frames::request();
        ++requests;
        const bool alone = serialsr::count() == 0 && serialsr::protocol != 2;
        const bool have = serialsr::stream != nullptr;
        const uint64_t pos0 = position();
        const bool eof0 = have && serialsr::stream->eof();
        const bool fw0 = serialsr::fwrtblock;
        const bool armed = serialsr::downfw;
        const uint64_t mask = static_cast<uint64_t>(serialsr::blocklen);
        const size_t mark = rec.log.size();

        split %= req.size();
        if (split) feed(req.substr(0, split));
        feed(req.substr(split));
        if (!alone) return;

        std::vector<std::string> writes;
        for (size_t i = mark; i < rec.log.size(); ++i)
            if (rec.log[i].k == event::write) writes.push_back(rec.log[i].text);
        const auto what = [&] {
            return std::string(cb ? "0xCB" : "0xB0") + " request at position " +
                   std::to_string(pos0) + " of " + std::to_string(image.size());
        };
        if (!have || (cb && !armed)) {
            CHECK(writes.empty() && position() == pos0,
                  what() + ": answered though it must not be");
            return;
        }
        if (serialsr::protocol == 3) {
            if (fw0 && pos0 > 0 && ((pos0 & mask) == 0 || eof0)) {
                CHECK(writes.size() == 1 && decode(writes[0], now()).what == fk::blockwrite,
                      what() + ": a finished block got no block-write");
                CHECK(!serialsr::fwrtblock, what());
            } else if (eof0) {
                CHECK(writes.empty(), what() + ": answered after the last block-write");
            } else {
                CHECK(writes.size() == 1 && decode(writes[0], now()).what == fk::data, what());
                CHECK(serialsr::fwrtblock, what() + ": block not marked as started");
            }
        } else {
            CHECK(writes.size() == (eof0 ? 0u : 1u), what());
        }
    }

    void burst(size_t k, uint8_t pattern) {
        k = std::min(k, maxrequests - std::min(requests, maxrequests));
        if (!k) return;
        requests += k;
        std::string bytes;
        for (size_t i = 0; i < k; ++i)
            bytes += (pattern >> (i % 8)) & 1 ? std::string("\x10\xCB\xDB", 3)
                                              : std::string("\x11\xB0\x01\xC2", 4);
        feed(bytes);
    }

    void product(int p) {
        fileon = p != 0;
        if (p != 0) sameproduct = false;
        switch (p) {
        case 1:
            serialsr::protocol = 3;
            serialsr::blocklen = 127;
            break;
        case 2:
            serialsr::protocol = 3;
            serialsr::blocklen = 255;
            break;
        case 3:
            serialsr::protocol = 1;
            break;
        case 4:
            serialsr::protocol = 2;
            break;
        default:
            break;
        }
    }

    // A new image, opened through openimage as the window does: every Send waiting for the
    // link was for the old image and is forgotten; the waiting Restarts stay, in order.
    void chosen(std::vector<uint8_t> bytes) {
        hasimage = true;
        image = std::move(bytes);
        ++gen;
        ppos = wpos = 0;
        const uint64_t mask = static_cast<uint64_t>(serialsr::blocklen);
        if (!dev || devproto != serialsr::protocol || (devproto == 3 && devmask != mask)) {
            devproto = serialsr::protocol;
            devmask = mask;
            dev = std::make_unique<sim::device>(devproto, devproto == 3 ? mask + 1 : 256);
        }
        sameproduct = true;
        pend.erase(std::remove(pend.begin(), pend.end(), serialsr::press::send), pend.end());
        if (slot && isdata(slot->kind))
            fail("data frames written out of order",
                 "data frame " + hex(slot->frame) + "of the old image still parked");
        CHECK(serialsr::stream && serialsr::stream->bytes() == image && position() == 0,
              "the chosen image is not the stream");
        CHECK(!serialsr::fwrtblock, "a new image starts with a block marked as started");
        CHECK(!serialsr::downfw, "a new image is armed before its start frame");
        sendon = true;
        if (serialsr::protocol == 1 || serialsr::protocol == 2) {
            initdown(true);
        } else { // protocol 3 sends its start frame on Send
            serialsr::selectionstart();
            const events ev = take();
            CHECK(writesof(ev).empty() && serialsr::delaycmd == (slot ? slot->frame : ""),
                  "a protocol-3 selection sent a frame");
            settle(ev, {});
        }
    }

    void select(reader& in) {
        const int kind = in.u8() % 8;
        if (kind == 0) { // dialog cancelled: openimage is not called, the waiting presses stay
            serialsr::downfw = false;
            settle(take(), {});
            return;
        }
        if (kind <= 2) { // a path that cannot be opened: the old image and waiting Sends stay
            const binstream_ptr before = serialsr::stream.get();
            const uint64_t pos0 = position();
            const bool fw0 = serialsr::fwrtblock;
            std::string reason;
            const std::string path = kind == 1 ? tmpfolder() + "/missing.bin" : tmpfolder();
            CHECK(!serialsr::openimage(path, reason), path + " opened");
            CHECK(!reason.empty(), "no reason given for " + path);
            CHECK(serialsr::stream.get() == before && position() == pos0 &&
                      serialsr::fwrtblock == fw0,
                  "a failed open changed the image");
            settle(take(), {});
            return;
        }
        const size_t len = imagelength(in);
        std::vector<uint8_t> bytes = imagebytes(in, len);
        const std::string path = tmpfolder() + "/image.bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) fail("cannot write the image file", path);
        if (len && std::fwrite(bytes.data(), 1, len, f) != len) fail("short write", path);
        if (std::fclose(f) != 0) fail("cannot write the image file", path);
        std::string reason;
        CHECK(serialsr::openimage(path, reason), "open failed: " + reason);
        chosen(std::move(bytes));
    }

    using binstream_ptr = const serialsr::binstream*;

    // The device asks until nothing comes back; then its memory must be the image.
    void finish(reader& in) {
        if (!hasimage || !sameproduct || serialsr::protocol == 2 || sentgen != gen) return;
        if (!serialsr::downfw && donegen != gen) return; // a 0xCB request would not be heard
        // How the device asks: 0xB0 only, 0xCB only (what input is left: the default), or
        // a mix drawn from the input.
        const int mode = in.done() ? 1 : in.u8() % 3;
        uint8_t kinds = 0;
        // Noise left in the receive ring can swallow a request or two (a header waiting for
        // its bytes), so the device gives up only after many requests without an answer.
        int unanswered = 0;
        for (size_t round = 0; round < 2 * maxrequests + 10 && unanswered < 24; ++round) {
            if (round % 8 == 0)
                kinds = mode == 0 ? 0x00 : mode == 1 ? 0xFF : in.done() ? 0xAA : in.u8();
            const size_t before = rec.log.size();
            request((kinds >> (round % 8)) & 1, 0);
            // Ticks until the link is idle: a parked frame or waiting press goes out.
            for (int t = 0; t < 40 && (serialsr::ackwait != 0 || !serialsr::pending.empty() ||
                                       !serialsr::delaycmd.empty());
                 ++t)
                tick();
            bool wrote = false;
            for (size_t i = before; i < rec.log.size(); ++i) wrote |= rec.log[i].k == event::write;
            forget();
            unanswered = wrote ? 0 : unanswered + 1;
        }
        CHECK(donegen == gen,
              "the device stopped getting answers before the end of the image, at " +
                  std::to_string(position()) + " of " + std::to_string(image.size()));
        CHECK(dev && dev->holds(image), "the device's memory is not the image: " +
                                            std::to_string(dev ? dev->memory().size() : 0) +
                                            " bytes for an image of " +
                                            std::to_string(image.size()));
    }
};

// FUZZ_TRACE=1: one line per action, to follow a crashing input by eye.
void trace(const harness& h, size_t n, const char* name, size_t mark) {
    static const bool on = flag("FUZZ_TRACE");
    if (!on) return;
    std::fprintf(stderr, "%3zu %-8s protocol %d/%d  position %llu of %zu  wait %d%s%s%s\n", n, name,
                 serialsr::protocol, serialsr::blocklen,
                 static_cast<unsigned long long>(h.position()), h.image.size(), serialsr::ackwait,
                 serialsr::delaycmd.empty() ? "" : " (one parked)",
                 serialsr::pending.empty() ? "" : ", waiting: ",
                 serialsr::pending.empty() ? "" : harness::names(serialsr::pending).c_str());
    size_t shown = 0;
    for (size_t i = mark; i < h.rec.log.size(); ++i) {
        if (h.rec.log[i].k != event::write) continue;
        if (++shown > 6) {
            std::fprintf(stderr, "      ...\n");
            break;
        }
        std::fprintf(stderr, "      wrote %s\n", hex(h.rec.log[i].text).c_str());
    }
}

const char* const actionnames[] = {"product", "select", "send", "restart", "ticks",   "0xB0",
                                   "0xCB",    "burst",  "ack",  "noise",   "initdown"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    reader in{data, size};
    serialsr::reset();
    auto h = std::make_unique<harness>();
    serialsr::sethost(&h->rec);
    h->obey = in.u8() & 1;

    for (size_t n = 0; n < maxactions && !in.done(); ++n) {
        const int op = in.u8() % 11;
        const size_t mark = h->rec.log.size();
        switch (op) {
        case 0:
            h->product(in.u8() % 5);
            h->settle(h->take(), {});
            break;
        case 1:
            if (h->obey && !h->fileon) break;
            h->select(in);
            break;
        case 2:
            if (h->obey && !h->sendon) break;
            if (!serialsr::downloadblocked().empty()) break; // the window shows why
            h->sendon = h->fileon = false; // the window disables them before the press
            h->press(serialsr::press::send);
            break;
        case 3:
            if (h->obey && !h->restarton) break;
            h->restarton = false;
            h->press(serialsr::press::restart);
            break;
        case 4:
            for (int k = in.u8() % 8 + 1; k > 0; --k) h->tick();
            break;
        case 5:
            h->request(false, in.u8());
            break;
        case 6:
            h->request(true, in.u8());
            break;
        case 7: {
            const size_t k = in.u16() % 2048 + 1;
            h->burst(k, in.u8());
            break;
        }
        case 8:
            h->feed(in.u8() % 2 ? std::string("\x02\x72\x00\x74", 4)
                                : std::string("\x20\x01\x21", 3));
            break;
        case 9: {
            std::string noise;
            for (int k = in.u8() % 64; k > 0 && !in.done(); --k)
                noise += static_cast<char>(in.u8());
            h->feed(noise);
            break;
        }
        default:
            if (!h->obey) h->initdown();
            break;
        }
        trace(*h, n, actionnames[op], mark);
        h->forget();
        if (h->requests >= maxrequests) break;
    }
    h->finish(in);

    serialsr::sethost(nullptr);
    serialsr::reset();
    return 0;
}
