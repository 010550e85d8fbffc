// 02 frames: start byte 0x02, command, length L, L data bytes, sum of all bytes before it.
#include "link/hex.h"
#include "link/link.h"
#include "link/protocol.h"

namespace serialsr {

void link::datain02() {
    // Read index in a local: see datain.
    uint8_t out = rxout;
    for (;;) {
        const uint8_t in = rxin;
        while (out != in && rxbuff[out] != frames::start02) ++out;
        const int avail = static_cast<uint8_t>(in - out);
        if (avail < 3) break;
        const int L = rxbuff[static_cast<uint8_t>(out + 2)];
        if (L > frames::maxdata02) {
            // No device frame is this long: a corrupted length. Drop the start byte
            // now rather than hold the ring for bytes that cannot fit.
            ++stats_.badsums;
            ++out;
            continue;
        }
        if (avail < L + 4) break;
        // Check the sum first; copy into rxcmd only a frame that passes.
        uint8_t sum = 0;
        for (int i = 0; i <= L + 2; ++i) sum += rxbuff[static_cast<uint8_t>(out + i)];
        if (sum != rxbuff[static_cast<uint8_t>(out + L + 3)]) {
            ++stats_.badsums;
            ++out;
            continue;
        }
        for (int i = 0; i <= L + 2; ++i) rxcmd[i] = rxbuff[static_cast<uint8_t>(out + i)];
        out = static_cast<uint8_t>(out + L + 4);
        rxout = out;
        ++stats_.framesin;
        if (host_) host_->monitorrow(cbsr::mb02hex(rxcmd.data()));
        parse02cmd();
    }
    rxout = out;
}

void link::parse02cmd() {
    ackwait = 0;
    // Any valid frame is a protocol-2 device's answer. It cannot say which frame it answers:
    // it answers the oldest frame still owed one.
    writeoff(); // not for a frame it can no longer be for
    if (!owed_.empty()) owed_.pop_front();
    go(event::ack);
}

} // namespace serialsr
