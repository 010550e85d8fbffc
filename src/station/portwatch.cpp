#include "station/portwatch.h"

#include <QFileInfo>
#include <algorithm>

#include "station/system/notices.h"

namespace station {

namespace {

constexpr int gatherms = 10; // 32 links made at once give one look

// The folder itself, or where it does not exist yet (/dev/serial/by-path before the first
// adapter), the nearest folder above it that does: the making of the next one is told there.
QString existing(QString folder) {
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).path();
        if (up == folder) break;
        folder = up;
    }
    return folder;
}

QString folderof(const QString& path) {
    return QFileInfo(path).path();
}

// The folders whose entries tell that spec's ports came or went, now.
void foldersof(const portspec& spec, QStringList& out) {
    auto target = [&out](const QString& path) {
        const QString node = sys::resolved(path);
        if (!node.isEmpty()) out << folderof(node);
    };
    switch (spec.how) {
    case portspec::kind::path:
        out << existing(folderof(spec.text));
        target(spec.text);
        return;
    case portspec::kind::pattern: {
        // A pattern's folders may hold wildcards too (/tmp/*/slot*): the fixed part above
        // them, and each folder they match now.
        const QString within = folderof(spec.text);
        const QStringList parts = within.split(QLatin1Char('/'));
        QStringList fixed;
        for (const QString& p : parts) {
            if (haswildcard(p)) break;
            fixed << p;
        }
        out << existing(fixed.join(QLatin1Char('/')).isEmpty() ? QStringLiteral("/")
                                                               : fixed.join(QLatin1Char('/')));
        if (fixed.size() < parts.size())
            for (const QString& f : sys::globpaths(within))
                if (QFileInfo(f).isDir()) out << f;
        for (const QString& m : sys::globpaths(spec.text)) target(m);
        return;
    }
    case portspec::kind::name:
    case portspec::kind::names:
    case portspec::kind::usb:
        return; // the system's port list (notices::watch)
    }
}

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
    folders_.clear();
}

// What is watched follows what is there now: a link that appeared leads into a folder to
// watch, a folder that was made can be watched itself. Done before the change is told, so
// that whatever changes after the look that follows is told again.
void portwatch::rewatch() {
    if (!notices_) return;
    QStringList folders;
    bool list = false;
    for (const portspec& s : specs_) {
        foldersof(s, folders);
        list = list || listed(s);
    }
    folders.removeDuplicates();
    std::sort(folders.begin(), folders.end());
    folders_ = folders;
    told_ = notices_->watch(folders_, list);
    if (told_)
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
