// The main window "Download": the operator's five steps, the progress display and the
// traffic monitor. It is also the core's host: frames go out through its port and rows
// into its monitor. main() makes the one window and owns it; Main() returns it.
#pragma once

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <deque>
#include <functional>

#include "link/link.h"

namespace serialsr {
class portdriver;
}

class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSerialPort;
class QTimer;
class MonitorModel;
class MonitorView;
class cbkey;

// The green frame behind the counter.
class RoundRect : public QWidget {
    Q_OBJECT
  public:
    explicit RoundRect(QWidget* parent = nullptr) : QWidget(parent) {}

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QPixmap face_; // drawn once per size: the counter above it repaints often
};

class MainWindow : public QMainWindow, public serialsr::host {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Controls, by the names the rest of the program uses.
    QPushButton* comnum = nullptr;
    QComboBox* product = nullptr;
    QPushButton* filename = nullptr;
    QListWidget* desc = nullptr;
    QProgressBar* pbar = nullptr;
    RoundRect* RoundRectangle5 = nullptr;
    QLabel* StaticText5 = nullptr;
    QLabel* dcount = nullptr;
    MonitorView* monitor = nullptr;
    MonitorModel* monitorrows = nullptr;
    QSerialPort* Seriala = nullptr;
    QTimer* Timer1 = nullptr;
    QPushButton* download = nullptr;
    QPushButton* Restart1 = nullptr;
    cbkey* key[5] = {};

    void Event_Open();
    void Event_Close();
    void setcomname();
    void comnum_Action();
    void product_Change();
    void filename_Action();
    void Seriala_DataAvailable();
    void Timer1_Action();
    void download_Action();
    void Restart1_Action();

    // The port's core object: the link and the transfer.
    serialsr::link& core();

    // serialsr::host
    void monitorrow(const std::string& row) override;
    void message(const std::string& text) override;
    void updprogress(int32_t n) override;
    void stalled(uint64_t sent, uint64_t total) override;
    void ended(serialsr::outcome o, uint64_t sent, uint64_t total) override;
    void restarted() override;
    void changed(serialsr::state s) override;

    // A message with a detail text that the box shows on request (the reason, the fix).
    void message(const QString& text, const QString& detail);

    // The image position last reported. The counter and the bar follow it at the display's
    // pace, at most every 200 ms, and always end on the last position reported.
    int32_t progress() const { return progress_; }
    bool progressshown() const { return !progressdirty_; }

    // Messages are shown after the handler that raised them has returned, one at a time,
    // so a modal box never runs the receive path inside itself. Tests replace the display.
    using messagedisplayfn = std::function<void(const QString& text, const QString& detail)>;
    static void setmessagedisplay(messagedisplayfn display);
    void flushmessages();

  protected:
    void closeEvent(QCloseEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

  private:
    void makecontrols();
    void starttimer();
    void portfault();
    void openerror(bool opened, const QString& detail); // the message when a port would not open
    void showbuttons();                                 // the buttons the transfer's state allows
    serialsr::portdriver* link_ = nullptr;
    struct shown {
        QString text;
        QString detail;
    };
    std::deque<shown> messages_;
    uint32_t progressmax_ = 100; // the counter's maximum: the bar's, or 0 for an empty image
    void showprogress();
    void displaysoon(); // something new for the monitor, the counter or the bar
    void showdisplay();
    int32_t progress_ = 0;
    uint32_t progressof_ = 100;  // the counter's maximum when progress_ was reported
    bool progressdirty_ = false; // a position reported and not shown yet
    QBasicTimer displaypace_;    // shows what the last answers left unshown
    QElapsedTimer paceclock_;
    qint64 shownat_ = -1; // ms on paceclock_: the display's last catch-up
    bool showing_ = false;
    bool flushqueued_ = false;
    bool closed_ = false;
    bool unsaved_told_ = false; // the settings file could not be written: said once a run
};

// The one main window while it exists (made by main(), or by a test), else nullptr.
MainWindow* Main();
