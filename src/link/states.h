// Where a port's transfer stands, named in one place: the states, the events that move it,
// and for each state and event the row that says where it goes, what the core does on the
// way, and how the pass ended. link/link.h runs the rows; nothing beside them decides a move.
#pragma once

#include <cstdint>
#include <string>

namespace serialsr {

enum class state : uint8_t {
    noimage,    // no image, the last choice did not open, or the product changed since
    chosen,     // an image chosen, its start frame not out yet
    ready,      // its start frame out (it goes on selection), Send not pressed: requests answered
    starting,   // Send pressed, the start frame waits for the idle link
    primed,     // Send pressed, the start frame out: the first data frame waits for the idle link
    sending,    // the pass under way: every request answered
    confirming, // every frame of the pass written: waiting for the device's word
    stalled,    // the device went quiet: answered if it asks again, the file may be chosen again
    ended,      // the device confirmed the whole image
    restarting, // Restart pressed, its frame waits for the idle link
    restarted,  // the restart frame went out
    portlost,   // the port was lost or changed since the start frame: choose the file again
};
constexpr int states = 12;

enum class event : uint8_t {
    choose,      // an image chosen that opened and fits the product
    refuse,      // an image chosen that did not open, or does not fit the product
    product,     // a product chosen that speaks another format (protocol or block size)
    send,        // "Send Firmware to Unit"
    restart,     // "Restart Device"
    idle,        // the link is idle: no acknowledgement awaited, nothing parked
    startout,    // the start frame was written
    restartout,  // the restart frame was written
    nowrite,     // a frame could not be written: no port is open
    request,     // a data request, 0xB0 or 0xCB: only the states of a pass have rows for it
    ack,         // a protocol-2 device's answer: any valid frame
    stall,       // no frame either way for the stall length, or the product chosen again
    portlost,    // the port went away under the tool
    portchanged, // another port (or none) is open in place of the one the pass went to
};
constexpr int events = 14;

// The condition a row asks of the image and the link, besides its state and event.
enum class guard : uint8_t {
    always,
    onselection,  // the protocol sends the start frame when the image is chosen
    onsend,       // the protocol sends the start frame on Send
    confirmed,    // every frame written, and this frame read after the last of them went out
    last,         // the next answer is the last frame of the pass
    more,         // more follows the next answer
    moreasked,    // more follows, and the device asks for every piece
    moretakesone, // more follows, and the device takes only the first data frame
    acked,        // nothing left, and every frame written has been acknowledged since
    asks,         // the device asks for every piece
    takesone,     // the device takes only the first data frame
};
constexpr int guards = 11;

// What the core does on the way, as one operation of the link each.
enum class action : uint8_t {
    none,
    takeimage,     // the image chosen from byte 0; nothing armed
    dropimage,     // the image dropped: it did not open or does not fit
    newproduct,    // the image dropped for another format: the operator is told to choose again
    initdown,      // the start frame (its row moves on when it is written)
    startover,     // the device starts over: the image from byte 0, the download armed
    answer,        // the next data frame or block-write
    restartdevice, // the restart frame (its row moves on when it is written)
    reportstall,   // the operator hears that the device went quiet
    reportnoport,  // the operator hears that no port is open to press on
    reportlost,    // the operator hears that the port went away
    reportchanged, // the operator hears that the pass cannot go on on the port open now
    reportrestart, // the operator hears that the device restarted: its port went with it
};
constexpr int actions = 13;

// How a pass ended, as the front ends report it.
enum class outcome : uint8_t {
    none,           // the row ends no pass
    complete,       // the device confirmed the whole image
    incomplete,     // the device takes only the first frame of a longer image
    unanswered,     // the whole image went out and the device never acknowledged it
    portlost,       // the port went away, or another was chosen, during the pass
    productchanged, // another product was chosen during the pass
};

struct buttons {
    bool send;
    bool restart;
    bool selectfile; // once a product is chosen
};

struct row {
    state from;
    event on;
    guard when;
    state to;
    action does;
    outcome ends;
};

// Every move the transfer makes, in the order they are tried: the first row of a state and
// event whose guard holds is taken. An event without such a row changes nothing, and a
// request without one gets no answer.
extern const row rows[];
extern const int rowcount;

// Which buttons each state allows.
buttons enabled(state s);
const char* name(state s);
const char* name(event e);
const char* name(guard g);
const char* name(action a);
const char* name(outcome o);

// The table as the README prints it (Markdown): the states with their buttons, then the rows.
std::string table();

} // namespace serialsr
