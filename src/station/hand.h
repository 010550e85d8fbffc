// The one way a call crosses from one of the station's threads to another: handed to a
// mailbox, it runs on the mailbox's thread once what was handed before it has. The calls wait
// under a lock (held only to put one in or take them out, never while one runs) that
// ThreadSanitizer sees, and Qt's queue only wakes the thread: nothing the caller wrote is
// read on the other side without the lock having passed between them.
#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

namespace station {

class mailbox : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // f runs on this object's thread (it moves with its parent), after what was handed
    // before it; from any thread.
    void hand(std::function<void()> f);
    // What waits runs now, on this object's thread (the owner's last turn before it goes).
    Q_INVOKABLE void drain();

  private:
    std::mutex m_;
    std::vector<std::function<void()>> waiting_;
    bool posted_ = false; // a drain() is on its way
};

} // namespace station
