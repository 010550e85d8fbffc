// Prints a table as the README shows it: the transfer's (its states with their buttons, then
// every row), or with "station" the station port's rows. The core's and the station's tests
// fail when the README's copy differs.
#include <cstdio>
#include <cstring>

#include "link/states.h"
#include "station/portstates.h"

int main(int argc, char** argv) {
    const bool station = argc > 1 && std::strcmp(argv[1], "station") == 0;
    std::fputs((station ? station::porttable() : serialsr::table()).c_str(), stdout);
    return 0;
}
