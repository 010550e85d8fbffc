// A host that records what the core did, for tests.
#pragma once

#include <string>
#include <vector>

#include "link/serialsr.h"
#include "settings/config.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

struct recorder : serialsr::host {
    std::vector<std::string> written;
    std::vector<std::string> rows;
    std::vector<std::string> messages;
    std::vector<int32_t> progress;
    int downdones = 0;
    std::vector<size_t> writtenatdone; // written.size() at each end-of-transfer step
    std::vector<std::pair<uint64_t, uint64_t>> stalls;
    int datarequests = 0; // counted when the image is empty and nothing else shows

    void write(const std::string& f) override { written.push_back(f); }
    void monitorrow(const std::string& r) override { rows.push_back(r); }
    void message(const std::string& t) override { messages.push_back(t); }
    void updprogress(int32_t n) override { progress.push_back(n); }
    void downdone(bool) override {
        ++downdones;
        writtenatdone.push_back(written.size());
    }
    void stalled(uint64_t sent, uint64_t total) override { stalls.push_back({sent, total}); }
};

// Byte string from a list of values.
inline std::string B(std::initializer_list<int> l) {
    std::string s;
    for (int b : l) s += static_cast<char>(b);
    return s;
}

// Fresh core state with a recorder installed.
struct corefixture {
    recorder rec;
    corefixture() {
        serialsr::reset();
        config::reset();
        serialsr::sethost(&rec);
    }
    ~corefixture() {
        serialsr::sethost(nullptr);
        serialsr::reset();
    }
};
