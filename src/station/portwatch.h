// Where the station hears that ports may have come or gone, so that it looks at its paths
// only then (and once as it begins to wait), not again and again: the system's notices for
// the folders the run's paths and patterns live in, the folders their links lead into (a
// pseudo-terminal's /dev/pts, a USB adapter's /dev), and the system's port list. Where no
// notice can come (a folder that cannot be watched, a system without them) it looks every
// fallbackms() instead. Made and used on one thread.
#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>

#include "station/ports.h"

namespace station {

namespace sys {
class notices;
}

class portwatch : public QObject {
    Q_OBJECT
  public:
    // specs: the run's ports as given; what is watched follows from them and from what is
    // at their paths now.
    explicit portwatch(const QList<portspec>& specs, QObject* parent = nullptr);
    ~portwatch() override;

    void start();
    void stop();

  signals:
    // Something may have come or gone: look again. A burst of notices is told once.
    void changed();

  private:
    QList<portspec> specs_;
    std::unique_ptr<sys::notices> notices_;
    QTimer gather_;   // the rest of a burst of notices, told as one
    QTimer fallback_; // where a change may go untold

    void rewatch();
    void look();
};

// How often ports are looked at where no notice comes, in ms: 2 s, or what the environment's
// DOWNLOAD_PORT_LOOK_MS says (tests that prove the notices alone set it long).
int fallbackms();

} // namespace station
