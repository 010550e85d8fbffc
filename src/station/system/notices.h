// The system's word that ports may have come or gone: entries made and removed in watched
// folders (a hub's folder of slot links, /dev, /dev/pts) and ports added to or taken from the
// system's port list. One implementation per system (posix/, windows/). Made and used on one
// thread, whose event loop brings the notices; onchange is called there.
#pragma once

#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace station::sys {

// A folder to watch, and the entries in it that matter: every one, or those named and those
// a shell-style pattern matches (a /dev/pts watched for the pseudo-terminals the run's links
// lead to tells nothing of the others that come and go).
struct watched {
    QString folder;
    bool every = false;
    QStringList names;
    QStringList patterns;
};

class notices {
  public:
    explicit notices(std::function<void()> onchange);
    ~notices();
    notices(const notices&) = delete;
    notices& operator=(const notices&) = delete;

    // Watches exactly these folders from now on, and with list the system's port list too
    // (and with it /dev, every entry).
    // False when some change could go untold: a folder that cannot be watched, a system
    // without such notices. A notice that was lost (the system's queue full) is told as one.
    bool watch(const std::vector<watched>& folders, bool list);

  private:
    struct impl;
    std::unique_ptr<impl> d_;
};

} // namespace station::sys
