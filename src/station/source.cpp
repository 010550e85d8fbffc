#include "station/source.h"

#include <algorithm>

namespace station {

portsource::portsource(const QStringList& ports, bool growing, QObject* parent)
    : QObject(parent), ports_(ports), growing_(growing) {
    if (growing_) {
        QString error;
        parseportspec(ports_.value(0), pattern_, error);
    }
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
    scanning_ = true;
    look();
}

void portsource::stop() {
    scanning_ = false;
}

// The ports there now: each new one is given. Their device nodes are taken afresh: a slot
// whose device was unplugged leads elsewhere, or nowhere.
void portsource::look() {
    if (!scanning_) return;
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
        if (!scanning_) return; // stopped meanwhile
    }
    onscan_();
}

} // namespace station
