// Receive path: random batches into one serialsr::link's datain under each protocol.
//
// Input layout:
//   byte 0: protocol (low two bits: 1 -> 2, 2 -> 3, else 1); bit 2 lets length-prefixed
//           batches switch the protocol; bit 3 arms downfw; bits 4-6 the ackwait to
//           leave before each batch (0 to 7, capped at 5)
//   byte 1: batch mode (low two bits) and fixed chunk size ((byte >> 2) + 1)
//   byte 2: ring index to start from, so frames wrap at 255 -> 0
//   rest:   the bytes, cut into batches by the mode:
//           0 whole, 1 fixed chunks, 2 length-prefixed (len byte [+ protocol byte]), 3 byte by byte
//
// Checked after every batch, against a plain unbounded re-parse of the same bytes:
// same rows in the same order, same unread bytes; rows well formed on their own;
// no overflow message; rxin moved by exactly the batch length; fewer unread bytes
// than the longest frame; the wait ended by a valid frame; nothing written (no image).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "link/link.h"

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

struct recorder : serialsr::host {
    std::vector<std::string> rows;
    std::vector<std::string> messages;
    size_t writes = 0;
    size_t progress = 0;
    size_t ends = 0;

    void write(const std::string&, frames::kind) override { ++writes; }
    void monitorrow(const std::string& r) override { rows.push_back(r); }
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

struct run {
    recorder rec;
    serialsr::link link{&rec};
    std::deque<uint8_t> model; // unread bytes as the reference parser sees them
    int32_t waitbefore = 0;
    uint64_t framesin = 0;
};

void batch(run& st, const uint8_t* p, size_t len) {
    serialsr::link& l = st.link;
    const uint8_t in0 = l.rxin;
    const size_t rows0 = st.rec.rows.size();
    const std::string parked = l.delaycmd;
    l.ackwait = st.waitbefore;

    l.datain(p, len);

    const int32_t proto = l.protocol;
    std::vector<std::string> want;
    st.model.insert(st.model.end(), p, p + len);
    if (proto == 2)
        ref02(st.model, want);
    else
        refP2(st.model, want);

    const std::string ctx =
        "protocol " + std::to_string(proto) + ", batch of " + std::to_string(len) + " bytes";
    CHECK(st.rec.messages.empty(), ctx + ": message \"" + st.rec.messages.front() + "\"");
    CHECK(l.stats.overflows == 0, ctx);
    CHECK(l.rxin == static_cast<uint8_t>(in0 + len), ctx + ": rxin moved by the wrong amount");

    const size_t unread = l.count();
    CHECK(((l.rxin - l.rxout) & 255) <= 255, ctx);
    CHECK(unread < (proto == 2 ? 33u : 18u),
          ctx + ": " + std::to_string(unread) + " bytes left unparsed");
    CHECK(unread == st.model.size(), ctx + ": ring holds " + std::to_string(unread) +
                                         " unread bytes, expected " +
                                         std::to_string(st.model.size()));
    for (size_t i = 0; i < unread; ++i)
        CHECK(l.rxbuff[static_cast<uint8_t>(l.rxout + i)] == st.model[i],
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
    CHECK(l.stats.framesin == st.framesin, ctx);

    // A valid frame ends the wait; nothing else touches it, and nothing is sent.
    CHECK(l.ackwait == (got ? 0 : st.waitbefore), ctx + ": l.ackwait " + std::to_string(l.ackwait));
    CHECK(l.delaycmd == parked, ctx + ": the parked command changed");
    CHECK(st.rec.writes == 0 && st.rec.progress == 0 && st.rec.ends == 0,
          ctx + ": a request was answered without an image");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    run st;
    serialsr::link& l = st.link;

    const uint8_t flags = data[0];
    l.protocol = 1 + (flags & 3) % 3;
    const bool switching = flags & 4;
    l.downfw = flags & 8;
    st.waitbefore = std::min((flags >> 4) & 7, 5);
    l.delaycmd = (flags & 0x80) ? std::string("\x01\xB0\x04\xB5", 4) : std::string();
    const int mode = data[1] & 3;
    const size_t chunk = (data[1] >> 2) + 1u;
    l.rxin = l.rxout = data[2];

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
                if (c % 4) l.protocol = c % 4;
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
