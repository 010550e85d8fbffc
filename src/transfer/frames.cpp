/*
 * Builds and checks transfer frames: the builders put header bytes before any payload and pass the
 * result to a sealer that appends the checksum, while the validators reseal a received body and
 * compare.
 */
#include "transfer/frames.h"

#include "link/serialsr.h"

namespace frames {

std::string sealP2(const std::string& body) {
    return cbsr::appendsum(body);
}

std::string seal02(const std::string& body) {
    // Wraps modulo 256: 0x02, 0x72, 0x00 give 0x74.
    uint8_t sum = 0;
    for (unsigned char c : body) sum += c;
    return body + static_cast<char>(sum);
}

std::string seal(int32_t protocol, const std::string& body) {
    return protocol == 2 ? seal02(body) : sealP2(body);
}

static std::string bytes(std::initializer_list<uint8_t> l) {
    std::string s;
    for (uint8_t b : l) s += static_cast<char>(b);
    return s;
}

std::string start(int32_t protocol) {
    return protocol == 2 ? seal02(bytes({0x02, 0x72, 0x00})) : sealP2(bytes({0x01, 0xB0, 0x00}));
}

std::string restart(int32_t protocol) {
    return protocol == 2 ? seal02(bytes({0x02, 0x72, 0x04})) : sealP2(bytes({0x01, 0xB0, 0x04}));
}

std::string data(int32_t protocol, uint8_t offset, const std::string& payload) {
    const auto n = static_cast<uint8_t>(payload.size());
    switch (protocol) {
    case 2:
        return seal02(bytes({0x02, 0x72, n}) + payload);
    case 3:
        // The count covers 0x01, the offset and the payload: 8 bytes give 10, in a 13-byte frame.
        return sealP2(bytes({static_cast<uint8_t>(n + 2), 0xB0, 0x01, offset}) + payload);
    default:
        return sealP2(bytes({static_cast<uint8_t>(n + 1), 0xB0, 0x01}) + payload);
    }
}

std::string blockwrite(uint16_t address) {
    // High byte first: 0x1234 goes out as 0x12, 0x34.
    return sealP2(bytes({0x03, 0xB0, 0x02, static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address & 0xFF)}));
}

bool validP2(const std::string& f) {
    if (f.size() < 3) return false;
    // The low four bits count what lies between the second byte and the checksum.
    size_t n = static_cast<uint8_t>(f[0]) & 15u;
    return f.size() == n + 3 && cbsr::appendsum(f.substr(0, n + 2)) == f;
}

bool valid02(const std::string& f) {
    if (f.size() < 4 || static_cast<uint8_t>(f[0]) != 0x02) return false;
    // The third byte counts the payload; three header bytes and the checksum add 4.
    size_t L = static_cast<uint8_t>(f[2]);
    return f.size() == L + 4 && seal02(f.substr(0, L + 3)) == f;
}

} // namespace frames
