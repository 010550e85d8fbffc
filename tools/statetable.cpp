// Prints a table as the README shows it: the transfer's (its states with their buttons, then
// every row), with "station" the station port's rows, or with "reasons" the failures' codes. The
// core's and the station's tests fail when the README's copy differs.
#include <cstdio>
#include <cstring>

#include "link/states.h"
#ifdef DOWNLOAD_STATION_TABLE
#include "station/portstates.h"
#endif

int main(int argc, char** argv) {
    const bool reasons = argc > 1 && std::strcmp(argv[1], "reasons") == 0;
    if (reasons || (argc > 1 && std::strcmp(argv[1], "station") == 0)) {
#ifdef DOWNLOAD_STATION_TABLE
        std::fputs((reasons ? station::reasontable() : station::porttable()).c_str(), stdout);
        return 0;
#else
        std::fputs("statetable: this build has no station (a build of the core alone)\n", stderr);
        return 2;
#endif
    }
    std::fputs(serialsr::table().c_str(), stdout);
    return 0;
}
