// The firmware-transfer frames, byte for byte, as the tool sends them and a device
// (or the device simulator) checks them.
#pragma once

#include <cstdint>
#include <string>

#include "link/protocol.h"

namespace frames {

// P2 frames end in the sum of the bytes the header counts; 02 frames in the sum of
// every byte before the checksum.
std::string sealP2(const std::string& body);
std::string seal02(const std::string& body);
std::string seal(int32_t protocol, const std::string& body);

std::string start(int32_t protocol);
std::string restart(int32_t protocol);
// bytes: 1 to 8 image bytes; offset: the block offset, used by protocol 3 only.
std::string data(int32_t protocol, uint8_t offset, const std::string& bytes);
std::string blockwrite(uint16_t address);

// What a device sends: the data request 11 B0 01 C2, the request 10 CB DB that counts only
// while a download is armed, and a protocol-2 device's acknowledgement 02 06 00 08.
std::string request();
std::string ask();
std::string ack02();

// Whole-frame checks for a received byte string.
bool validP2(const std::string& f);
bool valid02(const std::string& f);

// A frame the tool writes, read the way a device of the given protocol reads it.
enum class kind { start, data, blockwrite, restart, unknown };
struct decoded {
    kind what = kind::unknown;
    uint8_t offset = 0;   // protocol 3 data: the offset in the block
    uint16_t address = 0; // block-write: the image address of the block's first byte
    std::string payload;  // data: the image bytes
};
// unknown: a checksum that fails, or none of the tool's frames.
decoded decode(int32_t protocol, const std::string& f);

} // namespace frames
