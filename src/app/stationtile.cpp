#include "app/stationtile.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Verdict colours that stay apart for the common colour blindnesses: the word says it too.
QColor background(StationTile::verdict v) {
    // There is no default, so a compiler can warn when a new verdict has no colour; waiting leaves
    // the switch for the grey below.
    switch (v) {
    case StationTile::verdict::done:
        return QColor(0xc8, 0xf0, 0xc8);
    case StationTile::verdict::failed:
        return QColor(0xff, 0xc4, 0xc0);
    case StationTile::verdict::flashing:
        return QColor(0xd4, 0xe4, 0xff);
    case StationTile::verdict::waiting:
        break;
    }
    return QColor(0xe8, 0xe8, 0xe8);
}

// A run that does not loop numbers its devices 0, so 3 gives "device 3" and 0 plain "device".
QString devicename(int number) {
    return number > 0 ? StationTile::tr("device %1").arg(number) : StationTile::tr("device");
}

} // namespace

// The C locale writes no group separators, so 20000 reads the same under every user's locale.
QString tilebytes(qint64 sent, qint64 total) {
    const QLocale c = QLocale::c();
    return StationTile::tr("%1 / %2 bytes").arg(c.toString(sent), c.toString(total));
}

// 1700 bytes in 500 ms are 3400 a second, shown as "3.4 kB/s" (a kB is 1000 bytes); 400 bytes in
// 500 ms show as "800 B/s". No time gives an empty string, which also avoids a division by zero.
QString tilerate(qint64 bytes, qint64 ms) {
    if (ms <= 0) return QString();
    const double persecond = static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
    if (persecond >= 1000.0) return StationTile::tr("%1 kB/s").arg(persecond / 1000.0, 0, 'f', 1);
    return StationTile::tr("%1 B/s").arg(persecond, 0, 'f', 0);
}

StationTile::StationTile(const QString& slot, QWidget* parent)
    : QFrame(parent), slot_(slot), label_(slot) {
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setAutoFillBackground(true);
    // Not a control, but reachable with Tab so that a screen reader reads each slot.
    setFocusPolicy(Qt::TabFocus);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(6, 3, 6, 3);
    v->setSpacing(0);

    slotlabel = new QLabel(this);
    slotlabel->setText(slot);
    slotlabel->setToolTip(slot);
    QFont bold = slotlabel->font();
    bold.setBold(true);
    slotlabel->setFont(bold);
    seriallabel = new QLabel(this);
    bar = new QProgressBar(this);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(std::max(6, QFontMetrics(font()).height() / 2));

    bar->setAccessibleName(tr("Progress of %1").arg(slot));
    byteslabel = new QLabel(this);
    statelabel = new QLabel(this);
    verdictlabel = new QLabel(this);
    verdictlabel->setAlignment(Qt::AlignCenter);
    reasonlabel = new QLabel(this);
    reasonlabel->setAlignment(Qt::AlignCenter);
    countslabel = new QLabel(this);

    for (QLabel* l :
         {slotlabel, seriallabel, byteslabel, statelabel, verdictlabel, reasonlabel, countslabel}) {
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        // The tile's width is the grid's to give; the lines fit themselves to it.
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    v->addWidget(slotlabel);
    v->addWidget(seriallabel);
    v->addWidget(bar);
    v->addWidget(byteslabel);
    v->addWidget(statelabel);
    v->addWidget(verdictlabel, 1);
    v->addWidget(reasonlabel);
    v->addWidget(countslabel);
    setAccessibleName(tr("Slot %1").arg(slot));
    seriallabel->setText(tr("serial number unknown"));
    setwaiting();
    showcounts();
}

QString tileage(qint64 ms) {
    const qint64 s = ms / 1000;
    if (s < 60) return StationTile::tr("%1 s ago").arg(s);
    if (s < 3600) return StationTile::tr("%1 min ago").arg(s / 60);
    return StationTile::tr("%1 h ago").arg(s / 3600);
}

void StationTile::setcounts(int done, int failed) {
    done_ = done;
    failed_ = failed;
    showcounts();
}

void StationTile::refreshage() {
    if (since_.isValid()) showcounts();
}

void StationTile::showcounts() {
    countsshort_ = tr("%1 done · %2 failed").arg(done_).arg(failed_);
    counts_ = countsshort_;
    if (since_.isValid())
        counts_ += QStringLiteral(" · ") + tr("last %1").arg(tileage(since_.elapsed()));
    fitlines();
    describe();
}

void StationTile::setlabel(const QString& label) {
    label_ = label.isEmpty() ? slot_ : label;
    setAccessibleName(tr("Slot %1").arg(label_));
    bar->setAccessibleName(tr("Progress of %1").arg(label_));
    fitfonts();
}

void StationTile::setwaiting() {
    waiting_ = true;
    const bool before = verdict_ == verdict::done || verdict_ == verdict::failed;
    state_ = before ? tr("waiting for the next device") : tr("waiting for a device");
    setlines(bytes_, bytesshort_, state_, tr("waiting"));
    // A verdict once given stays until the next device begins, paler once its device has
    // gone, so that an old DONE does not pass for a new one; a tile with none says WAITING.
    if (!before) {
        showverdict(verdict::waiting, tr("WAITING"));
        setreason(tr("for a device"));
    } else {
        showverdict(verdict_, verdictlabel->text(), true);
    }
    describe();
}

void StationTile::setheld(const QString& why) {
    waiting_ = true;
    state_ = tr("a device held, not begun");
    setlines(bytes_, bytesshort_, state_, tr("held"));
    showverdict(verdict::waiting, tr("HELD"));
    setreason(why);
    describe();
}

void StationTile::setstarted(int number, const QString& serial, const QString& unit) {
    waiting_ = false;
    number_ = number;
    clock_.start();
    const QString adapter =
        serial.isEmpty() ? tr("serial number unknown") : tr("serial %1").arg(serial);
    seriallabel->setText(unit.isEmpty() ? adapter : tr("unit %1 · %2").arg(unit, adapter));
    seriallabel->setToolTip(seriallabel->text());
    bar->setValue(0);
    state_ = tr("%1: flashing").arg(devicename(number));
    setlines(QString(), QString(), state_, state_);
    setreason(QString());
    showverdict(verdict::flashing, tr("FLASHING"));

    describe();
}

void StationTile::setover() {
    waiting_ = false;
    // Only the state line changes; the last device's figures stay readable.
    setlines(bytes_, bytesshort_, tr("no device more on this port"), tr("over"));
    describe();
}

void StationTile::setprogress(qint64 sent, qint64 total) {
    // 5000 of 20000 gives 25. The clamp matters because QProgressBar ignores a value outside its
    // range, and a total of 0 must not be divided by.
    bar->setValue(total > 0 ? static_cast<int>(std::clamp<qint64>(sent * 100 / total, 0, 100)) : 0);
    showbytes(sent, total, clock_.isValid() ? clock_.elapsed() : 0);
}

void StationTile::setended(bool ok, const QString& reason, qint64 sent, qint64 total, qint64 ms,
                           const QString& detail) {
    waiting_ = false;
    if (ok) bar->setValue(100);
    showbytes(sent, total, ms);
    state_ = ok ? tr("%1 done").arg(devicename(number_)) : tr("%1 failed").arg(devicename(number_));
    setlines(bytes_, bytesshort_, state_, state_);
    setreason(ok ? QString() : reason, ok || detail == reason ? QString() : detail);

    showverdict(ok ? verdict::done : verdict::failed, ok ? tr("DONE") : tr("FAILED"));
    since_.start();
    showcounts();
}

void StationTile::showverdict(verdict v, const QString& text, bool pale) {
    verdict_ = v;
    verdictlabel->setText(text);
    QPalette p = palette();
    p.setColor(QPalette::Window, pale ? background(v).lighter(112) : background(v));
    p.setColor(QPalette::WindowText, Qt::black);
    setPalette(p);
}

void StationTile::describe() {
    QString d = verdictlabel->text();
    if (!reason_.isEmpty()) d += QStringLiteral(": ") + reason_;
    if (!detail_.isEmpty()) d += QStringLiteral(" (") + detail_ + QLatin1Char(')');

    d += QStringLiteral("; ") + state_;
    if (!counts_.isEmpty()) d += QStringLiteral("; ") + counts_;
    setAccessibleDescription(d);
    verdictlabel->setAccessibleName(d);
}

// "1200 / 20000 bytes · 3.4 kB/s", or where a small tile has no room for it "1200/20000 ·
// 3.4 kB/s".
void StationTile::showbytes(qint64 sent, qint64 total, qint64 ms) {
    // Both forms are built each time, since a later resize may switch between them with no new
    // figures.
    const QString rate = tilerate(sent, ms);
    const QLocale c = QLocale::c();
    QString shortform = c.toString(sent) + QLatin1Char('/') + c.toString(total);
    QString longform = tilebytes(sent, total);
    if (!rate.isEmpty()) {
        longform += QStringLiteral(" · ") + rate;
        shortform += QStringLiteral(" · ") + rate;
    }
    setlines(longform, shortform, state_, stateshort_);
}

// Callers pass the members themselves for a line they leave alone, so an argument may be the very
// string it is assigned to.
void StationTile::setlines(const QString& bytes, const QString& bytesshort, const QString& state,
                           const QString& stateshort) {
    bytes_ = bytes;
    bytesshort_ = bytesshort;
    stateshort_ = stateshort;
    state_ = state;
    fitlines();
}

// Each line in its long form where it fits the tile, else in its short one, else cut short.
void StationTile::fitlines() {
    const QFontMetrics m(font());
    const int across = std::max(0, contentsRect().width() - 12);
    auto fit = [&m, across](QLabel* l, const QString& full, const QString& brief) {
        // Where even the short form has no room, the rate after it goes first.
        const QString briefest = brief.section(QStringLiteral(" · "), 0, 0);
        const QString& t = m.horizontalAdvance(full) <= across    ? full
                           : m.horizontalAdvance(brief) <= across ? brief
                                                                  : briefest;
        l->setText(m.elidedText(t, Qt::ElideRight, across));
        l->setToolTip(t == full ? QString() : full);
    };
    fit(byteslabel, bytes_, bytesshort_);
    fit(statelabel, state_, stateshort_);
    fit(countslabel, counts_, countsshort_);
}

// The label's text is set in fitfonts(), cut to the width; the tooltip holds the whole.
void StationTile::setreason(const QString& reason, const QString& detail) {
    reason_ = reason;
    detail_ = detail;
    reasonlabel->setToolTip(detail.isEmpty() ? reason : reason + QStringLiteral(": ") + detail);
    fitfonts();
}

void StationTile::resizeEvent(QResizeEvent* e) {

    QFrame::resizeEvent(e);
    fitfonts();
}

// The other lines keep the application's reading size, one line each; the verdict takes the
// height they leave, so at 32 tiles on a small screen it is still the largest word there.
void StationTile::fitfonts() {
    const QFontMetrics m(font());
    const QMargins margins = layout()->contentsMargins();
    const int lines =
        6 * m.height() + bar->height() + margins.top() + margins.bottom() + 2 * frameWidth();
    const int room = height() - lines;
    // A long slot name keeps its end, where slots of one hub differ; a long reason its start.
    const int across = std::max(0, width() - margins.left() - margins.right() - 2 * frameWidth());
    // As large as the room allows, and never wider than the tile: the longest verdict word
    // measured at a size of 100 pixels gives the size at which it fills the width.
    QFont f = verdictlabel->font();
    f.setBold(true);
    f.setPixelSize(100);
    const int wide = std::max(1, QFontMetrics(f).horizontalAdvance(tr("FLASHING")));
    const int fits = static_cast<int>(static_cast<long long>(across) * 95 / wide);
    f.setPixelSize(std::clamp(std::min(room * 4 / 5, fits), 12, 96));
    verdictlabel->setFont(f);
    slotlabel->setText(QFontMetrics(slotlabel->font()).elidedText(label_, Qt::ElideLeft, across));
    reasonlabel->setText(m.elidedText(reason_, Qt::ElideRight, across));
    fitlines();
}

// The thicker frame shows which tile has the keyboard focus; a QFrame draws no mark for it.
void StationTile::focusInEvent(QFocusEvent* e) {
    QFrame::focusInEvent(e);
    setLineWidth(3);
}

void StationTile::focusOutEvent(QFocusEvent* e) {
    QFrame::focusOutEvent(e);
    setLineWidth(1);
}
