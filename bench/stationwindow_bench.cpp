// The station window at a production station: N devices plugged in one after another under
// one folder, each flashed as its port appears by the station window, started as the
// operator starts it (its saved choices in station.ini in the settings folder: Morvik, the
// image, the pattern DIR/slot*, a run log; then Start). The window runs in a process of its
// own (bench_stationwindow_host), offscreen; each device is a simulator behind the
// benchmarks' wire (wire.h: every byte at 38400 baud 8O1, both directions), and what
// appears at its moment is DIR/slotK, a symbolic link to the host's side of its wire.
//
// Link utilisation, side by side (as bench_fleet): in the same run, the window's N slots and
// N links of the core under a bare poll() loop, all N in one process (as the window holds
// its ports in one), each link of the core started at the moment its twin slot of the window
// is plugged in, so that both sides meet the same moments of the machine. R runs, which side
// is plugged first alternating. For each port the wire gives the line limit and the elapsed
// time as in bench_link; the row sets the window's worst port (mean of the runs) against the
// core's worst port of the same runs.
//
// Memory and CPU: the window with one slot plugged against the same window with N, in
// alternating runs (one slot first), each with N simulators and wires started (all but the
// plugged ones idle), so that the processes beside the window are the same in both, and no
// core links beside it. The PSS of the window's process (the peak of the samples taken while
// at least half of its ports are mid-transfer; medians of the runs) and its CPU time between
// its first port's first request and its last port's last, divided by the requests answered
// in between (medians of the runs).
//
// Every run checks that each device holds the image (match=yes) and that the run log has one
// line for each slot with exit code 0; a run that does not makes the rows FAIL.
//
// bench_stationwindow --devices N --over SECONDS --size BYTES --devsim PATH --host PATH
//                     [--beside R] [--runs R] [--delay-us N]
// bench_stationwindow --core-host --image PATH
//             (the core's links, one for each pseudo-terminal path read from stdin)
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

namespace {

using bench::median;
using bench::nowns;
using bench::writeimage;

constexpr int64_t ms = 1000000;
constexpr int64_t lead = 1000 * ms; // from Start to the first device

// The core's links in one process, each started when its pseudo-terminal's path arrives on
// stdin (a line each): protocol 3 with 256-byte blocks, Send at once, one bare poll() loop
// for all of them, each device's restart frame after its last request. Ends once stdin has
// closed and every link is done.
int corehostmain(const std::string& image) {
    struct one {
        bench::corehost h;
        std::unique_ptr<serialsr::link> core;
        bool restarted = false;
    };
    std::vector<std::unique_ptr<one>> links;
    std::string pending;
    bool eof = false;
    size_t left = 0;
    char buf[4096];
    std::vector<pollfd> fds;
    std::vector<one*> of;
    const int64_t until = nowns() + 600000 * ms;
    while ((!eof || left > 0) && nowns() < until) {
        fds.clear();
        of.clear();
        if (!eof) {
            fds.push_back({0, POLLIN, 0});
            of.push_back(nullptr);
        }
        for (auto& l : links)
            if (!l->h.done) {
                fds.push_back({l->h.fd, POLLIN, 0});
                of.push_back(l.get());
            }
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (!of[i]) { // a device plugged in: its path
                if (n <= 0) {
                    eof = true;
                    continue;
                }
                pending.append(buf, static_cast<size_t>(n));
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    const std::string pty = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    auto l = std::make_unique<one>();
                    l->h.fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                    if (l->h.fd < 0 || !bench::rawfd(l->h.fd)) return 2;
                    l->core = std::make_unique<serialsr::link>(&l->h, &l->h);
                    l->core->setprotocol(3, 255);
                    std::string why;
                    if (l->core->chooseimage(image, why) != serialsr::choice::opened) {
                        std::fprintf(stderr, "cannot open the image: %s\n", why.c_str());
                        return 2;
                    }
                    // Send on an idle link: the start frame goes out at once.
                    if (const std::string refused = l->core->presssend(); !refused.empty()) {
                        std::fprintf(stderr, "Send refused: %s\n", refused.c_str());
                        return 2;
                    }
                    links.push_back(std::move(l));
                    ++left;
                }
                continue;
            }
            if (n > 0) of[i]->core->datain(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
            if (of[i]->h.done && !of[i]->restarted) {
                bench::restartnow(*of[i]->core);
                of[i]->restarted = true;
                --left;
            }
        }
    }
    bool complete = left == 0;
    for (auto& l : links) {
        tcdrain(l->h.fd);
        l->core->sethost(nullptr);
        ::close(l->h.fd);
        complete = complete && l->h.complete;
    }
    return complete ? 0 : 1;
}

// Starts a program with its stdin from infd and its stdout to outfd (either may be -1).
pid_t spawn(const std::vector<std::string>& args, int infd, int outfd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (infd >= 0) posix_spawn_file_actions_adddup2(&fa, infd, 0);
    if (outfd >= 0) posix_spawn_file_actions_adddup2(&fa, outfd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The lines a process has written to the pipe fd by now, or until one starting with `want`
// has come (within ms).
std::string readlines(int fd, std::string& text, const std::string& want, int wait) {
    const int64_t until = nowns() + wait * ms;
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
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left / ms + 1, 1000))) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        text.append(buf, static_cast<size_t>(n));
    }
}

// The string value of "key" in one JSON line (the run log has one object a line).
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

struct setup {
    std::string self, devsim, host, image, dir, slots, settings, log;
    int devices = 32;
    double over = 10;
    long delayus = 1000;
};

// The window's simulators wait 30 s for a frame before they give up (2 s by default): a host
// that falls behind is measured, not failed.
using bench::cpusample;
using bench::slot;

struct run {
    int ports = 0, cores = 0;
    std::string failure, summary;
    int matched = 0, logged = 0, loglines = 0;
    double seconds = 0;
    std::vector<double> util, coreutil; // per port: line limit / elapsed
    std::vector<int64_t> turnaround, coreturnaround;
    // memory, KiB: the samples with at least threshold ports mid-transfer
    size_t samples = 0;
    int threshold = 0, mostbusy = 0;
    bench::memfigures mem;
    // CPU between the first port's first request and the last port's last
    int64_t cpu = 0, requests = 0, allrequests = 0;
    double window = 0;    // s
    int64_t totalcpu = 0; // ns, the window's whole life (wait4)
    bool ok() const { return failure.empty(); }
    double perrequest() const {
        return requests > 0 ? static_cast<double>(cpu) / static_cast<double>(requests) : 0;
    }
};

double worst(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The settings the operator saved: the window starts with them chosen.
bool writechoices(const setup& s) {
    const std::string folder = s.settings + "/download";
    mkdir(s.settings.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream out(folder + "/station.ini");
    out << "product=Morvik\nimage=" << s.image << "\nports=" << s.slots << "/slot*\nlog=" << s.log
        << "\nrestart=1\n";
    return static_cast<bool>(out);
}

// One run: `ports` devices for the window (the first `ports` slots), `cores` devices for as
// many links of the core, `idle` more simulators and wires unused. The window's k-th slot and
// the core's k-th link are plugged in at lead + k × over / devices after Start (corefirst:
// the core's first), the window's slots as DIR/slotK.
run runonce(const setup& s, int ports, int cores, int idle, bool corefirst) {
    run r;
    r.ports = ports;
    r.cores = cores;
    r.threshold = std::max(1, ports / 2);
    std::vector<std::unique_ptr<slot>> slots;
    for (int i = 0; i < ports + cores + idle; ++i) {
        auto l = std::make_unique<slot>();
        l->path = s.slots + "/slot" + std::to_string(i + 1);
        const std::vector<std::string> args = {s.devsim,    "--protocol", "3",
                                               "--block",   "256",        "--expect",
                                               s.image,     "--delay-us", std::to_string(s.delayus),
                                               "--idle-ms", "30000",      "--quiet"};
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

    // The core's process, reading its links' paths from a pipe.
    int tocore = -1;
    pid_t corepid = 0;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (cores > 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            r.failure = " no pipe;";
            return r;
        }
        corepid = spawn({s.self, "--core-host", "--image", s.image}, p[0], devnull);
        ::close(p[0]);
        tocore = p[1];
        if (corepid <= 0) {
            ::close(tocore);
            r.failure = " the core's process did not start;";
            return r;
        }
    }
    // The window, Start pressed.
    int fromhost[2];
    if (pipe2(fromhost, O_CLOEXEC) != 0) {
        r.failure = " no pipe;";
        return r;
    }
    const pid_t pid = spawn({s.host}, -1, fromhost[1]);
    ::close(fromhost[1]);
    std::string hosttext;
    const std::string started =
        pid > 0 ? readlines(fromhost[0], hosttext, "STARTED", 30000) : std::string();
    if (started.empty()) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (tocore >= 0) ::close(tocore);
        if (corepid > 0) waitpid(corepid, nullptr, 0);
        ::close(fromhost[0]);
        if (devnull >= 0) ::close(devnull);
        r.failure = " the window did not start: " + hosttext + ";";
        return r;
    }
    const int64_t from = nowns();

    // The sampler: the window's CPU time every 20 ms, its PSS every 200 ms, until it has been
    // waited for.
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
        bench::sleepuntil(from + lead + k * spacing);
        for (int side = 0; side < 2; ++side) {
            const bool core = (side == 0) == corefirst;
            if (core && k < cores) {
                const std::string line = slots[static_cast<size_t>(ports + k)]->host.path + "\n";
                if (!bench::writeall(tocore, line.data(), line.size()))
                    r.failure += " the core's process took no link;";
            } else if (!core && k < ports) {
                slot& l = *slots[static_cast<size_t>(k)];
                if (::symlink(l.host.path.c_str(), l.path.c_str()) == 0)
                    l.plugged = true;
                else
                    r.failure += " cannot make " + l.path + ";";
            }
        }
    }
    if (tocore >= 0) ::close(tocore);

    // Each device ends after its restart frame (or once idle): its summary. Allow a minute
    // and four seconds a device beyond the last plug: far more than line rate needs.
    const int64_t deadline = nowns() + 60000 * ms + 4000 * ms * n;
    std::vector<std::map<std::string, std::string>> summaries;
    for (int i = 0; i < ports + cores; ++i) {
        slot& l = *slots[static_cast<size_t>(i)];
        summaries.push_back(
            l.sim.finish(static_cast<int>(std::max<int64_t>(1000, (deadline - nowns()) / ms))));
    }
    // The core's process ends by itself once its links are done; the window is closed.
    bool coreok = true;
    if (corepid > 0) {
        rusage ru{};
        const int64_t until = nowns() + 30000 * ms;
        while (!bench::endednow(corepid, ru, coreok)) {
            if (nowns() > until) {
                kill(corepid, SIGKILL);
                waitpid(corepid, nullptr, 0);
                coreok = false;
                break;
            }
            usleep(10000);
        }
    }
    if (!coreok) r.failure += " the core's process ended badly;";
    kill(pid, SIGTERM);
    bool windowok = true;
    {
        rusage ru{};
        const int64_t until = nowns() + 20000 * ms;
        while (!bench::endednow(pid, ru, windowok)) {
            if (nowns() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                windowok = false;
                break;
            }
            usleep(10000);
        }
        r.totalcpu = bench::cpuof(ru);
    }
    reaped = true;
    sampler.join();
    r.seconds = (nowns() - from) / 1e9;
    if (!windowok) r.failure += " the window did not close cleanly;";
    r.summary = readlines(fromhost[0], hosttext, "SUMMARY", 2000);
    ::close(fromhost[0]);
    if (devnull >= 0) ::close(devnull);

    // What the wire saw.
    struct busy {
        int64_t first = 0, last = 0;
    };
    std::vector<busy> busyports;
    std::vector<int64_t> asked;
    for (int i = ports + cores; i < ports + cores + idle; ++i) { // the idle ones
        slot& l = *slots[static_cast<size_t>(i)];
        kill(l.sim.pid, SIGTERM);
        l.sim.finish(5000);
        l.w.stop();
    }
    for (int i = 0; i < ports + cores; ++i) {
        slot& l = *slots[static_cast<size_t>(i)];
        l.w.stop();
        const bool window = i < ports;
        auto& summary = summaries[static_cast<size_t>(i)];
        if (summary["match"] == "yes" && summary["badframes"] == "0")
            ++r.matched;
        else
            r.failure += window ? " a window's device without the image;"
                                : " a core's device without the image;";
        const bench::analysis a = bench::analyse(l.w, from, s.delayus * 1000);
        if (!a.ok || a.elapsed <= 0) {
            r.failure +=
                window ? " a window's port without traffic;" : " a core's link without traffic;";
            continue;
        }
        const double u = static_cast<double>(a.limit) / static_cast<double>(a.elapsed);
        if (!window) {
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

    // Memory: the samples taken while at least half of the window's ports were mid-transfer.
    auto busynow = [&busyports](const bench::memsample& m) {
        int k = 0;
        for (const busy& b : busyports) k += b.first <= m.at && m.at <= b.last;
        return k;
    };
    for (const bench::memsample& m : memory) r.mostbusy = std::max(r.mostbusy, busynow(m));
    r.mem = bench::summarise(memory,
                             [&](const bench::memsample& m) { return busynow(m) >= r.threshold; });
    r.samples = memory.size();

    // CPU: between the first CPU sample after the first request of any port and the last one
    // before the last request of any port, and the requests whose last byte reached the
    // window in between.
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

    std::printf(
        "INFO %s, %d port%s%s: %.1f s; images %d of %d, run log %d line(s), %d slot(s) named "
        "once; worst port %.2f%%, median %.2f%%, best %.2f%%",
        ports == 1 ? "one port" : "station window", ports, ports == 1 ? "" : "s",
        cores > 0 ? (std::string(" beside ") + std::to_string(cores) + " core links, " +
                     (corefirst ? "the core" : "the window") + " plugged first")
                        .c_str()
                  : "",
        r.seconds, r.matched, ports + cores, r.loglines, r.logged, worst(r.util) * 100,
        median(r.util) * 100,
        r.util.empty() ? 0.0 : *std::max_element(r.util.begin(), r.util.end()) * 100);
    if (cores > 0)
        std::printf("; core + poll() worst %.2f%%, median %.2f%%", worst(r.coreutil) * 100,
                    median(r.coreutil) * 100);
    std::printf("; PSS peak %.0f KiB, median %.0f KiB (medians: anonymous %.0f, files %.0f; RSS "
                "%.0f) over %zu of %zu samples with >= %d port(s) mid-transfer (at most %d at "
                "once); CPU %.1f ms over %.2f s for %lld of %lld requests: %.1f us a request "
                "(whole life %.1f ms)%s%s\n",
                r.mem.peak, r.mem.median, r.mem.anon, r.mem.file, r.mem.rss, r.mem.within,
                r.samples, r.threshold, r.mostbusy, r.cpu / 1e6, r.window,
                static_cast<long long>(r.requests), static_cast<long long>(r.allrequests),
                r.perrequest() / 1e3, r.totalcpu / 1e6,
                r.ok() ? "" : "; failure:", r.failure.c_str());
    std::printf("INFO   ports:");
    for (double u : r.util) std::printf(" %.1f", u * 100);
    if (cores > 0) {
        std::printf("; core links:");
        for (double u : r.coreutil) std::printf(" %.1f", u * 100);
    }
    std::printf("\nINFO   host turnaround at the wire, median / p90 / p99: window %.0f / %.0f / "
                "%.0f us",
                bench::percentile(r.turnaround, 0.5) / 1e3,
                bench::percentile(r.turnaround, 0.9) / 1e3,
                bench::percentile(r.turnaround, 0.99) / 1e3);
    if (cores > 0)
        std::printf(", core + poll() %.0f / %.0f / %.0f us",
                    bench::percentile(r.coreturnaround, 0.5) / 1e3,
                    bench::percentile(r.coreturnaround, 0.9) / 1e3,
                    bench::percentile(r.coreturnaround, 0.99) / 1e3);
    std::printf("\nINFO   window: %s\n", r.summary.empty() ? "(no summary)" : r.summary.c_str());
    std::fflush(stdout);
    return r;
}

std::string pct(double v) {
    return bench::fmt("%.2f%%", v * 100);
}

} // namespace

int main(int argc, char** argv) {
    setup s;
    long size = 16384;
    int runs = 3, beside = 4;
    bool corehost = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core-host") { // a flag, without a value
            corehost = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string v = argv[++i];
        if (a == "--devices") s.devices = std::atoi(v.c_str());
        if (a == "--over") s.over = std::atof(v.c_str());
        if (a == "--size") size = std::atol(v.c_str());
        if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        if (a == "--beside") beside = std::max(1, std::atoi(v.c_str()));
        if (a == "--delay-us") s.delayus = std::atol(v.c_str());
        if (a == "--devsim") s.devsim = v;
        if (a == "--host") s.host = v;
        if (a == "--image") s.image = v;
    }
    if (corehost) return corehostmain(s.image);
    if (s.devsim.empty() || s.host.empty() || s.devices < 2 || s.over < 0 || size <= 0 ||
        size > 65536) {
        std::fprintf(stderr, "usage: bench_stationwindow --devsim PATH --host PATH [--devices N] "
                             "[--over SECONDS] [--size BYTES] [--beside R] [--runs R] "
                             "[--delay-us N]\n");
        return 2;
    }
    s.self = argv[0][0] == '/' ? argv[0] : std::string(realpath(argv[0], nullptr));
    char dir[] = "/tmp/bench-stationwindow-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    s.dir = dir;
    s.slots = s.dir + "/slots";
    s.image = s.dir + "/fw.bin";
    s.log = s.dir + "/logs/station.jsonl";
    s.settings = s.dir + "/config";
    if (mkdir(s.slots.c_str(), 0755) != 0) return 2;
    writeimage(s.image, size);
    if (!writechoices(s)) return 2;
    // The window reads its settings from here and draws offscreen unless told otherwise.
    setenv("XDG_CONFIG_HOME", s.settings.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bench::precisetimers();

    // Side by side: the window's N slots and N links of the core, at the same moments.
    std::vector<run> together;
    for (int i = 0; i < beside; ++i) together.push_back(runonce(s, s.devices, s.devices, 0, i % 2));
    // Memory and CPU: one slot against N, alternating, one slot first.
    std::vector<run> single, station;
    for (int i = 0; i < runs; ++i) {
        single.push_back(runonce(s, 1, 0, s.devices - 1, false));
        station.push_back(runonce(s, s.devices, 0, 0, false));
    }
    for (const char* f : {"/config/download/station.ini", "/config/download/download.ini",
                          "/logs/station.jsonl", "/fw.bin"})
        std::remove((s.dir + f).c_str());
    for (const char* d : {"/config/download", "/config", "/logs", "/slots", ""})
        rmdir((s.dir + d).c_str());

    bool ok = true;
    double wt = 0, ct = 0;
    for (const run& r : together) {
        ok = ok && r.ok();
        wt += worst(r.util);
        ct += worst(r.coreutil);
    }
    wt /= static_cast<double>(together.size());
    ct /= static_cast<double>(together.size());
    std::vector<double> sm, fm, sc, fc;
    for (const run& r : single) {
        ok = ok && r.ok();
        sm.push_back(r.mem.peak);
        sc.push_back(r.perrequest());
    }
    for (const run& r : station) {
        ok = ok && r.ok();
        fm.push_back(r.mem.peak);
        fc.push_back(r.perrequest());
    }
    const std::string n = std::to_string(s.devices);
    std::printf("INFO station window: %d devices over %.1f s, %ld-byte image, protocol 3, "
                "256-byte blocks; side by side %d runs: worst port (mean of the runs) window "
                "%.2f%%, core + poll() %.2f%%; %d runs each of one port and %d: medians PSS peak "
                "%.0f KiB against %.0f KiB, CPU %.1f us a request against %.1f us\n",
                s.devices, s.over, size, beside, wt * 100, ct * 100, runs, s.devices, median(fm),
                median(sm), median(fc) / 1e3, median(sc) / 1e3);
    for (size_t i = 0; i < together.size(); ++i) {
        const double c = worst(together[i].coreutil);
        std::printf("INFO   side by side %zu, %s first: worst port's share %.1f%%\n", i + 1,
                    i % 2 ? "the core" : "the window",
                    c > 0 ? worst(together[i].util) / c * 100 : 0.0);
    }
    for (int i = 0; i < runs; ++i) {
        const run& a = single[static_cast<size_t>(i)];
        const run& b = station[static_cast<size_t>(i)];
        std::printf("INFO   pair %d: PSS %.2fx, CPU a request %.2fx\n", i + 1,
                    a.mem.peak > 0 ? b.mem.peak / a.mem.peak : 0.0,
                    a.perrequest() > 0 ? b.perrequest() / a.perrequest() : 0.0);
    }

    const double share = ct > 0 ? wt / ct : 0;
    bench::row("station window, " + n + " ports beside " + n + " core links: worst port", pct(wt),
               pct(ct) + " core + poll() at once, its worst port",
               bench::fmt("%.1f%%", share * 100), ">= 99% of the core's",
               !ok || ct <= 0  ? "FAIL"
               : share >= 0.99 ? "pass"
                               : "MISS");
    const double mem = median(sm) > 0 ? median(fm) / median(sm) : 0;
    bench::row("station window memory, " + n + " ports (PSS)",
               bench::fmt("%.1f MiB", median(fm) / 1024),
               bench::fmt("%.1f MiB", median(sm) / 1024) + " the window's with one port",
               bench::fmt("%.2fx", mem), "<= 1.25x",
               !ok || mem <= 0 ? "FAIL"
               : mem <= 1.25   ? "pass"
                               : "MISS");
    const double cpu = median(sc) > 0 ? median(fc) / median(sc) : 0;
    bench::row("station window CPU per data request, " + n + " ports", bench::us(median(fc)),
               bench::us(median(sc)) + " the window's with one port", bench::fmt("%.2fx", cpu),
               "<= 1.2x",
               !ok || cpu <= 0 ? "FAIL"
               : cpu <= 1.2    ? "pass"
                               : "MISS");
    return ok ? 0 : 1;
}
