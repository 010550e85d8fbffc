// Link utilisation: a whole transfer against the device simulator pacing its bytes at
// 38400 baud 8O1 with a device delay before each request, compared with the line-rate
// limit of the same exchanges.
//
// A pseudo-terminal has no baud rate: what the tool writes reaches the simulator at once.
// So the host and the simulator are joined by a wire: two threads (at real-time priority
// when allowed, like the simulator, since both stand in for hardware) that pass every byte on
// one at a time, each at the moment its stop bit would end on a real 38400 baud 8O1 line
// (11 bits, 286.458 us a byte, one byte after another), in both directions. The wire also
// keeps the time of every byte, and the analysis uses those times:
//   elapsed   from the first byte of the first frame the host sends after Send to the
//             last byte of the device's last request;
//   limit     the host's bytes x 11 / 38400 s, plus the device's whole turn before each
//             request: from the last byte of a frame reaching the device to the last
//             byte of its request reaching the host (its delay, its 4 bytes at line
//             rate, and whatever the simulator's own timing adds to them);
//   ratio     limit / elapsed: the share of the time the line could not have been idle.
// What is left is the host's turnaround and the wire's own wake-up latency on the host's
// side. The host is one of
//   window  the real main window in this process, Send clicked once the start frame's
//           acknowledgement wait is over;
//   cli     download-cli as a child process on the wire's host side, with the protocol and
//           the image as an operator gives them (its first frame after the start frame's
//           wait plays the part of the window's Send);
//   core    the core driven from a plain poll() loop without Qt, which measures the wire's
//           own latency: the ceiling this harness allows on this machine at this moment.
// bench/run sets the window's and download-cli's ratios against the ceiling's of the same
// run. The nominal limit, every byte at line rate plus exactly the configured delay per
// request, is printed beside the limit.
//
// bench_link --host window|cli|core --protocol 1|3 --size BYTES --delay-us N --devsim PATH
//            [--cli PATH] [--busy N]
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <map>
#include <poll.h>
#include <thread>

#include "app/monitormodel.h"
#include "common.h"
#include "link/frames.h"
#include "link/link.h"
#include "link/products.h"
#include "window.h"
#include "wire.h"

namespace {

using bench::analyse;
using bench::analysis;
using bench::byteperiod;
using bench::corehost;
using bench::devsimproc;
using bench::nowns;
using bench::wire;

// Notes when a button becomes enabled: the window's end of the transfer.
struct enabledwatch : QObject {
    QWidget* w;
    QEventLoop* loop;
    int64_t at = 0;
    enabledwatch(QWidget* widget, QEventLoop* l) : w(widget), loop(l) {
        w->installEventFilter(this);
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == w && e->type() == QEvent::EnabledChange && w->isEnabled() && at == 0) {
            at = nowns();
            loop->quit();
        }
        return false;
    }
};

// Processes that keep a core busy each, as other programs on the operator's computer would.
struct spinners {
    std::vector<pid_t> pids;
    explicit spinners(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the benchmark
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~spinners() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
};

// Runs the event loop for a while. (QCoreApplication::quit would close the window.)
void wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    std::string hostkind = "window", devsimpath, clipath;
    int protocol = 1, busy = 0;
    long size = 65536, delayus = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--host") hostkind = v;
        if (a == "--protocol") protocol = std::atoi(v.c_str());
        if (a == "--size") size = std::atol(v.c_str());
        if (a == "--delay-us") delayus = std::atol(v.c_str());
        if (a == "--devsim") devsimpath = v;
        if (a == "--cli") clipath = v;
        if (a == "--busy") busy = std::max(0, std::atoi(v.c_str()));
    }
    if (devsimpath.empty() || (protocol != 1 && protocol != 3) ||
        (hostkind != "window" && hostkind != "core" && hostkind != "cli") ||
        (hostkind == "cli" && clipath.empty())) {
        std::fprintf(stderr, "usage: bench_link --devsim PATH [--host window|cli|core] "
                             "[--cli PATH] [--protocol 1|3] [--size BYTES] [--delay-us N] "
                             "[--busy N]\n");
        return 2;
    }
    // Other work on the computer: spinning processes at normal priority, started before
    // anything else (so they inherit nothing but the defaults) and stopped at the end.
    spinners spin(busy);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window needs an application object; the core host runs without any event loop.
    QApplication app(argc, argv);

    bench::windowrig rig; // also the temporary folder for the image
    const QString image = rig.image(size, 7);
    devsimproc sim;
    const std::vector<std::string> simargs = {devsimpath,
                                              "--protocol",
                                              std::to_string(protocol),
                                              "--block",
                                              "256",
                                              "--expect",
                                              image.toStdString(),
                                              "--pace",
                                              "--delay-us",
                                              std::to_string(delayus),
                                              "--idle-ms",
                                              "5000",
                                              "--quiet"};
    if (!sim.start(simargs)) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 2;
    }
    const int devicefd = ::open(sim.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ptypair hostpair;
    if (devicefd < 0 || !hostpair.ok()) {
        std::fprintf(stderr, "cannot open the pseudo-terminals\n");
        return 2;
    }
    bench::rawfd(devicefd);
    const bool simrt = bench::realtime(sim.pid);
    std::printf("INFO simulator timer slack %ld ns, %s priority\n", sim.slack(),
                simrt ? "real-time" : "normal");
    wire w;
    w.start(hostpair.master, devicefd);

    int64_t from = 0, done = 0;
    std::string failure;
    size_t rows = 0;
    size_t skipbytes = 0; // the host's bytes before its transfer (download-cli's start frame)
    if (hostkind == "core") {
        corehost h;
        h.fd = hostpair.slave;
        serialsr::link core(&h, &h);
        core.setprotocol(protocol, 255);
        std::string why;
        // Protocol 1 sends its start frame with the choice, as the window does.
        if (core.chooseimage(image.toStdString(), why) != serialsr::choice::opened) {
            std::fprintf(stderr, "cannot open the image: %s\n", why.c_str());
            return 2;
        }
        if (serialsr::traits(protocol).startonselection) {
            bench::sleepuntil(nowns() + 300000000);
            for (int i = 0; i < serialsr::ackticks; ++i) core.tick();
        }
        from = nowns();
        // Send on an idle link: protocol 1's first data frame, protocol 3's start frame.
        if (const std::string refused = core.presssend(); !refused.empty()) {
            std::fprintf(stderr, "Send refused: %s\n", refused.c_str());
            return 2;
        }
        char buf[4096];
        const int64_t until = nowns() + 600000000000;
        while (!h.done && nowns() < until) {
            pollfd p{h.fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            ssize_t n = ::read(h.fd, buf, sizeof buf);
            if (n > 0) core.datain(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
        }
        done = nowns();
        if (!h.done)
            failure = "the transfer did not end";
        else if (!h.complete)
            failure = "the transfer ended short of the image";
        bench::restartnow(core);
        rows = h.rows;
        core.sethost(nullptr);
    } else if (hostkind == "cli") {
        // As an operator starts it; its progress lines go nowhere.
        std::vector<std::string> args{clipath, "--port", hostpair.path, "--protocol",
                                      std::to_string(protocol)};
        if (serialsr::traits(protocol).blocks) {
            args.push_back("--block");
            args.push_back("256");
        }
        for (const char* a : {"--restart", "--idle", "30"}) args.push_back(a);
        args.push_back(image.toStdString());
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int64_t started = nowns();
        const pid_t pid = bench::start(args, devnull);
        if (devnull >= 0) ::close(devnull);
        int status = -1;
        if (pid > 0) {
            const int64_t until = nowns() + 600000000000;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (nowns() > until) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    failure = " the transfer did not end";
                    break;
                }
                usleep(10000);
            }
            done = nowns();
        }
        if (pid <= 0)
            failure = " download-cli did not start";
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failure += " download-cli ended with status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        from = started;
        // Where the start frame goes out with the image, the transfer begins with the first
        // frame after it (in the window: after Send); found once the wire has stopped.
        if (serialsr::traits(protocol).startonselection) skipbytes = frames::start(protocol).size();
    } else {
        if (!rig.open(hostpair.path)) {
            std::fprintf(stderr, "the window did not open its port\n");
            return 2;
        }
        bench::windowrig::choose(bench::productrow(protocol, 255), image);
        // The operator's click comes well after the start frame's acknowledgement wait.
        wait(400);
        QEventLoop loop;
        enabledwatch watch(Main()->Restart1, &loop);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        from = nowns();
        Main()->download->click();
        if (watch.at == 0) loop.exec();
        done = watch.at;
        if (done == 0) failure = "the transfer did not end";
        wait(400);
        Main()->Restart1->click();
        wait(100);
        rows = static_cast<size_t>(Main()->monitorrows->rowCount());
        if (!rig.messages.isEmpty()) failure = "message: " + rig.messages.join('|').toStdString();
    }

    auto summary = sim.finish(10000);
    w.stop();
    std::printf("INFO wire at %s priority\n",
                w.tohost.rt && w.todevice.rt ? "real-time" : "normal");
    close(devicefd);
    if (skipbytes > 0 && w.todevice.took.size() > skipbytes) from = w.todevice.took[skipbytes];

    const analysis r = analyse(w, from, delayus * 1000);
    if (summary["match"] != "yes") failure += " image rebuilt by the simulator differs";
    if (summary["badframes"] != "0") failure += " bad frames " + summary["badframes"];
    if (!r.ok) failure += " no traffic seen";

    const double util = r.elapsed > 0 ? static_cast<double>(r.limit) / r.elapsed : 0;
    std::printf(
        "INFO %s protocol %d, %ld bytes, device delay %ld us: elapsed %.3f s, limit %.3f s "
        "(nominal %.3f s), requests %lld, host bytes %lld, device bytes %lld, device "
        "delay mean %.1f us, device turn mean %.1f us, host turnaround at the wire "
        "median %.1f us p99 %.1f us max %.1f us, transfer %.3f s click to end, rows %zu, "
        "simulator: match=%s frames=%s data=%s blockwrites=%s\n",
        hostkind.c_str(), protocol, size, delayus, r.elapsed / 1e9, r.limit / 1e9, r.nominal / 1e9,
        static_cast<long long>(r.requests), static_cast<long long>(r.hostbytes),
        static_cast<long long>(r.devicebytes), r.requests ? r.devicedelay / 1e3 / r.requests : 0.0,
        r.requests ? r.deviceturns / 1e3 / r.requests : 0.0,
        bench::percentile(r.turnaround, 0.5) / 1e3, bench::percentile(r.turnaround, 0.99) / 1e3,
        bench::percentile(r.turnaround, 1.0) / 1e3, (done - from) / 1e9, rows,
        summary["match"].c_str(), summary["frames"].c_str(), summary["data"].c_str(),
        summary["blockwrites"].c_str());
    if (!failure.empty()) std::printf("INFO failure:%s\n", failure.c_str());

    const bool core = hostkind == "core";
    const std::string label = "link utilisation P" + std::to_string(protocol) + ", " +
                              (core ? "core + poll() (harness ceiling)" : hostkind) +
                              (size == 65536 ? "" : ", " + std::to_string(size / 1024) + " KiB") +
                              (busy > 0 ? ", " + std::to_string(busy) + " spinning" : "");
    // For bench/run, which sets runs under the same load against each other.
    std::printf("UTIL\t%s\t%lld\t%lld\t%s\n", hostkind.c_str(), static_cast<long long>(r.limit),
                static_cast<long long>(r.elapsed), failure.empty() ? "ok" : "FAIL");
    // The target is a share of the ceiling, which bench/run computes from the UTIL lines.
    bench::row(label, bench::fmt("%.3f s", r.elapsed / 1e9),
               bench::fmt("%.3f s line limit", r.limit / 1e9) +
                   bench::fmt(" (%.3f s nominal)", r.nominal / 1e9),
               bench::fmt("%.2f%%", util * 100), core ? "(ceiling)" : "(information)",
               failure.empty() ? "info" : "FAIL");
    return failure.empty() ? 0 : 1;
}
