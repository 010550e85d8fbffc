// What the flasher shows while it works: one progress line per port, monitor rows and
// notes, drawn for a terminal or as plain log lines.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <vector>

namespace cli {

enum class outmode {
    terminal, // lines redrawn in place
    plain,    // a log: a progress line per port at most once a second
};

struct rowstate {
    QString name;
    qint64 sent = 0;
    qint64 total = 0;
    qint64 startms = 0; // clock reading when the port's run began
    bool ended = false;
    bool ok = false;
    QString outcome;       // words for the end, e.g. "done" or "device idle"
    qint64 endms = 0;      // clock reading at the end
    qint64 lastprint = -1; // plain mode: when the last progress line went out
    int device = 0;        // with --loop: the device's number on its port; 0: a single run
    QString where;         // after the result: the port's stable links and serial number
    int done = 0;          // runs ended on the row, for a folded display
    int failed = 0;
};

// Bytes per second since the start, 0 while nothing went out.
double rate(const rowstate& r, qint64 nowms);
QString terminalline(const rowstate& r, qint64 nowms, int namewidth);
QString plainline(const rowstate& r, qint64 nowms);
// The result line of an ended row with a device number, e.g.
// "/dev/ttyUSB0: device 7: done, 20000 bytes in 12.1 s".
QString deviceline(const rowstate& r);

class display {
  public:
    display(const QStringList& names, outmode mode);

    outmode mode() const { return mode_; }
    // A row for a port found during the run; its number.
    int addrow(const QString& name);
    // Many ports on a terminal: a head line (title and totals), a line for each port with a
    // device under way and, for the others, their counts of devices done and failed, packed;
    // no line per device, so nothing scrolls away. Plain output stays as it is.
    // Its lines name the ports without the folder that title (a pattern) has in common.
    void fold(const QString& title);
    // What the row's result line adds after the outcome, e.g. "(serial A1B2)".
    void describe(int row, const QString& where);
    // The run begun on the row did not take place after all: nothing to count or print.
    void drop(int row);
    // A new run on the row: counts and clock start again; device numbers it (0: none).
    void begin(int row, int device);
    void progress(int row, qint64 sent, qint64 total);
    void setcounts(int row, qint64 sent, qint64 total); // without drawing
    // The row's run is over; with a device number, its result line goes out too.
    void end(int row, bool ok, const QString& outcome);
    // Over, but only a terminal shows it: the result lines went out with each device.
    void settle(int row, bool ok, const QString& outcome);
    void line(const QString& text); // a line of the record on standard output
    void monitor(int row, const QString& text);
    void note(const QString& text); // on standard error
    void refresh();                 // a terminal redraw when one is due
    void close();                   // leaves the cursor below the lines
    // A folded block is taken off the terminal for good: the lines that follow sum it up.
    void retire();

  private:
    outmode mode_;
    QElapsedTimer clock_;
    std::vector<rowstate> rows_;
    int namewidth_ = 0;
    int drawn_ = 0;        // terminal: lines of the block now on screen
    qint64 lastdraw_ = -1; // terminal: when the block was last drawn
    bool dirty_ = false;
    bool folded_ = false;
    bool retired_ = false;
    QString title_;
    QString folder_; // left out of the names on a folded block

    void erase();
    void draw();
    QStringList foldedlines(qint64 now, int width) const;
    void writeout(const QByteArray& bytes);
};

} // namespace cli
