// Prints the transfer's table as the README shows it: its states with their buttons, then
// every row. The core tests fail when the README's copy differs.
#include <cstdio>

#include "link/states.h"

int main() {
    std::fputs(serialsr::table().c_str(), stdout);
    return 0;
}
