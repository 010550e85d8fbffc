// A fleet: N ports flashed at once by one download-cli call, each port against its own
// device simulator pacing its bytes at 38400 baud 8O1 and waiting before each request,
// joined to it by the benchmarks' wire (wire.h), so that every byte costs line time.
//
// The reference is the same N links driven by the core alone under a bare poll() loop, one
// process per link (the core holds one transfer per process, as download-cli's ports do),
// measured just before and just after the flasher, in the same run: the ceiling this harness
// allows for N links on this machine at this moment. For each port the wire gives the line
// limit and the elapsed time as in bench_link; the figure is the worst port's share of the
// ceiling. The CPU time of the flasher's processes (the parent and one child per port) per
// data request is printed beside the core's.
//
// bench_fleet --ports N --size BYTES --delay-us N --devsim PATH --cli PATH
// bench_fleet --core-host PTY --image PATH   (one link of the reference, started by the above)
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"
#include "wire.h"

namespace {

using bench::nowns;

// One link of the reference: the core over the pseudo-terminal at pty, protocol 3 with
// 256-byte blocks, until the device's last request; then the restart frame.
int corehostmain(const std::string& pty, const std::string& image) {
    const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || !bench::rawfd(fd)) return 2;
    bench::corehost h;
    h.fd = fd;
    serialsr::reset();
    serialsr::protocol = 3;
    serialsr::blocklen = 255;
    std::string why;
    if (!serialsr::openimage(image, why)) {
        std::fprintf(stderr, "cannot open the image: %s\n", why.c_str());
        return 2;
    }
    serialsr::sethost(&h);
    serialsr::startdownload();
    char buf[4096];
    const int64_t until = nowns() + 600000000000;
    while (!h.done && nowns() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) serialsr::datain(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
    }
    serialsr::restartdevice();
    tcdrain(fd);
    serialsr::sethost(nullptr);
    ::close(fd);
    return h.done ? 0 : 1;
}

struct link {
    bench::devsimproc sim;
    int devicefd = -1;
    ptypair host;
    bench::wire w;
    ~link() {
        w.stop();
        if (devicefd >= 0) ::close(devicefd);
    }
};

struct outcome {
    bool ok = true;
    std::string failure;
    std::vector<double> util; // per port: line limit / elapsed
    int64_t requests = 0;
    int64_t cpu = 0; // ns, every process of the host
    double seconds = 0;
};

int64_t cpuof(const rusage& ru) {
    auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Waits for pid and adds its CPU time (its own and its waited-for children's).
bool reap(pid_t pid, int64_t& cpu) {
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    cpu += cpuof(ru);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct setup {
    std::string self, devsim, cli, image;
    int ports = 16;
    long delayus = 1000;
};

// One run of all the links at once, with the flasher (cli) or the core as host.
outcome runonce(const setup& s, bool cli) {
    outcome r;
    std::vector<std::unique_ptr<link>> links;
    for (int i = 0; i < s.ports; ++i) {
        auto l = std::make_unique<link>();
        const std::vector<std::string> args = {
            s.devsim,    "--protocol", "3",      "--block",    "256",
            "--expect",  s.image,      "--pace", "--delay-us", std::to_string(s.delayus),
            "--idle-ms", "2000",       "--quiet"};
        if (!l->sim.start(args) || !l->host.ok()) {
            r.ok = false;
            r.failure = "a simulator or a pseudo-terminal did not start";
            return r;
        }
        l->devicefd = ::open(l->sim.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (l->devicefd < 0) {
            r.ok = false;
            r.failure = "cannot open a simulator's pseudo-terminal";
            return r;
        }
        bench::rawfd(l->devicefd);
        bench::realtime(l->sim.pid);
        l->w.start(l->host.master, l->devicefd);
        links.push_back(std::move(l));
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int64_t from = nowns();
    int64_t cpu = 0;
    bool hostsok = true;
    if (cli) {
        std::vector<std::string> args{s.cli};
        for (const auto& l : links) {
            args.push_back("--port");
            args.push_back(l->host.path);
        }
        for (const char* a : {"--protocol", "3", "--block", "256", "--restart", "--idle", "30"})
            args.push_back(a);
        args.push_back(s.image);
        const pid_t pid = bench::start(args, devnull);
        hostsok = pid > 0 && reap(pid, cpu);
    } else {
        std::vector<pid_t> pids;
        for (const auto& l : links)
            pids.push_back(
                bench::start({s.self, "--core-host", l->host.path, "--image", s.image}, devnull));
        for (pid_t pid : pids) hostsok = pid > 0 && reap(pid, cpu) && hostsok;
    }
    r.seconds = (nowns() - from) / 1e9;
    if (devnull >= 0) ::close(devnull);
    if (!hostsok) r.failure += " a host process failed;";
    r.cpu = cpu;
    for (auto& l : links) {
        auto summary = l->sim.finish(15000);
        l->w.stop();
        const bench::analysis a = bench::analyse(l->w, from, s.delayus * 1000);
        if (summary["match"] != "yes") r.failure += " an image rebuilt by a simulator differs;";
        if (summary["badframes"] != "0") r.failure += " bad frames;";
        if (!a.ok || a.elapsed <= 0) {
            r.failure += " no traffic on a link;";
            continue;
        }
        r.util.push_back(static_cast<double>(a.limit) / static_cast<double>(a.elapsed));
        r.requests += a.requests;
    }
    r.ok = r.failure.empty();
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

std::string pct(double v) {
    return bench::fmt("%.2f%%", v * 100);
}

} // namespace

int main(int argc, char** argv) {
    setup s;
    long size = 16384;
    std::string corepty;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--ports") s.ports = std::max(1, std::atoi(v.c_str()));
        if (a == "--size") size = std::atol(v.c_str());
        if (a == "--delay-us") s.delayus = std::atol(v.c_str());
        if (a == "--devsim") s.devsim = v;
        if (a == "--cli") s.cli = v;
        if (a == "--core-host") corepty = v;
        if (a == "--image") s.image = v;
    }
    if (!corepty.empty()) return corehostmain(corepty, s.image);
    if (s.devsim.empty() || s.cli.empty() || size <= 0 || size > 65536) {
        std::fprintf(stderr, "usage: bench_fleet --devsim PATH --cli PATH [--ports N] "
                             "[--size BYTES] [--delay-us N]\n");
        return 2;
    }
    s.self = argv[0][0] == '/' ? argv[0] : std::string(realpath(argv[0], nullptr));

    char dir[] = "/tmp/bench-fleet-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    s.image = std::string(dir) + "/fw.bin";
    {
        std::vector<char> bytes(static_cast<size_t>(size));
        unsigned x = 7;
        for (char& c : bytes) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        std::ofstream out(s.image, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bench::precisetimers();

    // The ceiling just before and just after the flasher, under the same conditions.
    const outcome before = runonce(s, false);
    const outcome tool = runonce(s, true);
    const outcome after = runonce(s, false);
    std::remove(s.image.c_str());
    rmdir(dir);

    std::vector<double> ceilingruns = before.util;
    ceilingruns.insert(ceilingruns.end(), after.util.begin(), after.util.end());
    const double ceiling = mean(ceilingruns);
    const double worst =
        tool.util.empty() ? 0 : *std::min_element(tool.util.begin(), tool.util.end());
    const double cpucli = tool.requests ? static_cast<double>(tool.cpu) / tool.requests : 0;
    const double cpucore = before.requests + after.requests
                               ? static_cast<double>(before.cpu + after.cpu) /
                                     static_cast<double>(before.requests + after.requests)
                               : 0;
    std::printf(
        "INFO fleet of %d ports, %ld bytes each, device delay %ld us: download-cli "
        "%.1f s, utilisation worst %.2f%% median %.2f%% best %.2f%%; core + poll() "
        "before: median %.2f%% min %.2f%% (%.1f s), after: median %.2f%% min %.2f%% "
        "(%.1f s); requests %lld (cli), CPU %.3f s (cli) %.3f s (core, both runs)\n",
        s.ports, size, s.delayus, tool.seconds, worst * 100, median(tool.util) * 100,
        tool.util.empty() ? 0.0 : *std::max_element(tool.util.begin(), tool.util.end()) * 100,
        median(before.util) * 100,
        before.util.empty() ? 0.0 : *std::min_element(before.util.begin(), before.util.end()) * 100,
        before.seconds, median(after.util) * 100,
        after.util.empty() ? 0.0 : *std::min_element(after.util.begin(), after.util.end()) * 100,
        after.seconds, static_cast<long long>(tool.requests), tool.cpu / 1e9,
        (before.cpu + after.cpu) / 1e9);
    std::string failure;
    for (const outcome* o : {&before, &tool, &after})
        if (!o->ok) failure += o->failure;
    if (!failure.empty()) std::printf("INFO failure:%s\n", failure.c_str());

    const bool target = s.ports == 16;
    const std::string label = "fleet of " + std::to_string(s.ports) + " ports";
    const double share = ceiling > 0 ? worst / ceiling : 0;
    std::string verdict = target ? (share >= 0.99 ? "pass" : "MISS") : "info";
    if (!failure.empty()) verdict = "FAIL";
    bench::row(label + ": link utilisation, worst port", pct(worst),
               pct(ceiling) + " core + poll(), same links", bench::fmt("%.1f%%", share * 100),
               target ? ">= 99% of ceiling" : "(information)", verdict);
    bench::row(label + ": CPU per data request, download-cli", bench::us(cpucli),
               bench::us(cpucore) + " core + poll()",
               bench::fmt("%.1fx", cpucore > 0 ? cpucli / cpucore : 0), "(information)",
               failure.empty() ? "info" : "FAIL");
    return failure.empty() ? 0 : 1;
}
