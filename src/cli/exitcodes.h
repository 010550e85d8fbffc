// The flasher's exit statuses: scripts test them, so the numbers never change.
#pragma once

#include <QString>

namespace cli {

namespace exitcode {
constexpr int ok = 0;       // the whole image went out
constexpr int failed = 1;   // interrupted, report not written, a port's process crashed
constexpr int usage = 2;    // bad command line
constexpr int image = 3;    // image unreadable or too large for the product
constexpr int portopen = 4; // port missing or cannot be opened
constexpr int idle = 5;     // the device stopped asking for data
constexpr int portlost = 6; // the port went away mid-transfer
} // namespace exitcode

// Short machine-readable name of an exit status, as the report's "outcome" holds it.
QString outcomename(int code);
// A few words for a progress line's end.
QString outcomewords(int code);

} // namespace cli
