// The simulated device: what a device of protocol 1, 2 or 3 does with each frame the tool
// sends it, the memory it writes, and the frame it answers with. The device simulator plays
// it on a line; the transfer tests and the fuzzer hand it frames directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/frames.h"

namespace sim {

// How a device of protocol 1 or 3 asks for data: 11 B0 01 C2, 10 CB DB, or the two in turn.
enum class askkind { b0, cb, mix };

class device {
  public:
    // block: protocol 3's block size, 128 or 256.
    device(int32_t protocol, size_t block, askkind asks = askkind::b0);

    struct reaction {
        frames::kind what = frames::kind::unknown;
        std::string answer; // what the device sends back at once; empty: nothing
    };
    // One whole frame from the tool. Protocol 1 appends data to its memory; protocol 3
    // stages data at its block offset and writes the staged bytes where a block-write says;
    // protocol 2 appends data and acknowledges every valid frame. A start frame starts the
    // device over with an empty memory.
    reaction take(const std::string& frame);

    // The request a device asks with next (its ask kind, in turn for mix).
    std::string request();

    // The memory holds exactly img, every byte of it written.
    bool holds(const std::vector<uint8_t>& img) const;
    // Protocol 2: some data arrived, and all of it is the start of img.
    bool holdsstart(const std::vector<uint8_t>& img) const;
    const std::vector<uint8_t>& memory() const { return memory_; }

    // After this many data frames the device asks for nothing more (0: never).
    uint64_t silentafter = 0;

    uint64_t data = 0;        // data frames taken
    uint64_t blockwrites = 0; // block-write frames taken
    uint64_t starts = 0;      // start frames taken
    uint64_t overruns = 0;    // protocol 3: data past its block's end, cut off
    uint64_t staged = 0;      // protocol 3: bytes staged and not yet written
    // Data and block-write frames that came before any start frame of this device's
    // protocol (or after a restart): a real device would write them nowhere, so they are
    // dropped, and counted because the tool must never send them.
    uint64_t orphans = 0;
    bool restarted = false;

  private:
    int32_t protocol_;
    askkind asks_;
    uint64_t asked_ = 0;
    std::vector<uint8_t> memory_; // 0xFF where nothing has been written
    std::vector<bool> written_;
    std::vector<uint8_t> staging_;
    std::vector<bool> stagedat_;
    bool started_ = false; // a start frame has come, and no restart since

    void startover();
    void put(size_t at, uint8_t v);
    bool asking() const { return silentafter == 0 || data < silentafter; }
};

} // namespace sim
