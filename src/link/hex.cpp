#include "link/hex.h"

namespace cbsr {

namespace {
constexpr char digits[] = "0123456789ABCDEF";
}

std::string byte2hex(uint8_t b) {
    return {digits[b >> 4], digits[b & 15]};
}

std::string string2hex(const std::string& s) {
    // Sized once and written by index: appending three characters a byte costs more than
    // the rest of the receive path.
    std::string out(3 * s.size(), ' ');
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        out[3 * i] = digits[c >> 4];
        out[3 * i + 1] = digits[c & 15];
    }
    return out;
}

std::string mb02hex(const uint8_t* m) {
    const int n = m[2] + 3; // start, command, length and the L data bytes
    std::string out(3 * static_cast<size_t>(n), ' ');
    for (int i = 0; i < n; ++i) {
        out[3 * i] = digits[m[i] >> 4];
        out[3 * i + 1] = digits[m[i] & 15];
    }
    return out;
}

std::string appendsum(const std::string& s) {
    // The count sits in the low four bits of the first byte; the sum spans the header,
    // the command and that many argument bytes. Positions past the end add nothing.
    if (s.empty()) return s;
    size_t span = (static_cast<uint8_t>(s[0]) & 15u) + 2u;
    uint8_t sum = 0;
    for (size_t i = 0; i < span && i < s.size(); ++i) sum += static_cast<uint8_t>(s[i]);
    return s + static_cast<char>(sum);
}

} // namespace cbsr
