// P2 frames: header (type in the high nibble, argument count n in the low nibble),
// command, n arguments, 8-bit sum. No start marker: the byte at the read index is
// taken as a header until its checksum says otherwise.
#include "link/link.h"
#include "link/protocol.h"

namespace serialsr {

namespace {
constexpr char hexdigits[] = "0123456789ABCDEF";
}

void link::datainP2() {
    // Read index in a local: see datain.
    uint8_t out = rxout;
    while (rxin != out) {
        const uint8_t h = rxbuff[out];
        const int n = h & frames::countmask;
        if (static_cast<uint8_t>(rxin - out) < n + 3) break; // incomplete: wait for more

        // Check the sum first; copy into rxcmd only a frame that passes (noise mostly fails).
        uint8_t sum = 0;
        for (int i = 0; i <= n + 1; ++i) sum += rxbuff[static_cast<uint8_t>(out + i)];
        if (sum != rxbuff[static_cast<uint8_t>(out + n + 2)]) {
            ++stats_.badsums;
            ++out; // resynchronise one byte further on
            continue;
        }
        for (int i = 0; i <= n + 1; ++i) rxcmd[i] = rxbuff[static_cast<uint8_t>(out + i)];
        rxout = out; // handlers run with the read index at the frame
        // Row: two spaces, then " XX" per byte, the checksum last: 3n + 11 characters.
        std::string row(3 * n + 11, ' ');
        for (int i = 0; i <= n + 2; ++i) {
            uint8_t b = i <= n + 1 ? rxcmd[i] : sum;
            row[3 * i + 3] = hexdigits[b >> 4];
            row[3 * i + 4] = hexdigits[b & 15];
        }
        ++stats_.framesin;
        if (host_) host_->monitorrow(row);
        parseP2cmd();
        out = static_cast<uint8_t>(rxout + n + 3);
        rxout = out;
    }
    rxout = out;
}

void link::parseP2cmd() {
    ackwait = 0;
    if ((rxcmd[0] >> 4) == frames::typerequest) s9ina1x();
}

void link::s9ina1x() {
    const uint8_t c = rxcmd[1];
    if (c == frames::cmdfirmware) {
        // A header without arguments has no sub-code: byte 2 would be left over from
        // an earlier frame, so such a frame is no data request.
        if ((rxcmd[0] & frames::countmask) >= 1 && rxcmd[2] == frames::subdata) go(event::request);
    } else if (c == frames::cmdask) {
        go(event::request); // the rows answer it only from a start frame to the pass's end
    }
}

} // namespace serialsr
