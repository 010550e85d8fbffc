// The serial link's traffic core: receive ring, frame parsers and the single command
// output with its acknowledgement wait. The firmware transfer's part of the module is in
// transfer/transfer.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace serialsr {

// Everything the core needs from the outside world. The main window implements it;
// tests implement a recorder. Calls never re-enter the core.
struct host {
    virtual ~host() = default;
    virtual void write(const std::string& frame) = 0;    // all bytes in one write
    virtual void monitorrow(const std::string& row) = 0; // one traffic monitor row
    virtual void message(const std::string& text) = 0;   // shown to the operator later, once
    virtual void updprogress(int32_t n) = 0;             // image position after a data frame
    virtual void downdone(bool atend) = 0;               // end of transfer: enable restart/select
    // No frame from the device for a while during a transfer: sent of total image bytes.
    virtual void stalled(uint64_t sent, uint64_t total) = 0;
};

void sethost(host* h);
host* gethost();

// Receive ring: 8-bit indices over 256 bytes, so every step wraps by itself.
extern std::array<uint8_t, 256> rxbuff;
extern uint8_t rxin;                  // next slot to write
extern uint8_t rxout;                 // first unread byte
extern std::array<uint8_t, 32> rxcmd; // frame under test, without its checksum

extern int32_t protocol;     // 1 and 3: P2 frames; 2: 02 frames
extern int32_t blocklen;     // protocol 3 block mask: 127 or 255
extern int32_t ackwait;      // 50 ms ticks left of the acknowledgement wait; 0 = idle
extern std::string delaycmd; // the one command parked during a wait

constexpr int32_t ackticks = 5;
inline uint8_t count() {
    return static_cast<uint8_t>(rxin - rxout);
}

// Receive-side counters, for reports; never shown by the window.
struct linkstats {
    uint64_t framesin = 0;  // frames accepted
    uint64_t framesout = 0; // frames written
    uint64_t badsums = 0;   // candidates dropped for a checksum mismatch
    uint64_t overflows = 0;
};
extern linkstats stats;

void initbuffers(); // the core part of serialinit: indices to 0, buffers cleared
void datain(const uint8_t* data, size_t len);
inline void datain(const std::string& s) {
    datain(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
void cmdout(const std::string& cmd);
void chk4cmd();
void tick(); // one tick of the 50 ms timer

void datainP2();
void parseP2cmd();
void s9ina1x();
void datain02();
void parse02cmd();

// Every module variable of the link and the transfer back to its start-up value.
void reset();

} // namespace serialsr

namespace cbsr {
std::string byte2hex(uint8_t b);
std::string string2hex(const std::string& s);
std::string mb02hex(const uint8_t* m); // m[2] is the length; renders m[0..L+2]
std::string appendsum(const std::string& s);
} // namespace cbsr
