// The tests' one way into a core object: its link variables read by their names in the
// protocol description, and its named operations, for the tests that check a rule of one
// operation. The tests never set a variable: a wait runs out by ticks, as it does in use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "link/link.h"

namespace serialsr {

struct probe {
    explicit probe(link& l) : l_(&l) {}

    const std::array<uint8_t, 256>& rxbuff() const { return l_->rxbuff; }
    uint8_t rxin() const { return l_->rxin; }
    uint8_t rxout() const { return l_->rxout; }
    uint8_t count() const { return static_cast<uint8_t>(l_->rxin - l_->rxout); } // unread bytes
    const std::array<uint8_t, 32>& rxcmd() const { return l_->rxcmd; }
    int32_t protocol() const { return l_->protocol; }
    int32_t blocklen() const { return l_->blocklen; }
    int32_t ackwait() const { return l_->ackwait; }
    const std::string& delaycmd() const { return l_->delaycmd; }
    bool fwrtblock() const { return l_->fwrtblock; }
    int32_t stallticks() const { return l_->stallticks_; }
    bool linkidle() const { return l_->linkidle(); }
    size_t owed() const { return l_->owed_.size(); } // protocol 2: frames owed an answer

    void cmdout(const std::string& cmd, frames::kind what) { l_->cmdout(cmd, what); }
    void chk4cmd() { l_->chk4cmd(); }
    void initbuffers() { l_->initbuffers(); }
    // Ticks until the acknowledgement wait has run out and nothing is parked.
    void idle() {
        for (int i = 0; i <= ackticks && !l_->linkidle(); ++i) l_->tick();
    }

  private:
    link* l_;
};

} // namespace serialsr
