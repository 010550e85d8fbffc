/*
 * Turns the progress of each port into text: on a terminal a block of lines erased and redrawn in
 * place, in plain mode separate lines that stay. begin() and progress() change a row and mark the
 * block dirty, and refresh() redraws it at most once per drawevery. Code that prints other text on
 * a terminal calls erase() before and draw() after, because erase() trusts drawn_ and a cursor
 * left on the block's last line. Row times are readings of one clock started in the constructor.
 */
#include "cli/display.h"

#include <algorithm>
#include <cstdio>

#include "cli/system/terminal.h"

namespace cli {

namespace {
constexpr int barwidth = 20;
constexpr qint64 drawevery = 100;   // ms between terminal redraws
constexpr qint64 printevery = 1000; // ms between plain progress lines of one port

QString bytesrate(double r) {
    if (r < 1000) return QStringLiteral("%1 B/s").arg(qRound64(r));
    return QStringLiteral("%1 kB/s").arg(r / 1000, 0, 'f', 1);
}

// Hours appear only when needed: 3725 s gives 1:02:05, 125 s gives 2:05.
QString clocktext(qint64 s) {
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Rounds down, so 1999 of 2000 bytes is still 99. Without a total there is nothing to divide by,
// and only a successful end counts as 100.
int percent(const rowstate& r) {
    if (r.total <= 0) return r.ended && r.ok ? 100 : 0;
    return static_cast<int>(r.sent * 100 / r.total);
}

QString timeleft(const rowstate& r, qint64 nowms) {
    const double bps = rate(r, nowms);
    if (bps <= 0 || r.sent >= r.total) return QStringLiteral("--:-- left");
    // Adding 0.5 before the cast rounds to the nearest second: 1500 bytes left at 1000 B/s is 1.5
    // s, shown as 0:02.
    return clocktext(static_cast<qint64>((r.total - r.sent) / bps + 0.5)) + QStringLiteral(" left");
}

QString seconds(qint64 ms) {
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}
} // namespace

double rate(const rowstate& r, qint64 nowms) {
    // An ended row is measured to its own end, so its rate stays fixed however late it is redrawn.
    // It is an average over the whole run, pauses included.
    const qint64 ms = (r.ended ? r.endms : nowms) - r.startms;
    if (r.sent <= 0 || ms <= 0) return 0;
    return r.sent * 1000.0 / ms;
}

QString terminalline(const rowstate& r, qint64 nowms, int namewidth) {
    // 5000 of 20000 bytes fill 5000 * 20 / 20000 = 5 of the 20 places.
    const int filled = r.total > 0 ? static_cast<int>(r.sent * barwidth / r.total)
                                   : (r.ended && r.ok ? barwidth : 0);
    // The negative field width pads names on the right, so that the bars of all rows start in the
    // same column.
    QString line = QStringLiteral("%1  [%2%3]  %4/%5 B  %6%  ")
                       .arg(r.name, -namewidth)
                       .arg(QString(filled, QLatin1Char('#')))
                       .arg(QString(barwidth - filled, QLatin1Char('-')))
                       .arg(r.sent)
                       .arg(r.total)
                       .arg(percent(r), 3);
    if (r.ended)
        line += r.ok ? QStringLiteral("%1 in %2, %3")
                           .arg(r.outcome, seconds(r.endms - r.startms), bytesrate(rate(r, nowms)))
                     : r.outcome;
    else
        line += bytesrate(rate(r, nowms)) + QStringLiteral("  ") + timeleft(r, nowms);
    return line;
}

QString plainline(const rowstate& r, qint64 nowms) {
    if (r.ended)
        return QStringLiteral("%1: %2, %3/%4 bytes in %5")
                   .arg(r.name, r.outcome)
                   .arg(r.sent)
                   .arg(r.total)
                   .arg(seconds(r.endms - r.startms)) +
               r.where;
    return QStringLiteral("%1: %2/%3 bytes (%4%), %5, %6")
        .arg(r.name)
        .arg(r.sent)
        .arg(r.total)
        .arg(percent(r))
        .arg(bytesrate(rate(r, nowms)), timeleft(r, nowms));
}

QString deviceline(const rowstate& r) {
    const QString head = QStringLiteral("%1: device %2: ").arg(r.name).arg(r.device);
    if (r.ok)
        return head +
               QStringLiteral("%1, %2 bytes in %3")
                   .arg(r.outcome)
                   .arg(r.sent)
                   .arg(seconds(r.endms - r.startms)) +
               r.where;
    return head +
           QStringLiteral("failed: %1, %2/%3 bytes in %4")
               .arg(r.outcome)
               .arg(r.sent)
               .arg(r.total)
               .arg(seconds(r.endms - r.startms)) +
           r.where;
}

display::display(const QStringList& names, outmode mode) : mode_(mode) {
    clock_.start();
    for (const QString& n : names) {
        rowstate r;
        r.name = n;
        rows_.push_back(r);
        namewidth_ = std::max(namewidth_, static_cast<int>(n.size()));
    }
}

// The returned index stays valid because rows are only appended. The new row is not ended, so a
// folded block counts it as under way until end(), settle() or drop().
int display::addrow(const QString& name) {
    rowstate r;
    r.name = name;
    rows_.push_back(r);
    namewidth_ = std::max(namewidth_, static_cast<int>(name.size()));
    dirty_ = true;
    refresh();
    return static_cast<int>(rows_.size()) - 1;
}

void display::fold(const QString& title) {
    folded_ = true;
    title_ = title;
    // The folder up to the first wildcard, with its slash.
    int wild = static_cast<int>(title.size());
    for (const QChar c : {QLatin1Char('*'), QLatin1Char('?'), QLatin1Char('[')})
        if (title.contains(c)) wild = std::min(wild, static_cast<int>(title.indexOf(c)));
    // For "/dev/ttyUSB*" the wildcard is at 11, the last slash before it at 4, and the folder is
    // "/dev/". A title without a slash gives -1 + 1 = 0 characters, so no folder. A wildcard at 0
    // needs the separate case: lastIndexOf() would take -1 as the last character and search the
    // whole title.
    folder_ = wild > 0 ? title.left(title.lastIndexOf(QLatin1Char('/'), wild - 1) + 1) : QString();
    dirty_ = true;
}

void display::describe(int row, const QString& where) {
    rows_[static_cast<size_t>(row)].where = where;
}

void display::drop(int row) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    if (r.ended) return;
    // From here on progress(), setcounts(), end() and settle() ignore the row until begin() starts
    // it again.
    r.ended = true;
    r.device = -1; // shown as waiting, never as a result
    dirty_ = true;
    refresh();
}

void display::begin(int row, int device) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    // Starting from a default rowstate resets whatever is not copied below. That includes where,
    // so describe() has to follow begin(), and lastprint, so the first progress() of a run prints
    // at once in plain mode.
    rowstate fresh;
    fresh.name = r.name;
    fresh.device = device;
    fresh.done = r.done;
    fresh.failed = r.failed;
    fresh.startms = clock_.elapsed();
    r = fresh;
    dirty_ = true;
    refresh();
}

void display::progress(int row, qint64 sent, qint64 total) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    if (r.ended) return;
    r.sent = sent;
    r.total = total;
    const qint64 now = clock_.elapsed();
    switch (mode_) {
    case outmode::terminal:
        dirty_ = true;
        refresh();
        break;
    case outmode::plain:
        // The interval is kept per row, so a busy port does not hold back another's lines. Counts
        // that arrive in between are stored and show up in the next line printed.
        if (r.lastprint < 0 || now - r.lastprint >= printevery) {
            r.lastprint = now;
            writeout((plainline(r, now) + QLatin1Char('\n')).toUtf8());
        }
        break;
    }
}

// Has to come before end(), which prints these counts and after which the row takes no more.
void display::setcounts(int row, qint64 sent, qint64 total) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    if (r.ended) return;
    r.sent = sent;
    r.total = total;
}

void display::end(int row, bool ok, const QString& outcome) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    if (r.ended) return;
    const qint64 now = clock_.elapsed();
    // The end state and time go in before any text is built, because deviceline(), plainline() and
    // rate() all read them.
    r.ended = true;
    r.ok = ok;
    r.outcome = outcome;
    r.endms = now;
    (ok ? r.done : r.failed)++;
    const QString result = r.device > 0 ? deviceline(r) : QString();
    switch (mode_) {
    case outmode::terminal:
        if (folded_) { // counted on the port's line instead
            dirty_ = true;
            // Makes refresh() draw now instead of waiting out the interval, since no later call
            // may come to show the end.
            lastdraw_ = -1;
            refresh();
            break;
        }
        // The result line takes the place where the block began and the block is drawn again below
        // it, so results pile up above the live lines.
        erase();
        if (!result.isEmpty()) writeout((result + QLatin1Char('\n')).toUtf8());
        draw();
        break;
    case outmode::plain:
        writeout(((result.isEmpty() ? plainline(r, now) : result) + QLatin1Char('\n')).toUtf8());
        break;
    }
}

// Unlike end(), leaves done and failed alone, so the totals of a folded block do not change. In
// plain mode refresh() returns at once and nothing is printed.
void display::settle(int row, bool ok, const QString& outcome) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    if (r.ended) return;
    r.ended = true;
    r.ok = ok;
    r.outcome = outcome;
    r.endms = clock_.elapsed();
    dirty_ = true;
    lastdraw_ = -1;
    refresh();
}

void display::line(const QString& text) {
    switch (mode_) {
    case outmode::terminal:
        erase();
        writeout((text + QLatin1Char('\n')).toUtf8());
        draw();
        break;
    case outmode::plain:
        writeout((text + QLatin1Char('\n')).toUtf8());
        break;
    }
}

void display::monitor(int row, const QString& text) {
    QString line = text;
    // With a single unfolded row the text can only belong to that port, so the name is left out.
    if (rows_.size() > 1 || folded_)
        line = rows_[static_cast<size_t>(row)].name + QStringLiteral(": ") + text;
    switch (mode_) {
    case outmode::terminal:
        erase();
        writeout((line + QLatin1Char('\n')).toUtf8());
        draw();
        break;
    case outmode::plain:
        writeout((line + QLatin1Char('\n')).toUtf8());
        break;
    }
}

void display::note(const QString& text) {
    if (mode_ == outmode::terminal) erase();
    // The two streams are buffered separately; flushing standard output first keeps the note after
    // what was printed before it.
    std::fflush(stdout);
    const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
    std::fflush(stderr);
    if (mode_ == outmode::terminal) draw();
}

void display::refresh() {
    if (mode_ != outmode::terminal || !dirty_) return;
    const qint64 now = clock_.elapsed();
    // dirty_ stays set on this return, so a later call still draws the change: after a draw at
    // 5000 ms, a call at 5060 is skipped and one at 5100 draws.
    if (lastdraw_ >= 0 && now - lastdraw_ < drawevery) return;
    erase();
    draw();
}

void display::retire() {
    if (mode_ != outmode::terminal) return;
    erase();
    // draw() does nothing from now on, so line() and note() still print but no longer bring the
    // block back.
    retired_ = true;
}

void display::close() {
    if (mode_ != outmode::terminal) return;
    erase();
    if (folded_) return; // the summary lines above hold what the block showed
    draw();
    writeout("\n");
    // The cursor has left the block, so it is forgotten here: a later erase() must not move up and
    // clear the final lines.
    drawn_ = 0;
}

// Back to the start of the block and clear it; the cursor rests at the end of its last line.
void display::erase() {
    if (drawn_ == 0) return;
    QByteArray b = "\r";
    // The cursor is on the last line, so a block of 3 lines needs 2 steps up. One line needs none,
    // and the sequence is skipped because terminals treat a count of 0 as 1.
    if (drawn_ > 1) b += "\x1b[" + QByteArray::number(drawn_ - 1) + "A";
    b += "\x1b[J";
    writeout(b);
    drawn_ = 0;
}

QStringList display::foldedlines(qint64 now, int width) const {
    int busy = 0, done = 0, failed = 0, namewidth = 0;
    // A copy, because the names are shortened for this block only; rows_ keeps the full names for
    // the other output.
    std::vector<rowstate> shown = rows_;
    for (rowstate& r : shown) {
        if (!folder_.isEmpty() && r.name.startsWith(folder_)) r.name = r.name.mid(folder_.size());
        namewidth = std::max(namewidth, static_cast<int>(r.name.size()));
    }
    QStringList lines, idle;
    for (const rowstate& r : shown) {
        done += r.done;
        failed += r.failed;
        if (!r.ended) {
            ++busy;
            lines << terminalline(r, now, namewidth);
            continue;
        }
        QString counts = QStringLiteral("%1: %2 done").arg(r.name).arg(r.done);
        if (r.failed > 0) counts += QStringLiteral(", %1 failed").arg(r.failed);
        idle << counts;
    }
    // Several ports' counts to a line, as many as fit.
    QString packed;
    for (const QString& c : idle) {
        // The 3 is the gap between two counts. A line must stay shorter than width or draw() cuts
        // it: at width 80, 50 + 3 + 26 = 79 still fits, while one character more starts a new
        // line.
        if (!packed.isEmpty() && packed.size() + 3 + c.size() >= width) {
            lines << packed;
            packed.clear();
        }
        packed += (packed.isEmpty() ? QString() : QStringLiteral("   ")) + c;
    }
    if (!packed.isEmpty()) lines << packed;
    const QString head = rows_.empty()
                             ? QStringLiteral("%1: waiting for a port").arg(title_)
                             : QStringLiteral("%1: %2 port%3, %4 under way, %5 done, %6 failed")
                                   .arg(title_)
                                   .arg(rows_.size())
                                   .arg(rows_.size() == 1 ? "" : "s")
                                   .arg(busy)
                                   .arg(done)
                                   .arg(failed);
    lines.prepend(head);
    // Taller than the terminal, the block could not be redrawn in place.
    const int most = std::max(3, sys::stdoutrows() - 1);
    if (lines.size() > most) {
        // One line is given up for the notice: with most at 23 and 30 lines, 22 stay and 8 are
        // hidden. The cut takes the end, so the packed counts go before the ports under way.
        const int hidden = static_cast<int>(lines.size()) - (most - 1);
        lines = lines.mid(0, most - 1);
        lines << QStringLiteral("(%1 more lines: a taller terminal shows them)").arg(hidden);
    }
    return lines;
}

void display::draw() {
    if (retired_) return;
    const qint64 now = clock_.elapsed();
    const int width = sys::stdoutcolumns();
    QStringList lines;
    if (folded_)
        lines = foldedlines(now, width);
    else
        for (const rowstate& r : rows_) lines << terminalline(r, now, namewidth_);
    QByteArray b;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // A line that wraps would break the cursor arithmetic of erase().
        if (line.size() >= width) line.truncate(std::max(1, width - 1));
        b += line.toUtf8();
        // No newline after the last line, as erase() expects the cursor there.
        if (i + 1 < lines.size()) b += '\n';
    }
    writeout(b);
    drawn_ = static_cast<int>(lines.size());
    lastdraw_ = now;
    dirty_ = false;
}

void display::writeout(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    // The block ends without a newline, so a buffered stream could hold it back until the next
    // output.
    std::fflush(stdout);
}

} // namespace cli
