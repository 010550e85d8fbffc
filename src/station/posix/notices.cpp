#include "station/system/notices.h"

#include <QFile>
#include <QSocketNotifier>
#include <map>

#ifdef __linux__
#include <cerrno>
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
    std::map<QString, int> watches; // folder → watch descriptor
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

    // Everything that waits is read; whatever it was (an entry made or removed, a folder
    // gone, the queue overflowed) is one change.
    void readfolders() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_IGNORED) // the folder went: watched again once it is back
                    for (auto i = watches.begin(); i != watches.end();)
                        i = i->second == ev->wd ? watches.erase(i) : std::next(i);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        onchange();
    }

    void readlist() {
        while (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
        onchange(); // also when a message was lost (ENOBUFS): look all the same
    }

    bool folders(const QStringList& wanted) {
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
        bool all = true;
        constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        for (const QString& f : wanted) {
            if (watches.count(f)) continue;
            const int wd = inotify_add_watch(fd, QFile::encodeName(f).constData(), mask);
            if (wd < 0) {
                all = false; // gone meanwhile, or the system's limit of watches reached
                continue;
            }
            watches[f] = wd;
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

bool notices::watch(const QStringList& folders, bool list) {
    QStringList all = folders;
    // A port of the list comes and goes as its node in /dev, where udev is not running too.
    if (list && !all.contains(QStringLiteral("/dev"))) all << QStringLiteral("/dev");
    const bool told = d_->folders(all);
    return (!list || d_->list()) && told;
}

#else

// Elsewhere no notice comes: every change is looked for.
struct notices::impl {
    std::function<void()> onchange;
};

bool notices::watch(const QStringList&, bool) {
    return false;
}

#endif

notices::notices(std::function<void()> onchange) : d_(std::make_unique<impl>()) {
    d_->onchange = std::move(onchange);
}

notices::~notices() = default;

} // namespace station::sys
