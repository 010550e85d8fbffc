#include "link/serialsr.h"
#include "transfer/frames.h"
#include "transfer/products.h"
#include "transfer/transfer.h"

namespace serialsr {

std::array<uint8_t, 256> rxbuff{};
uint8_t rxin = 0;
uint8_t rxout = 0;
std::array<uint8_t, 32> rxcmd{};
int32_t protocol = 1;
int32_t blocklen = 256;
int32_t ackwait = 0;
std::string delaycmd;
linkstats stats;

namespace {
host* thehost = nullptr;
bool parsing = false; // guards against a host call that re-enters datain

void parse() {
    if (traits(protocol).frames02)
        datain02();
    else
        datainP2();
}
} // namespace

void sethost(host* h) {
    thehost = h;
}
host* gethost() {
    return thehost;
}

void initbuffers() {
    rxin = 0;
    rxout = 0;
    rxbuff.fill(0);
    rxcmd.fill(0);
}

void datain(const uint8_t* data, size_t len) {
    // The ring indices are kept in locals here and in the parsers: rxbuff and rxcmd are byte
    // arrays, and a store through one would otherwise make the compiler reload every index
    // after each byte. They are written back before anything else is called.
    uint8_t in = rxin;
    uint8_t out = rxout;
    for (size_t i = 0; i < len; ++i) {
        // A full ring would make the indices equal and lose every unread byte: let the
        // parser consume the complete frames first. It always can (a frame is at most
        // 33 bytes), so the overflow below is only a guard.
        if (static_cast<uint8_t>(in - out) == 255 && !parsing) {
            rxin = in;
            parsing = true;
            parse();
            parsing = false;
            in = rxin;
            out = rxout;
        }
        rxbuff[in] = data[i];
        ++in;
        if (in == out) {
            rxin = in;
            ++stats.overflows;
            if (thehost) thehost->message("buff overflow");
            in = rxin;
            out = rxout;
        }
    }
    rxin = in;
    if (parsing) return; // the parser further up the stack goes on with these bytes
    parsing = true;
    parse();
    parsing = false;
}

void cmdout(const std::string& cmd) {
    if (ackwait != 0) {
        delaycmd = cmd;
        return;
    }
    if (thehost) {
        thehost->write(cmd);
        thehost->monitorrow(cbsr::string2hex(cmd));
    }
    ++stats.framesout;
    ackwait = ackticks;
    // The start frame starts the device over, whenever it goes out: so does the image.
    if (cmd == frames::start(protocol)) startover();
}

void chk4cmd() {
    ackwait = 0;
    if (!delaycmd.empty()) {
        std::string cmd;
        cmd.swap(delaycmd);
        cmdout(cmd);
    }
}

void tick() {
    if (ackwait != 0) {
        --ackwait;
        if (ackwait == 0) chk4cmd();
    }
}

void reset() {
    initbuffers();
    protocol = 1;
    blocklen = 256;
    ackwait = 0;
    delaycmd.clear();
    stats = {};
    parsing = false;
    downfw = false;
    fwrtblock = false;
    closeimage();
    resetpresses();
}

} // namespace serialsr
