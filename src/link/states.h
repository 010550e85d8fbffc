// Where a port's transfer stands, named in one place: the states, the events that move it,
// and which of the operator's buttons each state allows. link/link.h acts on them.
#pragma once

#include <cstdint>

namespace serialsr {

enum class state : uint8_t {
    noimage,   // no image, or the last choice did not open
    chosen,    // an image chosen, its start frame not out yet
    ready,     // its start frame out (protocols 1 and 2), Send not pressed: requests answered
    starting,  // Send pressed, the start frame not out yet
    sending,   // Send pressed and the start frame out: every request answered
    stalled,   // the device went quiet (or a product was chosen again): answered, may start over
    ended,     // the end step ran: the whole image went out
    restarted, // the restart frame was pressed after the end
    portlost,  // the port was lost or changed during a pass: choose the file again
};
constexpr int states = 9;

enum class event : uint8_t {
    choose,      // an image chosen that opened and fits the product
    refuse,      // an image chosen that did not open, or does not fit the product
    send,        // "Send Firmware to Unit"
    restart,     // "Restart Device"
    request,     // a data request (0xB0, or 0xCB while armed)
    startout,    // the image's start frame left the port
    end,         // the end step: nothing of the image is left to send
    incomplete,  // the device takes only the first data frame, and more of the image is left
    stall,       // no frame from the device for the stall length
    portlost,    // the port went away
    portchanged, // the operator chose a port
    product,     // a product chosen (not the prompt row)
};
constexpr int events = 12;

// How a pass ended, as the front ends report it.
enum class outcome : uint8_t {
    complete,   // the whole image went out (protocol 2: and the device answered)
    incomplete, // protocol 2: the device takes only the first frame of a longer image
    unanswered, // protocol 2: the whole image went out and the device never answered
    portlost,   // the port went away, or another was chosen, during the pass
};

struct buttons {
    bool send;
    bool restart;
    bool selectfile; // once a product is chosen
};

struct transition {
    state from;
    event on;
    state to;
    const char* does; // what the core writes or answers on the way
};

// Every move the transfer makes. An event without a row in a state changes nothing, and a
// request without one gets no answer.
extern const transition transitions[];
extern const int transitioncount;

// The row for s and e, or nullptr.
const transition* find(state s, event e);
buttons enabled(state s);
const char* name(state s);
const char* name(event e);
const char* name(outcome o);

} // namespace serialsr
