/*
 * Decodes a frame, updates the simulated memory and returns the immediate reply. take() drives the
 * rest: a start frame opens the session and clears the memory, and data or block writes before it
 * only count as orphans. Protocol 3 data passes through the staging buffer before put() stores it,
 * while the other protocols append directly. holds() and holdsstart() then compare the result with
 * an image.
 */
#include "simdevice.h"

#include <algorithm>

namespace sim {

device::device(int32_t protocol, size_t block, askkind asks)
    : protocol_(protocol), asks_(asks), staging_(block, 0xFF), stagedat_(block, false) {}

// Clears contents only: the frame counters and the b0/cb turn carry on across starts.
void device::startover() {
    memory_.clear();
    written_.clear();
    std::fill(staging_.begin(), staging_.end(), 0xFF);
    std::fill(stagedat_.begin(), stagedat_.end(), false);
    staged = 0;
}

void device::put(size_t at, uint8_t v) {
    // Growing past the end leaves a gap of 0xFF marked unwritten, so holds() fails there even if
    // the image has 0xFF.
    if (memory_.size() <= at) {
        memory_.resize(at + 1, 0xFF);
        written_.resize(at + 1, false);
    }
    memory_[at] = v;
    written_[at] = true;
}

std::string device::request() {
    // For mix, even counts of asked_ give b0 and odd ones cb, so a call from outside also shifts
    // the turn.
    const bool cb = asks_ == askkind::cb || (asks_ == askkind::mix && asked_ % 2 == 1);
    ++asked_;
    return cb ? frames::ask() : frames::request();
}

device::reaction device::take(const std::string& frame) {
    reaction r;
    const frames::decoded d = frames::decode(protocol_, frame);
    r.what = d.what;
    if (protocol_ == 2 && (d.what != frames::kind::unknown || frames::valid02(frame)))
        r.answer = frames::ack02(); // every valid frame is acknowledged
    switch (d.what) {
    case frames::kind::start:
        ++starts;
        started_ = true;
        startover();
        // A protocol-1 device waits for the first data frame, which the tool sends when the
        // operator presses Send; protocol 3 asks at once.
        if (protocol_ == 3) r.answer = request();
        break;
    case frames::kind::restart:
        restarted = true;
        started_ = false;
        break;
    case frames::kind::data:
        if (!started_) {
            ++orphans;
            break;
        }
        ++data;
        if (protocol_ == 3) {
            // An offset past the block gives room 0 instead of wrapping. With block 128, offset
            // 120 and 16 bytes, 8 are staged and one overrun is counted.
            const size_t room = staging_.size() > d.offset ? staging_.size() - d.offset : 0;
            if (d.payload.size() > room) ++overruns;
            for (size_t i = 0; i < std::min(room, d.payload.size()); ++i) {
                // Restaging an offset replaces the byte without counting it twice.
                if (!stagedat_[d.offset + i]) ++staged;
                staging_[d.offset + i] = static_cast<uint8_t>(d.payload[i]);
                stagedat_[d.offset + i] = true;
            }
        } else {
            // Taken before the loop because put() grows memory_.
            const size_t end = memory_.size();
            for (size_t i = 0; i < d.payload.size(); ++i)
                put(end + i, static_cast<uint8_t>(d.payload[i]));
        }
        // data is already incremented, so with silentafter 3 the third data frame gets no request.
        if (protocol_ != 2 && asking()) r.answer = request();
        break;
    case frames::kind::blockwrite:
        if (protocol_ != 3) break;
        if (!started_) {
            ++orphans;
            break;
        }
        ++blockwrites;
        for (size_t i = 0; i < staging_.size(); ++i)
            if (stagedat_[i]) put(d.address + i, staging_[i]);
        std::fill(staging_.begin(), staging_.end(), 0xFF);
        std::fill(stagedat_.begin(), stagedat_.end(), false);
        staged = 0;
        if (asking()) r.answer = request();
        break;
    case frames::kind::unknown:
        break;
    }
    return r;
}

bool device::holds(const std::vector<uint8_t>& img) const {
    if (memory_.size() != img.size()) return false;
    for (size_t i = 0; i < img.size(); ++i)
        if (!written_[i] || memory_[i] != img[i]) return false;
    return true;
}

bool device::holdsstart(const std::vector<uint8_t>& img) const {
    if (data == 0 || memory_.size() > img.size()) return false;
    for (size_t i = 0; i < memory_.size(); ++i)
        if (!written_[i] || memory_[i] != img[i]) return false;
    return true;
}

} // namespace sim
