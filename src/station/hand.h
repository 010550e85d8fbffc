// The one way a call crosses from one of the station's threads to another: queued to the
// thread of the object it is for, run there once the events before it have been. Qt's queue
// orders it and carries what the caller wrote; the atomic pair on top says so in a way
// ThreadSanitizer can see (Qt's own lock is beyond its view).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <utility>

namespace station {

inline std::atomic<unsigned> handed{0};

template <class F> void hand(QObject* to, F f) {
    handed.fetch_add(1, std::memory_order_release);
    QMetaObject::invokeMethod(
        to,
        [f = std::move(f)]() mutable {
            (void)handed.load(std::memory_order_acquire);
            f();
        },
        Qt::QueuedConnection);
}

} // namespace station
