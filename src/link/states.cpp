#include "link/states.h"

namespace serialsr {

namespace {
using s = state;
using e = event;
using g = guard;
using a = action;
using o = outcome;
} // namespace

const row rows[] = {
    // A new choice of image, from wherever the transfer stands.
    {s::noimage, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::chosen, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::ready, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::starting, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::primed, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::sending, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::confirming, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::stalled, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::ended, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::restarting, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::restarted, e::choose, g::always, s::chosen, a::takeimage, o::none},
    {s::portlost, e::choose, g::always, s::chosen, a::takeimage, o::none},

    {s::chosen, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::ready, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::starting, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::primed, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::sending, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::confirming, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::stalled, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::ended, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::restarting, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::restarted, e::refuse, g::always, s::noimage, a::dropimage, o::none},
    {s::portlost, e::refuse, g::always, s::noimage, a::dropimage, o::none},

    // Another format: nothing made for the one before may reach a device of the new one.
    {s::chosen, e::product, g::always, s::noimage, a::newproduct, o::none},
    {s::ready, e::product, g::always, s::noimage, a::newproduct, o::none},
    {s::starting, e::product, g::always, s::noimage, a::newproduct, o::none},
    {s::primed, e::product, g::always, s::noimage, a::newproduct, o::productchanged},
    {s::sending, e::product, g::always, s::noimage, a::newproduct, o::productchanged},
    {s::confirming, e::product, g::always, s::noimage, a::newproduct, o::productchanged},
    {s::stalled, e::product, g::always, s::noimage, a::newproduct, o::productchanged},
    {s::ended, e::product, g::always, s::noimage, a::newproduct, o::none},
    {s::restarting, e::product, g::always, s::noimage, a::newproduct, o::none},
    {s::restarted, e::product, g::always, s::noimage, a::newproduct, o::none},
    {s::portlost, e::product, g::always, s::noimage, a::newproduct, o::none},

    // The start frame goes out on the idle link and moves the state when it is written.
    {s::chosen, e::idle, g::onselection, s::chosen, a::initdown, o::none},
    {s::chosen, e::startout, g::always, s::ready, a::startover, o::none},
    {s::chosen, e::send, g::always, s::starting, a::none, o::none},
    {s::ready, e::send, g::always, s::primed, a::none, o::none},
    {s::starting, e::idle, g::always, s::starting, a::initdown, o::none},
    {s::starting, e::startout, g::onsend, s::sending, a::startover, o::none},
    {s::starting, e::startout, g::onselection, s::primed, a::startover, o::none},

    // Send: the first data frame, unprompted, where the device waits for it. An image is
    // never empty, so something is always left to send here.
    {s::primed, e::idle, g::last, s::confirming, a::answer, o::none},
    {s::primed, e::idle, g::moreasked, s::sending, a::answer, o::none},
    {s::primed, e::idle, g::moretakesone, s::stalled, a::answer, o::incomplete},

    // The device's requests: one frame each, and the request after the last frame ends it
    // (the last frame always leads to confirming or stalled). Only the states from a start
    // frame to the end of its pass answer them.
    {s::ready, e::request, g::last, s::confirming, a::answer, o::none},
    {s::ready, e::request, g::more, s::ready, a::answer, o::none},
    {s::sending, e::request, g::last, s::confirming, a::answer, o::none},
    {s::sending, e::request, g::more, s::sending, a::answer, o::none},
    {s::stalled, e::request, g::confirmed, s::ended, a::none, o::complete},
    {s::stalled, e::request, g::last, s::confirming, a::answer, o::none},
    {s::stalled, e::request, g::more, s::sending, a::answer, o::none},
    {s::confirming, e::request, g::confirmed, s::ended, a::none, o::complete},

    // Protocol 2: done once every frame written has been acknowledged after it went out. A
    // device answers within the stall length or not at all: after a stall nothing is owed,
    // and no answer can be the word on the pass.
    {s::confirming, e::ack, g::acked, s::ended, a::none, o::complete},

    // A device that goes quiet, also after the last frame; or the operator, choosing the
    // product again, says it has.
    {s::sending, e::stall, g::always, s::stalled, a::reportstall, o::none},
    {s::confirming, e::stall, g::asks, s::stalled, a::reportstall, o::none},
    {s::confirming, e::stall, g::takesone, s::stalled, a::none, o::unanswered},

    // Restart: only for the unit that took the image, on the port it took it on.
    {s::ended, e::restart, g::always, s::restarting, a::none, o::none},
    {s::restarting, e::idle, g::always, s::restarting, a::restartdevice, o::none},
    {s::restarting, e::restartout, g::always, s::restarted, a::none, o::none},

    // A start frame that finds no port open (none was, since the image was chosen): Send is
    // as it was, and the operator is told to choose the port. Once a start frame is out, a
    // port that goes is heard of first, as lost or changed.
    {s::starting, e::nowrite, g::always, s::chosen, a::reportnoport, o::none},

    // The port went away: whatever stood, the operator is told. A pass whose start frame
    // went to it cannot go on, a press whose frame had not gone out is dropped, and the
    // unit that comes next may be another: no Restart. Once the restart frame is out, the
    // port going is the device restarting.
    {s::noimage, e::portlost, g::always, s::noimage, a::reportlost, o::none},
    {s::chosen, e::portlost, g::always, s::chosen, a::reportlost, o::none},
    {s::ready, e::portlost, g::always, s::portlost, a::reportlost, o::none},
    {s::starting, e::portlost, g::always, s::chosen, a::reportlost, o::none},
    {s::primed, e::portlost, g::always, s::portlost, a::reportlost, o::portlost},
    {s::sending, e::portlost, g::always, s::portlost, a::reportlost, o::portlost},
    {s::confirming, e::portlost, g::always, s::portlost, a::reportlost, o::portlost},
    {s::stalled, e::portlost, g::always, s::portlost, a::reportlost, o::portlost},
    {s::ended, e::portlost, g::always, s::portlost, a::reportlost, o::none},
    {s::restarting, e::portlost, g::always, s::portlost, a::reportlost, o::none},
    {s::restarted, e::portlost, g::always, s::restarted, a::reportrestart, o::none},
    {s::portlost, e::portlost, g::always, s::portlost, a::reportlost, o::none},

    // Another port (or none) open in place of the one the start frame went to: as a lost
    // port, told only where a pass was under way. The same port opened again changes
    // nothing, and is no event.
    {s::ready, e::portchanged, g::always, s::portlost, a::none, o::none},
    {s::starting, e::portchanged, g::always, s::chosen, a::none, o::none},
    {s::primed, e::portchanged, g::always, s::portlost, a::reportchanged, o::portlost},
    {s::sending, e::portchanged, g::always, s::portlost, a::reportchanged, o::portlost},
    {s::confirming, e::portchanged, g::always, s::portlost, a::reportchanged, o::portlost},
    {s::stalled, e::portchanged, g::always, s::portlost, a::reportchanged, o::portlost},
    {s::ended, e::portchanged, g::always, s::portlost, a::none, o::none},
    {s::restarting, e::portchanged, g::always, s::portlost, a::none, o::none},
};
// The header declares the array without a bound, so its size is known only here, after the last
// row. A row added above is counted without another edit.
const int rowcount = static_cast<int>(sizeof rows / sizeof rows[0]);

// Answers from the state alone, so the front ends need no flags of their own. A button enabled
// here should have a row for its event in that state, or the press changes nothing.
buttons enabled(state st) {
    switch (st) {
    case s::noimage:
    case s::stalled:
    case s::ended:
    case s::restarting:
    case s::restarted:
    case s::portlost:
        // Restart needs a confirmed image, so it is true for ended alone; the restart rows
        // likewise start from ended. A stalled or lost pass can only be begun again by choosing a
        // file.
        return {false, st == s::ended, true};
    case s::chosen:
    case s::ready:
        // Send is allowed on both sides of the start frame: from chosen it leads to starting,
        // which still has to write that frame, and from ready to primed, where it is already out.
        return {true, false, true};
    case s::starting:
    case s::primed:
    case s::sending:
    case s::confirming:
        // A press or a pass is under way, so all three stay off until an event such as a
        // confirmation, a stall or a lost port moves the state on.
        return {false, false, false};
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new state is left out of it.
    return {false, false, true};
}

const char* name(state st) {
    // The bound comes from the header's count. One text too many does not compile, but one too few
    // leaves a null pointer at the end, so the enum, the count and this list change together.
    static const char* const names[states] = {"no image", "chosen",     "ready",      "starting",
                                              "primed",   "sending",    "confirming", "stalled",
                                              "ended",    "restarting", "restarted",  "port lost"};
    // The enumerators run from 0 without gaps, so the cast is the index: sending is 5. There is no
    // range check.
    return names[static_cast<int>(st)];
}

const char* name(event ev) {
    // Some texts differ from their enumerators: nowrite, value 8, reads "no port", and idle, value
    // 5, reads "link idle".
    static const char* const names[events] = {
        "choose",      "refuse",  "product", "send", "restart", "link idle", "start out",
        "restart out", "no port", "request", "ack",  "stall",   "port lost", "port changed"};
    return names[static_cast<int>(ev)];
}

const char* name(guard gd) {
    static const char* const names[guards] = {"",
                                              "start on selection",
                                              "start on Send",
                                              "nothing left, asked after the last frame",
                                              "last frame next",
                                              "more after the next",
                                              "more, the device asks",
                                              "more, the device takes one",
                                              "nothing left, all acknowledged",
                                              "the device asks",
                                              "the device takes one"};
    return names[static_cast<int>(gd)];
}

const char* name(action ac) {
    static const char* const names[actions] = {"",
                                               "take the image",
                                               "drop the image",
                                               "drop the image, tell the operator",
                                               "write the start frame",
                                               "start over",
                                               "answer",
                                               "write the restart frame",
                                               "report the stall",
                                               "report no port",
                                               "report the port lost",
                                               "report the port changed",
                                               "report the restart"};
    return names[static_cast<int>(ac)];
}

const char* name(outcome oc) {
    // Outcomes have no count in the header, so the list sets its own size. A new outcome needs its
    // text here, in enum order, or the index runs past the end.
    static const char* const names[] = {"",           "complete",  "incomplete",
                                        "unanswered", "port lost", "product changed"};
    return names[static_cast<int>(oc)];
}

std::string table() {
    std::string t = "| state | Send | Restart | Select File |\n|---|---|---|---|\n";
    // Casting each number below the count visits every state once, in enum order.
    for (int i = 0; i < states; ++i) {
        const buttons b = enabled(static_cast<state>(i));
        auto yes = [](bool on) { return on ? "yes" : ""; };
        // The leading std::string makes every following plus a string append; two plain literals
        // cannot be added.
        t += std::string("| ") + name(static_cast<state>(i)) + " | " + yes(b.send) + " | " +
             yes(b.restart) + " | " + yes(b.selectfile) + " |\n";
    }
    // The first newline leaves an empty line, which ends the button table; without it Markdown
    // would read these lines as more of its rows.
    t += "\n| from | event | if | to | does | ends the pass |\n|---|---|---|---|---|---|\n";
    // Array order is kept because it is also the order in which guards are tried.
    for (int i = 0; i < rowcount; ++i) {
        const row& r = rows[i];
        // The enum type of each field picks the overload. The first primed row prints as "| primed
        // | link idle | nothing left, all acknowledged | ended | end step | complete |".
        t += std::string("| ") + name(r.from) + " | " + name(r.on) + " | " + name(r.when) + " | " +
             name(r.to) + " | " + name(r.does) + " | " + name(r.ends) + " |\n";
    }
    return t;
}

} // namespace serialsr
