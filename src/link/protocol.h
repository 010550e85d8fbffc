// The bytes of the device protocol, by name: frame types, commands and sub-codes.
#pragma once

#include <cstdint>

namespace frames {

// P2 frames: the header's high four bits are the frame type, the low four the number of
// argument bytes between the command and the checksum.
constexpr uint8_t typetool = 0;    // frames the tool sends
constexpr uint8_t typerequest = 1; // device frames that the command handler reads
constexpr uint8_t countmask = 15;

// Commands, byte 1 of every frame.
constexpr uint8_t cmdfirmware = 0xB0; // the tool's P2 frames, and the device's data request
constexpr uint8_t cmdask = 0xCB; // a device's data request, answered only while a download is armed
constexpr uint8_t cmd02 = 0x72;  // the tool's 02 frames
constexpr uint8_t cmdack02 = 0x06; // a protocol-2 device's answer: any valid frame ends the wait

// Sub-codes: the first argument byte after 0xB0. The 02 start and restart frames carry the
// same values where the data frames carry their length.
constexpr uint8_t substart = 0x00;
constexpr uint8_t subdata = 0x01;       // from the tool: image bytes; from a device: a data request
constexpr uint8_t subblockwrite = 0x02; // protocol 3: write the block at the address given
constexpr uint8_t subrestart = 0x04;

// 02 frames: start byte, command, length L, L data bytes, checksum.
constexpr uint8_t start02 = 0x02;
constexpr int maxdata02 = 29; // L + 3 bytes must fit the 32-byte command buffer

constexpr int maxpayload = 8; // image bytes in one data frame

} // namespace frames
