// Answering the device's data requests with the image, one frame per request.
#include <algorithm>

#include "transfer/transfer.h"

#include "link/serialsr.h"
#include "transfer/frames.h"
#include "transfer/products.h"
#include "transfer/stream.h"

namespace serialsr {

bool downfw = false;
bool fwrtblock = false;
bool underway = false;
std::unique_ptr<binstream> stream;

int32_t stallticks = defaultstallticks;

namespace {
int32_t quietticks = 0;     // ticks without a frame from the device while underway
uint64_t framesseen = 0;    // stats.framesin when the last frame was noticed
bool stallreported = false; // the operator has been told; again only after a new frame
} // namespace

std::unique_ptr<binstream> binstream::frombytes(std::vector<uint8_t> bytes) {
    auto s = std::make_unique<binstream>();
    s->bytes_ = std::move(bytes);
    return s;
}

void closeimage() {
    stream.reset();
    underway = false;
    stallreported = false;
    quietticks = 0;
    stallticks = defaultstallticks;
}

void resetpresses() {
    pending.clear();
}

bool openimage(const std::string& path, std::string& reason) {
    auto s = binstream::open(path, reason);
    if (!s) return false;
    stream = std::move(s);
    fwrtblock = false; // no block of the new image has been started
    underway = false;  // a transfer of the old image, if any, is abandoned
    downfw = false;    // so a 0xCB request gets nothing until the new start frame
    // A Send still waiting was for the old image.
    pending.erase(std::remove(pending.begin(), pending.end(), press::send), pending.end());
    return true;
}

void selectionstart() {
    if (traits(protocol).startonselection) initdown();
}

void startover() {
    if (stream) stream->rewind();
    fwrtblock = false;
    downfw = true; // also when it was parked, and the end of the image came meanwhile
}

std::string downloadblocked() {
    if (traits(protocol).blocks && stream && stream->length() > maxblockimage)
        return "Firmware image too large for this product (max 65536 bytes).";
    return {};
}

void startdownload() {
    underway = true;
    quietticks = 0;
    framesseen = stats.framesin;
    stallreported = false;
    if (traits(protocol).startonselection)
        rxdatarq(); // the start frame went out with the selection
    else
        initdown(); // starts the device, and the image, over
}

std::deque<press> pending;

bool linkidle() {
    return ackwait == 0 && delaycmd.empty();
}

bool allwritten() {
    return pending.empty() && delaycmd.empty();
}

namespace {
void run(press p) {
    if (p == press::send) startdownload();
    if (p == press::restart) restartdevice();
}

void pressed(press p) {
    if (linkidle() && pending.empty())
        run(p);
    else
        pending.push_back(p);
}
} // namespace

void presssend() {
    pressed(press::send);
}

void pressrestart() {
    pressed(press::restart);
}

namespace {
void watchstall() {
    if (!underway) return;
    if (stats.framesin != framesseen) {
        framesseen = stats.framesin;
        quietticks = 0;
        stallreported = false;
        return;
    }
    if (stallreported || ++quietticks < stallticks) return;
    stallreported = true;
    if (host* h = gethost())
        h->stalled(stream ? stream->position() : 0, stream ? stream->length() : 0);
}
} // namespace

bool linklost() {
    // A Send still waiting would go out on a port that is gone, whether or not a transfer
    // was under way.
    const auto sends = std::remove(pending.begin(), pending.end(), press::send);
    const bool dropped = sends != pending.end();
    pending.erase(sends, pending.end());
    if (!underway) return dropped;
    // The device can no longer be reached: this transfer is over, a new one starts afresh.
    underway = false;
    downfw = false;
    return true;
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

std::string stallmessage(uint64_t sent, uint64_t total) {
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

void afterTick() {
    watchstall();
    if (ackwait != 0) return;
    if (!delaycmd.empty()) {
        chk4cmd(); // an answer ended the wait and left this parked: it goes now
        return;
    }
    if (pending.empty()) return;
    const press p = pending.front();
    pending.pop_front();
    run(p);
}

void initdown() {
    downfw = true;
    cmdout(frames::start(protocol));
}

void restartdevice() {
    cmdout(frames::restart(protocol));
}

void writeblock(uint16_t address) {
    cmdout(frames::blockwrite(address));
}

void downdone() {
    underway = false;
    if (host* h = gethost()) h->downdone(stream ? stream->eof() : true);
    downfw = false;
}

void rxdatarq() {
    if (!stream) return; // no image chosen yet: nothing to answer with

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
        if (stream->eof()) { // an empty image, or a late request: nothing to send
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
    for (int i = 0; i < 8; ++i) {
        if (stream->eof()) {
            // Protocols 1 and 2 end with this short frame; protocol 3 still owes the
            // block-write of the last block (see above).
            if (!blocks) downdone();
            break;
        }
        payload += static_cast<char>(stream->readbyte());
    }
    cmdout(frames::data(protocol, offset, payload));
    if (host* h = gethost()) h->updprogress(static_cast<int32_t>(stream->position() & 0xFFFFFFFFu));
}

} // namespace serialsr
