/*
 * Builds transfer frames as byte strings and reads such strings back into a kind, an offset, an
 * address and a payload. The builders lay out the leading bytes with bytes(), then a seal function
 * appends the checksum, so sealing has to be the last step. traits(protocol) selects the 02 or the
 * P2 layout for building and decoding alike. The checks seal the received body again and compare,
 * which keeps senders and checkers on one checksum rule.
 */
#include "link/frames.h"

#include "link/hex.h"
#include "link/products.h"

namespace frames {

std::string sealP2(const std::string& body) {
    return cbsr::appendsum(body);
}

std::string seal02(const std::string& body) {
    uint8_t sum = 0;
    for (unsigned char c : body) sum += c;
    return body + static_cast<char>(sum);
}

std::string seal(int32_t protocol, const std::string& body) {
    return serialsr::traits(protocol).frames02 ? seal02(body) : sealP2(body);
}

static std::string bytes(std::initializer_list<uint8_t> l) {
    std::string s;
    for (uint8_t b : l) s += static_cast<char>(b);
    return s;
}

// A P2 header: frame type in the high four bits, argument count in the low four.
static uint8_t header(uint8_t type, int count) {
    // The mask keeps a large count out of the type bits. A request with one argument gets header
    // 0x11, with none 0x10.
    return static_cast<uint8_t>(type << 4 | (count & countmask));
}

// The start and restart frames: one sub-code and nothing else.
static std::string command(int32_t protocol, uint8_t sub) {
    return serialsr::traits(protocol).frames02
               ? seal02(bytes({start02, cmd02, sub}))
               : sealP2(bytes({header(typetool, 1), cmdfirmware, sub}));
}

std::string start(int32_t protocol) {
    return command(protocol, substart);
}

std::string restart(int32_t protocol) {
    return command(protocol, subrestart);
}

std::string data(int32_t protocol, uint8_t offset, const std::string& payload) {
    const auto n = static_cast<uint8_t>(payload.size());
    const serialsr::protocoltraits& t = serialsr::traits(protocol);
    if (t.frames02) return seal02(bytes({start02, cmd02, n}) + payload);
    // The P2 count covers the sub-code and, with blocks, the offset as well as the image bytes: 8
    // image bytes give a count of 10 here and 9 below.
    if (t.blocks)
        return sealP2(bytes({header(typetool, n + 2), cmdfirmware, subdata, offset}) + payload);
    return sealP2(bytes({header(typetool, n + 1), cmdfirmware, subdata}) + payload);
}

std::string blockwrite(uint16_t address) {
    return sealP2(
        bytes({header(typetool, 3), cmdfirmware, subblockwrite, static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address & 0xFF)}));
}

std::string request() {
    return sealP2(bytes({header(typerequest, 1), cmdfirmware, subdata}));
}

std::string ask() {
    return sealP2(bytes({header(typerequest, 0), cmdask}));
}

std::string ack02() {
    return seal02(bytes({start02, cmdack02, 0x00}));
}

bool validP2(const std::string& f) {
    if (f.size() < 3) return false;
    // n leaves out the header, the command and the sum, hence n + 3 bytes in all: 11 B0 01 C2 has
    // n = 1 and four bytes, and 11 + B0 + 01 is C2.
    size_t n = static_cast<uint8_t>(f[0]) & countmask;
    return f.size() == n + 3 && cbsr::appendsum(f.substr(0, n + 2)) == f;
}

bool valid02(const std::string& f) {
    if (f.size() < 4 || static_cast<uint8_t>(f[0]) != start02) return false;
    size_t L = static_cast<uint8_t>(f[2]);
    return f.size() == L + 4 && seal02(f.substr(0, L + 3)) == f;
}

static decoded decodeP2(int32_t protocol, const std::string& f) {
    decoded d;
    if (!validP2(f)) return d;
    const auto at = [&f](size_t i) { return static_cast<uint8_t>(f[i]); };
    const uint8_t h = at(0);
    const size_t args = h & countmask;
    // With no arguments the byte at index 2 is the checksum, which must not be read as a sub-code.
    if ((h >> 4) != typetool || at(1) != cmdfirmware || args == 0) return d;
    switch (at(2)) {
    case substart:
        if (args == 1) d.what = kind::start;
        break;
    case subrestart:
        if (args == 1) d.what = kind::restart;
        break;
    case subblockwrite:
        if (args == 3) {
            d.what = kind::blockwrite;
            d.address = static_cast<uint16_t>(at(3) << 8 | at(4));
        }
        break;
    case subdata:
        // Protocol 3 puts the block offset in front of the image bytes.
        if (serialsr::traits(protocol).blocks && args >= 3) {
            d.what = kind::data;
            d.offset = at(3);
            // args still counts the sub-code and the offset, so 10 arguments hold 8 image bytes.
            d.payload = f.substr(4, args - 2);
        } else if (!serialsr::traits(protocol).blocks && args >= 2) {
            d.what = kind::data;
            d.payload = f.substr(3, args - 1);
        }
        break;
    default:
        break;
    }
    return d;
}

static decoded decode02(const std::string& f) {
    decoded d;
    // Four bytes by design, although its length byte announces four data bytes.
    if (f == restart(2)) {
        d.what = kind::restart;
        return d;
    }
    // valid02 wants L + 4 bytes, 8 for a restart frame that has only 4, so the restart comparison
    // has to come before this check.
    if (!valid02(f) || static_cast<uint8_t>(f[1]) != cmd02) return d;
    const size_t L = static_cast<uint8_t>(f[2]);
    // Start and data share the command byte; start puts its sub-code where data has its length, so
    // this byte alone separates them.
    if (L == substart) {
        d.what = kind::start;
        return d;
    }
    d.what = kind::data;
    d.payload = f.substr(3, L);
    return d;
}

decoded decode(int32_t protocol, const std::string& f) {
    return serialsr::traits(protocol).frames02 ? decode02(f) : decodeP2(protocol, f);
}

} // namespace frames
