// Receive-path throughput: bytes per second through serialsr::datain, for back-to-back
// valid frames and for random noise, in P2 and in 02 framing. The reference is the floor
// of any receive path: the same bytes, in the same batches, stored one by one into a
// 256-byte ring with 8-bit indices and the overflow test, and nothing else.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>

#include "common.h"
#include "link/serialsr.h"
#include "transfer/frames.h"
#include "transfer/transfer.h"

namespace {

constexpr size_t streambytes = 1 << 16; // fed whole per iteration, in batches
constexpr size_t batch = 64;            // one read of a USB serial adapter's bulk packet

// Takes every row the way a window would take it, without drawing anything.
struct sinkhost : serialsr::host {
    size_t rows = 0;
    size_t chars = 0;
    void write(const std::string& f) override { chars += f.size(); }
    void monitorrow(const std::string& r) override {
        ++rows;
        chars += r.size();
    }
    void message(const std::string&) override {}
    void updprogress(int32_t) override {}
    void downdone(bool) override {}
    void stalled(uint64_t, uint64_t) override {}
};
sinkhost sink;

enum class kind { p2, p02, noise };

// Whole frames only, so that the stream can be fed again and again without a seam.
std::string makestream(kind k) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s;
    while (s.size() < streambytes) {
        std::string f;
        switch (k) {
        case kind::p2: {
            // Any type and command, 0 to 15 argument bytes: every header the parser meets.
            const int n = byte(rng) & 15;
            std::string body(1, static_cast<char>((byte(rng) & 0xF0) | n));
            for (int i = 0; i <= n; ++i) body += static_cast<char>(byte(rng));
            f = frames::sealP2(body);
            break;
        }
        case kind::p02: {
            const int L = byte(rng) % 30; // the longest an 02 frame may be
            std::string body{0x02, static_cast<char>(byte(rng)), static_cast<char>(L)};
            for (int i = 0; i < L; ++i) body += static_cast<char>(byte(rng));
            f = frames::seal02(body);
            break;
        }
        case kind::noise:
            f.assign(1, static_cast<char>(byte(rng)));
            break;
        }
        if (s.size() + f.size() > streambytes && !s.empty()) break;
        s += f;
    }
    return s;
}

const std::string& stream(kind k) {
    static std::map<kind, std::string> cache;
    auto it = cache.find(k);
    if (it == cache.end()) it = cache.emplace(k, makestream(k)).first;
    return it->second;
}

void bmdatain(benchmark::State& state, kind k, int32_t protocol) {
    const std::string& s = stream(k);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    serialsr::reset();
    serialsr::protocol = protocol;
    serialsr::sethost(&sink);
    sink.rows = 0;
    for (auto _ : state) {
        for (size_t off = 0; off < s.size(); off += batch)
            serialsr::datain(p + off, std::min(batch, s.size() - off));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["rows"] =
        benchmark::Counter(static_cast<double>(sink.rows), benchmark::Counter::kAvgIterations);
    state.counters["overflows"] = static_cast<double>(serialsr::stats.overflows);
    serialsr::sethost(nullptr);
    serialsr::reset();
}

// The floor: store each byte into a 256-byte ring with 8-bit indices and test for
// overflow, as the receive path must; a parser that consumes everything then empties it.
std::array<uint8_t, 256> ring;
uint8_t ringin = 0;
uint8_t ringout = 0;
uint64_t ringoverflows = 0;

void bmring(benchmark::State& state, kind k) {
    const std::string& s = stream(k);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (auto _ : state) {
        for (size_t off = 0; off < s.size(); off += batch) {
            const size_t n = std::min(batch, s.size() - off);
            for (size_t i = 0; i < n; ++i) {
                ring[ringin] = p[off + i];
                ++ringin;
                if (ringin == ringout) ++ringoverflows;
            }
            benchmark::ClobberMemory();
            ringout = ringin;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void bmmemcpy(benchmark::State& state, kind k) {
    const std::string& s = stream(k);
    static std::vector<char> dst(streambytes);
    for (auto _ : state) {
        for (size_t off = 0; off < s.size(); off += batch)
            std::memcpy(dst.data() + off, s.data() + off, std::min(batch, s.size() - off));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// Keeps the throughput of every run (the median when repetitions are asked for).
class collector : public benchmark::ConsoleReporter {
  public:
    collector() : ConsoleReporter(OO_Tabular) {} // no colour: the log is a file
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto c = r.counters.find("bytes_per_second");
            if (c == r.counters.end()) continue;
            std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            rate[name] = c->second.value;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    struct figure {
        const char* label;
        const char* name;
        kind k;
        int32_t protocol;
    };
    const figure figs[] = {
        {"datain P2, valid frames", "datain/p2/frames", kind::p2, 1},
        {"datain P2, noise", "datain/p2/noise", kind::noise, 1},
        {"datain 02, valid frames", "datain/02/frames", kind::p02, 2},
        {"datain 02, noise", "datain/02/noise", kind::noise, 2},
    };
    for (const figure& f : figs) {
        benchmark::RegisterBenchmark(f.name, bmdatain, f.k, f.protocol);
        benchmark::RegisterBenchmark((std::string("ring/") + (f.name + 7)).c_str(), bmring, f.k);
    }
    benchmark::RegisterBenchmark("memcpy/noise", bmmemcpy, kind::noise);

    benchmark::Initialize(&argc, argv);
    collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    const double target = 50e6;
    for (const figure& f : figs) {
        auto v = rep.rate.find(f.name);
        auto r = rep.rate.find(std::string("ring/") + (f.name + 7));
        if (v == rep.rate.end() || r == rep.rate.end()) continue;
        bench::row(f.label, bench::fmt("%.0f MB/s", v->second / 1e6),
                   bench::fmt("%.0f MB/s ring store", r->second / 1e6),
                   bench::fmt("%.3f", v->second / r->second), ">= 50 MB/s",
                   v->second >= target ? "pass" : "MISS");
    }
    return 0;
}
