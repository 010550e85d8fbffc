// The firmware transfer: answering the device's data requests with the image, the start,
// block-write and restart frames, and the operator's presses that wait for an idle link.
// Part of the module serialsr; the image itself is in transfer/stream.h.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace serialsr {

extern bool downfw;    // download armed: the 0xCB request also pulls data
extern bool fwrtblock; // protocol 3: a block is started and its block-write frame not yet sent

void rxdatarq();
void initdown();
void writeblock(uint16_t address);
void restartdevice();
void downdone();
void closeimage();   // releases serialsr::stream (transfer/stream.h)
void resetpresses(); // forgets a press waiting for the link

// Opens path as the new image; on failure the image open before stays, and reason says why.
// A new image ends the transfer of the one before: nothing is armed until its start frame.
bool openimage(const std::string& path, std::string& reason);
// The image is chosen and the port is open: protocols whose start frame goes out on selection
// send it now. Both front ends call this right after openimage.
void selectionstart();
// The start frame has just gone out: the device starts over, and so does the image, from its
// first byte with no block started, armed. Whatever went out before was for a device that
// has now forgotten it.
void startover();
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
// The stall's length in ticks: the window keeps the default, download-cli sets it from --idle.
constexpr int32_t defaultstallticks = 200; // 10 s of 50 ms ticks: a device may erase its memory
extern int32_t stallticks;                 // first; back to the default with closeimage()
// The port was lost: the transfer under way ends there, and a Send still waiting for the
// link is dropped; selecting the file starts over. True when either was the case.
bool linklost();
// What the operator reads when the device stopped asking, e.g. "... after 1,208 of 20,000
// bytes.", in the words of the protocol in force.
std::string stallmessage(uint64_t sent, uint64_t total);
std::string groupdigits(uint64_t n); // 1234567 -> "1,234,567"

// No acknowledgement wait runs and no command is parked: a press may go now.
bool linkidle();
// Every press made has run and no command is parked: nothing is left to write, although
// the last frame's acknowledgement may still be awaited.
bool allwritten();

} // namespace serialsr
