// Start-up: time from process start to the first paint of the main window, and the
// resident memory once it is painted, against a bare Qt program that shows an empty
// window of the same size. Both are this same executable started afresh (the same
// libraries to load), in alternating rounds so that a neighbour's load falls on both.
//
// The child notes the end of the first paint (the first event-loop pass after a paint
// event of its window), prints "PAINTED <VmRSS KiB> <width> <height>" and exits; the time
// runs from posix_spawn in the parent to that line arriving.
//
//
// Then the traffic monitor's display pass, in this process with the real window offscreen:
// the rows of one display interval (40 requests and their answers, 80 rows) stored as a
// read stores them, announced to the view, caught up (the view scrolls on to the newest
// row) and painted. The same pass with the monitor holding 200,000 rows is set against it
// with an empty monitor, in alternating rounds; a standard QListView (uniform item sizes)
// over the same kind of model is measured the same way, for information: it is why the
// monitor has a view of its own.
//
// bench_startup [--rounds N] [--monitor-rows N] [--monitor-rounds N] [--monitor-only]
#include <QApplication>
#include <QEvent>
#include <QListView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <poll.h>
#include <random>

#include "app/mainwindow.h"
#include "app/monitormodel.h"
#include "app/monitorview.h"
#include "common.h"
#include "link/port/serialport.h"
#include "settings/config.h"

namespace {

using bench::nowns;

// Reports once, after the first paint of `window` has been flushed.
struct firstpaint : QObject {
    QWidget* window = nullptr;
    bool seen = false;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!seen && e->type() == QEvent::Paint && window && o->isWidgetType() &&
            static_cast<QWidget*>(o)->window() == window) {
            seen = true;
            QTimer::singleShot(0, this, [this] {
                std::printf("PAINTED %ld %d %d\n", bench::statuskib("VmRSS"), window->width(),
                            window->height());
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }
};

int child(int argc, char** argv, const std::string& kind, int w, int h) {
    QApplication app(argc, argv);
    firstpaint fp;
    app.installEventFilter(&fp);
    if (kind == "window") {
        // A fresh settings folder: the start-up of an operator's first run.
        QTemporaryDir dir;
        config::setfolder(dir.path().toStdString());
        MainWindow window; // shows itself, as in main()
        fp.window = &window;
        return app.exec();
    }
    QWidget bare;
    bare.resize(w, h);
    fp.window = &bare;
    bare.show();
    return app.exec();
}

struct sample {
    int64_t ns = -1;
    long rsskib = -1;
    int w = 0, h = 0;
};

// Starts this program as a child of the given kind and waits for its report.
sample measure(const std::string& self, const std::vector<std::string>& args) {
    sample s;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return s;
    std::vector<std::string> all{self};
    all.insert(all.end(), args.begin(), args.end());
    const int64_t t0 = nowns();
    const pid_t pid = bench::start(all, fds[1]);
    close(fds[1]);
    std::string text;
    while (pid > 0 && text.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        if (text.empty()) s.ns = nowns() - t0;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (std::sscanf(text.c_str(), "PAINTED %ld %d %d", &s.rsskib, &s.w, &s.h) != 3) s.ns = -1;
    return s;
}

// ---- the monitor's display pass ------------------------------------------------------

int64_t cpuns() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t); // every thread: Qt may paint on a pool
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The rows of a transfer: a received request, then the data frame that answers it.
struct rowmaker {
    std::mt19937 rng{7};
    int n = 0;
    std::string next() {
        if (n++ % 2 == 0) return "   11 B0 01 C2";
        std::string r = "09 B0 01 ";
        for (int i = 0; i < 9; ++i) {
            static const char digits[] = "0123456789ABCDEF";
            const unsigned b = rng() & 0xFF;
            r += digits[b >> 4];
            r += digits[b & 15];
            r += ' ';
        }
        return r;
    }
};

constexpr int passrows = 80; // 40 requests and their answers: one display interval at line rate

// Costs (process CPU time, wall time) of `passes` display passes, each adding passrows.
struct costs {
    std::vector<int64_t> cpu, wall;
};
void passes(int count, MonitorModel& rows, const std::function<void()>& show, rowmaker& make,
            costs& out) {
    for (int p = 0; p < count; ++p) {
        const int64_t c0 = cpuns(), w0 = nowns();
        for (int i = 0; i < passrows; ++i) rows.stage(make.next());
        rows.publish();
        show();
        QCoreApplication::processEvents(); // the repaint
        out.cpu.push_back(cpuns() - c0);
        out.wall.push_back(nowns() - w0);
    }
}
void fill(MonitorModel& rows, long n, rowmaker& make) {
    rows.clear();
    for (long i = 0; i < n; ++i) rows.stage(make.next());
    rows.publish();
}
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

int monitorcost(int argc, char** argv, long held, int rounds) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    config::setfolder(dir.path().toStdString());
    serialsr::setportlister([] { return QList<serialsr::portentry>{}; });
    const int count = 60;
    rowmaker make;

    // Each round measures the passes over an emptied model, then over one holding `held`
    // rows, so that the machine's load falls on both sides.
    auto measure = [&](MonitorModel& rows, const std::function<void()>& show, costs& empty,
                       costs& full) {
        for (int r = 0; r < rounds; ++r) {
            fill(rows, 0, make);
            settle();
            passes(count, rows, show, make, empty);
            fill(rows, held, make);
            settle();
            passes(count, rows, show, make, full);
        }
    };
    // The window's monitor: its model, its view and the catch-up of its display pass.
    costs wempty, wfull;
    {
        MainWindow window;
        settle();
        MonitorModel& rows = *window.monitorrows;
        measure(
            rows, [&] { window.monitor->catchup(); }, wempty, wfull);
        window.close();
    }
    // A standard QListView with uniform item sizes in the monitor's place.
    costs lempty, lfull;
    {
        QWidget top;
        top.setFixedSize(590, 357);
        MonitorModel rows;
        QListView view(&top);
        view.setUniformItemSizes(true);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setGeometry(216, 13, 354, 324);
        view.setModel(&rows);
        top.show();
        settle();
        measure(
            rows, [&] { view.scrollToBottom(); }, lempty, lfull);
    }
    serialsr::setportlister(nullptr);
    config::setfolder("");

    auto med = [](const std::vector<int64_t>& v) { return bench::percentile(v, 0.5); };
    std::printf("INFO monitor display pass of %d rows, %d rounds of %d passes: window's monitor "
                "CPU median %.1f us empty, %.1f us at %ld rows (wall %.1f / %.1f us); QListView "
                "CPU median %.1f us empty, %.1f us at %ld rows (wall %.1f / %.1f us)\n",
                passrows, rounds, count, med(wempty.cpu) / 1e3, med(wfull.cpu) / 1e3, held,
                med(wempty.wall) / 1e3, med(wfull.wall) / 1e3, med(lempty.cpu) / 1e3,
                med(lfull.cpu) / 1e3, held, med(lempty.wall) / 1e3, med(lfull.wall) / 1e3);
    const std::string label = "monitor at " + std::to_string(held / 1000) + "k rows, display pass";
    const double ratio = med(wfull.cpu) / med(wempty.cpu);
    bench::row(label, bench::us(med(wfull.cpu)), bench::us(med(wempty.cpu)) + " empty monitor",
               bench::fmt("%.2fx", ratio), "<= 1.2x", ratio <= 1.2 ? "pass" : "MISS");
    const double lratio = med(lfull.cpu) / med(lempty.cpu);
    bench::row(label + ", standard QListView", bench::us(med(lfull.cpu)),
               bench::us(med(lempty.cpu)) + " empty QListView", bench::fmt("%.2fx", lratio),
               "(why the monitor has its own view)", "info");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        const int w = argc >= 5 ? std::atoi(argv[3]) : 0;
        const int h = argc >= 5 ? std::atoi(argv[4]) : 0;
        return child(argc, argv, argv[2], w, h);
    }
    int rounds = 10, monitorrounds = 5;
    long monitorrows = 200000;
    bool monitoronly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--monitor-only") monitoronly = true;
        if (i + 1 >= argc) continue;
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--monitor-rows") monitorrows = std::max(1L, std::atol(argv[i + 1]));
        if (a == "--monitor-rounds") monitorrounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (monitoronly) return monitorcost(argc, argv, monitorrows, monitorrounds);

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';

    std::vector<int64_t> wt, bt;
    std::vector<int64_t> wr, br;
    int w = 0, h = 0;
    for (int r = 0; r < rounds; ++r) {
        const sample sw = measure(self, {"--child", "window"});
        if (sw.ns < 0) {
            std::fprintf(stderr, "the window did not report its first paint\n");
            return 1;
        }
        w = sw.w;
        h = sw.h;
        const sample sb = measure(self, {"--child", "bare", std::to_string(w), std::to_string(h)});
        if (sb.ns < 0) {
            std::fprintf(stderr, "the bare window did not report its first paint\n");
            return 1;
        }
        wt.push_back(sw.ns);
        bt.push_back(sb.ns);
        wr.push_back(sw.rsskib);
        br.push_back(sb.rsskib);
    }
    const double wm = bench::percentile(wt, 0.5), bm = bench::percentile(bt, 0.5);
    const double wrss = bench::percentile(wr, 0.5), brss = bench::percentile(br, 0.5);
    std::printf("INFO start-up to first paint, %d rounds, window %dx%d: window median %.1f ms "
                "(min %.1f, max %.1f), bare Qt median %.1f ms (min %.1f, max %.1f); VmRSS window "
                "%.0f KiB, bare Qt %.0f KiB\n",
                rounds, w, h, wm / 1e6, bench::percentile(wt, 0) / 1e6,
                bench::percentile(wt, 1) / 1e6, bm / 1e6, bench::percentile(bt, 0) / 1e6,
                bench::percentile(bt, 1) / 1e6, wrss, brss);
    bench::row("start-up to first paint, window", bench::fmt("%.1f ms", wm / 1e6),
               bench::fmt("%.1f ms bare Qt window", bm / 1e6), bench::fmt("%.2fx", wm / bm),
               "report", "info");
    bench::row("resident memory after start-up, window", bench::fmt("%.1f MiB", wrss / 1024),
               bench::fmt("%.1f MiB bare Qt window", brss / 1024), bench::fmt("%.2fx", wrss / brss),
               "report", "info");
    return monitorcost(argc, argv, monitorrows, monitorrounds);
}
