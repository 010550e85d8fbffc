// Byte strings as the traffic monitor shows them, and the P2 checksum.
#pragma once

#include <cstdint>
#include <string>

namespace cbsr {
std::string byte2hex(uint8_t b);
std::string string2hex(const std::string& s);
std::string mb02hex(const uint8_t* m); // m[2] is the length; renders m[0..L+2]
std::string appendsum(const std::string& s);
} // namespace cbsr
