// Where one port of the station stands, named in one place: its states, the events that move
// it, and for each state and event the row that says where it goes, what the port does on
// the way and what outcome the device's record takes. station/portrun.h runs the rows;
// nothing beside them decides a move. The core's own table (link/states.h) runs each pass.
#pragma once

#include <cstdint>
#include <string>

namespace station {

enum class portstate : uint8_t {
    fresh,      // made, not started
    waiting,    // for a device: its port to appear (looked for as the system tells of changes)
    held,       // a device there, not begun: no unit label waiting, or records not storable
    settling,   // the port there: opened, and tried again while it refuses (settlems)
    flashing,   // the port open: the core's pass answers the device
    restarting, // the image confirmed: the restart frame on its way
    closing,    // the last bytes leaving the driver, then the port closes
    leaving,    // the device's run over: waiting for it to go (its port gone or another)
    over,       // no device more on this port
};
constexpr int portstates = 9;

enum class portevent : uint8_t {
    start,      // the engine starts the port
    appeared,   // a look found the port: one device node
    several,    // a look found several ports that match
    timeout,    // the wait for a device ran out, or the last bytes' time limit (closing)
    opened,     // the port opened
    refused,    // the port would not open
    retry,      // time to try opening again
    passended,  // the core's pass ended, with its outcome: complete or incomplete
    unanswered, // the core's pass ended: the device never acknowledged the last frames
    stalled,    // the core's stall watch: the device stopped asking
    unfit,      // the core would not take the image
    restartout, // the restart frame was written
    drained,    // the driver has nothing left to write
    portgone,   // the open port went away
    gone,       // a look found the device gone: its port away, or another there
    release,    // what held the device back may be over: a unit label came, records storable
    changed,    // the system says ports may have come or gone (station/portwatch.h)
    stop,       // no device begins after the one under way
    interrupt,  // the device under way ends now, and so does the wait for one
};
constexpr int portevents = 19;

// The condition a row asks of the port, the job and the event, besides its state and event.
enum class portguard : uint8_t {
    always,
    absent,     // the port is a path opened as it is, and nothing is at it
    asis,       // the port is a path opened as it is (no wait)
    norecords,  // the job requires records, and they cannot be stored in the database now
    nounit,     // the job requires a unit label, and none waits for this device
    admitted,   // a device may begin: it takes its place in the job's count (and a label)
    settle,     // the port appeared less than settlems ago: it may open yet
    restartdue, // the device confirmed the whole image, and the job asks for the restart
    complete,   // the device confirmed the whole image
    incomplete, // the device took only the first frame of a longer image
    more,       // another device follows: the job loops, no stop came, the record was kept
};
constexpr int portguards = 11;

// What the port does on the way, as one operation each.
enum class portaction : uint8_t {
    none,
    look,     // tell the wait; look now, the wait's time limit running
    again,    // look again: appeared, several or gone when so
    begin,    // the device's record begun, told; its port opened
    open,     // the port opened again
    later,    // the next attempt in retryms
    send,     // the core given the product, the image and Send
    restart,  // Restart pressed; the last bytes' time limit running
    watch,    // the last bytes' time limit running; drained when nothing is left
    last,     // no device after the one under way
    finish,   // the last bytes onto the wire, the port closed, the record told
    fail,     // the port closed at once, the record told
    nodevice, // no device's run: why said, the port's status set (no record)
    hold,     // the device held, why told; looked at again as the system tells of changes
};
constexpr int portactions = 14;

// The outcome the device's record takes on the way.
enum class portoutcome : uint8_t {
    none,        // the row decides none
    pass,        // as the pass ended (the row that ended it said)
    done,        // the whole image confirmed
    incomplete,  // protocol 2: only the first frame of a longer image
    idle,        // the device stopped asking for data
    unanswered,  // the device did not acknowledge every frame
    portlost,    // the port went away during the transfer
    stuck,       // the port took no more bytes within the time limit
    portopen,    // the port would not open
    image,       // the core would not take the image
    interrupted, // interrupted
};
constexpr int portoutcomes = 11;

struct portrow {
    portstate from;
    portevent on;
    portguard when;
    portstate to;
    portaction does;
    portoutcome ends;
};

// Every move of a port, in the order they are tried: the first row of a state and event
// whose guard holds is taken. An event without such a row changes nothing.
extern const portrow portrows[];
extern const int portrowcount;

// The reason code of an outcome (reasons.h); nullptr for none, pass and done.
const char* reasonof(portoutcome o);
// The exit status of an outcome (exitcodes.h); none and pass have none: -1.
int exitcodeof(portoutcome o);

const char* name(portstate s);
const char* name(portevent e);
const char* name(portguard g);
const char* name(portaction a);
const char* name(portoutcome o);

// The table as the README prints it (Markdown).
std::string porttable();
// The reason codes with their meanings, as the README prints them (Markdown).
std::string reasontable();

} // namespace station
