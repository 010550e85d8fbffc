/*
 * Fills a combo box from serialsr::ports() and turns the selected row back into a port name when
 * OK is pressed. Row 0 is "none", which OK treats as no choice. OK leaves through close(), whose
 * close event stores the window position, while Quit only hides the window. The instance pointer
 * follows the newest window so that current() can find it.
 */
#include "link/gui/select02port.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>

#include "link/port/serialport.h"
#include "settings/config.h"
#include "settings/gui/windowpoz.h"

namespace {
select02port* instance = nullptr;
}

select02port::select02port(QWidget* parent) : QDialog(parent) {
    instance = this;
    setWindowTitle(QStringLiteral("Select Port"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(222, 104);
    setModal(true);

    QFont f = QApplication::font();
    f.setPointSize(12);
    f.setBold(false);
    f.setItalic(false);

    SerialPopup = new QComboBox(this);
    SerialPopup->setGeometry(10, 14, 202, 20);
    kok = new QPushButton(QStringLiteral("OK"), this);
    kok->setGeometry(151, 57, 61, 27);
    refresh = new QPushButton(QStringLiteral("Refresh"), this);
    refresh->setGeometry(10, 57, 60, 27);
    kquit = new QPushButton(QStringLiteral("Quit"), this);
    kquit->setGeometry(82, 57, 61, 27);
    for (QWidget* w : {static_cast<QWidget*>(SerialPopup), static_cast<QWidget*>(kok),
                       static_cast<QWidget*>(refresh), static_cast<QWidget*>(kquit)}) {
        w->setFont(f);
    }
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter would then click one
    // of them.
    for (QPushButton* b : {kok, refresh, kquit}) b->setAutoDefault(false);
    setTabOrder(SerialPopup, kok);
    setTabOrder(kok, refresh);
    setTabOrder(refresh, kquit);

    connect(kok, &QPushButton::clicked, this, &select02port::kok_Action);
    connect(refresh, &QPushButton::clicked, this, &select02port::refresh_Action);
    connect(kquit, &QPushButton::clicked, this, &select02port::kquit_Action);

    // Open handler.
    refreshportlist();
    config::getwindowpoz(this, "select02port");
}

select02port::~select02port() {
    // A newer window may have taken the pointer over; it must not be cleared by the older one's
    // destruction.
    if (instance == this) instance = nullptr;
}

select02port* select02port::current() {
    return instance;
}

void select02port::refreshportlist() {
    const auto list = serialsr::ports();
    SerialPopup->clear();
    SerialPopup->addItem(QStringLiteral("none"));
    for (const auto& p : list) SerialPopup->addItem(p.name);
    // A refresh drops the earlier selection, so OK emits nothing until a port is picked again.
    SerialPopup->setCurrentIndex(0);
}

void select02port::kok_Action() {
    const int row = SerialPopup->currentIndex();
    if (row > 0) {
        // The row stands for the system's port row - 1 as the system lists ports now.
        const auto list = serialsr::ports();
        // Row 2 means list[1]. If the list has shrunk below the row, nothing is emitted and the
        // window still closes.
        if (row - 1 < list.size()) emit portchosen(list[row - 1].name);
    }
    close();
    if (parentWidget()) parentWidget()->activateWindow();
}

void select02port::refresh_Action() {
    refreshportlist();
}

void select02port::kquit_Action() {
    hide();
    if (parentWidget()) parentWidget()->activateWindow();
}

void select02port::Event_Close() {
    // Close events can come more than once; only the first stores the position.
    if (closed_) return;
    closed_ = true;
    config::putwindowpoz(this, "select02port");
}

void select02port::closeEvent(QCloseEvent* e) {
    Event_Close();
    QDialog::closeEvent(e);
}
