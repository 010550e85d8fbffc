#include "station/portwatch.h"

#include <QFileInfo>
#include <map>

#include "station/system/notices.h"

namespace station {

namespace {

constexpr int gatherms = 10; // 32 links made at once give one look

// The folders to watch, each with the entries in it that matter.
struct wanted {
    std::map<QString, sys::watched> folders;

    // The folder itself, or where it does not exist yet (/dev/serial/by-path before the first
    // adapter), the nearest folder above it that does, whose every entry then matters: the
    // making of the next folder down is told there.
    sys::watched& at(QString folder) {
        bool there = true;
        while (!QFileInfo(folder).isDir() && QFileInfo(folder).path() != folder) {
            there = false;
            folder = QFileInfo(folder).path();
        }
        sys::watched& w = folders[folder];
        w.folder = folder;
        w.every = w.every || !there;
        return w;
    }
    void name(const QString& folder, const QString& n) { at(folder).names << n; }
    void pattern(const QString& folder, const QString& p) { at(folder).patterns << p; }
    void every(const QString& folder) { at(folder).every = true; }
    // The entry a link leads to: a pseudo-terminal in /dev/pts, an adapter's node in /dev.
    void target(const QString& path) {
        const QString node = sys::resolved(path);
        if (!node.isEmpty()) name(QFileInfo(node).path(), QFileInfo(node).fileName());
    }

    // The folders whose entries tell that spec's ports came or went, now.
    void of(const portspec& spec) {
        const QFileInfo given(spec.text);
        switch (spec.how) {
        case portspec::kind::path:
            name(given.path(), given.fileName());
            target(spec.text);
            return;
        case portspec::kind::pattern: {
            // A pattern's folders may hold wildcards too (/tmp/*/slot*): the fixed part above
            // them, every entry, and each folder they match now.
            const QString within = given.path();
            const QStringList parts = within.split(QLatin1Char('/'));
            QStringList fixed;
            for (const QString& p : parts) {
                if (haswildcard(p)) break;
                fixed << p;
            }
            if (fixed.size() == parts.size()) {
                pattern(within, given.fileName());
            } else {
                const QString top = fixed.join(QLatin1Char('/'));
                every(top.isEmpty() ? QStringLiteral("/") : top);
                for (const QString& f : sys::globpaths(within))
                    if (QFileInfo(f).isDir()) pattern(f, given.fileName());
            }
            for (const QString& m : sys::globpaths(spec.text)) target(m);
            return;
        }
        case portspec::kind::name:
        case portspec::kind::names:
        case portspec::kind::usb:
            return; // the system's port list (notices::watch)
        }
    }
};

bool listed(const portspec& spec) {
    return spec.how == portspec::kind::name || spec.how == portspec::kind::names ||
           spec.how == portspec::kind::usb;
}

} // namespace

int fallbackms() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("DOWNLOAD_PORT_LOOK_MS", &ok);
    return ok && ms > 0 ? ms : 2000;
}

portwatch::portwatch(const QList<portspec>& specs, QObject* parent)
    : QObject(parent), specs_(specs), gather_(this), fallback_(this) {
    gather_.setSingleShot(true);
    gather_.setInterval(gatherms);
    connect(&gather_, &QTimer::timeout, this, &portwatch::look);
    fallback_.setInterval(fallbackms());
    connect(&fallback_, &QTimer::timeout, this, &portwatch::look);
}

portwatch::~portwatch() = default;

void portwatch::start() {
    if (notices_) return;
    notices_ = std::make_unique<sys::notices>([this] {
        if (!gather_.isActive()) gather_.start();
    });
    rewatch();
}

void portwatch::stop() {
    gather_.stop();
    fallback_.stop();
    notices_.reset();
}

// What is watched follows what is there now: a link that appeared leads into a folder to
// watch, a folder that was made can be watched itself. Done before the change is told, so
// that whatever changes after the look that follows is told again.
void portwatch::rewatch() {
    if (!notices_) return;
    wanted w;
    bool list = false;
    for (const portspec& s : specs_) {
        w.of(s);
        list = list || listed(s);
    }
    std::vector<sys::watched> folders;
    for (auto& [folder, what] : w.folders) {
        what.names.removeDuplicates();
        what.patterns.removeDuplicates();
        folders.push_back(what);
    }
    if (notices_->watch(folders, list))
        fallback_.stop();
    else if (!fallback_.isActive())
        fallback_.start();
}

void portwatch::look() {
    if (!notices_) return;
    rewatch();
    emit changed();
}

} // namespace station
