// The station window, "download --station": the operator chooses the product, the image and
// the ports (a pattern, the ports it matches listed as they come and go) and presses Start;
// the station engine then flashes every port's devices one after another, and the window
// shows a tile per port and a summary line of what the engine tells it. Stop lets the
// devices under way finish and begins none; a second Stop interrupts them.
#pragma once

#include <QBasicTimer>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

#include "app/fitlabel.h"
#include "app/stationchoices.h"
#include "station/slots.h"

namespace station {
class engine;
struct record;
} // namespace station

class MenuBar;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TileGrid;
class YieldView;
class StationTile;

class StationWindow : public QMainWindow {
    Q_OBJECT
  public:
    // settings: the folder that holds station.ini (the settings folder).
    explicit StationWindow(const QString& settings, QWidget* parent = nullptr);
    ~StationWindow() override;

    QComboBox* product = nullptr;
    QPushButton* image = nullptr;    // chooses the image; its text is the image's name
    QLineEdit* ports = nullptr;      // the pattern
    QListWidget* matching = nullptr; // the ports the pattern matches now
    QLineEdit* log = nullptr;
    QLineEdit* records = nullptr; // the records database (libpq's form); empty: none
    QCheckBox* restart = nullptr;
    QLineEdit* stationname = nullptr;  // the station's name in the records; empty: the host's
    QLineEdit* operatorname = nullptr; // who runs it
    QLineEdit* workorder = nullptr;
    QCheckBox* requireunit = nullptr;     // hold a device without a unit label
    QCheckBox* recordsrequired = nullptr; // begin no device while records cannot be stored
    // A barcode scanner's input while the run goes: it types the unit's label and Enter; the
    // label goes to the next device that appears.
    QLineEdit* scan = nullptr;
    QPushButton* startstop = nullptr; // Start, then Stop, then Interrupt
    QLabel* imagecheck = nullptr;     // why the image does not fit the product; hidden if it does
    TileGrid* tiles = nullptr;
    FitLabel* summary = nullptr;
    FitLabel* notes = nullptr;  // what the engine says that belongs to no device
    YieldView* yield = nullptr; // the yield since Start, or of a past day from the run log
    MenuBar* menus = nullptr;   // File (Quit, Ctrl+Q) and Edit

    stationchoices choices() const; // as the fields hold them now
    bool running() const { return engine_ != nullptr; }
    QString imagepath() const { return imagepath_; }
    void refreshports(); // the list of matching ports, now (a timer calls it every 500 ms)

    // What closing the window while devices are under way does: asked of the operator.
    enum class closing { finishfirst, interrupt, goon };
    using closeasker = std::function<closing(int underway)>;
    static void setcloseasker(closeasker ask); // tests answer in place of the dialog

  protected:
    void closeEvent(QCloseEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

  private:
    void makecontrols();
    void chooseimage();
    void setimage(const QString& path);
    void startorstop();
    void start();
    void showsummary();
    void showdatabase(const QString& text);
    void showready(); // Start enabled when a product, an image and ports are chosen
    void ended(int code);
    void scanned();                   // Enter in the scan field
    QList<QWidget*> choosers() const; // the fields a run keeps as they were at Start
    void stop();                      // devices under way finish, none begins
    int underway() const;             // tiles showing a device being flashed
    closing askclose(int underway);
    StationTile* tileof(int slot) const;

    QString settings_;
    QString imagepath_;
    // The engine lives on the window's thread and tells it what happened by direct signals;
    // its ports run on threads of their own (the engine's pool), so no layout or redraw of
    // the window stands between a device's request and its answer.
    station::engine* engine_ = nullptr;
    QString logpath_; // the running engine's run log
    int stops_ = 0;
    QMap<int, StationTile*> slots_;
    QStringList lastmatches_;
    QString lastcode_; // how the last run ended, for the summary
    int done_ = 0;     // the engine's counts, as it last told them
    int failed_ = 0;
    int waiting_ = 0;
    // The records database as its sender last told it (passwords masked) and the records
    // waiting for it; empty while no run has named one.
    QString dbtext_;
    int dbwaiting_ = 0;
    QStringList unitswaiting_; // the unit labels waiting for their devices, as the engine says
    // The records address as last typed, with its password, for the window's life and in
    // memory only: the field and station.ini keep it without, and the next Start uses this
    // while the field still names the same database.
    QString typedrecords_;
    bool closewhendone_ = false; // the operator chose to close once the devices under way end
    station::slotnames names_;   // station.slots beside station.ini, read at Start
    void labeltiles();           // each tile's label: its line of the slot file, else a tail

    QBasicTimer poll_;
    // Progress reaches the tiles at the display's pace, not once per data request: with many
    // ports a redraw per request would cost more than the transfers themselves.
    struct progress {
        qint64 sent;
        qint64 total;
    };
    QMap<int, progress> unshown_;
    QBasicTimer display_;
    void showprogress();
};
