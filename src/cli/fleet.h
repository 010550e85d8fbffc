// Several ports at once: one child process per port (the core holds one transfer per
// process), their progress drawn together, the worst exit status returned.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/report.h"

namespace cli {

class fleet : public QObject {
    Q_OBJECT
  public:
    fleet(const options& o, display& out, QObject* parent = nullptr);
    ~fleet() override;

    int run();
    void interrupt();

  private:
    struct child {
        QProcess* proc = nullptr;
        QString port;
        QString report;
        QByteArray out; // an unfinished line of standard output
        QByteArray err;
        int code = -1;
    };

    const options& opt_;
    display& out_;
    std::vector<child> children_;
    std::unique_ptr<QTemporaryDir> reports_;
    QEventLoop loop_;
    int running_ = 0;

    void readout(int i, bool all);
    void readerr(int i, bool all);
    void finished(int i, int code);
    int conclude(int worst);
};

// Ends a run that stopped before any port was tried, with the report of each port.
int refuseall(const options& o, const runreport& base, int code, const QString& error,
              display& out);

} // namespace cli
