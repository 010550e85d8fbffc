// Start-up: time from process start to the first paint of the main window, and the
// resident memory once it is painted, against a bare Qt program that shows an empty
// window of the same size. Both are this same executable started afresh (the same
// libraries to load), in alternating rounds so that a neighbour's load falls on both.
//
// The child notes the end of the first paint (the first event-loop pass after a paint
// event of its window), prints "PAINTED <VmRSS KiB> <width> <height>" and exits; the time
// runs from posix_spawn in the parent to that line arriving.
//
// bench_startup [--rounds N]
#include <QApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <poll.h>

#include "app/mainwindow.h"
#include "common.h"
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
        fp.window = Main(); // shows itself
        const int rc = app.exec();
        destroyMain();
        return rc;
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

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        const int w = argc >= 5 ? std::atoi(argv[3]) : 0;
        const int h = argc >= 5 ? std::atoi(argv[4]) : 0;
        return child(argc, argv, argv[2], w, h);
    }
    int rounds = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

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
    return 0;
}
