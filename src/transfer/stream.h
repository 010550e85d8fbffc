// The open firmware image: a read-only byte stream over a copy taken when the file was
// chosen, so a file changed or removed during a transfer cannot mix two images.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace serialsr {

class binstream {
  public:
    // nullptr and a reason in plain words when the file cannot be read.
    static std::unique_ptr<binstream> open(const std::string& path, std::string& reason);
    static std::unique_ptr<binstream> frombytes(std::vector<uint8_t> bytes);

    uint64_t length() const { return bytes_.size(); }
    uint64_t position() const { return pos_; }
    bool eof() const { return pos_ >= bytes_.size(); }
    uint8_t readbyte() { return eof() ? 0 : bytes_[pos_++]; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

extern std::unique_ptr<binstream> stream;

// Protocol 3 names blocks in 16 bits: the largest image it can address without wrapping.
constexpr uint64_t maxblockimage = 65536;

// Opens path as the new image; on failure the image open before stays, and reason says why.
bool openimage(const std::string& path, std::string& reason);
// Why "Send Firmware to Unit" must not start now, or "" when it may.
std::string downloadblocked();
// The core of "Send Firmware to Unit": first frame of the protocol in force.
void startdownload();

// The operator's presses. A frame written while a wait runs is parked, and a parked frame
// can be replaced, overtaken by an answer, or left behind when an answer ends the wait. So
// presses wait, in the order they were made, until the link is idle and nothing is parked;
// each idle tick runs one, and the tick after an answer writes whatever it left parked.
enum class press { send, restart };
extern std::deque<press> pending;
void presssend();    // startdownload now or when idle
void pressrestart(); // restartdevice now or when idle
void afterTick();    // after each tick of the 50 ms timer

// A transfer is under way from the Send press to the end of the image. When the device
// sends no frame for stallticks ticks meanwhile, the host hears of it once (stalled()),
// and again only after the device has spoken and gone quiet once more. Nothing about the
// transfer changes: a device that asks again gets the next bytes in order.
extern bool underway;
constexpr int32_t stallticks = 200; // 10 s of 50 ms ticks: a device may erase its memory first
// The port was lost: the transfer under way ends there; selecting the file starts over.
void linklost();
// What the operator reads when the device stopped asking, e.g. "... after 1,208 of 20,000 bytes."
std::string stallmessage(uint64_t sent, uint64_t total);
std::string groupdigits(uint64_t n); // 1234567 -> "1,234,567"

} // namespace serialsr
