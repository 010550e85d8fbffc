// A soak: download-cli --loop through a long row of simulated devices plugged in one after
// another at one path (devsim --link, small images, unpaced). The flasher's resident memory
// and open file descriptors after the last device are set against the same figures after
// the tenth, in the same run: a loop that keeps something per device grows.
//
// bench_soak --devices N --devsim PATH --cli PATH
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "common.h"

namespace {

using bench::nowns;

// A field of /proc/PID/status in KiB.
long statuskib(pid_t pid, const char* field) {
    return bench::statuskib(field, "/proc/" + std::to_string(pid) + "/status");
}

long openfds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Reads from fd into text until it holds want or ms pass.
bool awaittext(int fd, std::string& text, const std::string& want, int ms) {
    const int64_t until = nowns() + int64_t(ms) * 1000000;
    while (text.find(want) == std::string::npos) {
        if (nowns() > until) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// One simulated device at link, until it ends; its summary.
std::map<std::string, std::string> plug(const std::string& devsim, const std::string& link,
                                        const std::string& image) {
    int fds[2];
    std::map<std::string, std::string> kv;
    if (pipe2(fds, O_CLOEXEC) != 0) return kv;
    const pid_t pid = bench::start({devsim, "--protocol", "3", "--block", "256", "--expect", image,
                                    "--link", link, "--idle-ms", "5000", "--quiet"},
                                   fds[1]);
    ::close(fds[1]);
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        at = nl + 1;
    }
    return kv;
}

} // namespace

int main(int argc, char** argv) {
    std::string devsim, cli;
    int devices = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--devices") devices = std::max(11, std::atoi(v.c_str()));
        if (a == "--devsim") devsim = v;
        if (a == "--cli") cli = v;
    }
    if (devsim.empty() || cli.empty()) {
        std::fprintf(stderr, "usage: bench_soak --devsim PATH --cli PATH [--devices N]\n");
        return 2;
    }
    char dir[] = "/tmp/bench-soak-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    const std::string image = std::string(dir) + "/fw.bin";
    const std::string link = std::string(dir) + "/ttySOAK";
    const std::string log = std::string(dir) + "/soak.jsonl";
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 1024; ++i) out.put(static_cast<char>(i * 37 + 11));
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 2;
    // One device more than measured: the flasher is still there after the last one.
    const pid_t pid = bench::start({cli, "--port", link, "--product", "Morvik", "--restart",
                                    "--loop", "--count", std::to_string(devices + 1), "--wait",
                                    "60", "--idle", "10", "--log", log, image},
                                   out[1]);
    ::close(out[1]);
    if (pid < 0) return 2;

    std::string text, failure;
    long rss10 = -1, fds10 = -1, rss = -1, fds = -1;
    const int64_t start = nowns();
    for (int d = 1; d <= devices && failure.empty(); ++d) {
        auto summary = plug(devsim, link, image);
        if (summary["match"] != "yes")
            failure = " device " + std::to_string(d) + ": the image rebuilt differs";
        const std::string line = link + ": device " + std::to_string(d) + ": done";
        if (!awaittext(out[0], text, line, 30000))
            failure += " device " + std::to_string(d) + " has no done line";
        if (d == 10 || d == devices) {
            bench::sleepuntil(nowns() + 300000000); // waiting for the next device by then
            (d == 10 ? rss10 : rss) = statuskib(pid, "VmRSS");
            (d == 10 ? fds10 : fds) = openfds(pid);
        }
    }
    const double seconds = (nowns() - start) / 1e9;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    awaittext(out[0], text, "\x01", 1000); // the rest, for the log
    ::close(out[0]);
    std::printf("INFO soak: %d devices in %.1f s; after device 10: VmRSS %ld KiB, %ld fds; after "
                "device %d: VmRSS %ld KiB, %ld fds; flasher exit status %d\n",
                devices, seconds, rss10, fds10, devices, rss, fds,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (WIFEXITED(status) == 0 || WEXITSTATUS(status) != 0) failure += " the flasher ended badly";
    std::remove(image.c_str());
    std::remove(log.c_str());
    rmdir(dir);
    if (!failure.empty()) std::printf("INFO failure:%s\n", failure.c_str());

    const std::string after = "after " + std::to_string(devices) + " devices";
    const double rssratio = rss10 > 0 ? static_cast<double>(rss) / rss10 : 0;
    const double fdsratio = fds10 > 0 ? static_cast<double>(fds) / fds10 : 0;
    auto verdict = [&](double ratio) {
        return !failure.empty() ? "FAIL" : ratio > 0 && ratio <= 1.05 ? "pass" : "MISS";
    };
    bench::row("soak: resident memory " + after, std::to_string(rss) + " KiB",
               std::to_string(rss10) + " KiB after 10", bench::fmt("%.3fx", rssratio), "<= 1.05x",
               verdict(rssratio));
    bench::row("soak: open file descriptors " + after, std::to_string(fds),
               std::to_string(fds10) + " after 10", bench::fmt("%.3fx", fdsratio), "<= 1.05x",
               verdict(fdsratio));
    return failure.empty() ? 0 : 1;
}
