// The product list: which device protocol and block size each product speaks.
#pragma once

#include <cstdint>

namespace serialsr {

struct productrow {
    const char* name; // as the product list shows it
    int32_t protocol;
    int32_t blocklen; // protocol 3 block mask; 0: the row leaves the block mask alone
};

// The products, in the order the product list shows them after its prompt row.
constexpr int productcount = 5;
extern const productrow products[productcount];

// What each protocol asks of the tool. The front ends ask this row, never the number.
struct protocoltraits {
    bool frames02;         // 02 frames (else P2 frames)
    bool startonselection; // the start frame goes out when the image is chosen, not on Send
    bool blocks;           // block-addressed: data frames name their block offset
    bool devicerequests;   // the device asks for every piece (else it takes only the first)
};
const protocoltraits& traits(int32_t protocol); // an unknown number reads as protocol 1

// A block's size in bytes and link::blocklen (the block mask) are one apart.
constexpr int32_t blocksize(int32_t blocklen) {
    return blocklen + 1;
}
constexpr int32_t blockmask(int32_t size) {
    return size - 1;
}

} // namespace serialsr
