// A production station: N devices plugged in one after another under one folder, about
// `over` seconds from the first to the last, each flashed as its port appears by ONE
// download-cli call that takes every port matching a pattern:
//
//   download-cli --port 'DIR/slot*' --all --loop --count N --protocol 3 --block 256
//                --idle 30 --log FILE IMAGE
//
// Each device is a simulator behind the benchmarks' wire (wire.h: every byte at 38400 baud
// 8O1, both directions); what appears at its moment is DIR/slotK, a symbolic link to the
// host's side of the wire, as a device's port appears when it is plugged in. The reference
// is the same command with one slot and --count 1, the same image, in the same run: the one
// port's run and the station's alternate, one port first, R times each, and each run starts
// as many simulators and wires (all but the plugged ones idle), so that the processes beside
// the flasher are the same in both.
//
// Rows: every device's memory equals the image (each simulator's match=yes, and N log
// lines, each naming its own slot, with exit code 0); the station's PSS against the one
// port's (the peak of each run's samples taken while at least half of its ports are
// mid-transfer; medians of the runs); the station's CPU per data request against the one
// port's (CPU time of the flasher between its first port's first request and its last
// port's last, divided by the requests answered in between; medians of the runs).
//
// bench_station --devices N --over SECONDS --size BYTES --devsim PATH --cli PATH
//               [--runs R] [--delay-us N]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common.h"
#include "process.h"
#include "wire.h"

namespace {

using bench::median;
using bench::nowns;
using bench::writeimage;

constexpr int64_t ms = 1000000;
constexpr int64_t lead = 1000 * ms; // from starting the flasher to the first device

struct setup {
    std::string devsim, cli, image, slots, log, out;
    int devices = 32;
    double over = 10;
    long delayus = 1000;
};

using bench::cpusample;
using bench::slot;

struct run {
    int plugged = 0;
    std::string failure;
    int matched = 0;  // simulators whose rebuilt image is the image
    int logged = 0;   // slots with exactly one log line naming them, exit code 0
    int loglines = 0; // lines in the log
    double seconds = 0;
    int64_t firstplug = 0, lastplug = 0; // ns, the first and the last link made
    // memory, KiB
    size_t samples = 0;
    int threshold = 0, mostbusy = 0;
    bench::memfigures mem; // the samples with at least threshold ports mid-transfer
    double wholepeak = 0;
    // CPU between the first port's first request and the last port's last
    int64_t cpu = 0, requests = 0, allrequests = 0;
    double window = 0;    // s
    int64_t totalcpu = 0; // ns, the flasher's whole life (wait4)
    bool ok() const { return failure.empty(); }
    double perrequest() const {
        return requests > 0 ? static_cast<double>(cpu) / static_cast<double>(requests) : 0;
    }
};

// The string value of "key" in one JSON line (the flasher writes one object a line).
std::string jsonstring(const std::string& line, const std::string& key) {
    const std::string want = "\"" + key + "\"";
    size_t at = line.find(want);
    if (at == std::string::npos) return {};
    at = line.find_first_not_of(" \t:", at + want.size());
    if (at == std::string::npos || line[at] != '"') return {};
    std::string v;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        v += line[at];
    }
    return v;
}

long jsonnumber(const std::string& line, const std::string& key) {
    const std::string want = "\"" + key + "\"";
    size_t at = line.find(want);
    if (at == std::string::npos) return -1;
    at = line.find_first_not_of(" \t:", at + want.size());
    if (at == std::string::npos || line[at] < '0' || line[at] > '9') return -1;
    return std::strtol(line.c_str() + at, nullptr, 10);
}

// Whether pid has ended (without waiting); if so, its CPU time and whether it exited with 0.
bool ended(pid_t pid, int64_t& cpu, bool& ok) {
    rusage ru{};
    if (!bench::endednow(pid, ru, ok)) return false;
    cpu = bench::cpuof(ru);
    return true;
}

// One run: s.devices simulators and wires, the first `plugged` of them plugged in at their
// moments (the k-th at lead + k × over / devices after the flasher starts), one flasher.
run runonce(const setup& s, int plugged) {
    run r;
    r.plugged = plugged;
    r.threshold = std::max(1, plugged / 2);
    std::vector<std::unique_ptr<slot>> slots;
    for (int i = 0; i < s.devices; ++i) {
        auto l = std::make_unique<slot>();
        l->path = s.slots + "/slot" + std::to_string(i + 1);
        const std::vector<std::string> args = {s.devsim,    "--protocol", "3",
                                               "--block",   "256",        "--expect",
                                               s.image,     "--delay-us", std::to_string(s.delayus),
                                               "--idle-ms", "2000",       "--quiet"};
        if (!l->sim.start(args) || !l->host.ok()) {
            r.failure = " a simulator or a pseudo-terminal did not start;";
            return r;
        }
        l->devicefd = ::open(l->sim.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (l->devicefd < 0) {
            r.failure = " cannot open a simulator's pseudo-terminal;";
            return r;
        }
        bench::rawfd(l->devicefd);
        bench::realtime(l->sim.pid);
        l->w.start(l->host.master, l->devicefd);
        slots.push_back(std::move(l));
    }
    std::remove(s.log.c_str());
    const int out = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int64_t from = nowns();
    const pid_t pid = bench::start({s.cli, "--port", s.slots + "/slot*", "--all", "--loop",
                                    "--count", std::to_string(plugged), "--protocol", "3",
                                    "--block", "256", "--idle", "30", "--log", s.log, s.image},
                                   out);
    if (out >= 0) ::close(out);
    if (pid <= 0) {
        r.failure = " the flasher did not start;";
        return r;
    }

    // The sampler: the flasher's CPU time every 20 ms, its PSS every 200 ms, until it has
    // been waited for.
    std::atomic<bool> reaped{false};
    std::vector<bench::memsample> memory;
    std::vector<cpusample> cpu;
    std::thread sampler([&] {
        std::vector<pid_t> tree{pid};
        int64_t next = nowns();
        for (int i = 0; !reaped; ++i, next += 20 * ms) {
            if (i % 10 == 0) {
                tree = bench::processtree(pid);
                const bench::memsample m = bench::sampletree(tree);
                if (m.processes > 0 && !reaped) memory.push_back(m);
            }
            cpusample c;
            c.at = nowns();
            for (pid_t p : tree) c.cpu += std::max<int64_t>(0, bench::cpuns(p));
            if (!reaped) cpu.push_back(c);
            bench::sleepuntil(std::max(next + 20 * ms, nowns()));
        }
    });

    bool done = false, ok = true;
    const int64_t spacing = static_cast<int64_t>(s.over * 1e9) / s.devices;
    for (int k = 0; k < plugged && !done; ++k) {
        const int64_t at = from + lead + k * spacing;
        while (!done && nowns() < at) {
            done = ended(pid, r.totalcpu, ok);
            bench::sleepuntil(std::min(at, nowns() + 10 * ms));
        }
        if (done) break;
        slot& l = *slots[static_cast<size_t>(k)];
        if (::symlink(l.host.path.c_str(), l.path.c_str()) == 0) {
            l.plugged = true;
            (k == 0 ? r.firstplug : r.lastplug) = nowns();
        } else
            r.failure += " cannot make " + l.path + ";";
    }
    // Every device at line rate takes its bytes' time; allow ten times that and a minute.
    const int64_t deadline = nowns() + 60000 * ms + 600 * ms * plugged;
    while (!done) {
        done = ended(pid, r.totalcpu, ok);
        if (done) break;
        if (nowns() > deadline) {
            r.failure += " the flasher did not end in time;";
            kill(pid, SIGTERM);
            usleep(2000000);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ok = true;
            break;
        }
        usleep(10000);
    }
    reaped = true;
    sampler.join();
    r.seconds = (nowns() - from) / 1e9;
    if (!ok) r.failure += " the flasher ended badly;";

    // The devices: their summaries and what the wire saw.
    struct busy {
        int64_t first = 0, last = 0;
    };
    std::vector<busy> ports;
    std::vector<int64_t> asked;
    for (int i = plugged; i < s.devices; ++i) { // the idle ones
        slot& l = *slots[static_cast<size_t>(i)];
        kill(l.sim.pid, SIGTERM);
        l.sim.finish(5000);
        l.w.stop();
    }
    for (int i = 0; i < plugged; ++i) {
        slot& l = *slots[static_cast<size_t>(i)];
        auto summary = l.sim.finish(15000);
        l.w.stop();
        if (summary["match"] == "yes" && summary["badframes"] == "0") ++r.matched;
        const bench::analysis a = bench::analyse(l.w, from, s.delayus * 1000);
        if (!a.ok || a.elapsed <= 0) continue;
        const auto& d = l.w.tohost.took;
        ports.push_back({*std::lower_bound(d.begin(), d.end(), from), l.w.tohost.gave.back()});
        asked.insert(asked.end(), a.asked.begin(), a.asked.end());
        r.allrequests += a.requests;
    }
    if (r.matched != plugged)
        r.failure += " " + std::to_string(plugged - r.matched) + " device(s) without the image;";
    if (static_cast<int>(ports.size()) != plugged) r.failure += " a port without traffic;";

    // The log: one line a device, each naming its own slot.
    {
        std::ifstream in(s.log);
        std::string line;
        std::vector<int> named(static_cast<size_t>(plugged), 0);
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            ++r.loglines;
            const std::string port = jsonstring(line, "port");
            const size_t slash = port.rfind('/');
            const std::string base = slash == std::string::npos ? port : port.substr(slash + 1);
            const int k = base.compare(0, 4, "slot") == 0 ? std::atoi(base.c_str() + 4) : 0;
            if (k >= 1 && k <= plugged && jsonnumber(line, "exit_code") == 0)
                ++named[static_cast<size_t>(k - 1)];
        }
        for (int n : named)
            if (n == 1) ++r.logged;
        if (r.loglines != plugged || r.logged != plugged)
            r.failure += " the log has " + std::to_string(r.loglines) + " line(s), " +
                         std::to_string(r.logged) + " of " + std::to_string(plugged) +
                         " slots named once with exit code 0;";
    }

    // Memory: the samples taken while at least half of the ports were mid-transfer.
    auto busynow = [&ports](const bench::memsample& m) {
        int n = 0;
        for (const busy& b : ports) n += b.first <= m.at && m.at <= b.last;
        return n;
    };
    for (const bench::memsample& m : memory) {
        r.mostbusy = std::max(r.mostbusy, busynow(m));
        r.wholepeak = std::max(r.wholepeak, static_cast<double>(m.sum.total));
    }
    r.mem = bench::summarise(memory,
                             [&](const bench::memsample& m) { return busynow(m) >= r.threshold; });
    r.samples = memory.size();
    if (r.mem.within == 0)
        r.failure +=
            " no memory sample with " + std::to_string(r.threshold) + " port(s) mid-transfer;";

    // CPU: between the first CPU sample after the first request of any port and the last
    // one before the last request of any port (the flasher is alive at both), and the
    // requests whose last byte reached the flasher in between.
    if (!ports.empty()) {
        int64_t first = ports.front().first, last = ports.front().last;
        for (const busy& b : ports) {
            first = std::min(first, b.first);
            last = std::max(last, b.last);
        }
        const cpusample* a = nullptr;
        const cpusample* b = nullptr;
        for (const cpusample& c : cpu) {
            if (!a && c.at >= first) a = &c;
            if (c.at <= last) b = &c;
        }
        if (a && b && b->at > a->at) {
            r.cpu = b->cpu - a->cpu;
            r.window = (b->at - a->at) / 1e9;
            for (int64_t t : asked) r.requests += t >= a->at && t <= b->at;
        }
    }
    if (r.requests <= 0 || r.cpu <= 0) r.failure += " no CPU window with requests;";

    std::printf("INFO %s, %d device%s: %.1f s, plugged in over %.2f s; images %d of %d, log %d "
                "line(s), %d slot(s) named "
                "once; PSS peak %.0f KiB, median %.0f KiB (medians: anonymous %.0f, files %.0f; "
                "RSS %.0f) over %zu of %zu samples with >= %d port(s) mid-transfer (at most %d at "
                "once), whole-run peak %.0f KiB, %d process%s; CPU %.1f ms over %.2f s for %lld "
                "of %lld requests: %.1f us a request (whole life %.1f ms, %.1f us a request)%s%s\n",
                plugged == 1 ? "one port" : "station", plugged, plugged == 1 ? "" : "s", r.seconds,
                r.lastplug > r.firstplug ? (r.lastplug - r.firstplug) / 1e9 : 0.0, r.matched,
                plugged, r.loglines, r.logged, r.mem.peak, r.mem.median, r.mem.anon, r.mem.file,
                r.mem.rss, r.mem.within, r.samples, r.threshold, r.mostbusy, r.wholepeak,
                r.mem.processes, r.mem.processes == 1 ? "" : "es", r.cpu / 1e6, r.window,
                static_cast<long long>(r.requests), static_cast<long long>(r.allrequests),
                r.perrequest() / 1e3, r.totalcpu / 1e6,
                r.allrequests ? r.totalcpu / 1e3 / static_cast<double>(r.allrequests) : 0.0,
                r.ok() ? "" : "; failure:", r.failure.c_str());
    if (!r.ok()) { // what the flasher printed, for the log
        std::ifstream in(s.out);
        std::string line;
        while (std::getline(in, line)) std::printf("INFO   download-cli: %s\n", line.c_str());
    }
    std::fflush(stdout);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    setup s;
    long size = 16384;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--devices") s.devices = std::atoi(v.c_str());
        if (a == "--over") s.over = std::atof(v.c_str());
        if (a == "--size") size = std::atol(v.c_str());
        if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        if (a == "--delay-us") s.delayus = std::atol(v.c_str());
        if (a == "--devsim") s.devsim = v;
        if (a == "--cli") s.cli = v;
    }
    if (s.devsim.empty() || s.cli.empty() || s.devices < 2 || s.over < 0 || size <= 0 ||
        size > 65536) {
        std::fprintf(stderr, "usage: bench_station --devsim PATH --cli PATH [--devices N] "
                             "[--over SECONDS] [--size BYTES] [--runs R] [--delay-us N]\n");
        return 2;
    }
    char dir[] = "/tmp/bench-station-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    s.slots = std::string(dir) + "/slots";
    s.image = std::string(dir) + "/fw.bin";
    s.log = std::string(dir) + "/station.jsonl";
    s.out = std::string(dir) + "/cli-out.txt";
    if (mkdir(s.slots.c_str(), 0755) != 0) return 2;
    writeimage(s.image, size);
    bench::precisetimers();

    std::vector<run> single, station;
    for (int i = 0; i < runs; ++i) { // alternating, one port first
        single.push_back(runonce(s, 1));
        station.push_back(runonce(s, s.devices));
    }
    std::remove(s.image.c_str());
    std::remove(s.log.c_str());
    std::remove(s.out.c_str());
    rmdir(s.slots.c_str());
    rmdir(dir);

    bool ok = true;
    int devices = 0, placed = 0;
    std::vector<double> sm, fm, sc, fc;
    for (const run& r : single) {
        ok = ok && r.ok();
        sm.push_back(r.mem.peak);
        sc.push_back(r.perrequest());
    }
    for (const run& r : station) {
        ok = ok && r.ok();
        devices += r.plugged;
        placed += std::min(r.matched, r.logged);
        fm.push_back(r.mem.peak);
        fc.push_back(r.perrequest());
    }
    const std::string n = std::to_string(s.devices);
    std::printf("INFO station: %d devices over %.1f s, %ld-byte image, protocol 3, 256-byte "
                "blocks, %d runs each; medians of the runs: PSS peak %.0f KiB against %.0f KiB, "
                "CPU %.1f us a request against %.1f us\n",
                s.devices, s.over, size, runs, median(fm), median(sm), median(fc) / 1e3,
                median(sc) / 1e3);
    for (int i = 0; i < runs; ++i) {
        const run& a = single[static_cast<size_t>(i)];
        const run& b = station[static_cast<size_t>(i)];
        std::printf("INFO   pair %d: PSS %.2fx, CPU a request %.2fx\n", i + 1,
                    a.mem.peak > 0 ? b.mem.peak / a.mem.peak : 0.0,
                    a.perrequest() > 0 ? b.perrequest() / a.perrequest() : 0.0);
    }

    const double share = devices > 0 ? static_cast<double>(placed) / devices : 0;
    bench::row("station, " + n + " devices: every image in place, each logged at its slot",
               std::to_string(placed) + " devices", std::to_string(devices) + " plugged in",
               bench::fmt("%.0f%%", share * 100), "all (100%)",
               ok && placed == devices ? "pass" : "FAIL");
    const double mem = median(sm) > 0 ? median(fm) / median(sm) : 0;
    bench::row("station memory, " + n + " devices (PSS)", bench::fmt("%.1f MiB", median(fm) / 1024),
               bench::fmt("%.1f MiB", median(sm) / 1024) + " one port's PSS, same run",
               bench::fmt("%.2fx", mem), "<= 1.25x",
               !ok || mem <= 0 ? "FAIL"
               : mem <= 1.25   ? "pass"
                               : "MISS");
    const double cpu = median(sc) > 0 ? median(fc) / median(sc) : 0;
    bench::row("station CPU per data request, " + n + " devices", bench::us(median(fc)),
               bench::us(median(sc)) + " one port's, same run", bench::fmt("%.2fx", cpu), "<= 1.2x",
               !ok || cpu <= 0 ? "FAIL"
               : cpu <= 1.2    ? "pass"
                               : "MISS");
    return ok ? 0 : 1;
}
