// Small helpers shared by the benchmarks: a monotonic clock, precise sleeps, raw
// pseudo-terminal pairs, percentiles, peak memory and the rows of the result table.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ptypair.h"

extern char** environ;

namespace bench {

// The middle value (the upper of the two middle ones), 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes size bytes of the same pseudo-random image to path.
inline void writeimage(const std::string& path, long size) {
    std::vector<char> bytes(static_cast<size_t>(size));
    unsigned x = 7;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline int64_t nowns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void sleepuntil(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Timers of the calling thread (and of processes it starts) wake when asked, not up to
// the default 50 us later: a byte period at 38400 baud is only 286 us.
inline void precisetimers() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// The threads that play the device and the line stand in for hardware: at real-time
// priority (when the system allows it) a busy program under test cannot keep them from
// running, so their own scheduling delays do not count against that program. On two
// cores, a driver at normal priority was seen to wait out the window's whole repaint
// (1.5 ms) before it could read an answer written long before.
inline bool realtime() {
    sched_param sp{};
    sp.sched_priority = 50;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}
inline bool realtime(pid_t pid) {
    sched_param sp{};
    sp.sched_priority = 50;
    return sched_setscheduler(pid, SCHED_FIFO, &sp) == 0;
}

inline bool rawfd(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

inline bool writeall(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w > 0) {
            c += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Percentile q (0..1) of a sample, nearest rank.
inline double percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]);
}

// A field of a process's status in KiB (VmHWM: the peak resident set so far); this
// process's own unless another's status file is given.
inline long statuskib(const char* field, const std::string& status = "/proc/self/status") {
    std::ifstream in(status);
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// CPU time that every thread of a process has run so far, in ns (the scheduler's own
// count, exact to the nanosecond), leaving out one thread: a driver inside the process.
inline int64_t cpuns(pid_t pid, pid_t except = 0) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int64_t sum = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (std::atol(e->d_name) == except) continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ran = 0;
        if (in >> ran) sum += ran;
    }
    closedir(d);
    return sum;
}

// Starts a program with arguments; its stdout goes to outfd when outfd >= 0, its stdin
// comes from infd when infd >= 0.
inline pid_t start(const std::vector<std::string>& args, int outfd = -1, int infd = -1) {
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

inline std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// One row of the table bench/run prints: figure, value, reference, ratio, target, verdict.
inline void row(const std::string& figure, const std::string& value, const std::string& ref,
                const std::string& ratio, const std::string& target, const std::string& verdict) {
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), ref.c_str(),
                ratio.c_str(), target.c_str(), verdict.c_str());
    std::fflush(stdout);
}

inline std::string us(double ns) {
    return fmt(ns < 10000 ? "%.1f us" : "%.0f us", ns / 1000.0);
}

} // namespace bench
