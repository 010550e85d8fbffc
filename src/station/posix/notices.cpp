#include "station/system/notices.h"

#include <QFile>
#include <QSocketNotifier>
#include <map>

#ifdef __linux__
#include <cerrno>
#include <fnmatch.h>
#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace station::sys {

#ifdef __linux__

// Linux: inotify on the folders, and udev's monitor of the tty subsystem for the port list
// (udev tells once it has made the device's links and written what it knows of it).
struct notices::impl {
    std::function<void()> onchange;
    int fd = -1; // inotify
    std::unique_ptr<QSocketNotifier> folderword;
    std::map<QString, int> watches;           // folder → watch descriptor
    std::map<int, std::vector<watched>> what; // descriptor → the entries that matter
    udev* u = nullptr;
    udev_monitor* monitor = nullptr;
    std::unique_ptr<QSocketNotifier> listword;

    ~impl() {
        folderword.reset();
        listword.reset();
        if (fd >= 0) ::close(fd);
        if (monitor) udev_monitor_unref(monitor);
        if (u) udev_unref(u);
    }

    // Whether an entry made or removed in the watched folder wd matters.
    bool matters(int wd, const char* name) const {
        const auto w = what.find(wd);
        if (w == what.end()) return true;
        for (const watched& f : w->second) {
            if (f.every) return true;
            const QString n = QFile::decodeName(name);
            if (f.names.contains(n)) return true;
            for (const QString& p : f.patterns)
                if (::fnmatch(QFile::encodeName(p).constData(), name, FNM_PERIOD) == 0) return true;
        }
        return false;
    }

    // Everything that waits is read; an entry that matters made or removed, a folder gone or
    // moved, the queue overflowed (notices lost): a change.
    void readfolders() {
        alignas(inotify_event) char buf[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_IGNORED) { // the folder went: watched again once it is back
                    for (auto i = watches.begin(); i != watches.end();)
                        i = i->second == ev->wd ? watches.erase(i) : std::next(i);
                    what.erase(ev->wd);
                }
                changed = changed || !(ev->len > 0 && !matters(ev->wd, ev->name));
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        if (changed) onchange();
    }

    void readlist() {
        while (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
        onchange(); // also when a message was lost (ENOBUFS): look all the same
    }

    bool folders(const std::vector<watched>& want) {
        QStringList wanted;
        for (const watched& f : want) wanted << f.folder;
        if (fd < 0) {
            fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd < 0) return false;
            folderword = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(folderword.get(), &QSocketNotifier::activated,
                             [this] { readfolders(); });
        }
        for (auto i = watches.begin(); i != watches.end();) {
            if (wanted.contains(i->first)) {
                ++i;
                continue;
            }
            // Two names of one folder share a descriptor: it goes with the last of them.
            const int wd = i->second;
            i = watches.erase(i);
            bool shared = false;
            for (const auto& w : watches) shared = shared || w.second == wd;
            if (!shared) inotify_rm_watch(fd, wd);
        }
        what.clear();
        bool all = true;
        constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        for (const watched& f : want) {
            auto w = watches.find(f.folder);
            if (w == watches.end()) {
                const int wd = inotify_add_watch(fd, QFile::encodeName(f.folder).constData(), mask);
                if (wd < 0) {
                    all = false; // gone meanwhile, or the system's limit of watches reached
                    continue;
                }
                w = watches.emplace(f.folder, wd).first;
            }
            what[w->second].push_back(f);
        }
        return all;
    }

    bool list() {
        if (monitor) return true;
        if (!u) u = udev_new();
        if (!u) return false;
        monitor = udev_monitor_new_from_netlink(u, "udev");
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor) udev_monitor_unref(monitor);
            monitor = nullptr;
            return false;
        }
        listword =
            std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor), QSocketNotifier::Read);
        QObject::connect(listword.get(), &QSocketNotifier::activated, [this] { readlist(); });
        return true;
    }
};

bool notices::watch(const std::vector<watched>& folders, bool list) {
    std::vector<watched> all = folders;
    // A port of the list comes and goes as its node in /dev, where udev is not running too.
    if (list) all.push_back({QStringLiteral("/dev"), true, {}, {}});
    const bool told = d_->folders(all);
    return (!list || d_->list()) && told;
}

#else

// Elsewhere no notice comes: every change is looked for.
struct notices::impl {
    std::function<void()> onchange;
};

bool notices::watch(const std::vector<watched>&, bool) {
    return false;
}

#endif

notices::notices(std::function<void()> onchange) : d_(std::make_unique<impl>()) {
    d_->onchange = std::move(onchange);
}

notices::~notices() = default;

} // namespace station::sys
