// Opening the firmware image: the file is read whole when it is chosen.
#include "link/stream.h"

#include <new>

#include "platform/files.h"

namespace serialsr {

std::unique_ptr<binstream> binstream::open(const std::string& path, std::string& reason,
                                           const std::function<std::string(uint64_t)>& fits) {
    std::vector<uint8_t> bytes;
    try {
        if (!files::readregular(path, bytes, reason, fits)) return nullptr;
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to hold it";
        return nullptr;
    }
    return frombytes(std::move(bytes));
}

} // namespace serialsr
