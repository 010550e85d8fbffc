// A production station as the station benchmarks run it, for either front end: N devices
// plugged in one after another under one folder, each flashed as its port appears, by the
// station window (its own process, bench_stationwindow_host, over the operator's saved
// choices: Morvik, the image, the pattern DIR/slot*, a run log, restart; Start pressed) or by
// one download-cli call that takes every port matching the same pattern:
//
//   download-cli --port 'DIR/slot*' --all --loop --count N --protocol 3 --block 256
//                --restart --idle 30 --log FILE IMAGE
//
// Each device is a simulator behind the benchmarks' wire (wire.h: every byte at 38400 baud
// 8O1, both directions); what appears at its moment is DIR/slotK, a symbolic link to the
// host's side of its wire. Beside the front end's slots a run may plug in as many links of
// the core under a bare poll() loop, all in one process (the front ends hold their ports in
// one), the core's k-th link at the moment of the front end's k-th slot, so that both sides
// meet the same moments of the machine; and it may start more simulators and wires that stay
// idle, so that a run of few ports has the same processes beside it as a run of many.
//
// Every run checks that each device holds the image (match=yes, no bad frame) and that the
// run log has one line for each slot with exit code 0.
#pragma once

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
#include "link/link.h"
#include "process.h"
#include "wire.h"

namespace bench {

constexpr int64_t stationms = 1000000;
constexpr int64_t stationlead = 1000 * stationms; // from the front end's start to the first device

// The lines a process has written to the pipe fd by now, or until one starting with `want`
// has come (within wait ms).
inline std::string readlines(int fd, std::string& text, const std::string& want, int wait) {
    const int64_t until = nowns() + wait * stationms;
    for (;;) {
        size_t at = 0;
        while (!want.empty() && at < text.size()) {
            const size_t nl = text.find('\n', at);
            if (nl == std::string::npos) break;
            if (text.compare(at, want.size(), want) == 0) return text.substr(at, nl - at);
            at = nl + 1;
        }
        const int64_t left = until - nowns();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left / stationms + 1, 1000))) <= 0)
            continue;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        text.append(buf, static_cast<size_t>(n));
    }
}

// The string value of "key" in one JSON line (the run log has one object a line).
inline std::string jsonstring(const std::string& line, const std::string& key) {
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

inline long jsonnumber(const std::string& line, const std::string& key) {
    const std::string want = "\"" + key + "\"";
    size_t at = line.find(want);
    if (at == std::string::npos) return -1;
    at = line.find_first_not_of(" \t:", at + want.size());
    if (at == std::string::npos || line[at] < '0' || line[at] > '9') return -1;
    return std::strtol(line.c_str() + at, nullptr, 10);
}

struct stationsetup {
    std::string self; // this benchmark, whose --core-host runs the core's links
    std::string dir, devsim, image, slots, log;
    // The front end: the window's process (host), or else download-cli (cli), whose output
    // goes to the file out.
    std::string host, cli, out;
    int devices = 32;
    double over = 10;
    long delayus = 1000;
    bool window() const { return !host.empty(); }
    const char* name() const { return window() ? "station window" : "station"; }
};

// Whether pid ended within wait ms; if so, ok says whether it exited with 0 and cpu has its
// CPU time (its own and its waited-for children's).
inline bool endwithin(pid_t pid, int wait, bool& ok, int64_t& cpu) {
    const int64_t until = nowns() + wait * stationms;
    rusage ru{};
    while (!endednow(pid, ru, ok)) {
        if (nowns() > until) return false;
        usleep(10000);
    }
    cpu = cpuof(ru);
    return true;
}

inline void killnow(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct stationrun {
    int ports = 0, cores = 0;
    std::string failure, summary;
    int matched = 0, logged = 0, loglines = 0;
    double seconds = 0;
    int64_t firstplug = 0, lastplug = 0; // ns, the first and the last slot made
    std::vector<double> util, coreutil;  // per port: line limit / elapsed
    std::vector<int64_t> turnaround, coreturnaround;
    // memory, KiB: the samples with at least threshold ports mid-transfer
    size_t samples = 0;
    int threshold = 0, mostbusy = 0;
    bench::memfigures mem;
    double wholepeak = 0;
    // CPU between the first port's first request and the last port's last
    int64_t cpu = 0, requests = 0, allrequests = 0;
    double window = 0;    // s
    int64_t totalcpu = 0; // ns, the front end's whole life (wait4)
    bool ok() const { return failure.empty(); }
    double perrequest() const {
        return requests > 0 ? static_cast<double>(cpu) / static_cast<double>(requests) : 0;
    }
};

inline double worst(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// One run: `ports` devices for the front end (the first `ports` slots), `cores` devices for
// as many links of the core, `idle` more simulators and wires unused. The front end's k-th
// slot and the core's k-th link are plugged in at lead + k × over / devices after the front
// end started (corefirst: the core's first), the front end's slots as DIR/slotK.
inline stationrun stationonce(const stationsetup& s, int ports, int cores, int idle,
                              bool corefirst) {
    constexpr int64_t ms = stationms;
    stationrun r;
    r.ports = ports;
    r.cores = cores;
    r.threshold = std::max(1, ports / 2);
    const char* front = s.window() ? "the window" : "download-cli";
    std::vector<std::unique_ptr<slot>> slots;
    for (int i = 0; i < ports + cores + idle; ++i) {
        auto l = std::make_unique<slot>();
        l->path = s.slots + "/slot" + std::to_string(i + 1);
        // A simulator waits 30 s for a frame before it gives up (2 s by default): a host that
        // falls behind is measured, not failed.
        const std::string why = l->start(s.devsim, s.image, s.delayus, 30000);
        if (!why.empty()) {
            r.failure = " " + why + ";";
            return r;
        }
        slots.push_back(std::move(l));
    }
    std::remove(s.log.c_str());

    // The core's process, reading its links' paths from a pipe.
    int tocore = -1;
    pid_t corepid = 0;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto closeall = [&] {
        if (tocore >= 0) ::close(tocore);
        tocore = -1;
        if (corepid > 0) waitpid(corepid, nullptr, 0);
        corepid = 0;
        if (devnull >= 0) ::close(devnull);
    };
    if (cores > 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            r.failure = " no pipe;";
            return r;
        }
        corepid = bench::start({s.self, "--core-host", "--image", s.image}, devnull, p[0]);
        ::close(p[0]);
        tocore = p[1];
        if (corepid <= 0) {
            closeall();
            r.failure = " the core's process did not start;";
            return r;
        }
    }
    // The front end: the window, Start pressed; or download-cli.
    int fromhost = -1;
    std::string hosttext;
    pid_t pid = -1;
    if (s.window()) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            closeall();
            r.failure = " no pipe;";
            return r;
        }
        pid = bench::start({s.host}, p[1]);
        ::close(p[1]);
        fromhost = p[0];
        const std::string started =
            pid > 0 ? readlines(fromhost, hosttext, "STARTED", 30000) : std::string();
        if (started.empty()) {
            if (pid > 0) killnow(pid);
            closeall();
            ::close(fromhost);
            r.failure = " the window did not start: " + hosttext + ";";
            return r;
        }
    } else {
        const int out = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = bench::start({s.cli, "--port", s.slots + "/slot*", "--all", "--loop", "--count",
                            std::to_string(ports), "--protocol", "3", "--block", "256", "--restart",
                            "--idle", "30", "--log", s.log, s.image},
                           out);
        if (out >= 0) ::close(out);
        if (pid <= 0) {
            closeall();
            r.failure = " download-cli did not start;";
            return r;
        }
    }
    const int64_t from = nowns();

    // The sampler: the front end's CPU time every 20 ms, its PSS every 200 ms, until it has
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

    const int n = std::max(ports, cores);
    const int64_t spacing = static_cast<int64_t>(s.over * 1e9) / s.devices;
    for (int k = 0; k < n; ++k) {
        bench::sleepuntil(from + stationlead + k * spacing);
        for (int side = 0; side < 2; ++side) {
            const bool core = (side == 0) == corefirst;
            if (core && k < cores) {
                const std::string line = slots[static_cast<size_t>(ports + k)]->host.path + "\n";
                if (!bench::writeall(tocore, line.data(), line.size()))
                    r.failure += " the core's process took no link;";
            } else if (!core && k < ports) {
                slot& l = *slots[static_cast<size_t>(k)];
                if (::symlink(l.host.path.c_str(), l.path.c_str()) == 0) {
                    l.plugged = true;
                    (k == 0 ? r.firstplug : r.lastplug) = nowns();
                } else
                    r.failure += " cannot make " + l.path + ";";
            }
        }
    }
    if (tocore >= 0) ::close(tocore);
    tocore = -1;

    // Each device ends after its restart frame (or once idle): its summary. Allow a minute
    // and four seconds a device beyond the last plug: far more than line rate needs.
    const int64_t deadline = nowns() + 60000 * ms + 4000 * ms * n;
    std::vector<std::map<std::string, std::string>> summaries;
    for (int i = 0; i < ports + cores; ++i) {
        slot& l = *slots[static_cast<size_t>(i)];
        summaries.push_back(
            l.sim.finish(static_cast<int>(std::max<int64_t>(1000, (deadline - nowns()) / ms))));
    }
    // The core's process ends by itself once its links are done, and so does download-cli
    // after its count of devices; the window is closed as the operator closes it.
    bool coreok = true;
    int64_t unused = 0;
    if (corepid > 0 && !endwithin(corepid, 30000, coreok, unused)) {
        killnow(corepid);
        coreok = false;
    }
    corepid = 0;
    if (!coreok) r.failure += " the core's process ended badly;";
    bool frontok = true;
    if (s.window()) kill(pid, SIGTERM);
    if (!endwithin(pid, s.window() ? 20000 : 30000, frontok, r.totalcpu)) {
        r.failure += s.window() ? " the window did not close cleanly;"
                                : " download-cli did not end in time;";
        if (!s.window()) {
            kill(pid, SIGTERM);
            usleep(2000000);
        }
        killnow(pid);
    } else if (!frontok)
        r.failure +=
            s.window() ? " the window did not close cleanly;" : " download-cli ended badly;";
    reaped = true;
    sampler.join();
    r.seconds = (nowns() - from) / 1e9;
    if (fromhost >= 0) {
        r.summary = readlines(fromhost, hosttext, "SUMMARY", 2000);
        ::close(fromhost);
    }
    closeall();

    // What the wire saw.
    struct busy {
        int64_t first = 0, last = 0;
    };
    std::vector<busy> busyports;
    std::vector<int64_t> asked;
    for (int i = ports + cores; i < ports + cores + idle; ++i) // the idle ones
        slots[static_cast<size_t>(i)]->stopidle();
    for (int i = 0; i < ports + cores; ++i) {
        slot& l = *slots[static_cast<size_t>(i)];
        l.w.stop();
        const bool mine = i < ports;
        auto& summary = summaries[static_cast<size_t>(i)];
        if (summary["match"] == "yes" && summary["badframes"] == "0")
            ++r.matched;
        else
            r.failure += mine ? std::string(" a device of ") + front + " without the image;"
                              : " a core's device without the image;";
        const bench::analysis a = bench::analyse(l.w, from, s.delayus * 1000);
        if (!a.ok || a.elapsed <= 0) {
            r.failure += mine ? std::string(" a port of ") + front + " without traffic;"
                              : " a core's link without traffic;";
            continue;
        }
        const double u = static_cast<double>(a.limit) / static_cast<double>(a.elapsed);
        if (!mine) {
            r.coreutil.push_back(u);
            r.coreturnaround.insert(r.coreturnaround.end(), a.turnaround.begin(),
                                    a.turnaround.end());
            continue;
        }
        r.util.push_back(u);
        r.turnaround.insert(r.turnaround.end(), a.turnaround.begin(), a.turnaround.end());
        const auto& d = l.w.tohost.took;
        busyports.push_back({*std::lower_bound(d.begin(), d.end(), from), l.w.tohost.gave.back()});
        asked.insert(asked.end(), a.asked.begin(), a.asked.end());
        r.allrequests += a.requests;
    }

    // The run log: one line a device, each naming its own slot, exit code 0.
    {
        std::ifstream in(s.log);
        std::string line;
        std::vector<int> named(static_cast<size_t>(ports), 0);
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            ++r.loglines;
            const std::string port = jsonstring(line, "port");
            const size_t slash = port.rfind('/');
            const std::string base = slash == std::string::npos ? port : port.substr(slash + 1);
            const int k = base.compare(0, 4, "slot") == 0 ? std::atoi(base.c_str() + 4) : 0;
            if (k >= 1 && k <= ports && jsonnumber(line, "exit_code") == 0)
                ++named[static_cast<size_t>(k - 1)];
        }
        for (int v : named)
            if (v == 1) ++r.logged;
        if (r.loglines != ports || r.logged != ports)
            r.failure += " the run log has " + std::to_string(r.loglines) + " line(s), " +
                         std::to_string(r.logged) + " of " + std::to_string(ports) +
                         " slots named once with exit code 0;";
    }

    // Memory: the samples taken while at least half of the front end's ports were
    // mid-transfer.
    auto busynow = [&busyports](const bench::memsample& m) {
        int k = 0;
        for (const busy& b : busyports) k += b.first <= m.at && m.at <= b.last;
        return k;
    };
    for (const bench::memsample& m : memory) {
        r.mostbusy = std::max(r.mostbusy, busynow(m));
        r.wholepeak = std::max(r.wholepeak, static_cast<double>(m.sum.total));
    }
    r.mem = bench::summarise(memory,
                             [&](const bench::memsample& m) { return busynow(m) >= r.threshold; });
    r.samples = memory.size();

    // CPU: between the first CPU sample after the first request of any port and the last one
    // before the last request of any port (the front end is alive at both), and the requests
    // whose last byte reached it in between.
    if (!busyports.empty()) {
        int64_t first = busyports.front().first, last = busyports.front().last;
        for (const busy& b : busyports) {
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
    // The runs without core links are the ones whose memory and CPU make rows.
    if (cores == 0 && r.mem.within == 0)
        r.failure +=
            " no memory sample with " + std::to_string(r.threshold) + " port(s) mid-transfer;";
    if (cores == 0 && (r.requests <= 0 || r.cpu <= 0)) r.failure += " no CPU window with requests;";

    std::printf("INFO %s, %d port%s%s: %.1f s, plugged in over %.2f s; images %d of %d, run log %d "
                "line(s), %d slot(s) named once; worst port %.2f%%, median %.2f%%, best %.2f%%",
                ports == 1 ? "one port" : s.name(), ports, ports == 1 ? "" : "s",
                cores > 0 ? (std::string(" beside ") + std::to_string(cores) + " core links, " +
                             (corefirst ? "the core" : front) + " plugged first")
                                .c_str()
                          : "",
                r.seconds, r.lastplug > r.firstplug ? (r.lastplug - r.firstplug) / 1e9 : 0.0,
                r.matched, ports + cores, r.loglines, r.logged, worst(r.util) * 100,
                median(r.util) * 100,
                r.util.empty() ? 0.0 : *std::max_element(r.util.begin(), r.util.end()) * 100);
    if (cores > 0)
        std::printf("; core + poll() worst %.2f%%, median %.2f%%", worst(r.coreutil) * 100,
                    median(r.coreutil) * 100);
    std::printf(
        "; PSS peak %.0f KiB, median %.0f KiB (medians: anonymous %.0f, files %.0f; RSS %.0f) "
        "over %zu of %zu samples with >= %d port(s) mid-transfer (at most %d at once), "
        "whole-run peak %.0f KiB, %d process%s; CPU %.1f ms over %.2f s for %lld of %lld "
        "requests: %.1f us a request (whole life %.1f ms, %.1f us a request)%s%s\n",
        r.mem.peak, r.mem.median, r.mem.anon, r.mem.file, r.mem.rss, r.mem.within, r.samples,
        r.threshold, r.mostbusy, r.wholepeak, r.mem.processes, r.mem.processes == 1 ? "" : "es",
        r.cpu / 1e6, r.window, static_cast<long long>(r.requests),
        static_cast<long long>(r.allrequests), r.perrequest() / 1e3, r.totalcpu / 1e6,
        r.allrequests ? r.totalcpu / 1e3 / static_cast<double>(r.allrequests) : 0.0,
        r.ok() ? "" : "; failure:", r.failure.c_str());
    std::printf("INFO   ports:");
    for (double u : r.util) std::printf(" %.1f", u * 100);
    if (cores > 0) {
        std::printf("; core links:");
        for (double u : r.coreutil) std::printf(" %.1f", u * 100);
    }
    std::printf("\nINFO   host turnaround at the wire, median / p90 / p99: %s %.0f / %.0f / "
                "%.0f us",
                front, bench::percentile(r.turnaround, 0.5) / 1e3,
                bench::percentile(r.turnaround, 0.9) / 1e3,
                bench::percentile(r.turnaround, 0.99) / 1e3);
    if (cores > 0)
        std::printf(", core + poll() %.0f / %.0f / %.0f us",
                    bench::percentile(r.coreturnaround, 0.5) / 1e3,
                    bench::percentile(r.coreturnaround, 0.9) / 1e3,
                    bench::percentile(r.coreturnaround, 0.99) / 1e3);
    std::printf("\n");
    if (s.window())
        std::printf("INFO   window: %s\n", r.summary.empty() ? "(no summary)" : r.summary.c_str());
    else if (!r.ok()) { // what the flasher printed, for the log
        std::ifstream in(s.out);
        std::string line;
        while (std::getline(in, line)) std::printf("INFO   download-cli: %s\n", line.c_str());
    }
    std::fflush(stdout);
    return r;
}

inline std::string pct(double v) {
    return bench::fmt("%.2f%%", v * 100);
}

// Side by side at n ports: `runs` runs of the front end's n slots beside n links of the
// core, which side is plugged first alternating (the front end first). Prints the row: the
// front end's worst port (mean of the runs) against the core's worst port of the same runs,
// with the target (at least 99%), or for information (info: a size beyond what this machine
// carries). Returns whether every run went right.
inline bool besiderow(const stationsetup& s, int n, int runs, bool target, int carries) {
    std::vector<stationrun> together;
    for (int i = 0; i < runs; ++i) together.push_back(stationonce(s, n, n, 0, i % 2));
    bool ok = true;
    double ft = 0, ct = 0;
    for (const stationrun& r : together) {
        ok = ok && r.ok();
        ft += worst(r.util);
        ct += worst(r.coreutil);
    }
    ft /= static_cast<double>(together.size());
    ct /= static_cast<double>(together.size());
    std::printf("INFO %s, %d ports beside %d core links, %d runs: worst port (mean of the runs) "
                "%.2f%%, core + poll() %.2f%%\n",
                s.name(), n, n, runs, ft * 100, ct * 100);
    for (size_t i = 0; i < together.size(); ++i) {
        const double c = worst(together[i].coreutil);
        std::printf("INFO   side by side %zu, %s first: worst port's share %.1f%%\n", i + 1,
                    i % 2 ? "the core" : (s.window() ? "the window" : "download-cli"),
                    c > 0 ? worst(together[i].util) / c * 100 : 0.0);
    }
    const double share = ct > 0 ? ft / ct : 0;
    const std::string k = std::to_string(n);
    const std::string c = std::to_string(carries);
    bench::row(std::string(s.name()) + ", " + k + " ports beside " + k + " core links: worst port",
               pct(ft), pct(ct) + " core + poll() at once, its worst port",
               bench::fmt("%.1f%%", share * 100),
               !target               ? "(information: the machine carries " + c + ")"
               : carries < s.devices ? ">= 99% of the core's, at the " + c + " the machine carries"
                                     : ">= 99% of the core's",
               !ok || ct <= 0  ? "FAIL"
               : !target       ? "info"
               : share >= 0.99 ? "pass"
                               : "MISS");
    return ok;
}

// The side-by-side rows. `carries` is the fleet's size, the largest number of ports whose
// load the bare core alone still carries at line rate here (bench_fleet's probe): when it
// is the station's size or more, the target applies at the station's size; otherwise it
// applies at `carries`, and the station's size is measured for information.
inline bool besiderows(const stationsetup& s, int carries, int runs) {
    if (carries >= s.devices) return besiderow(s, s.devices, runs, true, carries);
    const bool small = besiderow(s, std::max(1, carries), runs, true, carries);
    return besiderow(s, s.devices, runs, false, carries) && small;
}

// Memory and CPU: the front end with one slot plugged against the same front end with all
// the station's, in alternating runs (one slot first), `runs` of each, every run with all the
// station's simulators and wires started (all but the plugged ones idle) and no core links.
// Prints each pair's ratios and two rows: the medians of the station's runs' PSS peaks and
// CPU per data request against the one slot's. Returns the station's runs; ok says whether
// every run went right.
inline std::vector<stationrun> pairrows(const stationsetup& s, int runs, bool& ok) {
    std::vector<stationrun> single, station;
    for (int i = 0; i < runs; ++i) {
        single.push_back(stationonce(s, 1, 0, s.devices - 1, false));
        station.push_back(stationonce(s, s.devices, 0, 0, false));
    }
    ok = true;
    std::vector<double> sm, fm, sc, fc;
    for (const stationrun& r : single) {
        ok = ok && r.ok();
        sm.push_back(r.mem.peak);
        sc.push_back(r.perrequest());
    }
    for (const stationrun& r : station) {
        ok = ok && r.ok();
        fm.push_back(r.mem.peak);
        fc.push_back(r.perrequest());
    }
    std::printf("INFO %s: %d devices over %.1f s, %d runs each of one port and %d: medians PSS "
                "peak %.0f KiB against %.0f KiB, CPU %.1f us a request against %.1f us\n",
                s.name(), s.devices, s.over, runs, s.devices, median(fm), median(sm),
                median(fc) / 1e3, median(sc) / 1e3);
    for (int i = 0; i < runs; ++i) {
        const stationrun& a = single[static_cast<size_t>(i)];
        const stationrun& b = station[static_cast<size_t>(i)];
        std::printf("INFO   pair %d: PSS %.2fx, CPU a request %.2fx\n", i + 1,
                    a.mem.peak > 0 ? b.mem.peak / a.mem.peak : 0.0,
                    a.perrequest() > 0 ? b.perrequest() / a.perrequest() : 0.0);
    }
    const std::string n = std::to_string(s.devices) + (s.window() ? " ports" : " devices");
    const std::string one = s.window() ? " the window's with one port" : " one port's, same run";
    const double mem = median(sm) > 0 ? median(fm) / median(sm) : 0;
    bench::row(std::string(s.name()) + " memory, " + n + " (PSS)",
               bench::fmt("%.1f MiB", median(fm) / 1024),
               bench::fmt("%.1f MiB", median(sm) / 1024) + one, bench::fmt("%.2fx", mem),
               "<= 1.25x",
               !ok || mem <= 0 ? "FAIL"
               : mem <= 1.25   ? "pass"
                               : "MISS");
    const double cpu = median(sc) > 0 ? median(fc) / median(sc) : 0;
    bench::row(std::string(s.name()) + " CPU per data request, " + n, bench::us(median(fc)),
               bench::us(median(sc)) + one, bench::fmt("%.2fx", cpu), "<= 1.2x",
               !ok || cpu <= 0 ? "FAIL"
               : cpu <= 1.2    ? "pass"
                               : "MISS");
    return station;
}

// The options both station benchmarks take, into s and o: the front end is the window's
// process with --host, download-cli with --cli (`front` names the one this benchmark wants,
// for its usage line). With --core-host the process is the core's links (corehostmain).
// False, with the usage line, when they make no station.
struct stationoptions {
    long size = 16384;
    int runs = 3, beside = 4;
    int carries = 0; // the ports the machine carries; not told: the station's size
    bool corehost = false;
    std::string image; // with --core-host
};

inline bool stationargs(int argc, char** argv, const char* front, stationsetup& s,
                        stationoptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core-host") { // a flag, without a value
            o.corehost = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string v = argv[++i];
        if (a == "--devices") s.devices = std::atoi(v.c_str());
        if (a == "--over") s.over = std::atof(v.c_str());
        if (a == "--size") o.size = std::atol(v.c_str());
        if (a == "--runs") o.runs = std::max(1, std::atoi(v.c_str()));
        if (a == "--beside") o.beside = std::max(1, std::atoi(v.c_str()));
        if (a == "--carries") o.carries = std::atoi(v.c_str());
        if (a == "--delay-us") s.delayus = std::atol(v.c_str());
        if (a == "--devsim") s.devsim = v;
        if (a == "--host") s.host = v;
        if (a == "--cli") s.cli = v;
        if (a == "--image") o.image = v;
    }
    if (o.corehost) return true;
    const bool window = std::string(front) == "--host";
    (window ? s.cli : s.host).clear(); // the other front end's option means nothing here
    if (s.devsim.empty() || (window ? s.host : s.cli).empty() || s.devices < 2 || s.over < 0 ||
        o.size <= 0 || o.size > 65536) {
        std::fprintf(stderr,
                     "usage: %s --devsim PATH %s PATH [--devices N] [--over SECONDS] "
                     "[--size BYTES] [--runs R] [--beside R] [--carries N] "
                     "[--delay-us N]\n",
                     argv[0], front);
        return false;
    }
    if (o.carries <= 0) o.carries = s.devices;
    s.self = argv[0][0] == '/' ? argv[0] : std::string(realpath(argv[0], nullptr));
    return true;
}

// Where the benchmark keeps its slots, image and run log (a new folder from the mkdtemp
// pattern, taken away by std::filesystem::remove_all(s.dir)); false if it cannot make them.
inline bool stationfolder(stationsetup& s, const char* pattern, long size) {
    std::string dir = pattern;
    if (!mkdtemp(dir.data())) return false;
    s.dir = dir;
    s.slots = dir + "/slots";
    s.image = dir + "/fw.bin";
    s.log = dir + "/logs/station.jsonl";
    s.out = dir + "/cli-out.txt";
    if (mkdir(s.slots.c_str(), 0755) != 0 || mkdir((dir + "/logs").c_str(), 0755) != 0)
        return false;
    writeimage(s.image, size);
    return true;
}

} // namespace bench
