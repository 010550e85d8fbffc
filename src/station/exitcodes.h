// The outcomes of a device's run, numbered as download-cli's exit statuses: scripts test
// them, so the numbers never change. One table gives each its name in the report, its words
// on a progress line and its line in download-cli's --help.
#pragma once

#include <QString>

namespace station {

namespace exitcode {
constexpr int ok = 0;         // the whole image went out
constexpr int failed = 1;     // interrupted, report or log not written
constexpr int usage = 2;      // bad command line
constexpr int image = 3;      // image unreadable, empty, or too large for the product
constexpr int portopen = 4;   // port missing or cannot be opened
constexpr int idle = 5;       // the device stopped asking for data
constexpr int portlost = 6;   // the port went away mid-transfer
constexpr int incomplete = 7; // protocol 2: the device asked for no more than the first frame
} // namespace exitcode

struct exitrow {
    int code;
    const char* name;  // the report's "outcome"
    const char* words; // the end of a progress line
    const char* help;  // its line in --help
};

constexpr exitrow exitrows[] = {
    {exitcode::ok, "done", "done",
     "the whole image went out (protocol 3: with every block-write frame)"},
    {exitcode::failed, "failed", "failed", "other failure: interrupted, report or log not written"},
    {exitcode::usage, "usage", "bad usage", "bad usage"},
    {exitcode::image, "image", "image not usable",
     "the image cannot be read, is empty, or is too large for the product"},
    {exitcode::portopen, "port-open", "port not opened",
     "the port is missing, did not appear within --wait, or cannot be opened"},
    {exitcode::idle, "idle", "device idle",
     "the device stopped asking for data for --idle seconds"},
    {exitcode::portlost, "port-lost", "port lost", "the port was lost during the transfer"},
    {exitcode::incomplete, "incomplete", "incomplete",
     "protocol 2: the device took only the first data frame of a longer image"},
};

// The row of an exit status; a status without one counts as failed.
const exitrow& exitinfo(int code);
// Short machine-readable name of an exit status, as the report's "outcome" holds it.
QString outcomename(int code);
// A few words for a progress line's end.
QString outcomewords(int code);

} // namespace station
