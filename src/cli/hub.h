// Every port one --port matches (--all): the slots of a USB hub given by a pattern, or
// identical adapters given by their USB identity. The ports are looked for every
// station::pollms; each one found gets a station of its own (its own port driver and core
// object) on the application's one event loop, at once, whatever the others are doing.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>

#include "cli/display.h"
#include "cli/options.h"
#include "cli/portspec.h"

namespace cli {

class station;

class hub : public QObject {
    Q_OBJECT
  public:
    // o names one port spec; out gets a row per port found.
    hub(const options& o, display& out, QObject* parent = nullptr);
    ~hub() override;

    void start();
    // SIGINT or SIGTERM. With --loop the first lets the devices under way finish and the
    // second interrupts them; otherwise they are interrupted at once.
    void interrupt();

  signals:
    void finished(int worst); // always queued

  private:
    struct port {
        options opt; // the station's: this port alone
        std::unique_ptr<station> st;
    };
    const options& opt_;
    display& out_;
    portspec spec_;
    std::deque<port> ports_;
    QTimer poll_;
    QElapsedTimer since_; // the start, then the last time a device was under way
    int begun_ = 0;       // devices begun on all ports, for --count
    int signals_ = 0;
    bool stop_ = false;
    bool timedout_ = false;
    bool over_ = false;

    void scan();
    void add(const QString& path);
    bool admit();
    void stopall(bool now);
    void stationdone();
    void conclude(int worst, const QString& error = QString());
};

} // namespace cli
