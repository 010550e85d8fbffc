/*
 * Keeps a rowstate per port and shows the rows as plain lines, as a block with a line per port, or
 * as a folded block of busy ports and counts. The base class updates the row first and then hands
 * over through changed, ended or out, which each kind of output answers in its own way. The two
 * block kinds redraw in place: text that is to stay is written between erase and draw, or it would
 * land inside the block. All times are milliseconds of the one clock_, started in the constructor.
 */
#include "cli/render.h"

#include <algorithm>
#include <cstdio>

#include "cli/system/terminal.h"

namespace cli {

namespace {
constexpr int barwidth = 20;
constexpr qint64 drawevery = 100;   // ms between terminal redraws
constexpr qint64 printevery = 1000; // ms between plain progress lines of one port

// 850 gives "850 B/s" and 1500 gives "1.5 kB/s".
QString bytesrate(double r) {
    if (r < 1000) return QStringLiteral("%1 B/s").arg(qRound64(r));
    return QStringLiteral("%1 kB/s").arg(r / 1000, 0, 'f', 1);
}

// 75 gives "1:15" and 3661 gives "1:01:01"; hours appear only when there are some.
QString clocktext(qint64 s) {
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

int percent(const rowstate& r) {
    // Without a total there is nothing to divide by, so only a successful end counts as 100.
    if (r.total <= 0) return r.ended && r.ok ? 100 : 0;
    // Rounds down: 999 of 1000 bytes is 99, and 100 appears only once sent reaches total.
    return static_cast<int>(r.sent * 100 / r.total);
}

QString timeleft(const rowstate& r, qint64 nowms) {
    const double bps = rate(r, nowms);
    if (bps <= 0 || r.sent >= r.total) return QStringLiteral("--:-- left");
    // Adding 0.5 rounds to the nearest second: 1000 bytes left at 400 B/s is 2.5 s and shows as
    // 0:03.
    return clocktext(static_cast<qint64>((r.total - r.sent) / bps + 0.5)) + QStringLiteral(" left");
}

QString seconds(qint64 ms) {
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}
} // namespace

// The average since the row began, not the current speed: 5000 bytes after 2000 ms is 2500 B/s.
double rate(const rowstate& r, qint64 nowms) {
    // An ended row is measured up to its end, so its rate does not sink while other ports go on.
    const qint64 ms = (r.ended ? r.endms : nowms) - r.startms;
    if (r.sent <= 0 || ms <= 0) return 0;
    return r.sent * 1000.0 / ms;
}

QString terminalline(const rowstate& r, qint64 nowms, int namewidth) {
    // The filled part is rounded down too: 50 of 200 bytes fills 5 of the 20 cells.
    const int filled = r.total > 0 ? static_cast<int>(r.sent * barwidth / r.total)
                                   : (r.ended && r.ok ? barwidth : 0);
    // The negative width pads the name on the right, which lines up the bars of all rows.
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

// Success gives only the bytes sent; a failure adds the total to show how far it came.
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

// ---- what every kind of output shares ----

renderer::renderer() {
    clock_.start();
}

int renderer::addrow(const QString& name) {
    rowstate r;
    r.name = name;
    // With idlerows_ set, a new row counts as ended, and so as idle, until begin is called for it.
    r.ended = idlerows_;
    rows_.push_back(r);
    namewidth_ = std::max(namewidth_, static_cast<int>(name.size()));
    changed();
    return static_cast<int>(rows_.size()) - 1;
}

void renderer::waiting(int row, int device) {
    begin(row, device);
}

// Starts the row's next device from a fresh rowstate, so no outcome, byte count or print time of
// the last one remains. Only the name and the done and failed counts carry over.
void renderer::begin(int i, int device) {
    rowstate& r = row(i);
    rowstate fresh;
    fresh.name = r.name;
    fresh.device = device;
    fresh.done = r.done;
    fresh.failed = r.failed;
    fresh.startms = clock_.elapsed();
    r = fresh;
    changed();
}

void renderer::progress(int i, qint64 sent, qint64 total) {
    rowstate& r = row(i);
    // A report that arrives after the end must not overwrite the final numbers.
    if (r.ended) return;
    r.sent = sent;
    r.total = total;
    changed();
}

// Each call adds to the row's done or failed count, so it belongs once to each device.
void renderer::end(int i, bool ok, const QString& outcome, qint64 sent, qint64 total,
                   const QString& where) {
    rowstate& r = row(i);
    r.sent = sent;
    r.total = total;
    r.ended = true;
    r.ok = ok;
    r.outcome = outcome;
    r.where = where;
    r.endms = clock_.elapsed();
    (ok ? r.done : r.failed)++;
    // Comes last, because the output is made from the fields set above.
    ended(i);
}

// Closes a row that is still running without counting it as done or failed, and keeps its last
// byte numbers. A row that has already ended keeps its outcome.
void renderer::settle(int i, bool ok, const QString& outcome) {
    rowstate& r = row(i);
    if (r.ended) return;
    r.ended = true;
    r.ok = ok;
    r.outcome = outcome;
    r.endms = clock_.elapsed();
    changed();
}

// With a single row the text needs no port name, unless prefixmonitor_ asks for it because more
// ports may come.
void renderer::monitor(int i, const QString& text) {
    out(rows_.size() > 1 || prefixmonitor_ ? row(i).name + QStringLiteral(": ") + text : text);
}

void renderer::note(const QString& text) {
    // Standard output goes first, so that both streams keep their order when they lead to the same
    // place.
    std::fflush(stdout);
    const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
    std::fflush(stderr);
}

void renderer::writeout(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    // Without the flush a reader at the other end of a pipe would see the lines late, in large
    // pieces.
    std::fflush(stdout);
}

// ---- plain lines ----

void plainrenderer::progress(int i, qint64 sent, qint64 total) {
    renderer::progress(i, sent, total);
    rowstate& r = row(i);
    const qint64 now = clock_.elapsed();
    // A negative lastprint means nothing has been printed yet, so the first report shows at once.
    // After a line at 200 ms, one at 1100 ms is skipped and one at 1200 ms is printed.
    if (r.ended || (r.lastprint >= 0 && now - r.lastprint < printevery)) return;
    r.lastprint = now;
    out(plainline(r, now));
}

void plainrenderer::ended(int i) {
    const rowstate& r = row(i);
    // A row with a device number above 0 gets the line that names the device.
    out(r.device > 0 ? deviceline(r) : plainline(r, clock_.elapsed()));
}

void plainrenderer::out(const QString& text) {
    writeout((text + QLatin1Char('\n')).toUtf8());
}

// ---- a terminal ----

void terminalrenderer::line(const QString& text) {
    out(text);
}

void terminalrenderer::note(const QString& text) {
    erase();
    renderer::note(text);
    draw();
}

void terminalrenderer::changed() {
    dirty_ = true;
    refresh();
}

// When the last draw is less than drawevery ago, dirty_ stays set and a later call draws the
// change. A negative lastdraw_ lifts the wait.
void terminalrenderer::refresh() {
    if (!dirty_) return;
    const qint64 now = clock_.elapsed();
    if (lastdraw_ >= 0 && now - lastdraw_ < drawevery) return;
    erase();
    draw();
}

void terminalrenderer::out(const QString& text) {
    erase();
    writeout((text + QLatin1Char('\n')).toUtf8());
    draw();
}

// Back to the start of the block and clear it; the cursor rests at the end of its last line.
void terminalrenderer::erase() {
    if (drawn_ == 0) return;
    QByteArray b = "\r";
    // With three lines drawn the cursor goes up two. For a single line the step is left out, since
    // terminals take a count of 0 as 1.
    if (drawn_ > 1) b += "\x1b[" + QByteArray::number(drawn_ - 1) + "A";
    b += "\x1b[J";
    writeout(b);
    drawn_ = 0;
}

void terminalrenderer::draw() {
    const qint64 now = clock_.elapsed();
    // Asked anew for each draw, so a resized window counts from the next one.
    const int width = sys::stdoutcolumns();
    const QStringList lines = block(now, width);
    QByteArray b;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // A line that wraps would break the cursor arithmetic of erase().
        if (line.size() >= width) line.truncate(std::max(1, width - 1));
        b += line.toUtf8();
        // No newline after the last line: erase counts on the cursor resting there.
        if (i + 1 < lines.size()) b += '\n';
    }
    writeout(b);
    // erase goes up by this count, so it must be the number of lines just written.
    drawn_ = static_cast<int>(lines.size());
    lastdraw_ = now;
    dirty_ = false;
}

// ---- a line per port ----

void linesrenderer::ended(int i) {
    const rowstate& r = row(i);
    erase();
    if (r.device > 0) writeout((deviceline(r) + QLatin1Char('\n')).toUtf8());
    draw();
}

QStringList linesrenderer::block(qint64 now, int) const {
    QStringList lines;
    for (const rowstate& r : rows_) lines << terminalline(r, now, namewidth_);
    return lines;
}

// Leaves the final state on the screen and moves below it. With drawn_ at 0, a later erase does
// not wipe it.
void linesrenderer::close() {
    erase();
    draw();
    writeout("\n");
    drawn_ = 0;
}

// ---- the ports folded ----

foldedrenderer::foldedrenderer(const QString& title) : title_(title) {
    idlerows_ = true;
    prefixmonitor_ = true;
    // The folder up to the first wildcard, with its slash.
    int wild = static_cast<int>(title.size());
    for (const QChar c : {QLatin1Char('*'), QLatin1Char('?'), QLatin1Char('[')})
        if (title.contains(c)) wild = std::min(wild, static_cast<int>(title.indexOf(c)));
    // "/dev/serial/by-id/usb-*" gives "/dev/serial/by-id/". A title without a slash gives an empty
    // folder, as does one that starts with a wildcard; that case is split off because lastIndexOf
    // takes -1 as the last character.
    folder_ = wild > 0 ? title.left(title.lastIndexOf(QLatin1Char('/'), wild - 1) + 1) : QString();
    dirty_ = true;
}

void foldedrenderer::waiting(int, int) {} // a port without a device is one of the counts

void foldedrenderer::ended(int) {
    dirty_ = true;
    lastdraw_ = -1; // counted on the port's line at once
    refresh();
}

// Takes the block off the screen. With closed_ set, block returns no lines, so later notes and
// lines are written without a block below them.
void foldedrenderer::close() {
    erase();
    closed_ = true;
}

QStringList foldedrenderer::block(qint64 now, int width) const {
    if (closed_) return {};
    int busy = 0, done = 0, failed = 0, namewidth = 0;
    // A copy, because the names are shortened for display only; rows_ keeps the full ones for
    // monitor and result lines.
    std::vector<rowstate> shown = rows_;
    for (rowstate& r : shown) {
        if (!folder_.isEmpty() && r.name.startsWith(folder_)) r.name = r.name.mid(folder_.size());
        namewidth = std::max(namewidth, static_cast<int>(r.name.size()));
    }
    QStringList lines, idle;
    for (const rowstate& r : shown) {
        // Busy ports are included, with the devices they finished earlier.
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
        // The 3 is the gap between two counts, and draw cuts lines at width - 1. At width 80, 60
        // characters take another 16 (79 in all), but 17 start a new line.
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
    // On top, followed by the busy ports and then the idle counts, so a cut at the bottom takes
    // the least urgent lines first.
    lines.prepend(head);
    // Taller than the terminal, the block could not be redrawn in place.
    const int most = std::max(3, sys::stdoutrows() - 1);
    if (lines.size() > most) {
        const int hidden = static_cast<int>(lines.size()) - (most - 1);
        lines = lines.mid(0, most - 1);
        lines << QStringLiteral("(%1 more lines: a taller terminal shows them)").arg(hidden);
    }
    return lines;
}

// Only the folded output uses title; plain is also what a mode outside the cases gets.
std::unique_ptr<renderer> makerenderer(outmode mode, const QString& title) {
    switch (mode) {
    case outmode::lines:
        return std::make_unique<linesrenderer>();
    case outmode::folded:
        return std::make_unique<foldedrenderer>(title);
    case outmode::plain:
        break;
    }
    return std::make_unique<plainrenderer>();
}

} // namespace cli
