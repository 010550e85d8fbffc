// Several ports at once: one child process per port (the core holds one transfer per
// process), their progress drawn together, the worst exit status returned.
//
// The children are forked, not started afresh: a new process of this program spends most of
// its start-up loading and relocating Qt's libraries, which the parent has already done, and
// with a process per port that start-up falls on the ports already under way.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/report.h"

namespace cli {

class fleet : public QObject {
    Q_OBJECT
  public:
    // What a child runs for its port: the options of a single-port run; its exit status.
    using portmain = std::function<int(const options&)>;

    fleet(const options& o, display& out, QObject* parent = nullptr);
    ~fleet() override;

    // Forks a process per port, each of which runs runport and never returns here. Call it
    // before the application object exists (each child makes its own: an event loop set up
    // before the fork would be shared with the parent), and with SIGINT and SIGTERM blocked,
    // so that each child's own handlers take them. False: nothing runs (the reason is said).
    bool start(const portmain& runport);
    // Follows the children to their end, once the application object exists; the worst exit
    // status.
    int run();
    void interrupt();

  private:
    struct child {
        qint64 pid = -1;
        QString port;
        QString report;
        int outfd = -1, errfd = -1; // the reading ends of its standard output and error
        std::unique_ptr<QSocketNotifier> outnote, errnote;
        QByteArray out; // an unfinished line of standard output
        QByteArray err;
        int code = -1;
    };

    const options& opt_;
    display& out_;
    std::vector<child> children_;
    std::unique_ptr<QTemporaryDir> reports_;
    std::unique_ptr<QEventLoop> loop_; // made by run(), with the application object
    std::vector<std::unique_ptr<QSocketNotifier>> retired_; // of pipes at their end
    int running_ = 0;

    bool fork(int i, const portmain& runport);
    void watch(int i, int& fd, QByteArray& buf, std::unique_ptr<QSocketNotifier>& note,
               void (fleet::*take)(int, bool));
    void readout(int i, bool all);
    void readerr(int i, bool all);
    void reap(int i);
    void finished(int i, int code);
    int conclude(int worst);
};

// Ends a run that stopped before any port was tried, with the report of each port.
int refuseall(const options& o, const runreport& base, int code, const QString& error,
              display& out);

} // namespace cli
