// Receive path: random batches into one serialsr::link's datain under each protocol.
//
// Input layout:
//   byte 0: protocol (low two bits: 1 -> 2, 2 -> 3, else 1); bit 2 lets length-prefixed
//           batches switch the protocol; bits 4-6 the acknowledgement wait left before each
//           batch (0 to 7, capped at 5); bit 3 a frame parked during that wait
//   byte 1: batch mode (low two bits) and fixed chunk size ((byte >> 2) + 1)
//   byte 2: ring index to start from, so frames wrap at 255 -> 0
//   rest:   the bytes, cut into batches by the mode:
//           0 whole, 1 fixed chunks, 2 length-prefixed (len byte [+ protocol byte]), 3 byte by byte
//
// The link is reached only through its public calls and the tests' probe (tests/probe.h),
// as in use: the wait is a frame written and ticks run down, the ring index is where frames
// of the tool's own left it, the protocol a product's.
//
// Checked after every batch, against a plain unbounded re-parse of the same bytes:
// same rows in the same order, same unread bytes; rows well formed on their own;
// no overflow message; rxin moved by exactly the batch length; fewer unread bytes
// than the longest frame; the wait ended by a valid frame and the parked frame kept;
// nothing written (no image).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/link.h"
#include "probe.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_receive: invariant broken: %s\n  %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define CHECK(cond, detail)                                                                        \
    do {                                                                                           \
        if (!(cond)) fail(#cond, (detail));                                                        \
    } while (0)

struct recorder : serialsr::host, serialsr::wire {
    std::vector<std::string> rows;
    std::vector<std::string> messages;
    size_t writes = 0;
    size_t progress = 0;
    size_t ends = 0;

    bool write(const std::string&) override { return true; }
    void framewritten(const std::string&, frames::kind) override {
        ++writes;
        ofwrite = true;
    }
    bool ofwrite = false; // the next monitor row is of the frame just written
    void monitorrow(const std::string& r) override {
        if (!ofwrite) rows.push_back(r);
        ofwrite = false;
    }
    void message(const std::string& t) override { messages.push_back(t); }
    void updprogress(int32_t) override { ++progress; }
    void ended(serialsr::outcome, uint64_t, uint64_t) override { ++ends; }
};

constexpr char hexdigits[] = "0123456789ABCDEF";

std::string hex2(uint8_t b) {
    return {hexdigits[b >> 4], hexdigits[b & 15]};
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1; // lower case counts as malformed: one case throughout
}

std::string dump(const std::string& row) {
    return "row \"" + row + "\" (" + std::to_string(row.size()) + " chars)";
}

// A received P2 row: "  " then " XX" per byte, checksum last; 3n + 11 characters.
void checkP2row(const std::string& row) {
    CHECK(row.size() <= 3 * 32, dump(row));
    CHECK(row.size() >= 11 && row.compare(0, 3, "   ") == 0, dump(row));
    const int h0 = hexval(row[3]), h1 = hexval(row[4]);
    CHECK(h0 >= 0 && h1 >= 0, dump(row));
    const int n = h1; // low nibble of the header
    CHECK(row.size() == static_cast<size_t>(3 * n + 11), dump(row));
    uint8_t sum = 0;
    for (int i = 0; i <= n + 2; ++i) {
        CHECK(row[3 * i + 2] == ' ', dump(row));
        const int a = hexval(row[3 * i + 3]), b = hexval(row[3 * i + 4]);
        CHECK(a >= 0 && b >= 0, dump(row));
        const auto v = static_cast<uint8_t>(a * 16 + b);
        if (i <= n + 1)
            sum = static_cast<uint8_t>(sum + v);
        else
            CHECK(v == sum, dump(row) + ": checksum shown does not match");
    }
}

// A received 02 row: "XX " per byte of start, command, length and data; 3(L + 3) characters.
void check02row(const std::string& row) {
    CHECK(row.size() <= 3 * 32, dump(row));
    CHECK(row.size() >= 9 && row.compare(0, 3, "02 ") == 0, dump(row));
    const int a = hexval(row[6]), b = hexval(row[7]);
    CHECK(a >= 0 && b >= 0, dump(row));
    const int L = a * 16 + b;
    CHECK(L <= 29, dump(row));
    CHECK(row.size() == static_cast<size_t>(3 * (L + 3)), dump(row));
    for (size_t i = 0; i < row.size(); i += 3) {
        CHECK(hexval(row[i]) >= 0 && hexval(row[i + 1]) >= 0 && row[i + 2] == ' ', dump(row));
    }
}

// The parsers' rules on an unbounded queue, parsed once per batch: what the ring must
// produce, since its parse-before-full keeps it from ever losing a byte.
void refP2(std::deque<uint8_t>& q, std::vector<std::string>& rows) {
    while (!q.empty()) {
        const size_t n = q[0] & 15u;
        if (q.size() < n + 3) return;
        uint8_t sum = 0;
        for (size_t i = 0; i <= n + 1; ++i) sum = static_cast<uint8_t>(sum + q[i]);
        if (sum != q[n + 2]) {
            q.pop_front();
            continue;
        }
        std::string row = "  ";
        for (size_t i = 0; i <= n + 2; ++i) row += " " + hex2(q[i]);
        rows.push_back(row);
        q.erase(q.begin(), q.begin() + static_cast<long>(n + 3));
    }
}

void ref02(std::deque<uint8_t>& q, std::vector<std::string>& rows) {
    while (!q.empty()) {
        while (!q.empty() && q[0] != 0x02) q.pop_front();
        if (q.size() < 3) return;
        const size_t L = q[2];
        if (L > 29) { // cannot fit the command buffer: dropped like a bad sum
            q.pop_front();
            continue;
        }
        if (q.size() < L + 4) return;
        uint8_t sum = 0;
        for (size_t i = 0; i <= L + 2; ++i) sum = static_cast<uint8_t>(sum + q[i]);
        if (sum != q[L + 3]) {
            q.pop_front();
            continue;
        }
        std::string row;
        for (size_t i = 0; i <= L + 2; ++i) row += hex2(q[i]) + " ";
        rows.push_back(row);
        q.erase(q.begin(), q.begin() + static_cast<long>(L + 4));
    }
}

// A frame of the tool's own, written to start the acknowledgement wait: no frame the tool
// writes is a data request, so nothing answers it.
const std::string outframe("\x01\xB0\x04\xB5", 4);

struct run {
    recorder rec;
    serialsr::link link{&rec, &rec};
    serialsr::probe probe{link};
    std::deque<uint8_t> model; // unread bytes as the reference parser sees them
    int32_t waitbefore = 0;
    bool park = false;
    uint64_t framesin = 0;
    size_t writes = 0; // frames this harness wrote to set up a wait
};

// The wait and the parked frame the input asks for, reached as the link reaches them in use:
// a frame written starts the wait, one more written during it is parked, and ticks run the
// wait down. A wait that runs out writes the parked frame; a frame received ends the wait
// and leaves the parked frame for the next tick.
void setwait(run& st) {
    serialsr::link& l = st.link;
    serialsr::probe& p = st.probe;
    // A wait with a frame parked lasts two waits: the parked frame starts its own.
    for (int t = 0; t <= 2 * serialsr::ackticks && !p.linkidle(); ++t) l.tick();
    CHECK(p.linkidle(), "the link is not idle after two waits");
    st.writes = st.rec.writes;
    if (st.waitbefore == 0) return;
    p.cmdout(outframe, frames::kind::unknown);
    if (st.park) p.cmdout(outframe, frames::kind::unknown);
    for (int32_t t = serialsr::ackticks; t > st.waitbefore; --t) l.tick();
    CHECK(p.ackwait() == st.waitbefore, "ackwait " + std::to_string(p.ackwait()) +
                                            ", the input asks for " +
                                            std::to_string(st.waitbefore));
    CHECK(p.delaycmd().empty() != st.park, "the parked frame is not as the input asks");
    st.writes = st.rec.writes;
}

void batch(run& st, const uint8_t* p, size_t len) {
    serialsr::link& l = st.link;
    serialsr::probe& pr = st.probe;
    setwait(st);
    const uint8_t in0 = pr.rxin();
    const size_t rows0 = st.rec.rows.size();
    const std::string parked = pr.delaycmd();

    l.datain(p, len);

    const int32_t proto = pr.protocol();
    std::vector<std::string> want;
    st.model.insert(st.model.end(), p, p + len);
    if (proto == 2)
        ref02(st.model, want);
    else
        refP2(st.model, want);

    const std::string ctx =
        "protocol " + std::to_string(proto) + ", batch of " + std::to_string(len) + " bytes";
    CHECK(st.rec.messages.empty(), ctx + ": message \"" + st.rec.messages.front() + "\"");
    CHECK(l.stats().overflows == 0, ctx);
    CHECK(pr.rxin() == static_cast<uint8_t>(in0 + len), ctx + ": rxin moved by the wrong amount");

    const size_t unread = pr.count();
    CHECK(unread < (proto == 2 ? 33u : 18u),
          ctx + ": " + std::to_string(unread) + " bytes left unparsed");
    CHECK(unread == st.model.size(), ctx + ": ring holds " + std::to_string(unread) +
                                         " unread bytes, expected " +
                                         std::to_string(st.model.size()));
    for (size_t i = 0; i < unread; ++i)
        CHECK(pr.rxbuff()[static_cast<uint8_t>(pr.rxout() + i)] == st.model[i],
              ctx + ": unread byte " + std::to_string(i) + " differs");

    const size_t got = st.rec.rows.size() - rows0;
    CHECK(got == want.size(),
          ctx + ": " + std::to_string(got) + " rows, expected " + std::to_string(want.size()));
    for (size_t i = 0; i < got; ++i) {
        const std::string& row = st.rec.rows[rows0 + i];
        if (proto == 2)
            check02row(row);
        else
            checkP2row(row);
        CHECK(row == want[i], ctx + ": " + dump(row) + " expected \"" + want[i] + "\"");
    }
    st.framesin += got;
    CHECK(l.stats().framesin == st.framesin, ctx);

    // A valid frame ends the wait; nothing else touches it, and nothing is sent.
    CHECK(pr.ackwait() == (got ? 0 : st.waitbefore),
          ctx + ": ackwait " + std::to_string(pr.ackwait()));
    CHECK(pr.delaycmd() == parked, ctx + ": the parked command changed");
    CHECK(st.rec.writes == st.writes && st.rec.progress == 0 && st.rec.ends == 0,
          ctx + ": a request was answered without an image");
}

// Frames of the tool's own (type 0: nothing answers them) filling exactly n bytes of the
// ring, n at least 3: they move both ring indices on by n.
void advance(run& st, size_t n) {
    std::string bytes;
    while (n > 0) {
        const size_t len = n > 18 ? (n - 18 >= 3 ? 18 : n - 3) : n; // a frame is 3 to 18 bytes
        std::string body(1, static_cast<char>(len - 3));
        body += '\x00';
        body.append(len - 3, '\x00');
        bytes += frames::sealP2(body);
        n -= len;
    }
    st.link.datain(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    run st;
    serialsr::link& l = st.link;

    const uint8_t flags = data[0];
    const bool switching = flags & 4;
    st.park = flags & 8;
    st.waitbefore = std::min((flags >> 4) & 7, 5);
    st.park = st.park && st.waitbefore > 0; // a parked frame goes out when the wait ends
    const int mode = data[1] & 3;
    const size_t chunk = (data[1] >> 2) + 1u;
    // The ring's indices start at data[2]: frames of the tool's own, parsed and gone, move
    // them there (a detour of 256 bytes where fewer than 3 are wanted).
    if (data[2] != 0) advance(st, data[2] < 3 ? data[2] + 256u : data[2]);
    CHECK(st.probe.rxin() == data[2] && st.probe.count() == 0,
          "the ring did not start where asked");
    st.rec.rows.clear();
    st.framesin = l.stats().framesin;
    l.setprotocol(1 + (flags & 3) % 3);

    const uint8_t* p = data + 3;
    size_t left = size - 3;
    switch (mode) {
    case 0:
        batch(st, p, left);
        break;
    case 1:
        while (left > 0) {
            const size_t n = std::min(chunk, left);
            batch(st, p, n);
            p += n;
            left -= n;
        }
        break;
    case 2:
        while (left > 0) {
            size_t n = *p++;
            --left;
            if (switching && left > 0) {
                const uint8_t c = *p++;
                --left;
                if (c % 4) {
                    // Another format drops the bytes of a frame begun in the one before.
                    if (c % 4 != st.probe.protocol()) st.model.clear();
                    l.setprotocol(c % 4);
                }
            }
            n = std::min(n, left);
            batch(st, p, n); // n may be 0: the parser still runs
            p += n;
            left -= n;
        }
        break;
    default:
        for (size_t i = 0; i < left; ++i) batch(st, p + i, 1);
        break;
    }
    return 0;
}
