// The benchmarks' wire between a host and the device simulator, and what its byte times
// tell: a pseudo-terminal has no baud rate, so two threads (at real-time priority when
// allowed, like the simulator, since both stand in for hardware) pass every byte on one at
// a time, each at the moment its stop bit would end on a real 38400 baud 8O1 line (11 bits,
// 286.458 us a byte, one byte after another), in both directions, and note the time of each.
// Also the core alone as a host under a plain poll() loop, and the simulator as a child.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "common.h"
#include "link/link.h"

namespace bench {

constexpr int64_t byteperiod = 286458; // ns: 11 bits at 38400 baud

// One direction of the wire.
struct direction {
    int src = -1;
    int dst = -1;
    int stopfd = -1;
    std::vector<int64_t> took; // when the wire read each byte from the sender
    std::vector<int64_t> gave; // when it handed the byte to the receiver

    bool rt = false;

    void run() {
        bench::precisetimers();
        rt = bench::realtime();
        took.reserve(1 << 20);
        gave.reserve(1 << 20);
        int64_t freeat = 0; // the line is busy until then
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{src, POLLIN, 0}, {stopfd, POLLIN, 0}};
            // Bytes already waiting were written while the line was still busy.
            bool queued = poll(p, 2, 0) > 0 && (p[0].revents & POLLIN);
            if (!queued && poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(src, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return; // the far side hung up
            int64_t t = nowns();
            if (queued) t = std::min(t, std::max(freeat, int64_t(0)));
            for (ssize_t i = 0; i < n; ++i) {
                const int64_t end = std::max(t, freeat) + byteperiod;
                bench::sleepuntil(end);
                if (!bench::writeall(dst, buf + i, 1)) return;
                took.push_back(t);
                gave.push_back(nowns());
                freeat = end;
            }
        }
    }
};

struct wire {
    direction tohost, todevice;
    int stoppipe[2] = {-1, -1};
    std::thread a, b;

    void start(int hostfd, int devicefd) {
        if (pipe2(stoppipe, O_CLOEXEC) != 0) return;
        todevice.src = hostfd;
        todevice.dst = devicefd;
        tohost.src = devicefd;
        tohost.dst = hostfd;
        todevice.stopfd = tohost.stopfd = stoppipe[0];
        a = std::thread([this] { todevice.run(); });
        b = std::thread([this] { tohost.run(); });
    }
    void stop() {
        if (stoppipe[1] >= 0) {
            (void)!::write(stoppipe[1], "x", 1);
            a.join();
            b.join();
            close(stoppipe[0]);
            close(stoppipe[1]);
            stoppipe[0] = stoppipe[1] = -1;
        }
    }
};

struct analysis {
    bool ok = false;
    int64_t elapsed = 0, limit = 0, nominal = 0;
    int64_t hostbytes = 0, devicebytes = 0, requests = 0;
    int64_t devicedelay = 0;         // first byte of each request taken, less the frame before it
    int64_t deviceturns = 0;         // last byte of each request given, less the frame before it
    std::vector<int64_t> turnaround; // line idle waiting for the host, per request
    std::vector<int64_t> asked;      // when each request's last byte reached the host
};

// Everything between the first host byte taken at or after `from` and the last byte the
// device sent.
analysis analyse(const wire& w, int64_t from, int64_t delayns) {
    analysis r;
    const auto& h = w.todevice;
    const auto& d = w.tohost;
    size_t h0 = 0;
    while (h0 < h.took.size() && h.took[h0] < from) ++h0;
    size_t d0 = 0;
    while (d0 < d.took.size() && d.took[d0] < from) ++d0;
    if (h0 == h.took.size() || d0 == d.took.size()) return r;
    const int64_t first = h.took[h0];
    const int64_t last = d.gave.back();
    size_t h1 = h0;
    while (h1 < h.took.size() && h.took[h1] <= last) ++h1;
    r.hostbytes = static_cast<int64_t>(h1 - h0);
    r.devicebytes = static_cast<int64_t>(d.took.size() - d0);

    // A request is a run of device bytes with no host byte reaching the device between
    // them. The device's turn runs from the last host byte that reached it to the last
    // byte of the request; the host's turnaround from there to the first host byte after.
    size_t hi = h0; // host bytes [h0, hi) have reached the device
    size_t k = d0;
    while (k < d.took.size()) {
        while (hi < h1 && h.gave[hi] <= d.took[k]) ++hi;
        size_t e = k; // last byte of this request
        while (e + 1 < d.took.size() && (hi >= h1 || h.gave[hi] > d.took[e + 1])) ++e;
        ++r.requests;
        r.asked.push_back(d.gave[e]);
        if (hi > h0) {
            r.devicedelay += d.took[k] - h.gave[hi - 1];
            r.deviceturns += d.gave[e] - h.gave[hi - 1];
        }
        size_t next = hi;
        while (next < h1 && h.took[next] < d.gave[e]) ++next;
        if (next < h1) r.turnaround.push_back(h.took[next] - d.gave[e]);
        k = e + 1;
    }
    r.elapsed = last - first;
    r.limit = r.hostbytes * byteperiod + r.deviceturns;
    r.nominal = (r.hostbytes + r.devicebytes) * byteperiod + r.requests * delayns;
    r.ok = true;
    return r;
}

// The core alone as host and line, from a poll() loop: no Qt, no window, no monitor.
// The core is made with it as both: serialsr::link core(&h, &h).
struct corehost : serialsr::host, serialsr::wire {
    int fd = -1;
    bool done = false;     // the pass is over
    bool complete = false; // ... with the whole image out
    size_t rows = 0;
    bool write(const std::string& f) override { return bench::writeall(fd, f.data(), f.size()); }
    void monitorrow(const std::string&) override { ++rows; }
    void ended(serialsr::outcome o, uint64_t, uint64_t) override {
        done = true;
        complete = o == serialsr::outcome::complete;
    }
};

// The operator's Restart once the pass is over, as the window sends it: the ticks of the
// acknowledgement wait are counted here, not waited for (the restart is outside the time).
// The press waits while its frame has not gone out.
inline void restartnow(serialsr::link& core) {
    core.pressrestart();
    for (int i = 0; i < 4 * serialsr::ackticks && core.current() == serialsr::state::restarting;
         ++i)
        core.tick();
}

// The reference links of a benchmark in one process, as the front ends hold their ports in
// one (the benchmarks' own --core-host): the core alone over each pseudo-terminal whose path
// arrives on stdin (a line each), each started as its path arrives: protocol 3 with 256-byte
// blocks, Send at once, one bare poll() loop for all of them, each device's restart frame
// after its last request. Ends once stdin has closed and every link is done; exit 0 when
// every link sent the whole image.
inline int corehostmain(const std::string& image) {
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
    const int64_t until = nowns() + 600000000000;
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

struct devsimproc {
    pid_t pid = -1;
    int out = -1;
    std::string port;
    std::string text;

    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        // Its pacing sleeps inherit this thread's timer slack.
        const int oldslack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        bench::precisetimers();
        pid = bench::start(args, fds[1]);
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(oldslack), 0UL, 0UL, 0UL);
        close(fds[1]);
        out = fds[0];
        if (pid < 0) return false;
        const int64_t until = nowns() + 10000000000;
        while (text.find('\n') == std::string::npos && nowns() < until) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        const size_t nl = text.find('\n');
        if (nl == std::string::npos || text.compare(0, 5, "PORT ") != 0) return false;
        port = text.substr(5, nl - 5);
        text.erase(0, nl + 1);
        return true;
    }
    long slack() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/timerslack_ns");
        long v = -1;
        in >> v;
        return v;
    }
    // Waits for the simulator to end and returns its summary.
    std::map<std::string, std::string> finish(int ms) {
        const int64_t until = nowns() + int64_t(ms) * 1000000;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            int r = poll(&p, 1, 100);
            if (r > 0) {
                char buf[1024];
                ssize_t n = ::read(out, buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, static_cast<size_t>(n));
            }
            if (nowns() > until) {
                kill(pid, SIGTERM);
                break;
            }
        }
        waitpid(pid, nullptr, 0);
        pid = -1;
        std::map<std::string, std::string> kv;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(at, nl - at);
            size_t eq = line.find('=');
            if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl + 1;
        }
        return kv;
    }
    ~devsimproc() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// One slot of a station run: a simulator, the wire and the host's side of it; the link
// DIR/slotK once plugged in.
struct slot {
    devsimproc sim;
    int devicefd = -1;
    ptypair host;
    wire w;
    std::string path;
    bool plugged = false;
    // The simulator (protocol 3, 256-byte blocks, the image, the device's delay, giving up
    // after idlems without a frame) at real-time priority, and the wire between it and the
    // host's side; what went wrong, or nothing.
    std::string start(const std::string& devsim, const std::string& image, long delayus,
                      int idlems) {
        const std::vector<std::string> args = {devsim,
                                               "--protocol",
                                               "3",
                                               "--block",
                                               "256",
                                               "--expect",
                                               image,
                                               "--delay-us",
                                               std::to_string(delayus),
                                               "--idle-ms",
                                               std::to_string(idlems),
                                               "--quiet"};
        if (!sim.start(args) || !host.ok()) return "a simulator or a pseudo-terminal did not start";
        devicefd = ::open(sim.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (devicefd < 0) return "cannot open a simulator's pseudo-terminal";
        rawfd(devicefd);
        realtime(sim.pid);
        w.start(host.master, devicefd);
        return {};
    }
    // A slot that stood by unused: its simulator ended, its wire stopped.
    void stopidle() {
        kill(sim.pid, SIGTERM);
        sim.finish(5000);
        w.stop();
    }
    ~slot() {
        w.stop();
        if (devicefd >= 0) ::close(devicefd);
        if (plugged) ::unlink(path.c_str());
    }
};

// A flasher's CPU time read at a moment, both in nanoseconds.
struct cpusample {
    int64_t at = 0, cpu = 0;
};

} // namespace bench
