// What the flasher shows while it works: one progress line per port, monitor rows and
// notes, drawn for a terminal, as plain log lines, or as lines for a parent process.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <vector>

namespace cli {

enum class outmode {
    terminal, // lines redrawn in place
    plain,    // a log: a progress line per port at most once a second
    machine,  // a child's report to its parent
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
};

// Bytes per second since the start, 0 while nothing went out.
double rate(const rowstate& r, qint64 nowms);
QString terminalline(const rowstate& r, qint64 nowms, int namewidth);
QString plainline(const rowstate& r, qint64 nowms);

class display {
  public:
    display(const QStringList& names, outmode mode);

    outmode mode() const { return mode_; }
    void progress(int row, qint64 sent, qint64 total);
    void setcounts(int row, qint64 sent, qint64 total); // without drawing
    void end(int row, bool ok, const QString& outcome);
    void monitor(int row, const QString& text);
    void note(const QString& text); // on standard error
    void refresh();                 // a terminal redraw when one is due
    void close();                   // leaves the cursor below the lines

    // Lines of a child process in machine mode, read back by its parent.
    static bool parseprogress(const QString& line, qint64& sent, qint64& total);
    static bool parsemonitor(const QString& line, QString& text);

  private:
    outmode mode_;
    QElapsedTimer clock_;
    std::vector<rowstate> rows_;
    int namewidth_ = 0;
    int drawn_ = 0;        // terminal: lines of the block now on screen
    qint64 lastdraw_ = -1; // terminal: when the block was last drawn
    bool dirty_ = false;
    qint64 lastmachine_ = -1;

    void erase();
    void draw();
    void writeout(const QByteArray& bytes);
    int columns() const;
};

} // namespace cli
