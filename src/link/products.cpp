/*
 * Holds the fixed product rows and maps a protocol number to its row of traits.
 */
#include "link/products.h"

namespace serialsr {

const productrow products[productcount] = {
    {"Strell-Without USB", 3, 127}, {"Morvik", 3, 255}, {"Quendal", 1, 0}, {"Tessaro", 2, 0},
    {"Strell-USB with USB", 1, 0},
};

const protocoltraits& traits(int32_t protocol) {
    static constexpr protocoltraits p1{false, true, false, true};
    static constexpr protocoltraits p2{true, true, false, false};
    static constexpr protocoltraits p3{false, false, true, true};
    // Protocols 1, 0 and 9 give p1; the rows are static, so the reference stays valid.
    return protocol == 2 ? p2 : protocol == 3 ? p3 : p1;
}

} // namespace serialsr
