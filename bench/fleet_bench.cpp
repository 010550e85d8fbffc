// A fleet: N ports flashed at once by one download-cli call, each port against its own
// device simulator, joined to it by the benchmarks' wire (wire.h), which passes every byte
// at 38400 baud 8O1 in both directions, so that every byte costs line time. (The simulator
// does not pace its own bytes as well: the wire already does, and a second per-byte sleep
// in more real-time processes would only load the machine the links share.)
//
// The reference is the core alone under a bare poll() loop, N links to a process, as
// download-cli holds its N ports in one process on one event loop. First the fleet's size: one
// such link alone, then 2N of them at once in two processes (the load of the side-by-side run
// below) for N from the smallest of the sizes given up; N is the largest whose 2N links keep at
// least 99 % of the one link's utilisation at their worst port: the regime of real hardware, where
// the devices cost the host nothing and the harness does not yet fill the machine. Then, side by
// side (R runs, which side starts first alternating), the flasher's N ports and N links of the core
// in the same run, at once, so that both meet exactly the same moments of the machine: on a machine
// whose load moves a run's figures by several points from one run to the next, only this can tell a
// 1 % difference. For each port the wire gives the line limit and the elapsed time as in
// bench_link; the target compares like with like, the flasher's worst port against the core's worst
// port of the same runs (a worst port against an average one scores the reference itself below 100
// %). The CPU time of the flasher's process (and of any children it had) per data request
// gives the ports one core could keep at line rate. Last, with --memory N, the proportional set
// size of the flasher's processes while N ports transfer, against one port's (fleetmemory()).
// With --probe-only, the fleet's size alone (its row, and a SIZE line that bench/run hands to
// the station benchmarks as the ports the machine carries). With --records N --records-only, alone:
// N ports with records into a database that takes a second for every insert, beside N ports without
// records (fleetrecords()).
//
// bench_fleet --ports 4,8,16 --size BYTES --delay-us N --devsim PATH --cli PATH [--beside R]
//             [--probe-only]
//             [--memory N [--memory-size BYTES] [--memory-runs R] [--memory-only]]
//             [--records N --records-only]
// bench_fleet --core-host --image PATH
//             (links of the reference in one process, one for each pseudo-terminal path read
//             from stdin: bench::corehostmain, started by the above)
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
#include "pgcluster.h"
#include "process.h"
#include "wire.h"

namespace {

using bench::median;
using bench::nowns;
using bench::writeimage;

// A link of a run: its simulator and the wire to it (no folder entry: the flasher is given the
// host's side of the wire itself).
using link = bench::slot;

struct outcome {
    bool ok = true;
    std::string failure;
    std::vector<double> util; // per port: line limit / elapsed
    int64_t requests = 0;
    std::vector<int64_t> turnaround;  // ns, every port's host turnarounds at the wire
    int64_t cpu = 0;                  // ns, every process of the host
    int64_t waits = 0, preempted = 0; // context switches: voluntary, involuntary
    double seconds = 0;
    // ns, the latest first request and the earliest last one over the ports: while every
    // port is mid-transfer
    int64_t allfrom = 0, allto = 0;
};

// Whether pid has ended (without waiting); if so, adds its CPU time and context switches
// (its own and its waited-for children's) to r, and ok says whether it exited with 0.
bool ended(pid_t pid, outcome& r, bool& ok) {
    rusage ru{};
    if (!bench::endednow(pid, ru, ok)) return false;
    r.cpu += bench::cpuof(ru);
    r.waits += ru.ru_nvcsw;
    r.preempted += ru.ru_nivcsw;
    return true;
}

struct setup {
    std::string self, devsim, cli, image;
    int ports = 16;
    long delayus = 1000;
    std::vector<std::string> cliargs; // more options for the flasher
    // The other side is the flasher too, with these options instead of cliargs, rather than
    // links of the core.
    bool twoclis = false;
    std::vector<std::string> otherargs;
};

// One run of clis + cores links at once: the first clis driven by one call of the flasher,
// the rest by the core, group links to a process (the flasher holds all its ports in one).
// clifirst: which side's processes start first.
// Returns the flasher's side and the core's side.
// With memory, the flasher's process tree is sampled every 200 ms while it runs. With idle, more
// links (their simulators and wires) stand by unused, so that a run of few ports has as many
// processes beside it as a run of many.
std::pair<outcome, outcome> runlinks(const setup& s, int clis, int cores, int group, bool clifirst,
                                     std::vector<bench::memsample>* memory = nullptr,
                                     int idle = 0) {
    outcome t, c;
    auto fail = [&](const char* why) {
        t.ok = c.ok = false;
        t.failure = c.failure = why;
        return std::make_pair(t, c);
    };
    std::vector<std::unique_ptr<link>> links;
    for (int i = 0; i < clis + cores + idle; ++i) {
        auto l = std::make_unique<link>();
        const std::string why = l->start(s.devsim, s.image, s.delayus, 2000);
        if (!why.empty()) return fail(why.c_str());
        links.push_back(std::move(l));
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int64_t from = nowns();
    pid_t clipid = 0;
    std::vector<pid_t> corepids;
    // The flasher over links [from, to) with more options.
    auto flasher = [&](int from, int to, const std::vector<std::string>& more) {
        std::vector<std::string> args{s.cli};
        for (int i = from; i < to; ++i) {
            args.push_back("--port");
            args.push_back(links[static_cast<size_t>(i)]->host.path);
        }
        for (const char* a : {"--protocol", "3", "--block", "256", "--restart", "--idle", "30"})
            args.push_back(a);
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(s.image);
        return bench::start(args, devnull);
    };
    auto startcli = [&] {
        if (clis > 0) clipid = flasher(0, clis, s.cliargs);
    };
    auto startcores = [&] {
        if (s.twoclis) {
            if (cores > 0) corepids.push_back(flasher(clis, clis + cores, s.otherargs));
            return;
        }
        for (int i = clis; i < clis + cores; i += group) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) {
                corepids.push_back(-1);
                continue;
            }
            corepids.push_back(
                bench::start({s.self, "--core-host", "--image", s.image}, devnull, p[0]));
            ::close(p[0]);
            std::string paths;
            for (int k = i; k < std::min(i + group, clis + cores); ++k)
                paths += links[static_cast<size_t>(k)]->host.path + "\n";
            // A link whose path did not go across has no traffic: the run says so.
            if (corepids.back() > 0) (void)bench::writeall(p[1], paths.data(), paths.size());
            ::close(p[1]);
        }
    };
    if (clifirst) {
        startcli();
        startcores();
    } else {
        startcores();
        startcli();
    }
    // Each side's time runs until its own last process has ended.
    struct host {
        pid_t pid;
        outcome* side;
    };
    std::vector<host> left;
    if (clis > 0) left.push_back({clipid, &t});
    // The sampler reads the tree of a process the loop below has not yet waited for; once
    // the flasher has been waited for, its samples end.
    std::atomic<bool> reaped{false};
    std::thread sampler;
    if (memory && clipid > 0)
        sampler = std::thread([&, clipid] {
            for (int64_t next = nowns(); !reaped; next += 200000000) {
                const bench::memsample m = bench::sampletree(bench::processtree(clipid));
                if (m.processes > 0 && !reaped) memory->push_back(m);
                bench::sleepuntil(std::max(next + 200000000, nowns()));
            }
        });
    for (pid_t pid : corepids) left.push_back({pid, &c});
    bool cliok = true, coresok = true;
    for (const host& h : left)
        if (h.pid <= 0) (h.side == &t ? cliok : coresok) = false;
    left.erase(std::remove_if(left.begin(), left.end(), [](const host& h) { return h.pid <= 0; }),
               left.end());
    while (!left.empty()) {
        for (auto it = left.begin(); it != left.end();) {
            bool ok = true;
            if (!ended(it->pid, *it->side, ok)) {
                ++it;
                continue;
            }
            if (!ok) (it->side == &t ? cliok : coresok) = false;
            if (it->pid == clipid) reaped = true;
            it->side->seconds = (nowns() - from) / 1e9;
            it = left.erase(it);
        }
        if (!left.empty()) usleep(10000);
    }
    reaped = true;
    if (sampler.joinable()) sampler.join();
    if (devnull >= 0) ::close(devnull);
    if (!cliok) t.failure += " a host process failed;";
    if (!coresok) c.failure += " a host process failed;";
    for (int i = clis + cores; i < clis + cores + idle; ++i)
        links[static_cast<size_t>(i)]->stopidle();
    for (int i = 0; i < clis + cores; ++i) {
        link& l = *links[static_cast<size_t>(i)];
        outcome& r = i < clis ? t : c;
        auto summary = l.sim.finish(15000);
        l.w.stop();
        const bench::analysis a = bench::analyse(l.w, from, s.delayus * 1000);
        if (summary["match"] != "yes") r.failure += " an image rebuilt by a simulator differs;";
        if (summary["badframes"] != "0") r.failure += " bad frames;";
        if (!a.ok || a.elapsed <= 0) {
            r.failure += " no traffic on a link;";
            continue;
        }
        r.util.push_back(static_cast<double>(a.limit) / static_cast<double>(a.elapsed));
        // The port's first and last request.
        const auto& d = l.w.tohost.took;
        const int64_t first = *std::lower_bound(d.begin(), d.end(), from);
        const int64_t last = l.w.tohost.gave.back();
        r.allfrom = r.util.size() == 1 ? first : std::max(r.allfrom, first);
        r.allto = r.util.size() == 1 ? last : std::min(r.allto, last);
        r.requests += a.requests;
        r.turnaround.insert(r.turnaround.end(), a.turnaround.begin(), a.turnaround.end());
    }
    t.ok = t.failure.empty();
    c.ok = c.failure.empty();
    return {t, c};
}

// A run's worst and best port (0 for a run without figures).
double worstport(const outcome& o) {
    return o.util.empty() ? 0 : *std::min_element(o.util.begin(), o.util.end());
}
double bestport(const outcome& o) {
    return o.util.empty() ? 0 : *std::max_element(o.util.begin(), o.util.end());
}

std::string pct(double v) {
    return bench::fmt("%.2f%%", v * 100);
}

// The fleet's memory: the proportional set size of the flasher's processes (download-cli
// and any children; not the simulators or the wire, which stand in for hardware), sampled
// every 200 ms while every port is mid-transfer, for a fleet of N ports and for one port
// with the same image, in alternating runs. Each run gives the peak of its samples; the
// row sets the median of the fleet's runs against the median of the one port's. PSS
// counts a page shared with other processes at its share, so any other program that maps
// the same Qt libraries for a while lowers the samples taken meanwhile (by a third in a
// trial beside a test suite): the peak is the sample least touched by it. Of the processes
// of a run only the flasher maps the Qt libraries, but the simulators map the C and C++
// runtimes too, so the one port's run has as many simulators (and wires) as the fleet's,
// all but one idle: with one simulator instead of N its share of those pages measured about
// 0.3 MiB more.
// Returns false if a run failed.
bool fleetmemory(setup s, const std::string& dir, int ports, long size, int runs) {
    s.image = dir + "/fw-memory.bin";
    writeimage(s.image, size);
    struct run {
        bool ok = false;
        std::string failure;
        size_t samples = 0;
        bench::memfigures mem;
        double seconds = 0;
    };
    auto one = [&](int n) {
        std::vector<bench::memsample> samples;
        const outcome o = runlinks(s, n, 0, 1, true, &samples, ports - n).first;
        run r;
        r.failure = o.failure;
        r.samples = samples.size();
        r.seconds = o.seconds;
        r.mem = bench::summarise(samples, [&o](const bench::memsample& m) {
            return m.at >= o.allfrom && m.at <= o.allto;
        });
        if (static_cast<int>(o.util.size()) != n) r.failure += " a port without figures;";
        if (r.mem.within == 0) r.failure += " no sample while every port was mid-transfer;";
        r.ok = o.ok && r.failure.empty();
        std::printf(
            "INFO memory, %d port%s: PSS peak %.0f KiB, median %.0f KiB (medians: anonymous "
            "%.0f, files %.0f; RSS %.0f) over %zu of %zu samples taken while every port was "
            "mid-transfer, %d process%s; %.1f s%s%s\n",
            n, n == 1 ? "" : "s", r.mem.peak, r.mem.median, r.mem.anon, r.mem.file, r.mem.rss,
            r.mem.within, r.samples, r.mem.processes, r.mem.processes == 1 ? "" : "es", r.seconds,
            r.ok ? "" : "; failure:", r.failure.c_str());
        std::fflush(stdout);
        return r;
    };
    std::vector<run> single, fleet;
    for (int i = 0; i < runs; ++i) { // alternating, one port first
        single.push_back(one(1));
        fleet.push_back(one(ports));
    }
    std::remove(s.image.c_str());

    bool ok = true;
    std::vector<double> sm, fm;
    for (const run& r : single) {
        ok = ok && r.ok;
        sm.push_back(r.mem.peak);
    }
    for (const run& r : fleet) {
        ok = ok && r.ok;
        fm.push_back(r.mem.peak);
    }
    const double a = median(fm), b = median(sm);
    const double ratio = b > 0 ? a / b : 0;
    std::printf("INFO memory: %d ports against one, %ld-byte image, %d runs each; median of the "
                "runs' peaks %.0f KiB against %.0f KiB\n",
                ports, size, runs, a, b);
    bench::row("fleet memory, " + std::to_string(ports) + " ports (PSS)",
               bench::fmt("%.1f MiB", a / 1024),
               bench::fmt("%.1f MiB", b / 1024) + " one port's PSS, same run",
               bench::fmt("%.2fx", ratio), "<= 1.25x",
               !ok || b <= 0   ? "FAIL"
               : ratio <= 1.25 ? "pass"
                               : "MISS");
    return ok && b > 0;
}

// Records into a database that takes a second for every insert (a trigger sleeps), against
// no records: one flasher with N ports and --records beside one with N ports without, at
// once, R runs, which starts first alternating. The server is a throwaway cluster of the
// run's own (tests/pgcluster.h). The row sets the records side's worst port against the
// other side's worst port (each the mean over the runs). Returns false if a run failed.
bool fleetrecords(setup s, const std::string& dir, int ports, int runs) {
    pgcluster server;
    if (!server.ok()) {
        std::printf("INFO records: no database server: %s\n", server.why().c_str());
        bench::row("fleet of " + std::to_string(ports) +
                       " ports with records and unit labels into a database taking 1 s an insert: "
                       "worst port",
                   "-", "-", "-", ">= 99% of the fleet without records", "FAIL");
        return false;
    }
    const std::string log = dir + "/records.jsonl";
    const std::vector<std::string> records{"--records", server.url(), "--log", log};
    // A first run creates the tables, as any station's first run does; then every insert
    // is slowed.
    s.cliargs = records;
    const outcome first = runlinks(s, 1, 0, 1, true).first;
    const bool slowed = server.sql("CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$BEGIN PERFORM pg_sleep(1); RETURN NEW; END$$; "
                                   "CREATE TRIGGER slow BEFORE INSERT ON device_runs FOR EACH ROW "
                                   "EXECUTE FUNCTION slow()",
                                   pgcluster::database) == 0;
    std::string failure = first.failure;
    if (!slowed) failure += " the trigger that slows inserts was not made;";
    s.twoclis = true;
    std::vector<double> with, without;
    for (int r = 0; r < runs && failure.empty(); ++r) {
        const int64_t t0 = nowns();
        // Each device of the records side with a unit label of its own, and the station, the
        // operator and the order named, as a factory's station runs.
        const std::string units = dir + "/units.txt";
        if (FILE* f = std::fopen(units.c_str(), "w")) {
            for (int i = 0; i < ports; ++i) std::fprintf(f, "SN-%d-%04d\n", r + 1, i + 1);
            std::fclose(f);
        }
        s.cliargs = records;
        s.cliargs.insert(s.cliargs.end(), {"--units", units, "--station", "bench-line",
                                           "--operator", "bench", "--order", "B-0001"});
        s.otherargs = {};
        auto both = runlinks(s, ports, ports, ports, r % 2 == 0);
        failure += both.first.failure + both.second.failure;
        with.push_back(worstport(both.first));
        without.push_back(worstport(both.second));
        std::printf("INFO records run %d (%s first): worst port %.2f%% with records, %.2f%% "
                    "without; %.1f s, the flasher with records %.1f s\n",
                    r + 1, r % 2 == 0 ? "records" : "no records", with.back() * 100,
                    without.back() * 100, (nowns() - t0) / 1e9, both.first.seconds);
        std::fflush(stdout);
    }
    // Every record in the database, once: each flasher waits for its records before it ends.
    std::string count;
    // and every labelled device's record with its own label.
    server.sql("SELECT count(*), count(DISTINCT id), count(DISTINCT unit_label) FROM device_runs",
               pgcluster::database, &count);
    const std::string stored = std::to_string(1 + ports * static_cast<int>(with.size()));
    const std::string want = stored + "\t" + stored + "\t" +
                             std::to_string(ports * static_cast<int>(with.size())) + "\n";
    std::printf("INFO records stored: %s", count.c_str());
    if (count != want) failure += " not every record stored once with its label;";
    auto mean = [](const std::vector<double>& v) {
        double t = 0;
        for (double x : v) t += x;
        return v.empty() ? 0 : t / static_cast<double>(v.size());
    };
    const double a = mean(with), b = mean(without);
    const double share = b > 0 ? a / b : 0;
    if (!failure.empty()) std::printf("INFO records failure:%s\n", failure.c_str());
    bench::row(
        "fleet of " + std::to_string(ports) +
            " ports with records and unit labels into a database taking 1 s an insert: worst port",
        pct(a), pct(b) + " the same fleet without records, at once",
        bench::fmt("%.1f%%", share * 100), ">= 99% of the fleet without records",
        !failure.empty() ? "FAIL"
        : share >= 0.99  ? "pass"
                         : "MISS");
    return failure.empty();
}

} // namespace

int main(int argc, char** argv) {
    setup s;
    long size = 16384;
    int beside = 6;
    std::vector<int> sizes{4, 8, 16};
    bool corehost = false;
    int memports = 0, memruns = 3;
    long memsize = 65536;
    bool memonly = false, probeonly = false;
    int recordports = 0;
    bool recordsonly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--memory-only") { // a flag, without a value
            memonly = true;
            continue;
        }
        if (a == "--core-host") {
            corehost = true;
            continue;
        }
        if (a == "--probe-only") {
            probeonly = true;
            continue;
        }
        if (a == "--records-only") {
            recordsonly = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string v = argv[++i];
        if (a == "--ports") {
            sizes.clear();
            for (size_t at = 0; at < v.size();) {
                size_t comma = v.find(',', at);
                if (comma == std::string::npos) comma = v.size();
                const int n = std::atoi(v.substr(at, comma - at).c_str());
                if (n > 0) sizes.push_back(n);
                at = comma + 1;
            }
            std::sort(sizes.begin(), sizes.end());
        }
        if (a == "--size") size = std::atol(v.c_str());
        if (a == "--delay-us") s.delayus = std::atol(v.c_str());
        if (a == "--devsim") s.devsim = v;
        if (a == "--cli") s.cli = v;
        if (a == "--image") s.image = v;
        if (a == "--beside") beside = std::max(1, std::atoi(v.c_str()));
        if (a == "--memory") memports = std::atoi(v.c_str());
        if (a == "--memory-size") memsize = std::atol(v.c_str());
        if (a == "--memory-runs") memruns = std::max(1, std::atoi(v.c_str()));
        if (a == "--records") recordports = std::atoi(v.c_str());
    }
    if (corehost) return bench::corehostmain(s.image);
    if (s.devsim.empty() || s.cli.empty() || size <= 0 || size > 65536 || sizes.empty() ||
        memsize <= 0 || memsize > 65536 || (memonly && memports <= 0) ||
        (recordsonly && recordports <= 0)) {
        std::fprintf(stderr, "usage: bench_fleet --devsim PATH --cli PATH [--ports N,N,...] "
                             "[--size BYTES] [--delay-us N] [--beside R] [--probe-only]\n"
                             "                   [--memory N [--memory-size BYTES] "
                             "[--memory-runs R] [--memory-only]]\n"
                             "                   [--records N [--records-only]]\n");
        return 2;
    }
    s.self = argv[0][0] == '/' ? argv[0] : std::string(realpath(argv[0], nullptr));

    char dir[] = "/tmp/bench-fleet-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    bench::precisetimers();
    if (memonly) {
        const bool ok = fleetmemory(s, dir, memports, memsize, memruns);
        rmdir(dir);
        return ok ? 0 : 1;
    }
    s.image = std::string(dir) + "/fw.bin";
    writeimage(s.image, size);
    if (recordsonly) {
        const bool ok = fleetrecords(s, dir, recordports, beside);
        std::remove(s.image.c_str());
        std::remove((std::string(dir) + "/records.jsonl").c_str());
        std::remove((std::string(dir) + "/records.jsonl.sent").c_str());
        rmdir(dir);
        return ok ? 0 : 1;
    }

    auto runline = [](const char* who, const outcome& o) {
        std::printf("INFO   %s run: worst %.2f%% median %.2f%% best %.2f%%, %.1f s\n", who,
                    worstport(o) * 100, median(o.util) * 100, bestport(o) * 100, o.seconds);
        std::printf("INFO     ports:");
        for (double u : o.util) std::printf(" %.1f", u * 100);
        std::printf("\n");
    };
    std::string failure;

    // The fleet's size: the largest N at which the load of the side-by-side run, 2N links of
    // the core alone, keeps 99 % of one link's figure. Beyond it the harness fills the
    // machine, and both sides of that run would measure the harness.
    const outcome one = runlinks(s, 0, 1, 1, false).second;
    const double single = worstport(one);
    runline("one link of the core alone:", one);
    if (!one.ok) failure += one.failure;
    s.ports = sizes.front();
    double kept = 0;
    for (auto it = sizes.begin(); it != sizes.end() && single > 0; ++it) {
        const outcome o = runlinks(s, 0, 2 * *it, *it, false).second;
        const double share = worstport(o) / single;
        std::printf("INFO %d links of the core alone (the load of %d ports side by side): worst "
                    "port %.2f%%, %.1f%% of one link\n",
                    2 * *it, *it, worstport(o) * 100, share * 100);
        runline("core + poll()", o);
        if (!o.ok) failure += o.failure;
        if (share < 0.99 && it != sizes.begin()) break; // the size before it stands
        s.ports = *it;
        kept = share;
        if (share < 0.99) break;
    }
    std::printf("INFO fleet size %d ports (%s)\n", s.ports,
                kept >= 0.99 ? "twice as many core links keep 99% of one link"
                             : "the smallest given: even its twice as many core links keep less "
                               "than 99% of one link");
    // For bench/run, which gives it to the station benchmarks as the size the machine
    // carries.
    std::printf("SIZE\t%d\n", s.ports);
    std::string given;
    for (int k : sizes) given += (given.empty() ? "" : ", ") + std::to_string(k);
    bench::row("fleet: size " + std::to_string(s.ports) + ", " + std::to_string(2 * s.ports) +
                   " links of the core alone, worst port",
               pct(single * kept), pct(single) + " one link alone",
               bench::fmt("%.1f%%", kept * 100),
               kept >= 0.99 ? "largest of " + given + " whose 2N keep >= 99%"
                            : "none of " + given + " at >= 99%: the smallest",
               failure.empty() ? "info" : "FAIL");
    if (probeonly) {
        std::remove(s.image.c_str());
        rmdir(dir);
        return failure.empty() ? 0 : 1;
    }

    // Side by side: the flasher's N ports and N links of the core at once, which side
    // starts first alternating.
    std::vector<outcome> besidetool, besidecore;
    for (int r = 0; r < beside; ++r) {
        auto both = runlinks(s, s.ports, s.ports, s.ports, r % 2 == 0);
        besidetool.push_back(std::move(both.first));
        besidecore.push_back(std::move(both.second));
    }
    std::remove(s.image.c_str());

    // Per side: the mean over its runs of each run's worst port and median port.
    struct side {
        double worst = 0, median = 0, seconds = 0;
        int64_t requests = 0, cpu = 0, waits = 0, preempted = 0;
        std::vector<int64_t> turnaround;
        std::string failure;
    };
    auto sum = [](const std::vector<outcome>& runs) {
        side t;
        for (const outcome& o : runs) {
            t.worst += worstport(o);
            t.median += median(o.util);
            t.seconds += o.seconds;
            t.requests += o.requests;
            t.cpu += o.cpu;
            t.waits += o.waits;
            t.preempted += o.preempted;
            t.turnaround.insert(t.turnaround.end(), o.turnaround.begin(), o.turnaround.end());
            if (!o.ok) t.failure += o.failure;
        }
        const double n = static_cast<double>(runs.size());
        t.worst /= n;
        t.median /= n;
        t.seconds /= n;
        return t;
    };
    auto perrequest = [](int64_t n, int64_t requests) {
        return requests ? static_cast<double>(n) / static_cast<double>(requests) : 0.0;
    };
    const side bc = sum(besidecore), bt = sum(besidetool);
    std::printf("INFO side by side: %d ports of download-cli and %d links of the core at once, "
                "%ld bytes each, device delay %ld us, %d runs; worst port / median port (mean of "
                "the runs): download-cli %.2f%% / %.2f%%, core + poll() %.2f%% / %.2f%% (%.1f s a "
                "run)\n",
                s.ports, s.ports, size, s.delayus, beside, bt.worst * 100, bt.median * 100,
                bc.worst * 100, bc.median * 100, bt.seconds);
    for (int i = 0; i < beside; ++i) {
        const outcome& o = besidetool[static_cast<size_t>(i)];
        const outcome& k = besidecore[static_cast<size_t>(i)];
        const double w = worstport(o);
        const double v = worstport(k);
        std::printf("INFO   run %d, %s first: worst port's share %.1f%%\n", i + 1,
                    i % 2 == 0 ? "download-cli" : "the core", v > 0 ? w / v * 100 : 0.0);
        runline("download-cli ", o);
        runline("core + poll()", k);
    }
    std::printf("INFO context switches per data request, waiting / preempted: download-cli "
                "%.2f / %.2f, core + poll() %.2f / %.2f\n",
                perrequest(bt.waits, bt.requests), perrequest(bt.preempted, bt.requests),
                perrequest(bc.waits, bc.requests), perrequest(bc.preempted, bc.requests));
    std::printf(
        "INFO host turnaround at the wire, median / p90 / p99: download-cli %.0f / %.0f "
        "/ %.0f us, core + poll() %.0f / %.0f / %.0f us\n",
        bench::percentile(bt.turnaround, 0.5) / 1e3, bench::percentile(bt.turnaround, 0.9) / 1e3,
        bench::percentile(bt.turnaround, 0.99) / 1e3, bench::percentile(bc.turnaround, 0.5) / 1e3,
        bench::percentile(bc.turnaround, 0.9) / 1e3, bench::percentile(bc.turnaround, 0.99) / 1e3);
    failure += bc.failure + bt.failure;
    if (!failure.empty()) std::printf("INFO failure:%s\n", failure.c_str());
    const bool failed = !failure.empty();

    const std::string n = std::to_string(s.ports);
    const double share = bc.worst > 0 ? bt.worst / bc.worst : 0;
    bench::row("fleet of " + n + " ports beside " + n + " core links: worst port", pct(bt.worst),
               pct(bc.worst) + " core + poll() at once, its worst port",
               bench::fmt("%.1f%%", share * 100), ">= 99% of ceiling",
               failed          ? "FAIL"
               : share >= 0.99 ? "pass"
                               : "MISS");
    // A request at line rate: the 4-byte request and the 12-byte answer, plus the device's
    // delay; one core keeps as many ports busy as that period holds CPU per request.
    const double period = 16.0 * bench::byteperiod + static_cast<double>(s.delayus) * 1000.0;
    const double cpucli = perrequest(bt.cpu, bt.requests),
                 cpucore = perrequest(bc.cpu, bc.requests);
    bench::row("fleet: ports per core at line rate, download-cli",
               bench::fmt("%.0f", cpucli > 0 ? period / cpucli : 0),
               bench::us(period) + " a request / " + bench::us(cpucli) + " CPU a request (core " +
                   bench::us(cpucore) + ")",
               "-", "(information)", failed ? "FAIL" : "info");

    // The fleet's memory against one port's, with an image of its own.
    const bool memok = memports <= 0 || fleetmemory(s, dir, memports, memsize, memruns);
    rmdir(dir);
    return failed || !memok ? 1 : 0;
}
