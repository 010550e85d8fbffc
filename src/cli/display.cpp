#include "cli/display.h"

#include <cstdio>

#include "cli/posix/terminal.h"

namespace cli {

namespace {
constexpr int barwidth = 20;
constexpr qint64 drawevery = 100;   // ms between terminal redraws
constexpr qint64 printevery = 1000; // ms between plain progress lines of one port

QString bytesrate(double r) {
    if (r < 1000) return QStringLiteral("%1 B/s").arg(qRound64(r));
    return QStringLiteral("%1 kB/s").arg(r / 1000, 0, 'f', 1);
}

QString clocktext(qint64 s) {
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

int percent(const rowstate& r) {
    if (r.total <= 0) return r.ended && r.ok ? 100 : 0;
    return static_cast<int>(r.sent * 100 / r.total);
}

QString timeleft(const rowstate& r, qint64 nowms) {
    const double bps = rate(r, nowms);
    if (bps <= 0 || r.sent >= r.total) return QStringLiteral("--:-- left");
    return clocktext(static_cast<qint64>((r.total - r.sent) / bps + 0.5)) + QStringLiteral(" left");
}

QString seconds(qint64 ms) {
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}
} // namespace

double rate(const rowstate& r, qint64 nowms) {
    const qint64 ms = (r.ended ? r.endms : nowms) - r.startms;
    if (r.sent <= 0 || ms <= 0) return 0;
    return r.sent * 1000.0 / ms;
}

QString terminalline(const rowstate& r, qint64 nowms, int namewidth) {
    const int filled = r.total > 0 ? static_cast<int>(r.sent * barwidth / r.total)
                                   : (r.ended && r.ok ? barwidth : 0);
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
            .arg(seconds(r.endms - r.startms));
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
        return head + QStringLiteral("%1, %2 bytes in %3")
                          .arg(r.outcome)
                          .arg(r.sent)
                          .arg(seconds(r.endms - r.startms));
    return head + QStringLiteral("failed: %1, %2/%3 bytes in %4")
                      .arg(r.outcome)
                      .arg(r.sent)
                      .arg(r.total)
                      .arg(seconds(r.endms - r.startms));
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

void display::begin(int row, int device) {
    rowstate& r = rows_[static_cast<size_t>(row)];
    rowstate fresh;
    fresh.name = r.name;
    fresh.device = device;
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
        if (r.lastprint < 0 || now - r.lastprint >= printevery) {
            r.lastprint = now;
            writeout((plainline(r, now) + QLatin1Char('\n')).toUtf8());
        }
        break;
    }
}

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
    r.ended = true;
    r.ok = ok;
    r.outcome = outcome;
    r.endms = now;
    const QString result = r.device > 0 ? deviceline(r) : QString();
    switch (mode_) {
    case outmode::terminal:
        erase();
        if (!result.isEmpty()) writeout((result + QLatin1Char('\n')).toUtf8());
        draw();
        break;
    case outmode::plain:
        writeout(((result.isEmpty() ? plainline(r, now) : result) + QLatin1Char('\n')).toUtf8());
        break;
    }
}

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
    if (rows_.size() > 1) line = rows_[static_cast<size_t>(row)].name + QStringLiteral(": ") + text;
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
    std::fflush(stdout);
    const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
    std::fflush(stderr);
    if (mode_ == outmode::terminal) draw();
}

void display::refresh() {
    if (mode_ != outmode::terminal || !dirty_) return;
    const qint64 now = clock_.elapsed();
    if (lastdraw_ >= 0 && now - lastdraw_ < drawevery) return;
    erase();
    draw();
}

void display::close() {
    if (mode_ != outmode::terminal) return;
    erase();
    draw();
    writeout("\n");
    drawn_ = 0;
}

// Back to the start of the block and clear it; the cursor rests at the end of its last line.
void display::erase() {
    if (drawn_ == 0) return;
    QByteArray b = "\r";
    if (drawn_ > 1) b += "\x1b[" + QByteArray::number(drawn_ - 1) + "A";
    b += "\x1b[J";
    writeout(b);
    drawn_ = 0;
}

void display::draw() {
    const qint64 now = clock_.elapsed();
    const int width = posix::stdoutcolumns();
    QByteArray b;
    for (size_t i = 0; i < rows_.size(); ++i) {
        QString line = terminalline(rows_[i], now, namewidth_);
        // A line that wraps would break the cursor arithmetic of erase().
        if (line.size() >= width) line.truncate(std::max(1, width - 1));
        b += line.toUtf8();
        if (i + 1 < rows_.size()) b += '\n';
    }
    writeout(b);
    drawn_ = static_cast<int>(rows_.size());
    lastdraw_ = now;
    dirty_ = false;
}

void display::writeout(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace cli
