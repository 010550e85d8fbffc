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

std::string toolarge(int32_t protocol, uint64_t length) {
    if (traits(protocol).blocks && length > maxblockimage)
        return "Firmware image too large for this product (max 65536 bytes).";
    return {};
}

choice link::chooseimage(const std::string& path, std::string& reason) {
    return chooseimage(binstream::open(path, reason), reason);
}

choice link::chooseimage(std::unique_ptr<binstream> img, std::string& reason) {
    // Whatever was waiting belongs to the image before: a Send, a Restart, or its start
    // frame still parked (a new one follows for an image that opens).
    droppresses();
    if (delaykind == frames::kind::start) delaycmd.clear();
    stream.reset();
    fwrtblock = false;
    downfw = false; // a 0xCB request gets nothing until the new start frame
    startout_ = false;
    awaitack_ = false;
    if (!img) {
        go(event::refuse);
        return choice::unreadable;
    }
    const std::string why = toolarge(protocol, img->length());
    if (!why.empty()) {
        reason = why;
        go(event::refuse);
        return choice::toolarge;
    }
    stream = std::move(img);
    go(event::choose);
    if (traits(protocol).startonselection) initdown();
    return choice::opened;
}

void link::cancelchoice() {
    downfw = false;
}

void link::startover() {
    if (!stream) return;
    stream->rewind();
    fwrtblock = false;
    downfw = true; // also when it was parked, and the end of the image came meanwhile
    startout_ = true;
    awaitack_ = false;
    quietticks_ = 0;
    framesseen_ = stats.framesin;
    stallreported_ = false;
    go(event::startout);
    if (host_) {
        host_->startedover();
        host_->updprogress(0);
    }
}

void link::startdownload() {
    if (!stream || !toolarge(protocol, stream->length()).empty()) return;
    quietticks_ = 0;
    framesseen_ = stats.framesin;
    stallreported_ = false;
    if (startout_ && traits(protocol).startonselection) {
        rxdatarq(); // the start frame went out with the selection: the first data frame now
        return;
    }
    initdown(); // starts the device, and the image, over
    // A product whose start frame goes out on selection, chosen after the image: its first
    // data frame follows the start frame once the link is idle again.
    if (traits(protocol).startonselection) pending.push_front(press::send);
}

void link::initdown() {
    downfw = true;
    cmdout(frames::start(protocol), frames::kind::start);
}

void link::restartdevice() {
    cmdout(frames::restart(protocol), frames::kind::restart);
}

void link::writeblock(uint16_t address) {
    cmdout(frames::blockwrite(address), frames::kind::blockwrite);
}

void link::finish(outcome o) {
    if (host_) host_->ended(o, stream ? stream->position() : 0, stream ? stream->length() : 0);
}

// The end step: nothing of the image is left to send.
void link::downdone() {
    go(event::end);
    downfw = false;
    // A device that takes only the first frame has not asked for anything: it has done its
    // part only once it answers.
    if (traits(protocol).devicerequests)
        finish(outcome::complete);
    else
        awaitack_ = true;
}

void link::rxdatarq() {
    // Only a pass that this image's start frame began is answered; nothing of an image goes
    // out before its start frame, and nothing after the end step.
    if (!stream || !startout_ || !find(state_, event::request)) return;
    if (!toolarge(protocol, stream->length()).empty()) return; // a product chosen since

    uint8_t offset = 0;
    const bool blocks = traits(protocol).blocks;
    if (blocks) {
        const uint64_t mask = static_cast<uint64_t>(blocklen);
        const uint64_t pos = stream->position();
        const uint64_t off = pos & mask;
        // A finished block, or the image's last (possibly partial) block, gets its
        // block-write frame before anything else, so the device writes all of the image.
        if (fwrtblock && pos > 0 && (off == 0 || stream->eof())) {
            const uint64_t first = off == 0 ? pos - (mask + 1) : pos - off;
            writeblock(static_cast<uint16_t>(first & 0xFFFF));
            fwrtblock = false;
            // The transfer is over only once the device has been told to write its last
            // block: whichever request it asks with next, nothing is left to send.
            if (stream->eof()) downdone();
            return;
        }
        if (stream->eof()) { // an empty image: nothing to send
            downdone();
            return;
        }
        fwrtblock = true;
        offset = static_cast<uint8_t>(off);
    }
    if (stream->eof()) {
        downdone();
        return;
    }
    std::string payload;
    for (int i = 0; i < frames::maxpayload; ++i) {
        if (stream->eof()) {
            // Protocols 1 and 2 end with this short frame; protocol 3 still owes the
            // block-write of the last block (see above).
            if (!blocks) downdone();
            break;
        }
        payload += static_cast<char>(stream->readbyte());
    }
    // An image that ends on the frame's last byte ends here too when the device asks for
    // no more: it will never ask for the end step.
    if (!blocks && stream->eof() && !traits(protocol).devicerequests && state_ != state::ended)
        downdone();
    cmdout(frames::data(protocol, offset, payload), frames::kind::data);
    if (host_) host_->updprogress(static_cast<int32_t>(stream->position() & 0xFFFFFFFFu));
    // The device takes only this frame and more of the image is left: it cannot go out.
    if (!traits(protocol).devicerequests && !stream->eof() && state_ == state::sending) {
        stallreported_ = true; // said now; the stall watch says it again only after a frame
        go(event::incomplete);
        finish(outcome::incomplete);
    }
}

void link::watchstall() {
    const bool watching = state_ == state::sending || state_ == state::stalled ||
                          (state_ == state::ended && awaitack_);
    if (!watching) return;
    if (stats.framesin != framesseen_) {
        framesseen_ = stats.framesin;
        quietticks_ = 0;
        stallreported_ = false;
        return;
    }
    if (stallreported_ || ++quietticks_ < stallticks) return;
    stallreported_ = true;
    if (awaitack_) {
        awaitack_ = false;
        finish(outcome::unanswered);
        return;
    }
    go(event::stall);
    if (host_) host_->stalled(stream ? stream->position() : 0, stream ? stream->length() : 0);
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
