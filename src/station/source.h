// Where a run's ports come from: the ports of a list, each there from the start, or every
// port that one pattern or USB identity matches, picked up as each appears (looked for every
// pollms). A path that leads to the device node of a port already given is that port
// under another name, and is not given again.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "station/ports.h"

namespace station {

class portsource : public QObject {
    Q_OBJECT
  public:
    // ports: the list, or with growing the one pattern or USB identity. Checked already.
    portsource(const QStringList& ports, bool growing, QObject* parent = nullptr);

    // onport for each port of a list at once; with growing, for each port as it appears, and
    // onscan after each look.
    void start(std::function<void(const portspec&)> onport, std::function<void()> onscan);
    void stop();
    bool growing() const { return growing_; }
    bool scanning() const { return timer_.isActive(); }
    // The run's name in texts: the pattern, or the ports of the list.
    QString title() const;
    const portspec& pattern() const { return pattern_; }

  private:
    QStringList ports_;
    bool growing_;
    portspec pattern_; // growing: what the ports match
    QStringList given_;
    QTimer timer_;
    std::function<void(const portspec&)> onport_;
    std::function<void()> onscan_;

    void scan();
};

} // namespace station
