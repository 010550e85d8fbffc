// Turnaround and monitor cost.
//
// A driver thread plays the device on the master side of a pseudo-terminal (at real-time
// priority when allowed, as hardware would not wait for a CPU): it writes a
// data request (11 B0 01 C2) in one write and times from the return of that write to the
// read that brings the last byte of the 12-byte answer. Three responders sit on three
// pairs of the same kind:
//   poll    a child process answering from a plain poll() loop: the floor of the machine;
//   qt      a child process with a bare QSerialPort, readyRead -> write + flush: the floor
//           of the toolkit;
//   window  the real main window in this process, with QSerialPort, the receive path,
//           the transfer (protocol 1, a 4 MiB image: every request is answered) and the
//           traffic monitor.
// Each device turn asks all three, one after the other in a random order, so that a
// neighbour's load on this shared machine falls on all of them at the same moments. After
// the answers the driver waits as long as a device on a 38400 baud 8O1 line must at the
// least (the 12-byte answer and the 4-byte request take 16 byte times, 4.58 ms) plus a
// random device delay of 0 to 1 ms, so requests land at every phase of the window's
// deferred work.
// The CPU time each responder spends per request (all its threads, from schedstat) is
// reported beside the latency: it shows work that a quick answer hides.
//
// Then the monitor is filled to 200,000 rows through the same real path (60 requests per
// write), and the rounds are repeated. The peak resident set (VmHWM) before and after the
// fill gives the memory per row.
#include <QCoreApplication>
#include <QSerialPort>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <random>
#include <thread>

#include "app/monitormodel.h"
#include "common.h"
#include "transfer/frames.h"
#include "window.h"

namespace {

using bench::nowns;

const std::string request = frames::sealP2(std::string{0x11, char(0xB0), 0x01}); // 11 B0 01 C2
constexpr size_t answerbytes = 12; // a protocol-1 data frame with 8 image bytes
constexpr int burstrequests = 60;

std::string fixedanswer() {
    return frames::data(1, 0, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// ---- the two reference responders, each in its own process ---------------------------

int pollresponder(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY);
    if (fd < 0 || !bench::rawfd(fd)) return 2;
    const std::string answer = fixedanswer();
    size_t pending = 0;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return 0; // the driver went away
        pending += static_cast<size_t>(n);
        for (; pending >= request.size(); pending -= request.size())
            if (!bench::writeall(fd, answer.data(), answer.size())) return 0;
    }
}

int qtresponder(int argc, char** argv, const char* path) {
    QCoreApplication app(argc, argv);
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
    pid_t pid;                         // whose CPU time to count
    std::vector<int64_t> start, after; // turnaround samples, ns
    int64_t failures = 0;
    int64_t cpu[2] = {0, 0};       // ns of CPU while sampled, at the start and after the fill
    std::vector<double> rounds[2]; // ns of CPU per request in each round
    double cpuper(bool after) const {
        const auto& v = after ? this->after : start;
        return v.empty() ? 0 : static_cast<double>(cpu[after]) / static_cast<double>(v.size());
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

struct driver {
    std::vector<target*> targets;
    int rounds = 5;
    int perround = 400;
    int64_t gapmin = 16 * 286458, gapmax = 16 * 286458 + 1000000; // ns
    long rows = 200000;
    std::mt19937 rng{7};
    int64_t exchanges = 0; // with the window, each one adds two monitor rows
    long hwmbefore = 0, hwmafter = 0;
    int64_t filled = 0;
    int64_t rowsfilled = 0; // monitor rows when the second rounds begin
    double fillseconds = 0;
    bool ok = true;
    std::string why;

    // The device's turn after the last answer: at least the line time of an answer and
    // the next request, plus a random device delay.
    void pause(int64_t from) {
        std::uniform_int_distribution<int64_t> g(gapmin, gapmax);
        bench::sleepuntil(std::max(nowns(), from + g(rng)));
    }

    pid_t self = getpid();
    pid_t me = 0; // the driver's own thread

    // Every device turn asks each responder once, one after the other in a random order,
    // then waits out the turn: each responder gets a request per device turn, as from a
    // device of its own, and whatever else loads this shared machine falls on all three at
    // the same moments. CPU time is counted over whole rounds, so that work a responder
    // leaves for later (a timer, a repaint) is counted however the requests interleave.
    void phase(bool after, target* window) {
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
                        (after ? t->after : t->start).push_back(dt);
                    } else {
                        ++t->failures;
                        bench::sleepuntil(nowns() + 20000000); // let a stray answer land
                        char buf[4096];
                        while (::read(t->fd, buf, sizeof buf) > 0) {
                        }
                    }
                    if (t == window) ++exchanges;
                }
                pause(nowns());
            }
            for (size_t k = 0; k < targets.size(); ++k) {
                target* t = targets[k];
                const int64_t used = bench::cpuns(t->pid, except(t)) - c0[k];
                t->cpu[after] += used;
                t->rounds[after].push_back(static_cast<double>(used) / perround);
            }
        }
    }

    bool rt = false;

    void run(target* window) {
        bench::precisetimers();
        rt = bench::realtime();
        me = static_cast<pid_t>(gettid());
        // Warm up every responder and check that the window answers with data frames.
        for (target* t : targets)
            for (int i = 0; i < 200; ++i) {
                int64_t dt;
                std::string a;
                if (!exchange(t->fd, dt, &a) || (t == window && !frames::validP2(a))) {
                    ok = false;
                    why = std::string(t->name) + " does not answer data requests";
                    return;
                }
                if (t == window) ++exchanges;
                pause(nowns());
            }
        phase(false, window);

        // Fill the monitor through the real path: 60 requests a write, 240 bytes, which
        // the 256-byte receive ring takes in one batch.
        hwmbefore = bench::statuskib("VmHWM");
        const int64_t t0 = nowns();
        std::string burst;
        for (int i = 0; i < burstrequests; ++i) burst += request;
        while (1 + 2 * exchanges < rows) {
            int64_t done;
            if (!bench::writeall(window->fd, burst.data(), burst.size()) ||
                !readn(window->fd, burstrequests * answerbytes, done)) {
                ok = false;
                why = "the window stopped answering while the monitor filled";
                return;
            }
            exchanges += burstrequests;
            filled += burstrequests;
        }
        fillseconds = static_cast<double>(nowns() - t0) / 1e9;
        rowsfilled = 1 + 2 * exchanges; // the start frame, then a request and an answer each
        bench::sleepuntil(nowns() + 200000000); // deferred layout and painting
        hwmafter = bench::statuskib("VmHWM");

        phase(true, window);
    }
};

pid_t startresponder(const char* kind, const std::string& path) {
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
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--respond") {
        if (std::string(argv[2]) == "poll") return pollresponder(argv[3]);
        return qtresponder(argc, argv, argv[3]);
    }
    long rows = 200000;
    int rounds = 5, perround = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rows") rows = std::atol(argv[i + 1]);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--per-round") perround = std::atoi(argv[i + 1]);
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    ptypair pw, pp, pq;
    if (!pw.ok() || !pp.ok() || !pq.ok()) {
        std::fprintf(stderr, "cannot open pseudo-terminals\n");
        return 2;
    }
    const pid_t pollpid = startresponder("poll", pp.path);
    const pid_t qtpid = startresponder("qt", pq.path);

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
        }

        target tp{"poll", pp.master, pollpid, {}, {}, 0, {0, 0}, {}};
        target tq{"bare Qt", pq.master, qtpid, {}, {}, 0, {0, 0}, {}};
        target tw{"window", pw.master, getpid(), {}, {}, 0, {0, 0}, {}};
        driver d;
        d.targets = {&tp, &tq, &tw};
        d.rounds = rounds;
        d.perround = perround;
        d.rows = rows;

        if (rc == 0 && (!ready(pp.master) || !ready(pq.master))) {
            std::fprintf(stderr, "a reference responder did not start\n");
            rc = 2;
        }
        if (rc == 0) {
            std::thread t([&] {
                d.run(&tw);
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
            const MonitorModel& m = *Main()->monitorrows;
            const int nrows = m.rowCount();
            double textbytes = 0;
            for (int i = 0; i < nrows; ++i) textbytes += static_cast<double>(m.row(i).size());
            const double textperrow = textbytes / std::max(1, nrows);
            const double modelperrow = static_cast<double>(m.bytes()) / std::max(1, nrows);

            auto med = [](const std::vector<int64_t>& v) { return bench::percentile(v, 0.5); };
            auto p99 = [](const std::vector<int64_t>& v) { return bench::percentile(v, 0.99); };
            for (target* t : d.targets)
                std::printf(
                    "INFO %s: start median %.1f us p99 %.1f us max %.1f us (n=%zu) | "
                    "after median %.1f us p99 %.1f us max %.1f us (n=%zu) | failures %lld | "
                    "CPU per request %.1f us at start, %.1f us after\n",
                    t->name, med(t->start) / 1e3, p99(t->start) / 1e3,
                    bench::percentile(t->start, 1.0) / 1e3, t->start.size(), med(t->after) / 1e3,
                    p99(t->after) / 1e3, bench::percentile(t->after, 1.0) / 1e3, t->after.size(),
                    static_cast<long long>(t->failures), t->cpuper(false) / 1e3,
                    t->cpuper(true) / 1e3);
            for (target* t : d.targets) {
                std::printf("INFO %s: CPU per request in each round (us), at the start:", t->name);
                for (double c : t->rounds[0]) std::printf(" %.0f", c / 1e3);
                std::printf("; after:");
                for (double c : t->rounds[1]) std::printf(" %.0f", c / 1e3);
                std::printf("\n");
            }
            std::printf("INFO driver at %s priority\n",
                        d.rt ? "real-time" : "normal (not allowed)");
            std::printf("INFO monitor rows %d, fill of %lld exchanges took %.2f s; VmHWM %ld -> "
                        "%ld KiB; model %.1f B/row; row text %.1f B/row; messages %lld\n",
                        nrows, static_cast<long long>(d.filled), d.fillseconds, d.hwmbefore,
                        d.hwmafter, modelperrow, textperrow,
                        static_cast<long long>(rig.messages.size()));

            const double wm = med(tw.start), qm = med(tq.start), pm = med(tp.start);
            const double wp = p99(tw.start), qp = p99(tq.start);
            const double ratio = wm / qm;
            bench::row("turnaround, window, median", bench::us(wm), bench::us(qm) + " bare Qt",
                       bench::fmt("%.2fx", ratio), "<= 1.5x bare Qt",
                       ratio <= 1.5 ? "pass" : "MISS");
            bench::row("turnaround, window, p99", bench::us(wp), bench::us(qp) + " bare Qt",
                       bench::fmt("%.2fx", wp / qp), "<= 1.5x bare Qt",
                       wp <= 1.5 * qp ? "pass" : "MISS");
            bench::row("turnaround, bare Qt, median", bench::us(qm), bench::us(pm) + " poll()",
                       bench::fmt("%.2fx", qm / pm), "(toolkit floor)", "info");
            const double wc = tw.cpuper(false), qc = tq.cpuper(false);
            bench::row("CPU per request, window", bench::us(wc), bench::us(qc) + " bare Qt",
                       bench::fmt("%.2fx", wc / qc), "<= 1.5x bare Qt",
                       wc <= 1.5 * qc ? "pass" : "MISS");

            const double am = med(tw.after), ap = p99(tw.after);
            // The window's median against bare Qt's in the same turns, after the fill and
            // at the start: how the machine's load moved between the two cancels out.
            const double qa = med(tq.after);
            const double growth = (am / qa) / ratio;
            const std::string label =
                "monitor: turnaround at " + std::to_string(d.rowsfilled / 1000) + "k rows";
            bench::row(label + ", median", bench::us(am),
                       bench::us(wm) + " at start (" + bench::fmt("%.2fx", am / qa) + " / " +
                           bench::fmt("%.2fx", ratio) + " bare Qt)",
                       bench::fmt("%.2fx", growth), "<= 1.2x", growth <= 1.2 ? "pass" : "MISS");
            // Against bare Qt in the same rounds: a loaded machine moves both.
            bench::row(label + ", p99", bench::us(ap), bench::us(p99(tq.after)) + " bare Qt",
                       bench::fmt("%.2fx", ap / p99(tq.after)), "<= 1.5x bare Qt",
                       ap <= 1.5 * p99(tq.after) ? "pass" : "MISS");
            const double wca = tw.cpuper(true);
            bench::row(label + ", CPU per request", bench::us(wca), bench::us(wc) + " at start",
                       bench::fmt("%.2fx", wca / wc), "(flat cost)", "info");
            const double perrow = d.filled > 0 ? static_cast<double>(d.hwmafter - d.hwmbefore) *
                                                     1024.0 / (2.0 * static_cast<double>(d.filled))
                                               : 0;
            bench::row("monitor: peak memory per row", bench::fmt("%.1f B/row", perrow),
                       bench::fmt("%.1f B/row text", textperrow),
                       bench::fmt("%.2fx", perrow / textperrow), "report", "info");
            if (tw.failures || tq.failures || tp.failures) {
                bench::row("turnaround: requests left unanswered for 1 s",
                           std::to_string(tw.failures) + " window",
                           std::to_string(tq.failures) + " bare Qt, " +
                               std::to_string(tp.failures) + " poll()",
                           "-", "0", "FAIL");
                rc = 1;
            }
        }
    }

    for (pid_t pid : {pollpid, qtpid})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    return rc;
}
