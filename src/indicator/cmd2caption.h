#pragma once

#include <cstdint>
#include <string>

namespace cbsr {
// Caption of a device command code on a key indicator; "???" for unknown codes.
std::string cmd2caption(int32_t code);
} // namespace cbsr
