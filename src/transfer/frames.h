// The firmware-transfer frames, byte for byte, as the tool sends them and a device
// (or the device simulator) checks them.
#pragma once

#include <cstdint>
#include <string>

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

// Whole-frame checks for a received byte string.
bool validP2(const std::string& f);
bool valid02(const std::string& f);

} // namespace frames
