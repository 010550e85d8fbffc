// Several ports at once: one station per port, all on the application's one event loop, their
// progress drawn together, the worst exit status returned. Each port's transfer is its own
// port driver and core object, so one port's device never waits for another's.
#pragma once

#include <QObject>
#include <deque>
#include <memory>
#include <vector>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/report.h"

namespace cli {

class station;

class fleet : public QObject {
    Q_OBJECT
  public:
    fleet(const options& o, display& out, QObject* parent = nullptr);
    ~fleet() override;

    void start();     // a station per port; finished() once every one is over
    void interrupt(); // the signal goes to every port

  signals:
    void finished(int worst); // queued, as the stations' are

  private:
    const options& opt_;
    display& out_;
    std::deque<options> each_; // a station's options: its port alone, no report of its own
    std::vector<std::unique_ptr<station>> stations_;
    int running_ = 0;

    void done(int i, int code);
    int conclude(int worst);
};

// Ends a run that stopped before any port was tried, with the report of each port.
int refuseall(const options& o, const runreport& base, int code, const QString& error,
              display& out);

} // namespace cli
