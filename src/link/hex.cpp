#include "link/serialsr.h"

namespace cbsr {

namespace {
constexpr char digits[] = "0123456789ABCDEF";
}

std::string byte2hex(uint8_t b) {
    return {digits[b >> 4], digits[b & 15]};
}

std::string string2hex(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

std::string mb02hex(const uint8_t* m) {
    int last = m[2] + 2;
    std::string out;
    out.reserve(3 * (last + 1));
    for (int i = 0; i <= last; ++i) {
        out += digits[m[i] >> 4];
        out += digits[m[i] & 15];
        out += ' ';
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
