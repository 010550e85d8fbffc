#include "station/portstates.h"

#include "station/exitcodes.h"
#include "station/reasons.h"

namespace station {

namespace {
using s = portstate;
using e = portevent;
using g = portguard;
using a = portaction;
using o = portoutcome;
} // namespace

const portrow portrows[] = {
    // A path given without a wait is opened as it is, once the one look at it has found it
    // and the device is admitted as any other is (the count, a unit label, records that can
    // be stored); anything else waits for its port.
    {s::fresh, e::start, g::absent, s::over, a::nodevice, o::none},
    {s::fresh, e::start, g::asis, s::waiting, a::again, o::none},
    {s::fresh, e::start, g::always, s::waiting, a::look, o::none},
    {s::fresh, e::stop, g::always, s::over, a::nodevice, o::none},
    {s::fresh, e::interrupt, g::always, s::over, a::nodevice, o::none},

    // Waiting for a device. The device that reaches the job's count begins; then none does.
    // A port that never came, or came as several, is no device's run: no record. Where the
    // job requires records or unit labels, a device without them is held, not begun.
    {s::waiting, e::appeared, g::norecords, s::held, a::hold, o::none},
    {s::waiting, e::appeared, g::nounit, s::held, a::hold, o::none},
    {s::waiting, e::appeared, g::admitted, s::settling, a::begin, o::none},
    {s::waiting, e::appeared, g::always, s::over, a::none, o::none},
    {s::waiting, e::several, g::always, s::over, a::nodevice, o::none},
    {s::waiting, e::changed, g::always, s::waiting, a::again, o::none},
    {s::waiting, e::timeout, g::always, s::over, a::nodevice, o::none},
    {s::waiting, e::stop, g::always, s::over, a::nodevice, o::none},
    {s::waiting, e::interrupt, g::always, s::over, a::nodevice, o::none},

    // Held: it begins once what held it is over, and goes back to waiting when it is
    // unplugged first. A stop begins no device more: the held one never began (no record).
    {s::held, e::release, g::norecords, s::held, a::none, o::none},
    {s::held, e::release, g::nounit, s::held, a::none, o::none},
    {s::held, e::release, g::admitted, s::settling, a::begin, o::none},
    {s::held, e::release, g::always, s::over, a::none, o::none},
    {s::held, e::changed, g::always, s::held, a::again, o::none},
    {s::held, e::gone, g::always, s::waiting, a::look, o::none},
    {s::held, e::stop, g::always, s::over, a::nodevice, o::none},
    {s::held, e::interrupt, g::always, s::over, a::nodevice, o::none},

    // A port that has just appeared may refuse for a moment (a USB device settling,
    // permissions being applied).
    {s::settling, e::opened, g::always, s::flashing, a::send, o::none},
    {s::settling, e::refused, g::settle, s::settling, a::later, o::none},
    {s::settling, e::refused, g::more, s::leaving, a::fail, o::portopen},
    {s::settling, e::refused, g::always, s::over, a::fail, o::portopen},
    {s::settling, e::retry, g::always, s::settling, a::open, o::none},
    {s::settling, e::stop, g::always, s::settling, a::last, o::none},
    {s::settling, e::interrupt, g::always, s::over, a::fail, o::interrupted},

    // The pass, as the core runs it. A confirmed image is done once its last bytes (and the
    // restart frame, when asked for) have left; a protocol-2 device that took one frame of
    // more fails, but the frame that went out still has to reach it.
    {s::flashing, e::passended, g::restartdue, s::restarting, a::restart, o::done},
    {s::flashing, e::passended, g::complete, s::closing, a::watch, o::done},
    {s::flashing, e::passended, g::incomplete, s::closing, a::watch, o::incomplete},
    {s::flashing, e::unanswered, g::more, s::leaving, a::fail, o::unanswered},
    {s::flashing, e::unanswered, g::always, s::over, a::fail, o::unanswered},
    {s::flashing, e::stalled, g::more, s::leaving, a::fail, o::idle},
    {s::flashing, e::stalled, g::always, s::over, a::fail, o::idle},
    {s::flashing, e::unfit, g::more, s::leaving, a::fail, o::image},
    {s::flashing, e::unfit, g::always, s::over, a::fail, o::image},
    {s::flashing, e::portgone, g::more, s::leaving, a::fail, o::portlost},
    {s::flashing, e::portgone, g::always, s::over, a::fail, o::portlost},
    {s::flashing, e::stop, g::always, s::flashing, a::last, o::none},
    {s::flashing, e::interrupt, g::always, s::over, a::fail, o::interrupted},

    // The restart frame, written as soon as the link is idle (the device's last word left
    // it idle): a port that goes before it is out was lost.
    {s::restarting, e::restartout, g::always, s::closing, a::watch, o::none},
    {s::restarting, e::portgone, g::more, s::leaving, a::fail, o::portlost},
    {s::restarting, e::portgone, g::always, s::over, a::fail, o::portlost},
    {s::restarting, e::stop, g::always, s::restarting, a::last, o::none},
    {s::restarting, e::interrupt, g::always, s::over, a::fail, o::interrupted},

    // Everything due is out: a port that goes now is the device restarting (or unplugged
    // once it had it all).
    {s::closing, e::drained, g::more, s::leaving, a::finish, o::pass},
    {s::closing, e::drained, g::always, s::over, a::finish, o::pass},
    {s::closing, e::portgone, g::more, s::leaving, a::finish, o::pass},
    {s::closing, e::portgone, g::always, s::over, a::finish, o::pass},
    {s::closing, e::timeout, g::more, s::leaving, a::fail, o::stuck},
    {s::closing, e::timeout, g::always, s::over, a::fail, o::stuck},
    {s::closing, e::stop, g::always, s::closing, a::last, o::none},
    {s::closing, e::interrupt, g::always, s::over, a::fail, o::interrupted},

    // Whatever its outcome, the device goes before the next one comes. Its port is looked at
    // as the state is entered (it may have gone already) and at each change told.
    {s::leaving, e::changed, g::always, s::leaving, a::again, o::none},
    {s::leaving, e::gone, g::always, s::waiting, a::look, o::none},
    {s::leaving, e::stop, g::always, s::over, a::none, o::none},
    {s::leaving, e::interrupt, g::always, s::over, a::none, o::none},
};
const int portrowcount = static_cast<int>(sizeof portrows / sizeof portrows[0]);

namespace {
// What an outcome makes of the device's record: its exit status (-1: the row decides none)
// and, for a failure, its reason code. In the order of portoutcome.
struct outcomerow {
    int exit;
    const char* reason;
};
constexpr outcomerow outcomerows[portoutcomes] = {
    {-1, nullptr},                              // none
    {-1, nullptr},                              // pass
    {exitcode::ok, nullptr},                    // done
    {exitcode::incomplete, reason::incomplete}, // incomplete
    {exitcode::idle, reason::idle},             // idle
    {exitcode::idle, reason::unanswered},       // unanswered
    {exitcode::portlost, reason::portlost},     // portlost
    {exitcode::portlost, reason::portstuck},    // stuck
    {exitcode::portopen, reason::portopen},     // portopen
    {exitcode::image, reason::image},           // image
    {exitcode::failed, reason::interrupted},    // interrupted
};
} // namespace

int exitcodeof(portoutcome oc) {
    return outcomerows[static_cast<int>(oc)].exit;
}

const char* reasonof(portoutcome oc) {
    return outcomerows[static_cast<int>(oc)].reason;
}

const char* name(portstate st) {
    static const char* const names[portstates] = {"new",      "waiting",  "held",
                                                  "settling", "flashing", "restarting",
                                                  "closing",  "leaving",  "over"};
    return names[static_cast<int>(st)];
}

const char* name(portevent ev) {
    static const char* const names[portevents] = {
        "start",    "appeared",      "several",
        "time-out", "opened",        "refused",
        "retry",    "pass ended",    "pass ended unanswered",
        "stalled",  "unfit",         "restart out",
        "drained",  "port gone",     "gone",
        "released", "ports changed", "stop",
        "interrupt"};
    return names[static_cast<int>(ev)];
}

const char* name(portguard gd) {
    static const char* const names[portguards] = {"",
                                                  "a path, nothing at it",
                                                  "a path, opened as it is",
                                                  "records required, not storable",
                                                  "unit label required, none waiting",
                                                  "within the count",
                                                  "settling time left",
                                                  "complete, restart asked",
                                                  "complete",
                                                  "incomplete",
                                                  "another device follows"};
    return names[static_cast<int>(gd)];
}

const char* name(portaction ac) {
    static const char* const names[portactions] = {"",
                                                   "look for the device",
                                                   "look again",
                                                   "begin the record, open the port",
                                                   "open the port again",
                                                   "try again later",
                                                   "product, image, Send",
                                                   "press Restart",
                                                   "watch the last bytes",
                                                   "begin no device more",
                                                   "drain, close, tell the record",
                                                   "close, tell the record",
                                                   "say why no device ran",
                                                   "hold the device, say why"};
    return names[static_cast<int>(ac)];
}

// A failure by its reason code, as the records name it.
const char* name(portoutcome oc) {
    if (const char* code = reasonof(oc)) return code;
    return oc == o::pass ? "as the pass ended" : oc == o::done ? "done" : "";
}

std::string reasontable() {
    std::string t = "| code | meaning |\n|---|---|\n";
    for (const reasonrow& r : reasonrows)
        t += std::string("| `") + r.code + "` | " + r.meaning + " |\n";
    return t;
}

std::string porttable() {
    std::string t = "| from | event | if | to | does | the record |\n|---|---|---|---|---|---|\n";
    for (int i = 0; i < portrowcount; ++i) {
        const portrow& r = portrows[i];
        t += std::string("| ") + name(r.from) + " | " + name(r.on) + " | " + name(r.when) + " | " +
             name(r.to) + " | " + name(r.does) + " | " + name(r.ends) + " |\n";
    }
    return t;
}

} // namespace station
