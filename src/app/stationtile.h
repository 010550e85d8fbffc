// One port of the station window: its slot, the device's serial number, a bar, bytes and
// rate, the state, and a verdict large enough to read across a bench. It shows what it is
// told; the station engine decides every outcome.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QString>

class QLabel;
class QProgressBar;

// "1200 / 20000 bytes", and a rate such as "3.4 kB/s" from bytes over milliseconds
// ("" while no time has passed).
QString tilebytes(qint64 sent, qint64 total);
QString tilerate(qint64 bytes, qint64 ms);
// "12 s ago", "3 min ago", "2 h ago".
QString tileage(qint64 ms);

class StationTile : public QFrame {
    Q_OBJECT
  public:
    enum class verdict { waiting, flashing, done, failed };

    explicit StationTile(const QString& slot, QWidget* parent = nullptr);

    // The port waits for a device (or for the port to appear); the last device's verdict,
    // if there was one, stays shown.
    void setwaiting();
    // A device appeared and is held, not begun: why in a few words ("no unit label").
    void setheld(const QString& why);
    // A device began: its number on the port (0 when the run does not loop), the adapter's
    // serial number (empty: unknown) and the unit's label (empty: none was given).
    void setstarted(int number, const QString& serial, const QString& unit = QString());
    void setprogress(qint64 sent, qint64 total);
    // No device more begins on the port (the run stopped, or the port is done with).
    void setover();
    // The device's run ended: done, or failed for reason (a few plain words; detail, the
    // whole story, on request); ms it took.
    void setended(bool ok, const QString& reason, qint64 sent, qint64 total, qint64 ms,
                  const QString& detail = QString());
    // The slot's devices done and failed since Start, as the engine counts them.
    void setcounts(int done, int failed);
    // How long ago the last verdict came, brought up to date (the window calls it now and
    // then); the age reads in whole seconds, then minutes, then hours.
    void refreshage();

    QString slot() const { return slot_; }
    // The name the station gives the slot (its label, or a short tail of its path): the
    // tile's head line, its place among the tiles and what a screen reader calls it. The
    // path stays in the head line's tooltip.
    void setlabel(const QString& label);
    QString label() const { return label_; }
    verdict shown() const { return verdict_; }
    bool waiting() const { return waiting_; }

    // The faces, for tests and for the window's summary of a tile.
    QLabel* slotlabel = nullptr;
    QLabel* seriallabel = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* byteslabel = nullptr;
    QLabel* statelabel = nullptr;
    QLabel* verdictlabel = nullptr;
    QLabel* reasonlabel = nullptr;
    QLabel* countslabel = nullptr; // "4 done · 1 failed · last 2 min ago"

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

  private:
    void showverdict(verdict v, const QString& text, bool pale = false);
    void describe(); // the screen reader's words for the tile
    void setreason(const QString& reason, const QString& detail = QString());
    void showbytes(qint64 sent, qint64 total, qint64 ms);
    void setlines(const QString& bytes, const QString& bytesshort, const QString& state,
                  const QString& stateshort);
    void fitlines();

    void fitfonts();
    QString slot_;
    QString label_;
    QString state_; // the state line, and its short form for a small tile
    QString stateshort_;
    QString bytes_; // the bytes and rate line, and its short form
    QString bytesshort_;
    QString reason_; // why the last device failed, whole (its label may be shortened)
    QString detail_; // and the engine's longer words for it

    verdict verdict_ = verdict::waiting;
    bool waiting_ = true;
    int number_ = 0;
    QElapsedTimer clock_; // since the device began: the rate while it runs
    QElapsedTimer since_; // since the last verdict
    int done_ = 0, failed_ = 0;
    QString counts_, countsshort_; // the counts line, and without the age
    void showcounts();
};
