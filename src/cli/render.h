// What download-cli shows while it works, one class for each kind of output: a line per port
// redrawn in place on a terminal, the ports folded into a head line and their counts on a
// terminal (--all), and plain lines for a log or a pipe.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace cli {

struct rowstate {
    QString name;
    qint64 sent = 0;
    qint64 total = 0;
    qint64 startms = 0; // clock reading when the port's run began
    bool ended = false; // no device under way: done, failed, or waiting for one
    bool ok = false;
    QString outcome;       // words for the end, e.g. "done" or "device idle"
    qint64 endms = 0;      // clock reading at the end
    qint64 lastprint = -1; // plain lines: when the last progress line went out
    int device = 0;        // with --loop: the device's number on its port; 0: a single run
    QString where;         // after the result: the port's stable links and serial number
    int done = 0;          // devices ended on the row
    int failed = 0;
};

// Bytes per second since the start, 0 while nothing went out.
double rate(const rowstate& r, qint64 nowms);
QString terminalline(const rowstate& r, qint64 nowms, int namewidth);
QString plainline(const rowstate& r, qint64 nowms);
// The result line of an ended row with a device number, e.g.
// "/dev/ttyUSB0: device 7: done, 20000 bytes in 12.1 s".
QString deviceline(const rowstate& r);

class renderer {
  public:
    virtual ~renderer() = default;

    // A row for a port; its number.
    int addrow(const QString& name);
    // The row waits for its device: device is the number the next one gets (0: none).
    virtual void waiting(int row, int device);
    // A device begins on the row: counts and clock start again.
    void begin(int row, int device);
    virtual void progress(int row, qint64 sent, qint64 total);
    // The row's device is over; where: what its result line adds after the outcome.
    void end(int row, bool ok, const QString& outcome, qint64 sent, qint64 total,
             const QString& where);
    // The port is over: a terminal shows how it ended.
    void settle(int row, bool ok, const QString& outcome);
    virtual void line(const QString& text) = 0; // a line of the record on standard output
    void monitor(int row, const QString& text);
    virtual void note(const QString& text); // on standard error
    virtual void refresh() {}               // a redraw when one is due
    // The display is over: what stays on a terminal is what the lines so far said.
    virtual void close() {}

  protected:
    QElapsedTimer clock_;
    std::vector<rowstate> rows_;
    int namewidth_ = 0;
    bool prefixmonitor_ = false; // monitor rows after their port's name even with one port
    bool idlerows_ = false;      // a row added waits for its device (else it starts under way)

    renderer();
    rowstate& row(int i) { return rows_[static_cast<size_t>(i)]; }
    virtual void changed() {} // a row changed: redraw when due
    // The device's result line, already in the row, goes out (or is counted).
    virtual void ended(int row) = 0;
    virtual void out(const QString& text) = 0; // a line among the progress lines
    static void writeout(const QByteArray& bytes);
};

// Plain lines, for a log or a pipe: a progress line per port at most once a second and a
// result line per device.
class plainrenderer : public renderer {
  public:
    void progress(int row, qint64 sent, qint64 total) override;
    void line(const QString& text) override { out(text); }

  protected:
    void ended(int row) override;
    void out(const QString& text) override;
};

// A terminal: a block of lines redrawn in place, the other lines printed above it.
class terminalrenderer : public renderer {
  public:
    void line(const QString& text) override;
    void note(const QString& text) override;
    void refresh() override;

  protected:
    int drawn_ = 0;        // lines of the block now on screen
    qint64 lastdraw_ = -1; // when the block was last drawn
    bool dirty_ = false;

    void changed() override;
    void out(const QString& text) override;
    void erase();
    void draw();
    virtual QStringList block(qint64 now, int width) const = 0;
};

// A line for each port with a bar, bytes, percent, rate and time left.
class linesrenderer : public terminalrenderer {
  public:
    void close() override;

  protected:
    void ended(int row) override;
    QStringList block(qint64 now, int width) const override;
};

// Many ports (--all): a head line (title and totals), a line for each port with a device
// under way and, for the others, their counts of devices done and failed, packed; no line per
// device, so nothing scrolls away. Its lines name the ports without the folder that title (a
// pattern) has in common. At close the block goes: the summary lines after it sum it up.
class foldedrenderer : public terminalrenderer {
  public:
    explicit foldedrenderer(const QString& title);
    void waiting(int row, int device) override;
    void close() override;

  protected:
    QString title_;
    QString folder_; // left out of the names
    bool closed_ = false;

    void ended(int row) override;
    QStringList block(qint64 now, int width) const override;
};

enum class outmode { lines, folded, plain };
std::unique_ptr<renderer> makerenderer(outmode mode, const QString& title);

} // namespace cli
