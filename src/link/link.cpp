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
            ++stats.overflows;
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
}

void link::cmdout(const std::string& cmd, frames::kind what) {
    if (ackwait != 0) {
        delaycmd = cmd;
        delaykind = what;
        return;
    }
    if (host_) {
        host_->write(cmd, what);
        host_->monitorrow(cbsr::string2hex(cmd));
    }
    ++stats.framesout;
    if (what == frames::kind::blockwrite) ++stats.blockwrites;
    ackwait = ackticks;
    // The start frame starts the device over, whenever it goes out: so does the image.
    if (what == frames::kind::start) startover();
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
    if (ackwait != 0) {
        --ackwait;
        if (ackwait == 0) chk4cmd();
    }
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

// A frame written while a wait runs is parked, and a parked frame can be replaced, overtaken
// by an answer, or left behind when an answer ends the wait. So presses wait, in the order
// they were made, until the link is idle and nothing is parked; each idle tick runs one.
void link::pressed(press p) {
    if (!parsing_ && linkidle() && pending.empty())
        run(p);
    else
        pending.push_back(p);
}

void link::run(press p) {
    // A Send runs only for the pass it began; anything since (a product, the end) ends it.
    if (p == press::send && (state_ == state::starting || state_ == state::sending))
        startdownload();
    if (p == press::restart) restartdevice();
}

std::string link::presssend() {
    if (!stream || !find(state_, event::send)) return "No firmware image to send.";
    const std::string why = toolarge(protocol, stream->length());
    if (!why.empty()) return why;
    go(event::send);
    pressed(press::send);
    return {};
}

void link::pressrestart() {
    if (!find(state_, event::restart)) return;
    go(event::restart);
    pressed(press::restart);
}

void link::chooseproduct(int row) {
    productchosen_ = row != 0;
    if (row == 0) {
        // The prompt: protocol and block mask stay as they are, "Select File" is not usable.
        if (host_) host_->changed(state_);
        return;
    }
    if (row < 0 || row >= productrows)
        setprotocol(1); // no row selected
    else
        setprotocol(products[row].protocol, products[row].blocklen);
}

void link::setprotocol(int32_t p, int32_t mask) {
    const bool changes = p != protocol || (mask != 0 && mask != blocklen);
    protocol = p;
    if (mask) blocklen = mask;
    productchosen_ = true;
    if (changes) {
        // What waits was made for the protocol before: a press, or a frame parked in its
        // format. An image whose start frame is still to go out gets it in the new format,
        // where the new protocol sends it on selection.
        droppresses();
        const bool startdue = state_ == state::chosen && stream;
        delaycmd.clear();
        delaykind = frames::kind::unknown;
        if (startdue && traits(protocol).startonselection) initdown();
    }
    const state before = state_;
    go(event::product);
    if (state_ == before && host_) host_->changed(state_); // "Select File" may have changed
}

void link::go(event e) {
    const transition* t = find(state_, e);
    if (!t || t->to == state_) return;
    state_ = t->to;
    if (host_) host_->changed(state_);
}

void link::portlost() {
    lose(event::portlost);
}

void link::portchanged() {
    lose(event::portchanged);
}

void link::lose(event e) {
    // Nothing of the pass reaches the port, the old one or a new one: the presses and any
    // frame parked for it go, and the new port starts with an idle link.
    droppresses();
    delaycmd.clear();
    ackwait = 0;
    downfw = false;
    const bool underway = state_ == state::starting || state_ == state::sending ||
                          state_ == state::stalled || awaitack_;
    awaitack_ = false;
    go(e);
    if (underway) finish(outcome::portlost);
}

} // namespace serialsr
