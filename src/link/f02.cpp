// 02 frames: start byte 0x02, command, length L, L data bytes, sum of all bytes before it.
#include "link/serialsr.h"

namespace serialsr {

namespace {
constexpr int maxdata = 29; // L + 3 bytes must fit the 32-byte command buffer
}

void datain02() {
    while (rxin != rxout) {
        while (rxin != rxout && rxbuff[rxout] != 0x02) ++rxout;
        if (count() < 3) return;
        const int L = rxbuff[static_cast<uint8_t>(rxout + 2)];
        if (L > maxdata) {
            // No device frame is this long: a corrupted length. Drop the start byte
            // now rather than hold the ring for bytes that cannot fit.
            ++stats.badsums;
            ++rxout;
            continue;
        }
        if (count() < L + 4) return;
        uint8_t sum = 0;
        for (int i = 0; i <= L + 2; ++i) {
            uint8_t b = rxbuff[static_cast<uint8_t>(rxout + i)];
            rxcmd[i] = b;
            sum += b;
        }
        if (sum != rxbuff[static_cast<uint8_t>(rxout + L + 3)]) {
            ++stats.badsums;
            ++rxout;
            continue;
        }
        rxout = static_cast<uint8_t>(rxout + L + 4);
        ++stats.framesin;
        if (host* h = gethost()) h->monitorrow(cbsr::mb02hex(rxcmd.data()));
        parse02cmd();
    }
}

void parse02cmd() {
    ackwait = 0;
}

} // namespace serialsr
