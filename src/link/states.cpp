#include "link/states.h"

namespace serialsr {

namespace {
using s = state;
using e = event;
constexpr const char* fresh = "image from byte 0; protocols 1 and 2: start frame";
constexpr const char* answer = "the image's next bytes, or a block-write";
constexpr const char* none = "nothing";
} // namespace

const transition transitions[] = {
    {s::noimage, e::choose, s::chosen, fresh},
    {s::noimage, e::refuse, s::noimage, none},

    {s::chosen, e::choose, s::chosen, fresh},
    {s::chosen, e::refuse, s::noimage, none},
    {s::chosen, e::startout, s::ready, none},
    {s::chosen, e::send, s::starting, "the start frame, once the link is idle"},
    {s::chosen, e::portlost, s::portlost, "waiting presses dropped"},
    {s::chosen, e::portchanged, s::portlost, "waiting presses dropped"},

    {s::ready, e::choose, s::chosen, fresh},
    {s::ready, e::refuse, s::noimage, none},
    {s::ready, e::request, s::ready, answer},
    {s::ready, e::startout, s::ready, "image from byte 0"},
    {s::ready, e::send, s::sending,
     "once the link is idle: protocols 1 and 2 the first data frame, protocol 3 the start frame"},
    {s::ready, e::end, s::ended, none},
    {s::ready, e::portlost, s::portlost, "waiting presses dropped"},
    {s::ready, e::portchanged, s::portlost, "waiting presses dropped"},

    {s::starting, e::choose, s::chosen, fresh},
    {s::starting, e::refuse, s::noimage, none},
    {s::starting, e::startout, s::sending, "image from byte 0"},
    {s::starting, e::product, s::stalled, none},
    {s::starting, e::portlost, s::portlost, "waiting presses dropped"},
    {s::starting, e::portchanged, s::portlost, "waiting presses dropped"},

    {s::sending, e::choose, s::chosen, fresh},
    {s::sending, e::refuse, s::noimage, none},
    {s::sending, e::request, s::sending, answer},
    {s::sending, e::startout, s::sending, "image from byte 0"},
    {s::sending, e::end, s::ended, none},
    {s::sending, e::incomplete, s::stalled, none},
    {s::sending, e::stall, s::stalled, none},
    {s::sending, e::product, s::stalled, none},
    {s::sending, e::portlost, s::portlost, "waiting presses dropped"},
    {s::sending, e::portchanged, s::portlost, "waiting presses dropped"},

    {s::stalled, e::choose, s::chosen, fresh},
    {s::stalled, e::refuse, s::noimage, none},
    {s::stalled, e::request, s::stalled, answer},
    {s::stalled, e::startout, s::sending, "image from byte 0"},
    {s::stalled, e::stall, s::stalled, none},
    {s::stalled, e::end, s::ended, none},
    {s::stalled, e::portlost, s::portlost, "waiting presses dropped"},
    {s::stalled, e::portchanged, s::portlost, "waiting presses dropped"},

    {s::ended, e::choose, s::chosen, fresh},
    {s::ended, e::refuse, s::noimage, none},
    {s::ended, e::restart, s::restarted, "the restart frame, once the link is idle"},
    {s::ended, e::portlost, s::ended, "a waiting restart dropped"},
    {s::ended, e::portchanged, s::ended, "a waiting restart dropped"},

    {s::restarted, e::choose, s::chosen, fresh},
    {s::restarted, e::refuse, s::noimage, none},

    {s::portlost, e::choose, s::chosen, fresh},
    {s::portlost, e::refuse, s::noimage, none},
};
const int transitioncount = static_cast<int>(sizeof transitions / sizeof transitions[0]);

const transition* find(state from, event on) {
    for (const transition& t : transitions)
        if (t.from == from && t.on == on) return &t;
    return nullptr;
}

buttons enabled(state st) {
    switch (st) {
    case s::noimage:
        return {false, false, true};
    case s::chosen:
    case s::ready:
        return {true, false, true};
    case s::starting:
    case s::sending:
        return {false, false, false};
    case s::ended:
        return {false, true, true};
    case s::stalled:
    case s::restarted:
    case s::portlost:
        return {false, false, true};
    }
    return {false, false, true};
}

const char* name(state st) {
    static const char* const names[states] = {"no image", "chosen",    "ready",
                                              "starting", "sending",   "stalled",
                                              "ended",    "restarted", "port lost"};
    return names[static_cast<int>(st)];
}

const char* name(event ev) {
    static const char* const names[events] = {"choose",  "refuse",    "send",         "restart",
                                              "request", "start out", "end",          "incomplete",
                                              "stall",   "port lost", "port changed", "product"};
    return names[static_cast<int>(ev)];
}

const char* name(outcome o) {
    switch (o) {
    case outcome::complete:
        return "complete";
    case outcome::incomplete:
        return "incomplete";
    case outcome::unanswered:
        return "unanswered";
    case outcome::portlost:
        return "port lost";
    }
    return "";
}

} // namespace serialsr
