// Where a run's ports come from: the ports of a list, each there from the start, or every
// port that one pattern or USB identity matches, picked up as each appears (looked for at the
// start and whenever the system says ports came or went: look()). A path that leads to the device
// node of a port already given is that port under another name, and is not given again.
#pragma once

#include <QObject>
#include <QStringList>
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
    // With growing, once started: ports may have come or gone; look at them.
    void look();
    bool growing() const { return growing_; }
    bool scanning() const { return scanning_; }
    // The run's name in texts: the pattern, or the ports of the list.
    QString title() const;
    const portspec& pattern() const { return pattern_; }

  private:
    QStringList ports_;
    bool growing_;
    portspec pattern_; // growing: what the ports match
    QStringList given_;
    bool scanning_ = false;
    std::function<void(const portspec&)> onport_;
    std::function<void()> onscan_;
};

} // namespace station
