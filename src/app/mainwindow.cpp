#include "app/mainwindow.h"

#include <algorithm>

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPort>
#include <QTimer>
#include <QTimerEvent>

#include "app/menubar.h"
#include "app/monitormodel.h"
#include "app/monitorview.h"
#include "indicator/gui/cbkey.h"
#include "link/gui/openbinfile.h"
#include "link/gui/select02port.h"
#include "link/port/portdriver.h"
#include "link/port/serialport.h"
#include "link/products.h"
#include "settings/config.h"

namespace {
MainWindow* mainwindow = nullptr;

// The monitor, the counter and the bar are shown at most this often: a repaint costs more
// than answering several requests, and no eye follows more than a few changes a second.
// The first change after a quiet spell shows at once.
constexpr int displayms = 200;
// While requests come in, the display catches up in the wake-up of the first change after
// displayms, not in a wake-up of its own (one costs this machine more than the paint). A
// timer started at each catch-up shows, this long after it, whatever the last changes left
// unshown; each catch-up starts it again, so it fires only once the changes stop.
constexpr int trailingms = 2 * displayms;

MainWindow::messagedisplayfn& messagedisplay() {
    static MainWindow::messagedisplayfn d;
    return d;
}

QPushButton* bevel(QWidget* parent, const QString& caption, int l, int t, int w, int h) {
    auto* b = new QPushButton(caption, parent);
    b->setGeometry(l, t, w, h);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    return b;
}

void listsettings(QAbstractItemView* v) {
    v->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    v->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->setFrameShape(QFrame::StyledPanel);
}
} // namespace

MainWindow* Main() {
    return mainwindow;
}

void RoundRect::paintEvent(QPaintEvent*) {
    const qreal dpr = devicePixelRatioF();
    if (face_.size() != size() * dpr || face_.devicePixelRatio() != dpr) {
        face_ = QPixmap(size() * dpr);
        face_.setDevicePixelRatio(dpr);
        face_.fill(Qt::transparent);
        QPainter f(&face_);
        f.setRenderHint(QPainter::Antialiasing);
        f.setPen(QPen(Qt::black, 1));
        f.setBrush(QColor(0x00, 0xFF, 0x00));
        f.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 8, 8);
    }
    QPainter p(this);
    p.drawPixmap(0, 0, face_);
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    mainwindow = this;
    makecontrols();
    core().sethost(this);
    Event_Open();
    starttimer();
    show();
}

// The menu bar, the window settings and the controls in the order of the window's table,
// each handler attached after its control's settings, so the initial selection of the
// product list does not run product_Change.
void MainWindow::makecontrols() {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMenuBar(MenuBar1());
    setWindowTitle(QStringLiteral("Download"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    auto* c = new QWidget(this);
    c->setFixedSize(590, 357);
    setCentralWidget(c);

    comnum = bevel(c, QStringLiteral("Select Port"), 55, 13, 150, 28);

    product = new QComboBox(c);
    product->setGeometry(55, 53, 150, 27);
    product->setEditable(true);
    product->setCompleter(nullptr);
    product->setInsertPolicy(QComboBox::NoInsert);
    product->addItem(QStringLiteral("Select Product"));
    for (const serialsr::productrow& r : serialsr::products)
        product->addItem(QString::fromLatin1(r.name));
    product->setCurrentIndex(0);

    filename = bevel(c, QStringLiteral("Select File"), 54, 92, 150, 28);
    filename->setEnabled(false);

    desc = new QListWidget(c);
    desc->setGeometry(8, 128, 197, 66);
    listsettings(desc);

    pbar = new QProgressBar(c);
    pbar->setGeometry(9, 236, 196, 18);
    pbar->setRange(0, 100);
    pbar->setValue(0);
    pbar->setTextVisible(false);
    pbar->setFocusPolicy(Qt::NoFocus);

    RoundRectangle5 = new RoundRect(c);
    RoundRectangle5->setGeometry(9, 266, 196, 26);
    RoundRectangle5->setFocusPolicy(Qt::NoFocus);

    StaticText5 = new QLabel(c);
    StaticText5->setGeometry(9, 266, 196, 26);
    QFont f5(QStringLiteral("Taholma"));
    f5.setBold(true);
    f5.setPointSize(14);
    StaticText5->setFont(f5);
    StaticText5->setFocusPolicy(Qt::NoFocus);

    dcount = new QLabel(QStringLiteral("0000"), c);
    dcount->setGeometry(14, 268, 171, 20);
    dcount->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A fixed size and plain text: a new text then asks no layout pass of its parent and
    // is not searched for markup.
    dcount->setFixedSize(dcount->size());
    dcount->setTextFormat(Qt::PlainText);
    dcount->setFocusPolicy(Qt::NoFocus);

    monitorrows = new MonitorModel(this);
    monitor = new MonitorView(monitorrows, c);
    monitor->setGeometry(216, 13, 354, 324);
    listsettings(monitor);
    paceclock_.start();

    link_ = new serialsr::portdriver(this);
    Seriala = link_->port();
    Timer1 = link_->ticker();

    download = bevel(c, QStringLiteral("Send Firmware to Unit"), 55, 200, 150, 28);
    download->setEnabled(false);

    const int tops[5] = {13, 53, 92, 200, 300};
    auto makekey = [&](int i) {
        key[i] = new cbkey(c);
        key[i]->setGeometry(14, tops[i], 28, 28);
        key[i]->litcolor = QColor(0x80, 0xFF, 0x80);
        key[i]->textsize = 0;
        key[i]->Textfont = QStringLiteral("System");
        key[i]->Bold = true;
        key[i]->caption = QStringLiteral("Caption");
        key[i]->Event_Open();
    };
    for (int i = 0; i < 4; ++i) makekey(i);
    Restart1 = bevel(c, QStringLiteral("Restart Device"), 54, 300, 150, 28);
    Restart1->setEnabled(false);
    makekey(4);

    // Keyboard focus moves between the product choice and the two lists only.
    setTabOrder(product, desc);
    setTabOrder(desc, monitor);

    connect(comnum, &QPushButton::clicked, this, &MainWindow::comnum_Action);
    connect(product, &QComboBox::currentIndexChanged, this, &MainWindow::product_Change);
    connect(filename, &QPushButton::clicked, this, &MainWindow::filename_Action);
    connect(monitorrows, &QAbstractItemModel::rowsInserted, this, &MainWindow::displaysoon);
    // The driver reads the port into the core; the rows its reads add are shown from here.
    connect(link_, &serialsr::portdriver::received, this, &MainWindow::Seriala_DataAvailable);
    connect(link_, &serialsr::portdriver::lost, this, &MainWindow::portfault);
    // Timer1's timeout ticks the core through the port driver.
    connect(download, &QPushButton::clicked, this, &MainWindow::download_Action);
    connect(Restart1, &QPushButton::clicked, this, &MainWindow::Restart1_Action);

    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

MainWindow::~MainWindow() {
    Event_Close();
    core().sethost(nullptr);
    if (mainwindow == this) mainwindow = nullptr;
}

void MainWindow::Event_Open() {
    for (int i = 0; i < 5; ++i) key[i]->setcaption(QString::number(i + 1));
    for (int i = 0; i < 5; ++i) key[i]->setlit(true);
    config::initconfig("download");
    QString detail;
    openerror(link_->opensaved(&detail), detail);
    setcomname();
}

void MainWindow::starttimer() {
    Timer1->start();
}

void MainWindow::Event_Close() {
    if (closed_) return;
    closed_ = true;
    Timer1->stop();
    Seriala->close();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    Event_Close();
    e->accept();
}

void MainWindow::setcomname() {
    // The caption names the stored port while it is open. An open port counts as open:
    // asking again would fail and show "none" for a working port.
    bool ok =
        Seriala->isOpen() || (!Seriala->portName().isEmpty() && link_->open(Seriala->portName()));
    comnum->setText(ok ? QString::fromStdString(config::getstring("port02name"))
                       : QStringLiteral("none"));
}

void MainWindow::comnum_Action() {
    select02port w(this);
    // The choice is stored when it is made, before the window records its own position.
    connect(&w, &select02port::portchosen, this, [this](const QString& name) {
        config::putconfig("port02name", name.toStdString());
        std::string why;
        if (!config::saveconfig(&why) && !unsaved_told_) {
            unsaved_told_ = true;
            message(QStringLiteral("The chosen port is used now, but it could not be kept for "
                                   "the next start: the settings file cannot be written."),
                    QStringLiteral("%1: %2").arg(
                        QDir::toNativeSeparators(QString::fromStdString(config::path())),
                        QString::fromStdString(why)));
        }
    });
    w.exec();
    QString detail; // the saved port, chosen now or before
    openerror(link_->opensaved(&detail), detail);
    w.Event_Close();
    setcomname();
}

void MainWindow::openerror(bool opened, const QString& detail) {
    if (!opened) message(QStringLiteral("Error opening device serial port."), detail);
}

void MainWindow::product_Change() {
    // Row 0 is the prompt; the products follow it in the order of the product table.
    const int row = product->currentIndex();
    if (row == 0)
        core().chooseprompt();
    else
        core().chooseproduct(row - 1);
}

void MainWindow::filename_Action() {
    desc->clear();
    monitorrows->clear();
    const QString path = cbsr::openbinfile(this);
    updprogress(0);
    if (path.isEmpty()) return; // the image chosen before, and the pass, stay as they were
    std::string reason;
    // Whether or not it opens, the image before is gone: nothing of it goes out any more.
    switch (core().chooseimage(QFile::encodeName(path).toStdString(), reason)) {
    case serialsr::choice::unreadable:
        message("Cannot open the firmware image \"" + QFileInfo(path).fileName().toStdString() +
                "\": " + reason + ".");
        return;
    case serialsr::choice::unfit:
        message(reason);
        return;
    case serialsr::choice::opened:
        break;
    }
    const QFileInfo fi(path);
    desc->addItem(fi.absoluteFilePath());
    desc->addItem(fi.fileName());
    progressmax_ = static_cast<uint32_t>(core().image()->length() & 0xFFFFFFFFu);
    // A bar whose maximum is 0 runs Qt's endless "busy" animation: an empty image keeps
    // a still, empty bar.
    pbar->setMaximum(std::max<int32_t>(static_cast<int32_t>(progressmax_), 1));
}

// After the driver has handed a read of the port to the core. The rows a read adds are
// stored at once and reach the views with the display pass, in one insertion for all the
// reads since the last: each insertion costs a round of signals through the views and the
// selection.
void MainWindow::Seriala_DataAvailable() {
    if (monitorrows->staged()) displaysoon();
}

// One tick of the core, as each timeout of Timer1 gives it through the port driver.
void MainWindow::Timer1_Action() {
    core().tick();
}

void MainWindow::download_Action() {
    const std::string why = core().presssend();
    if (!why.empty()) message(why);
}

void MainWindow::Restart1_Action() {
    core().pressrestart();
}

serialsr::link& MainWindow::core() {
    return link_->core();
}

void MainWindow::changed(serialsr::state s) {
    // The image is gone (another product, or a choice that did not open): so is its name.
    if (s == serialsr::state::noimage) desc->clear();
    showbuttons();
}

void MainWindow::showbuttons() {
    const serialsr::buttons b = core().enabled();
    download->setEnabled(b.send);
    Restart1->setEnabled(b.restart);
    filename->setEnabled(b.selectfile);
}

void MainWindow::monitorrow(const std::string& row) {
    if (link_->receiving())
        monitorrows->stage(row);
    else
        monitorrows->append(row);
}

void MainWindow::updprogress(int32_t n) {
    progress_ = n;
    progressof_ = progressmax_;
    progressdirty_ = true;
    displaysoon();
}

void MainWindow::displaysoon() {
    if (shownat_ < 0 || paceclock_.elapsed() - shownat_ >= displayms) {
        showdisplay();
        return;
    }
    if (!displaypace_.isActive()) displaypace_.start(trailingms, this);
}

void MainWindow::showdisplay() {
    shownat_ = paceclock_.elapsed();
    monitorrows->publish(); // the rows the reads since the last pass have stored
    monitor->catchup();
    if (progressdirty_) showprogress();
    displaypace_.start(trailingms, this); // in case nothing more comes
}

void MainWindow::showprogress() {
    progressdirty_ = false;
    dcount->setText(
        QStringLiteral("%1 / %2").arg(progress_).arg(static_cast<int32_t>(progressof_)));
    pbar->setValue(progress_);
}

void MainWindow::timerEvent(QTimerEvent* e) {
    if (e->timerId() != displaypace_.timerId()) {
        QMainWindow::timerEvent(e);
        return;
    }
    displaypace_.stop();
    if (progressdirty_ || monitorrows->staged() || monitor->behind()) showdisplay();
}

void MainWindow::stalled(uint64_t sent, uint64_t total) {
    message(serialsr::stallmessage(core().protocolinforce(), sent, total));
}

void MainWindow::ended(serialsr::outcome o, uint64_t sent, uint64_t total) {
    // The device takes only the first frame of a longer image: the rest cannot go out.
    if (o == serialsr::outcome::incomplete)
        message(serialsr::stallmessage(core().protocolinforce(), sent, total));
    if (o == serialsr::outcome::unanswered)
        message(QStringLiteral("The device did not acknowledge the firmware image. Check the "
                               "device and the product chosen, then select the file again to "
                               "start over."),
                QString());
}

void MainWindow::setmessagedisplay(messagedisplayfn display) {
    messagedisplay() = std::move(display);
}

void MainWindow::message(const std::string& text) {
    message(QString::fromStdString(text), QString());
}

void MainWindow::message(const QString& t, const QString& detail) {
    for (const shown& m : messages_)
        if (m.text == t) return; // already waiting to be shown: once is enough
    messages_.push_back({t, detail});
    if (!flushqueued_) {
        flushqueued_ = true;
        QTimer::singleShot(0, this, &MainWindow::flushmessages);
    }
}

void MainWindow::flushmessages() {
    flushqueued_ = false;
    if (showing_) return; // the loop below picks the new ones up
    showing_ = true;
    while (!messages_.empty()) {
        const shown m = messages_.front();
        messages_.pop_front();
        if (messagedisplay()) {
            messagedisplay()(m.text, m.detail);
        } else {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Download"), m.text,
                            QMessageBox::Ok, this);
            if (!m.detail.isEmpty()) box.setDetailedText(m.detail);
            box.exec();
        }
    }
    showing_ = false;
}

void MainWindow::portfault() {
    // The driver has closed the port already, and the core has told what it meant.
    comnum->setText(QStringLiteral("none"));
}

void MainWindow::restarted() {
    // Its port went with the restart: no fault, the device is running its new firmware.
    desc->addItem(QStringLiteral("The device restarted."));
}
