// The station window's yield at a glance: a bar per slot (done and failed stacked, a slot
// whose failures stand out in a colour of its own and named in words), and the figures of
// the station's summary (first-pass yield, the last hour, the time per device). It shows
// the records since Start as the engine hands them over, or a past day read from the run
// log; every figure comes from the one summary (station/summary.h).
#pragma once

#include <QBasicTimer>
#include <QDate>
#include <QWidget>

#include "station/summary.h"

class FitLabel;
class QBarCategoryAxis;
class QBarSet;
class QChart;
class QChartView;
class QDateEdit;
class QPushButton;
class QValueAxis;

namespace station {
struct record;
}

class YieldView : public QWidget {
    Q_OBJECT
  public:
    explicit YieldView(QWidget* parent = nullptr);

    // A run began: the view shows its records from now on (the last hour ends now).
    void restart();
    // A device of the run ended, with its record.
    void ended(const station::record& r);
    // The run log a past day is read from (empty: none).
    void setlog(const QString& path) { log_ = path; }
    // The records of the day in the run log, in place of those since Start; false and why
    // (said in the view too) when the log cannot be read.
    bool showday(const QDate& day, QString* why = nullptr);
    void showlive(); // back to the records since Start
    void refresh();  // the figures again (the last hour moves on with the clock)
    bool live() const { return !day_.isValid(); }

    const station::yieldfigures& figures() const { return shown_; }

    QChartView* chart = nullptr;
    QBarSet* done = nullptr;
    QBarSet* failed = nullptr;
    QBarSet* standsout = nullptr; // the failures of a flagged slot
    FitLabel* heading = nullptr;  // what is shown: since Start, or the day and its source
    QList<FitLabel*> lines;       // the figures in words, a line each
    QDateEdit* day = nullptr;
    QPushButton* showdaybutton = nullptr;
    QPushButton* livebutton = nullptr;

  protected:
    void timerEvent(QTimerEvent* e) override;

  private:
    void show(const station::yieldfigures& y, const QString& title);

    station::summary run_;
    QString log_;
    QDate day_; // invalid: since Start
    station::yieldfigures shown_;
    QChart* chart_ = nullptr;
    QBarCategoryAxis* slots_ = nullptr;
    QValueAxis* count_ = nullptr;
    QBasicTimer clock_; // the last hour of the live view moves on
};
