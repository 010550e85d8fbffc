// The link: receive ring, command output with its acknowledgement wait, the 50 ms tick and
// the operator's presses. The transfer's answers are in transfer.cpp, the parsers in p2.cpp
// and f02.cpp.
#include "link/link.h"

#include "link/hex.h"
#include "link/products.h"

namespace serialsr {

void link::initbuffers() {
    rxin = 0;
    rxout = 0;
    rxbuff.fill(0);
    rxcmd.fill(0);
}

void link::parse() {
    if (traits(protocol).frames02)
        datain02();
    else
        datainP2();
}

void link::datain(const uint8_t* data, size_t len) {
    if (!parsing_) ++reads_;
    // The ring indices are kept in locals here and in the parsers: rxbuff and rxcmd are byte
    // arrays, and a store through one would otherwise make the compiler reload every index
    // after each byte. They are written back before anything else is called.
    uint8_t in = rxin;
    uint8_t out = rxout;
    for (size_t i = 0; i < len; ++i) {
        // A full ring would make the indices equal and lose every unread byte: let the
        // parser consume the complete frames first. It always can (a frame is at most
        // 33 bytes), so the overflow below is only a guard.
        if (static_cast<uint8_t>(in - out) == 255 && !parsing_) {
            rxin = in;
            parsing_ = true;
            parse();
            parsing_ = false;
            in = rxin;
            out = rxout;
        }
        rxbuff[in] = data[i];
        ++in;
        if (in == out) {
            rxin = in;
            ++stats_.overflows;
            if (host_) host_->message("buff overflow");
            in = rxin;
            out = rxout;
        }
    }
    rxin = in;
    if (parsing_) return; // the parser further up the stack goes on with these bytes
    parsing_ = true;
    parse();
    parsing_ = false;
    poke(); // a press made while the bytes were read, or the link idle after an answer
}

bool link::cmdout(const std::string& cmd, frames::kind what) {
    if (ackwait != 0) {
        delaycmd = cmd;
        delaykind = what;
        return true;
    }
    // Nothing written (no port open): nothing moves on what did not go out.
    const uint64_t losses = losses_;
    if (!wire_ || !wire_->write(cmd)) {
        go(event::nowrite);
        return false;
    }
    // The port went under the write (its driver reported it lost meanwhile): the lost port's
    // row has moved the transfer, and nothing moves on a frame to a port that is gone.
    if (losses_ != losses) return false;
    if (host_) {
        host_->framewritten(cmd, what);
        host_->monitorrow(cbsr::string2hex(cmd));
    }
    ++stats_.framesout;
    if (what == frames::kind::blockwrite) ++stats_.blockwrites;
    ackwait = ackticks;
    quietticks_ = 0; // the device has the stall length to answer this frame
    if (!traits(protocol).devicerequests) owe(what);
    lastwriteread_ = reads_;
    // The table moves on what went out.
    if (what == frames::kind::start) go(event::startout);
    if (what == frames::kind::restart) go(event::restartout);
    return true;
}

void link::chk4cmd() {
    ackwait = 0;
    if (!delaycmd.empty()) {
        std::string cmd;
        cmd.swap(delaycmd);
        cmdout(cmd, delaykind);
    }
}

void link::tick() {
    ++ticks_;
    writeoff();
    if (ackwait != 0) {
        --ackwait;
        if (ackwait == 0) chk4cmd();
    }
    if (ackwait == 0 && !delaycmd.empty()) chk4cmd(); // an answer ended the wait, left this
    watch();
    poke();
}

void link::poke() {
    if (!parsing_ && linkidle()) go(event::idle);
}

void link::watch() {
    if (stats_.framesin != framesseen_) {
        framesseen_ = stats_.framesin;
        quietticks_ = 0;
        return;
    }
    // Once per quiet spell: the rows say which states care.
    if (quietticks_ < stallticks_ && ++quietticks_ == stallticks_) go(event::stall);
}

// A device answers within the stall length or not at all: a frame of an earlier pass it has
// not answered by then it never will, and no later answer is for it. (A frame of the pass
// stays owed: the pass is not done without its answer.)
void link::writeoff() {
    while (!owed_.empty() && owed_.front().stale &&
           ticks_ - owed_.front().at >= static_cast<uint64_t>(stallticks_))
        owed_.pop_front();
}

void link::owe(frames::kind what) {
    const bool start = what == frames::kind::start;
    if (start) {
        std::deque<owedframe> kept;
        for (owedframe f : owed_)
            if (!f.start) kept.push_back({false, true, f.at});
        owed_.swap(kept);
    }
    owed_.push_back({start, false, ticks_});
}

std::string link::presssend() {
    if (!stream || !serialsr::enabled(state_).send) return "No firmware image to send.";
    go(event::send);
    poke();
    return {};
}

void link::pressrestart() {
    go(event::restart);
    poke();
}

void link::chooseprompt() {
    productchosen_ = false;
    if (host_) host_->changed(state_); // "Select File" follows
}

void link::chooseproduct(int index) {
    if (index < 0 || index >= productcount)
        setprotocol(1);
    else
        setprotocol(products[index].protocol, products[index].blocklen);
}

void link::setprotocol(int32_t p, int32_t mask) {
    const bool changes = p != protocol || (mask != 0 && mask != blocklen);
    protocol = p;
    if (mask) blocklen = mask;
    productchosen_ = true;
    if (changes) {
        // A frame parked in the format before never goes out in the new one, and the bytes
        // of a frame begun in it are not read as the start of one in the new one.
        delaycmd.clear();
        delaykind = frames::kind::unknown;
        rxout = rxin;
        go(event::product);
    } else {
        // The same product again: the operator's way out of a device gone quiet.
        go(event::stall);
    }
    if (host_) host_->changed(state_); // "Select File" may have changed
}

void link::portlost() {
    port_.clear();
    lose(event::portlost);
}

void link::portchanged(const std::string& now) {
    if (now == port_) return; // the same line: what was under way carries on
    port_ = now;
    lose(event::portchanged);
}

void link::lose(event e) {
    ++losses_;
    // Nothing made for the port before reaches the next one, and that one starts idle.
    delaycmd.clear();
    ackwait = 0;
    owed_.clear(); // the next port's device owes nothing for frames written to this one
    // Nor do the bytes of a frame begun on it complete one with the next port's bytes.
    rxout = rxin;
    go(e);
}

// ---- the table ----

void link::go(event e) {
    for (int i = 0; i < rowcount; ++i) {
        const row& r = rows[i];
        if (r.from != state_ || r.on != e || !holds(r.when)) continue;
        state_ = r.to;
        perform(r.does);
        // A row its action's frame moved on (written, or finding no port) has told its own.
        if (state_ != r.to) return;
        report(r.ends);
        if (state_ != told_ || tells(r)) {
            told_ = state_;
            if (host_) host_->changed(state_);
        }
        return;
    }
}

// A row that keeps its state but reports something: the host hears of the state again.
bool link::tells(const row& r) {
    return r.ends != outcome::none || r.does == action::reportstall ||
           r.does == action::reportnoport || r.does == action::reportlost ||
           r.does == action::reportchanged || r.does == action::reportrestart;
}

bool link::holds(guard g) const {
    const protocoltraits& t = traits(protocol);
    const bool any = stream != nullptr;
    const bool owed = any && blockowed();
    const bool nothingleft = !any || (!owed && stream->eof());
    // The next answer is the last frame of the pass: a block-write at the end of the image,
    // or a data frame that reaches it where no block-write follows.
    const bool last =
        any && (owed ? stream->eof()
                     : !stream->eof() && !t.blocks &&
                           stream->length() - stream->position() <= frames::maxpayload);
    const bool more = !nothingleft && !last;
    // Where the device acknowledges frame by frame, every frame written has had its answer;
    // where it asks, its word is a request, and only a request row can take it.
    const bool acked = !t.devicerequests && owed_.empty();
    switch (g) {
    case guard::always:
        return true;
    case guard::onselection:
        return t.startonselection;
    case guard::onsend:
        return !t.startonselection;
    case guard::confirmed:
        return nothingleft && reads_ > lastwriteread_;
    case guard::last:
        return last;
    case guard::more:
        return more;
    case guard::moreasked:
        return more && t.devicerequests;
    case guard::moretakesone:
        return more && !t.devicerequests;
    case guard::acked:
        return nothingleft && acked;
    case guard::asks:
        return t.devicerequests;
    case guard::takesone:
        return !t.devicerequests;
    }
    return false;
}

void link::perform(action a) {
    switch (a) {
    case action::none:
        return;
    case action::takeimage:
        return takeimage();
    case action::dropimage:
        return dropimage();
    case action::newproduct:
        dropimage(); // what the device on the line still owes stays owed: it may yet answer
        if (host_) host_->message(productchangedmessage);
        return;
    case action::initdown:
        return initdown();
    case action::startover:
        return startover();
    case action::answer:
        return rxdatarq();
    case action::restartdevice:
        return restartdevice();
    case action::reportnoport:
        if (host_) host_->message(noportmessage);
        return;
    case action::reportlost:
        if (host_) host_->message(lostmessage);
        return;
    case action::reportchanged:
        if (host_) host_->message(changedmessage);
        return;
    case action::reportrestart:
        if (host_) host_->restarted();
        return;
    case action::reportstall:
        if (host_) host_->stalled(stream ? stream->position() : 0, stream ? stream->length() : 0);
        return;
    }
}

void link::report(outcome o) {
    if (o != outcome::none && host_)
        host_->ended(o, stream ? stream->position() : 0, stream ? stream->length() : 0);
}

} // namespace serialsr
