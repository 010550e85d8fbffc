// The memory of a process and its descendants, as the fleet and station benchmarks sample it:
// the proportional set size (PSS) from /proc/<pid>/smaps_rollup, summed over the tree; and
// the end of a flasher those benchmarks started, with what it used.
#pragma once

#include <algorithm>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include "common.h"

namespace bench {

// Whether pid has ended, without waiting for it. If it has, ok says whether it exited with 0
// and ru holds what it used, its own and its waited-for children's (nothing if it could not
// be waited for).
inline bool endednow(pid_t pid, rusage& ru, bool& ok) {
    int status = 0;
    ru = rusage{};
    const pid_t w = wait4(pid, &status, WNOHANG, &ru);
    if (w == 0 || (w < 0 && errno == EINTR)) return false;
    ok = w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (w != pid) ru = rusage{};
    return true;
}

// The CPU time in ru, user and system, in ns.
inline int64_t cpuof(const rusage& ru) {
    auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// The proportional set size of a process from smaps_rollup, in KiB: its private pages
// and its share of every page it maps with other processes (-1 if it has gone).
struct pss {
    long total = -1, anon = 0, file = 0, rss = 0;
};
inline pss pssof(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    pss p;
    std::string line;
    while (std::getline(in, line)) {
        auto field = [&](const char* name, long& to) {
            const size_t n = std::strlen(name);
            if (line.compare(0, n, name) == 0) to = std::strtol(line.c_str() + n, nullptr, 10);
        };
        field("Pss:", p.total);
        field("Pss_Anon:", p.anon);
        field("Pss_File:", p.file);
        field("Rss:", p.rss);
    }
    return p;
}

// pid and every process descended from it.
inline std::vector<pid_t> processtree(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents; // (process, its parent)
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            const size_t paren = stat.rfind(')'); // the command may hold spaces and parentheses
            if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
            const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));
            parents.emplace_back(static_cast<pid_t>(std::atol(e->d_name)), ppid);
        }
        closedir(d);
    }
    std::vector<pid_t> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [child, parent] : parents)
            if (parent == tree[i]) tree.push_back(child);
    return tree;
}

// One sample of a host's memory: the sum over its process tree.
struct memsample {
    int64_t at = 0;
    pss sum;
    int processes = 0;
};

inline memsample sampletree(const std::vector<pid_t>& tree) {
    memsample m;
    m.at = nowns();
    for (pid_t p : tree) {
        const pss one = pssof(p);
        if (one.total < 0) continue;
        m.sum.total = std::max(m.sum.total, 0L) + one.total;
        m.sum.anon += one.anon;
        m.sum.file += one.file;
        m.sum.rss += one.rss;
        ++m.processes;
    }
    return m;
}

// What the samples that count say, in KiB: the peak and the medians of the sum over the
// process tree, how many samples counted, and the most processes one of them found.
struct memfigures {
    size_t within = 0;
    int processes = 0;
    double peak = 0, median = 0, anon = 0, file = 0, rss = 0;
};

template <class Keep> memfigures summarise(const std::vector<memsample>& samples, Keep keep) {
    memfigures f;
    std::vector<double> total, anon, file, rss;
    for (const memsample& m : samples) {
        if (!keep(m)) continue;
        total.push_back(static_cast<double>(m.sum.total));
        anon.push_back(static_cast<double>(m.sum.anon));
        file.push_back(static_cast<double>(m.sum.file));
        rss.push_back(static_cast<double>(m.sum.rss));
        f.processes = std::max(f.processes, m.processes);
    }
    f.within = total.size();
    if (total.empty()) return f;
    f.peak = *std::max_element(total.begin(), total.end());
    f.median = median(total);
    f.anon = median(anon);
    f.file = median(file);
    f.rss = median(rss);
    return f;
}

} // namespace bench
