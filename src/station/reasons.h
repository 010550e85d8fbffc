// Why a device's run failed, as one short fixed code beside the record's sentence: the
// column failures are grouped by. One table gives each code its one-line meaning; the
// README prints it from here (tools/statetable reasons). A leaf: it includes nothing.
#pragma once

namespace station {

namespace reason {
constexpr const char* image = "image";
constexpr const char* portopen = "port-open";
constexpr const char* portlost = "port-lost";
constexpr const char* portstuck = "port-stuck";
constexpr const char* idle = "idle";
constexpr const char* unanswered = "unanswered";
constexpr const char* incomplete = "incomplete";
constexpr const char* interrupted = "interrupted";
constexpr const char* nodevice = "no-device";
} // namespace reason

struct reasonrow {
    const char* code;    // the record's "reason_code"
    const char* meaning; // its line in the README
};

constexpr reasonrow reasonrows[] = {
    {reason::image, "the image is not usable for the product: unreadable, empty or too large"},
    {reason::portopen, "the port the device appeared at would not open"},
    {reason::portlost, "the port went away during the transfer: the device hung up or its "
                       "adapter was unplugged"},
    {reason::portstuck, "the port took no more bytes within the time limit once the image was "
                        "out"},
    {reason::idle, "the device stopped asking for data for the stall length (--idle)"},
    {reason::unanswered, "the device did not acknowledge every frame written to it"},
    {reason::incomplete, "protocol 2: the device took only the first data frame of a longer "
                         "image"},
    {reason::interrupted, "the operator interrupted the device under way (a second stop, or "
                          "the window closed with Interrupt)"},
    {reason::nodevice, "in the report alone: no device's run began on the port (it never "
                       "came, several matched, or the run could not begin)"},
};

} // namespace station
