// The firmware transfer: choosing the image, answering the device's data requests with it,
// one frame per request, the end step and the stall watch.
#include "link/link.h"
#include "link/products.h"

namespace serialsr {

std::unique_ptr<binstream> binstream::frombytes(std::vector<uint8_t> bytes) {
    auto s = std::make_unique<binstream>();
    s->bytes_ = std::move(bytes);
    return s;
}

const char* const emptymessage = "The image is empty: there is nothing to send.";

std::string unfit(int32_t protocol, uint64_t length) {
    // A device told to start a download and then given nothing would hold no firmware.
    if (length == 0) return emptymessage;
    if (traits(protocol).blocks && length > maxblockimage)
        return "Firmware image too large for this product (max 65536 bytes).";
    return {};
}

const char* const productchangedmessage =
    "Another product was chosen: select the firmware file again to send it in the new "
    "product's format.";

const char* const noportmessage =
    "No serial port is open: select the port, then press the button again.";

const char* const lostmessage = "Lost connection to device serial port.";

const char* const changedmessage =
    "The transfer cannot go on: the port it went to is no longer open (another port, or none, "
    "was chosen). Select the port and the file again to start over.";

choice link::chooseimage(const std::string& path, std::string& reason) {
    bool fits = true;
    auto img = binstream::open(path, reason, [&](uint64_t size) {
        std::string why = unfit(protocol, size);
        fits = why.empty();
        return why;
    });
    if (!fits) {
        go(event::refuse);
        return choice::unfit;
    }
    return chooseimage(std::move(img), reason);
}

choice link::chooseimage(std::unique_ptr<binstream> img, std::string& reason) {
    if (!img) {
        go(event::refuse);
        return choice::unreadable;
    }
    const std::string why = unfit(protocol, img->length());
    if (!why.empty()) {
        reason = why;
        go(event::refuse);
        return choice::unfit;
    }
    incoming_ = std::move(img);
    go(event::choose);
    poke(); // where the protocol sends it now, the start frame
    return choice::opened;
}

void link::takeimage() {
    // Whatever was parked belongs to the image before.
    delaycmd.clear();
    stream = std::move(incoming_);
    fwrtblock = false;
}

void link::dropimage() {
    delaycmd.clear();
    stream.reset();
    fwrtblock = false;
}

// The start frame went out: the device starts over, and so does the image.
void link::startover() {
    stream->rewind();
    fwrtblock = false;
    if (host_) {
        host_->startedover();
        host_->updprogress(0);
    }
}

void link::initdown() {
    cmdout(frames::start(protocol), frames::kind::start);
}

void link::restartdevice() {
    cmdout(frames::restart(protocol), frames::kind::restart);
}

void link::writeblock(uint16_t address) {
    cmdout(frames::blockwrite(address), frames::kind::blockwrite);
}

bool link::blockowed() const {
    if (!traits(protocol).blocks || !fwrtblock) return false;
    const uint64_t pos = stream->position();
    return pos > 0 && ((pos & static_cast<uint64_t>(blocklen)) == 0 || stream->eof());
}

// One answer: the block-write a finished block is owed, else the image's next bytes. The
// row that runs it has checked that something is left to send.
void link::rxdatarq() {
    uint8_t offset = 0;
    if (traits(protocol).blocks) {
        const uint64_t mask = static_cast<uint64_t>(blocklen);
        const uint64_t pos = stream->position();
        const uint64_t off = pos & mask;
        // A finished block, or the image's last (possibly partial) block, gets its
        // block-write frame before anything else, so the device writes all of the image.
        if (blockowed()) {
            const uint64_t first = off == 0 ? pos - (mask + 1) : pos - off;
            fwrtblock = false;
            writeblock(static_cast<uint16_t>(first & 0xFFFF));
            return;
        }
        fwrtblock = true;
        offset = static_cast<uint8_t>(off);
    }
    std::string payload;
    for (int i = 0; i < frames::maxpayload && !stream->eof(); ++i)
        payload += static_cast<char>(stream->readbyte());
    if (cmdout(frames::data(protocol, offset, payload), frames::kind::data) && host_)
        host_->updprogress(static_cast<int32_t>(stream->position() & 0xFFFFFFFFu));
}

std::string groupdigits(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string stallmessage(int32_t protocol, uint64_t sent, uint64_t total) {
    // Such a device takes only the first data frame: starting over cannot get further.
    if (!traits(protocol).devicerequests)
        return "The device asked for no more data after " + groupdigits(sent) + " of " +
               groupdigits(total) +
               " bytes: this product's device takes only the first data frame.";
    return "The device stopped asking for data after " + groupdigits(sent) + " of " +
           groupdigits(total) +
           " bytes. Check the device and the product chosen, then select the file again to "
           "start over.";
}

} // namespace serialsr
