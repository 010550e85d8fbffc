// A host that records what the core did, and a fixture that is one port's core object with
// the recorder as its host, for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/hex.h"
#include "link/link.h"
#include "probe.h"
#include "settings/config.h"

// The core's line and host at once: every frame written, and everything the core said.
struct recorder : serialsr::host, serialsr::wire {
    std::vector<std::string> written;
    std::vector<frames::kind> kinds;   // of each frame written
    std::vector<std::string> rows;     // of the frames received
    std::vector<std::string> sentrows; // of the frames written
    bool rowofwrite = false;           // the next row is the frame just written
    std::vector<std::string> messages;
    std::vector<int32_t> progress;
    int startovers = 0;
    std::vector<size_t> writtenatdone; // written.size() at each complete end
    std::vector<serialsr::outcome> outcomes;
    std::vector<std::pair<uint64_t, uint64_t>> stalls;
    std::vector<serialsr::state> states; // each change

    bool write(const std::string& f) override {
        written.push_back(f);
        return true;
    }
    void framewritten(const std::string&, frames::kind k) override {
        kinds.push_back(k);
        rowofwrite = true;
    }
    void monitorrow(const std::string& r) override {
        (rowofwrite ? sentrows : rows).push_back(r);
        rowofwrite = false;
    }
    void message(const std::string& t) override { messages.push_back(t); }
    void updprogress(int32_t n) override { progress.push_back(n); }
    void startedover() override { ++startovers; }
    void ended(serialsr::outcome o, uint64_t, uint64_t) override {
        outcomes.push_back(o);
        if (o == serialsr::outcome::complete) writtenatdone.push_back(written.size());
    }
    void stalled(uint64_t sent, uint64_t total) override { stalls.push_back({sent, total}); }
    void changed(serialsr::state s) override { states.push_back(s); }
    int downdones() const { return static_cast<int>(writtenatdone.size()); }
    int datarequests() const { // answered, each with a data frame
        int n = 0;
        for (frames::kind k : kinds) n += k == frames::kind::data;
        return n;
    }
};

// Byte string from a list of values.
inline std::string B(std::initializer_list<int> l) {
    std::string s;
    for (int b : l) s += static_cast<char>(b);
    return s;
}

// One fresh core object, with a recorder as its line and host, and the probe into it.
struct corefixture {
    recorder rec;
    std::unique_ptr<serialsr::link> core = std::make_unique<serialsr::link>(&rec, &rec);
    serialsr::probe p{*core};
    corefixture() { config::reset(); }
    // Everything back to its start: a new core object and an empty record.
    void fresh() {
        rec = recorder{};
        core = std::make_unique<serialsr::link>(&rec, &rec);
        p = serialsr::probe(*core);
    }
    // An image of these bytes, chosen as the operator chooses a file.
    serialsr::choice choose(std::vector<uint8_t> bytes) {
        std::string reason;
        return core->chooseimage(serialsr::binstream::frombytes(std::move(bytes)), reason);
    }
};
