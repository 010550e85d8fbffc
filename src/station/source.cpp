#include "station/source.h"

#include <algorithm>

namespace station {

portsource::portsource(const QStringList& ports, bool growing, QObject* parent)
    : QObject(parent), ports_(ports), growing_(growing), timer_(this) { // moves with it
    if (growing_) {
        QString error;
        parseportspec(ports_.value(0), pattern_, error);
    }
    timer_.setInterval(pollms);
    connect(&timer_, &QTimer::timeout, this, &portsource::scan);
}

QString portsource::title() const {
    return ports_.join(QStringLiteral(", "));
}

void portsource::start(std::function<void(const portspec&)> onport, std::function<void()> onscan) {
    onport_ = std::move(onport);
    onscan_ = std::move(onscan);
    if (!growing_) {
        for (const QString& p : ports_) {
            portspec spec;
            QString error;
            parseportspec(p, spec, error);
            given_ << p;
            onport_(spec);
        }
        return;
    }
    timer_.start();
    scan();
}

void portsource::stop() {
    timer_.stop();
}

// The ports there now: each new one is given. Their device nodes are taken afresh: a slot
// whose device was unplugged leads elsewhere, or nowhere.
void portsource::scan() {
    if (!timer_.isActive()) return;
    QStringList nodes;
    for (const QString& p : given_) {
        const QString node = sys::resolved(p);
        if (!node.isEmpty()) nodes << node;
    }
    for (const portmatch& m : findall(pattern_)) {
        const QString node = sys::resolved(m.device);
        if (given_.contains(m.device) || node.isEmpty() || nodes.contains(node)) continue;
        nodes << node;
        given_ << m.device;
        portspec spec;
        QString error;
        parseportspec(m.device, spec, error);
        onport_(spec);
        if (!timer_.isActive()) return; // stopped meanwhile
    }
    onscan_();
}

} // namespace station
