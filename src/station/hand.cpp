#include "station/hand.h"

namespace station {

void mailbox::hand(std::function<void()> f) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        waiting_.push_back(std::move(f));
        post = !posted_;
        posted_ = true;
    }
    // By name: the event Qt queues carries nothing of this side's.
    if (post) QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void mailbox::drain() {
    std::vector<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> lock(m_);
        now.swap(waiting_);
        posted_ = false;
    }
    for (std::function<void()>& f : now) f();
}

} // namespace station
