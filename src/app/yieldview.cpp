#include "app/yieldview.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDateEdit>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLegend>
#include <QPushButton>
#include <QStackedBarSeries>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <QValueAxis>

#include "app/fitlabel.h"
#include "station/slots.h"
#include "station/words.h"

namespace {
// Done green, failed red, and a slot that stands out in amber with a dark edge, a colour no
// other bar has; the words name it as well.
const QColor donecolour(0x2e, 0x7d, 0x32);
const QColor failedcolour(0xc6, 0x28, 0x28);
const QColor standsoutcolour(0xff, 0xa0, 0x00);
// The counts, a flagged slot, the first-pass yield, the hour, the time (and the rest).
constexpr int figurelines = 5;
// The last hour of the live view is counted again this often.
constexpr int clockms = 30000;
} // namespace

YieldView::YieldView(QWidget* parent) : QWidget(parent) {
    setAccessibleName(tr("Yield"));
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);

    chart_ = new QChart;
    chart_->setAnimationOptions(QChart::NoAnimation);
    chart_->setMargins(QMargins(2, 2, 2, 2));
    chart_->setBackgroundRoundness(0);
    chart_->legend()->setAlignment(Qt::AlignBottom);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    chart_->legend()->setFont(small);
    done = new QBarSet(tr("done"));
    done->setColor(donecolour);
    failed = new QBarSet(tr("failed"));
    failed->setColor(failedcolour);
    standsout = new QBarSet(tr("stands out"));
    standsout->setColor(standsoutcolour);
    standsout->setBorderColor(Qt::black);
    auto* series = new QStackedBarSeries;
    series->append({done, failed, standsout});
    chart_->addSeries(series);
    slots_ = new QBarCategoryAxis;
    slots_->setLabelsFont(small);
    count_ = new QValueAxis;
    count_->setLabelFormat(QStringLiteral("%d"));
    count_->setLabelsFont(small);
    chart_->addAxis(slots_, Qt::AlignBottom);
    chart_->addAxis(count_, Qt::AlignLeft);
    series->attachAxis(slots_);
    series->attachAxis(count_);
    chart = new QChartView(chart_, this);
    chart->setAccessibleName(tr("Devices done and failed per slot"));
    chart->setRenderHint(QPainter::Antialiasing);
    chart->setMinimumSize(260, 110);
    chart->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    h->addWidget(chart, 4);

    auto* v = new QVBoxLayout;
    v->setSpacing(2);
    h->addLayout(v, 5);
    // The heading, and beside it the choice of a past day: the view is no taller than the
    // form beside it, so that the tiles keep their room.
    auto* row = new QHBoxLayout;
    v->addLayout(row);
    heading = new FitLabel(this);
    heading->setAccessibleName(tr("Yield shown"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    row->addWidget(heading, 1);
    day = new QDateEdit(QDate::currentDate(), this);
    day->setCalendarPopup(true);
    day->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    day->setMaximumDate(QDate::currentDate());
    day->setAccessibleName(tr("Day to show"));
    showdaybutton = new QPushButton(tr("Sho&w day"), this);
    showdaybutton->setAccessibleName(tr("Show the day's yield from the run log"));
    showdaybutton->setAutoDefault(false);
    livebutton = new QPushButton(tr("Since S&tart"), this);
    livebutton->setAccessibleName(tr("Show the yield since Start"));
    livebutton->setAutoDefault(false);
    row->addWidget(day);
    row->addWidget(showdaybutton);
    row->addWidget(livebutton);
    for (int i = 0; i < figurelines; ++i) {
        auto* l = new FitLabel(this);
        l->setAccessibleName(tr("Yield figure"));
        lines << l;
        v->addWidget(l);
    }
    v->addStretch(1);
    connect(showdaybutton, &QPushButton::clicked, this, [this] { showday(day->date()); });
    connect(livebutton, &QPushButton::clicked, this, &YieldView::showlive);
    showlive();
    clock_.start(clockms, this);
}

void YieldView::timerEvent(QTimerEvent* e) {
    if (e->timerId() == clock_.timerId())
        refresh();
    else
        QWidget::timerEvent(e);
}

void YieldView::restart() {
    run_ = station::summary();
    showlive();
}

void YieldView::ended(const station::record& r) {
    run_.add(r.json());
    if (live()) refresh();
}

bool YieldView::showday(const QDate& d, QString* why) {
    day_ = d;
    station::summary sum(d.startOfDay(), d.addDays(1).startOfDay());
    QString error = log_.isEmpty() ? tr("no run log is named") : QString();
    if (error.isEmpty()) sum.addlog(log_, error);
    // The day is in the chooser beside the heading, the log's path on its tooltip.
    const QString title = error.isEmpty() ? tr("From the log") : error;
    if (why) *why = error;
    show(sum.figures(), title);
    heading->setToolTip(tr("On %1: %2")
                            .arg(d.toString(Qt::ISODate),
                                 error.isEmpty() ? QDir::toNativeSeparators(log_) : error));
    return error.isEmpty();
}

void YieldView::showlive() {
    day_ = QDate();
    refresh();
}

void YieldView::refresh() {
    if (live()) show(run_.figures(QDateTime::currentDateTimeUtc()), tr("Since Start"));
}

void YieldView::show(const station::yieldfigures& y, const QString& title) {
    shown_ = y;
    QStringList names;
    for (const station::slotyield& s : y.perslot) names << s.name;
    // Paths are told by the shortest tail no other slot shares, as the tiles name them.
    names = station::shorttails(names);
    QList<qreal> d, f, o;
    int most = 0;
    for (int i = 0; i < y.perslot.size(); ++i) {
        const station::slotyield& s = y.perslot[i];
        d << s.done;
        f << (s.flagged ? 0 : s.failed);
        o << (s.flagged ? s.failed : 0);
        most = std::max(most, s.devices());
    }
    for (QBarSet* set : {done, failed, standsout}) set->remove(0, set->count());
    done->append(d);
    failed->append(f);
    standsout->append(o);
    slots_->setCategories(names);
    // Three ticks, 0, half and the top, on an even top: the chart is short.
    count_->setRange(0, std::max(2, most + most % 2));
    count_->setTickCount(3);
    heading->settext(title);
    const QStringList said =
        QStringList{tr("%1 done, %2 failed (%3)")
                        .arg(y.done)
                        .arg(y.failed)
                        .arg(station::yieldfigures::percent(y.done, y.done + y.failed))} +
        y.said();
    for (int i = 0; i < lines.size(); ++i) {
        // The last line takes what does not fit (its tooltip has it whole).
        const QString text =
            i + 1 < lines.size() ? said.value(i) : said.mid(i).join(QStringLiteral("; "));
        lines[i]->settext(text);
        QPalette p = lines[i]->palette();
        p.setColor(QPalette::WindowText, text.contains(QLatin1String(" stands out:"))
                                             ? QColor(0xa0, 0x00, 0x00)
                                             : palette().color(QPalette::WindowText));
        lines[i]->setPalette(p);
    }
    chart->setToolTip(title + QLatin1Char('\n') + said.join(QLatin1Char('\n')));
}
