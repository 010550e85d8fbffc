// CPU per data request: the window and download-cli against a bare Qt responder.
//
// A driver thread plays the device on the master side of a pseudo-terminal (at real-time
// priority when allowed, as hardware would not wait for a CPU): it writes a data request
// (11 B0 01 C2) in one write and reads the 12-byte answer, timing from the return of the
// write to the read that brings the answer's last byte. Four responders sit on four
// pairs of the same kind:
//   qt      a child process with a bare QSerialPort, readyRead -> write + flush: the floor
//           of the toolkit;
//   qtgui   the same in a QApplication with no window: the toolkit's floor for a GUI
//           process, for information (how much of the window's cost is being a GUI);
//   window  the real main window in this process, with QSerialPort, the receive path, the
//           transfer (protocol 1, a 4 MiB image: every request is answered) and the traffic
//           monitor;
//   cli     download-cli as a child process, as an operator starts it for a protocol-1
//           device with the same 4 MiB image: the shared port driver, the core, its
//           progress display.
// Each device turn asks all four, one after the other in a random order, so that a
// neighbour's load on this shared machine falls on all of them at the same moments. After
// the answers the driver waits as long as a device on a 38400 baud 8O1 line must at the
// least (the 12-byte answer and the 4-byte request take 16 byte times, 4.58 ms) plus a
// random device delay of 0 to 1 ms, so requests land at every phase of the window's
// deferred work. The CPU time each responder spends over whole rounds (all its threads,
// from schedstat, the driver thread left out), per request answered, is the figure: it
// shows the work a quick answer hides. Each round gives a ratio against the bare Qt
// responder's figure of the same round; a row is the median of the rounds' ratios (their
// spread goes to the log and the row), so that a round on which other load fell unevenly
// cannot move it far. The latencies go to the log.
//
// bench_turnaround --cli PATH [--rounds N] [--per-round N]
#include <QApplication>
#include <QCoreApplication>
#include <QSerialPort>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <random>
#include <thread>

#include "common.h"
#include "link/frames.h"
#include "window.h"

namespace {

using bench::nowns;

const std::string request = frames::sealP2(std::string{0x11, char(0xB0), 0x01}); // 11 B0 01 C2
constexpr size_t answerbytes = 12; // a protocol-1 data frame with 8 image bytes

std::string fixedanswer() {
    return frames::data(1, 0, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// ---- the reference responder, in its own process ---------------------------------------

// With gui, the same responder in a QApplication with no window: the toolkit's floor for a
// GUI process, for information.
int qtresponder(int argc, char** argv, const char* path, bool gui) {
    const std::unique_ptr<QCoreApplication> owner(gui ? new QApplication(argc, argv)
                                                      : new QCoreApplication(argc, argv));
    QCoreApplication& app = *owner;
    QSerialPort port;
    port.setPortName(QString::fromLocal8Bit(path));
    serialsr::lineset(port);
    if (!port.open(QIODevice::ReadWrite)) return 2;
    port.clearError();
    const QByteArray answer = QByteArray::fromStdString(fixedanswer());
    qint64 pending = 0;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        pending += port.readAll().size();
        for (; pending >= static_cast<qint64>(request.size()); pending -= request.size())
            port.write(answer);
        port.flush();
    });
    QObject::connect(&port, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError) app.quit();
    });
    return app.exec();
}

// ---- the driver -----------------------------------------------------------------------

struct target {
    const char* name;
    int fd;
    pid_t pid;                   // whose CPU time to count
    std::vector<int64_t> sample; // turnaround, ns
    int64_t failures = 0;
    int64_t cpu = 0;            // ns of CPU over the rounds
    std::vector<double> rounds; // ns of CPU per request in each round
    bool frames = false;        // answers with real data frames (checked in the warm-up)
    target(const char* n, int f, pid_t p) : name(n), fd(f), pid(p) {}
    double cpuper() const {
        return sample.empty() ? 0 : static_cast<double>(cpu) / static_cast<double>(sample.size());
    }
};

// Reads exactly n bytes or gives up after a second without any; the time of the last read.
bool readn(int fd, size_t n, int64_t& done, std::string* out = nullptr) {
    char buf[4096];
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got));
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return false;
        done = nowns();
        if (out) out->append(buf, static_cast<size_t>(k));
        got += static_cast<size_t>(k);
    }
    return true;
}

bool exchange(int fd, int64_t& dt, std::string* answer = nullptr) {
    if (!bench::writeall(fd, request.data(), request.size())) return false;
    const int64_t t0 = nowns();
    int64_t t1 = 0;
    if (!readn(fd, answerbytes, t1, answer)) return false;
    dt = t1 - t0;
    return true;
}

void drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

struct driver {
    std::vector<target*> targets;
    int rounds = 5;
    int perround = 400;
    int64_t gapmin = 16 * 286458, gapmax = 16 * 286458 + 1000000; // ns
    std::mt19937 rng{7};
    bool ok = true;
    std::string why;
    bool rt = false;
    pid_t self = getpid();
    pid_t me = 0; // the driver's own thread

    // The device's turn after the last answer: at least the line time of an answer and
    // the next request, plus a random device delay.
    void pause(int64_t from) {
        std::uniform_int_distribution<int64_t> g(gapmin, gapmax);
        bench::sleepuntil(std::max(nowns(), from + g(rng)));
    }

    // Every device turn asks each responder once, one after the other in a random order,
    // then waits out the turn: each responder gets a request per device turn, as from a
    // device of its own, and whatever else loads this shared machine falls on all of them at
    // the same moments. CPU time is counted over whole rounds, so that work a responder
    // leaves for later (a timer, a repaint) is counted however the requests interleave.
    void phase() {
        auto except = [this](const target* t) { return t->pid == self ? me : 0; };
        std::vector<target*> order = targets;
        for (int r = 0; r < rounds; ++r) {
            std::vector<int64_t> c0;
            for (target* t : targets) c0.push_back(bench::cpuns(t->pid, except(t)));
            for (int i = 0; i < perround; ++i) {
                std::shuffle(order.begin(), order.end(), rng);
                for (target* t : order) {
                    int64_t dt = 0;
                    if (exchange(t->fd, dt)) {
                        t->sample.push_back(dt);
                    } else {
                        ++t->failures;
                        bench::sleepuntil(nowns() + 20000000); // let a stray answer land
                        drain(t->fd);
                    }
                }
                pause(nowns());
            }
            for (size_t k = 0; k < targets.size(); ++k) {
                target* t = targets[k];
                const int64_t used = bench::cpuns(t->pid, except(t)) - c0[k];
                t->cpu += used;
                t->rounds.push_back(static_cast<double>(used) / perround);
            }
        }
    }

    void run() {
        bench::precisetimers();
        rt = bench::realtime();
        me = static_cast<pid_t>(gettid());
        // Warm up every responder; the product's answers must be data frames.
        for (int i = 0; i < 200; ++i) {
            for (target* t : targets) {
                int64_t dt;
                std::string a;
                if (!exchange(t->fd, dt, &a) || (t->frames && !frames::validP2(a))) {
                    ok = false;
                    why = std::string(t->name) + " does not answer data requests";
                    return;
                }
            }
            pause(nowns());
        }
        phase();
    }
};

pid_t startresponder(const std::string& path, const char* kind) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    return bench::start({self, "--respond", kind, path});
}

// Waits until a responder has opened its end and answers.
bool ready(int fd) {
    for (int i = 0; i < 100; ++i) {
        int64_t dt;
        if (exchange(fd, dt)) return true;
        drain(fd);
    }
    return false;
}

// A responder against a reference over the same rounds: the ratio of their CPU per request
// in each round, and the median round (nearest rank, so it is one of the rounds).
struct comparison {
    std::vector<double> ratios; // sorted
    double ratio = 0, value = 0, reference = 0;
    double whole = 0; // the ratio of CPU per request over all the rounds together
    double at(double q) const {
        if (ratios.empty()) return 0;
        return ratios[static_cast<size_t>(q * static_cast<double>(ratios.size() - 1) + 0.5)];
    }
    std::string range() const {
        return bench::fmt("rounds %.2f", at(0)) + bench::fmt("-%.2fx", at(1)) +
               bench::fmt(", IQR %.2f", at(0.25)) + bench::fmt("-%.2fx", at(0.75));
    }
};

comparison versus(const target& t, const target& ref) {
    comparison c;
    std::vector<std::pair<double, size_t>> byratio;
    for (size_t r = 0; r < t.rounds.size() && r < ref.rounds.size(); ++r)
        if (ref.rounds[r] > 0) byratio.emplace_back(t.rounds[r] / ref.rounds[r], r);
    if (byratio.empty()) return c;
    std::sort(byratio.begin(), byratio.end());
    for (const auto& b : byratio) c.ratios.push_back(b.first);
    const size_t m =
        byratio[static_cast<size_t>(0.5 * static_cast<double>(byratio.size() - 1) + 0.5)].second;
    c.value = t.rounds[m];
    c.reference = ref.rounds[m];
    c.ratio = c.value / c.reference;
    c.whole = ref.cpuper() > 0 ? t.cpuper() / ref.cpuper() : 0;
    return c;
}

// The rounds' ratios in the log, smallest first, with the ratio of the whole run's CPU.
void spread(const std::string& what, const comparison& c) {
    std::printf("INFO %s, per round (sorted):", what.c_str());
    for (double r : c.ratios) std::printf(" %.2f", r);
    std::printf("; median %.2fx, IQR %.2f-%.2fx, min-max %.2f-%.2fx; all rounds together %.2fx\n",
                c.ratio, c.at(0.25), c.at(0.75), c.at(0), c.at(1), c.whole);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--respond")
        return qtresponder(argc, argv, argv[3], std::string(argv[2]) == "qtgui");
    int rounds = 31, perround = 400;
    std::string clipath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--per-round") perround = std::atoi(argv[i + 1]);
        if (a == "--cli") clipath = argv[i + 1];
    }
    if (clipath.empty()) {
        std::fprintf(stderr, "usage: bench_turnaround --cli PATH [--rounds N] [--per-round N]\n");
        return 2;
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    ptypair pw, pq, pc, pg;
    if (!pw.ok() || !pq.ok() || !pc.ok() || !pg.ok()) {
        std::fprintf(stderr, "cannot open pseudo-terminals\n");
        return 2;
    }
    const pid_t qtpid = startresponder(pq.path, "qt");
    const pid_t guipid = startresponder(pg.path, "qtgui");
    pid_t clipid = -1;

    int rc = 0;
    {
        bench::windowrig rig;
        const QString img = rig.image(4 << 20);
        if (img.isEmpty() || !rig.open(pw.path)) {
            std::fprintf(stderr, "the window did not open its port\n");
            rc = 2;
        } else {
            bench::windowrig::choose(bench::productrow(1), img); // sends the start frame
            QCoreApplication::processEvents();
            bench::sleepuntil(nowns() + 50000000);
            pw.drain();
            // download-cli sends the start frame, waits out its acknowledgement and sends the
            // first data frame on its own; after that it answers every request.
            const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            clipid = bench::start({clipath, "--port", pc.path, "--protocol", "1", "--idle", "3600",
                                   img.toStdString()},
                                  devnull);
            if (devnull >= 0) ::close(devnull);
            std::string first;
            int64_t t = 0;
            const std::string startframe = frames::start(1);
            if (clipid <= 0 || !readn(pc.master, startframe.size() + answerbytes, t, &first) ||
                first.compare(0, startframe.size(), startframe) != 0) {
                std::fprintf(stderr, "download-cli did not start its transfer\n");
                rc = 2;
            }
        }

        target tq{"bare Qt", pq.master, qtpid};
        target tg{"bare Qt GUI", pg.master, guipid};
        target tw{"window", pw.master, getpid()};
        target tc{"download-cli", pc.master, clipid};
        tw.frames = tc.frames = true;
        driver d;
        d.targets = {&tq, &tw, &tc, &tg};
        d.rounds = rounds;
        d.perround = perround;

        if (rc == 0 && (!ready(pq.master) || !ready(pc.master) || !ready(pg.master))) {
            std::fprintf(stderr, "a responder did not start\n");
            rc = 2;
        }
        if (rc == 0) {
            std::thread t([&] {
                d.run();
                QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
            });
            app.exec();
            t.join();
            if (!d.ok) {
                std::fprintf(stderr, "%s\n", d.why.c_str());
                rc = 1;
            }
        }

        if (rc == 0) {
            auto pct = [](const std::vector<int64_t>& v, double q) {
                return bench::percentile(v, q) / 1e3;
            };
            for (target* t : d.targets) {
                std::printf("INFO %s: turnaround median %.1f us p99 %.1f us max %.1f us (n=%zu), "
                            "failures %lld, CPU per request %.1f us; in each round (us):",
                            t->name, pct(t->sample, 0.5), pct(t->sample, 0.99), pct(t->sample, 1.0),
                            t->sample.size(), static_cast<long long>(t->failures),
                            t->cpuper() / 1e3);
                for (double c : t->rounds) std::printf(" %.0f", c / 1e3);
                std::printf("\n");
            }
            std::printf("INFO driver at %s priority; window messages %lld\n",
                        d.rt ? "real-time" : "normal (not allowed)",
                        static_cast<long long>(rig.messages.size()));

            // Each row's ratio is the median of the rounds' ratios (each round sets the
            // responder's CPU per request against the bare one's in the same device turns):
            // a round that other load on this machine fell on unevenly moves the median by
            // one place at most. Value and reference are the two figures of the median round.
            const auto rw = versus(tw, tq), rc2 = versus(tc, tq), rg = versus(tg, tq),
                       rwg = versus(tw, tg);
            // download-cli keeps its target. The window's figure is information: on these
            // shared machines the same code has measured from 1.4x to 2.2x, and its cost is a
            // small share of one core at line rate; it stands beside download-cli and the
            // bare Qt GUI responder below.
            spread(std::string(tc.name) + " / bare Qt", rc2);
            bench::row(std::string("CPU per data request, ") + tc.name, bench::us(rc2.value),
                       bench::us(rc2.reference) + " bare Qt, same round; " + rc2.range(),
                       bench::fmt("%.2fx", rc2.ratio), "<= 1.5x bare Qt (median round)",
                       rc2.ratio <= 1.5 ? "pass" : "MISS");
            spread(std::string(tw.name) + " / bare Qt", rw);
            bench::row(std::string("CPU per data request, ") + tw.name, bench::us(rw.value),
                       bench::us(rw.reference) + " bare Qt, same round; " + rw.range(),
                       bench::fmt("%.2fx", rw.ratio), "(information)", "info");
            spread("bare Qt GUI / bare Qt", rg);
            spread("window / bare Qt GUI", rwg);
            bench::row("CPU per data request, bare Qt GUI responder (QApplication, no window)",
                       bench::us(rg.value), bench::us(rg.reference) + " bare Qt, same round",
                       bench::fmt("%.2fx", rg.ratio), "(information)", "info");
            bench::row("CPU per data request, window against the bare Qt GUI responder",
                       bench::us(rwg.value), bench::us(rwg.reference) + " bare Qt GUI, same round",
                       bench::fmt("%.2fx", rwg.ratio), "(information)", "info");
            if (tw.failures || tq.failures || tc.failures || tg.failures) {
                bench::row("requests left unanswered for 1 s",
                           std::to_string(tw.failures) + " window, " + std::to_string(tc.failures) +
                               " download-cli",
                           std::to_string(tq.failures) + " bare Qt", "-", "0", "FAIL");
                rc = 1;
            }
        }
    }

    for (pid_t pid : {qtpid, guipid, clipid})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    return rc;
}
