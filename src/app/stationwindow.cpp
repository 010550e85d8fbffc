#include "app/stationwindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/stationtile.h"
#include "app/tilegrid.h"
#include "link/gui/openbinfile.h"
#include "link/link.h"
#include "link/products.h"
#include "station/engine.h"
#include "station/ports.h"
#include "station/records.h"

namespace {
// How often the list of matching ports is brought up to date: a device plugged in shows
// within half a second.
constexpr int pollms = 500;
// The tiles show progress this often: an eye across a bench follows no more.
constexpr int displayms = 250;
} // namespace

StationWindow::StationWindow(const QString& settings, QWidget* parent)
    : QMainWindow(parent), settings_(settings) {
    setWindowTitle(tr("Download station"));
    makecontrols();
    const stationchoices c = stationchoices::load(settings_);
    product->setCurrentIndex(product->findText(c.product, Qt::MatchFixedString));
    setimage(c.image);
    ports->setText(c.ports);
    log->setText(c.log);
    records->setText(c.records);
    restart->setChecked(c.restart);
    refreshports();
    showready();
    showsummary();
    poll_.start(pollms, this);
}

StationWindow::~StationWindow() {
    // Devices under way are interrupted, and their records written, before the thread ends.
    if (engine_)
        QMetaObject::invokeMethod(engine_, &station::engine::interrupt,
                                  Qt::BlockingQueuedConnection);
    worker_.quit(); // the engine goes with its thread
    worker_.wait();
}

void StationWindow::makecontrols() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* v = new QVBoxLayout(central);
    auto* form = new QGridLayout;
    v->addLayout(form);

    product = new QComboBox(central);
    product->setPlaceholderText(tr("Choose the product"));
    for (int i = 0; i < serialsr::productcount; ++i)
        product->addItem(QString::fromLatin1(serialsr::products[i].name));
    product->setCurrentIndex(-1);
    product->setAccessibleName(tr("Product"));
    image = new QPushButton(central);
    image->setAccessibleName(tr("Image"));
    image->setAutoDefault(false);
    ports = new QLineEdit(central);
    ports->setPlaceholderText(tr("a pattern such as /dev/serial/by-path/* or COM*"));
    ports->setAccessibleName(tr("Ports"));
    ports->setAccessibleDescription(tr("Every port this pattern matches is flashed, each as its "
                                       "device appears"));
    log = new QLineEdit(central);
    log->setPlaceholderText(tr("the run log, one line per device"));
    log->setAccessibleName(tr("Run log"));
    records = new QLineEdit(central);
    records->setPlaceholderText(
        tr("none, or postgresql://host/db, a service name or key=value (password from ~/.pgpass)"));
    records->setAccessibleName(tr("Records database"));
    records->setAccessibleDescription(
        tr("The PostgreSQL database each device's record goes to. A password is not kept: "
           "libpq takes it from PGPASSFILE, ~/.pgpass or the environment"));
    restart = new QCheckBox(tr("&Restart each device when done"), central);
    restart->setAccessibleName(tr("Restart each device when done"));
    startstop = new QPushButton(tr("&Start"), central);
    startstop->setAccessibleName(tr("Start"));
    startstop->setAutoDefault(false);
    startstop->setMinimumHeight(2 * startstop->sizeHint().height());
    QFont big = startstop->font();
    big.setBold(true);
    startstop->setFont(big);
    matching = new QListWidget(central);
    matching->setAccessibleName(tr("Ports that match now"));
    matching->setFlow(QListView::LeftToRight);
    matching->setWrapping(true);
    matching->setSpacing(2);
    matching->setSelectionMode(QAbstractItemView::NoSelection);
    matching->setFocusPolicy(Qt::TabFocus);
    // Two rows of ports, then a scroll bar.
    matching->addItem(QStringLiteral("COM1"));
    matching->setFixedHeight(2 * (matching->sizeHintForRow(0) + 2 * matching->spacing()) +
                             2 * matching->frameWidth());
    matching->clear();

    auto label = [central](const QString& text, QWidget* buddy) {
        auto* l = new QLabel(text, central);
        l->setBuddy(buddy);
        return l;
    };
    form->addWidget(label(tr("&Product:"), product), 0, 0);
    form->addWidget(product, 0, 1);
    form->addWidget(label(tr("&Image:"), image), 0, 2);
    form->addWidget(image, 0, 3);
    form->addWidget(restart, 0, 4);
    form->addWidget(label(tr("P&orts:"), ports), 1, 0);
    form->addWidget(ports, 1, 1);
    form->addWidget(label(tr("Run &log:"), log), 1, 2);
    form->addWidget(log, 1, 3);
    form->addWidget(label(tr("&Matching now:"), matching), 2, 0);
    form->addWidget(matching, 2, 1, 1, 3);
    form->addWidget(label(tr("Records &database:"), records), 3, 0);
    form->addWidget(records, 3, 1, 1, 3);
    form->addWidget(startstop, 1, 4, 3, 1);
    form->setColumnStretch(1, 2);
    form->setColumnStretch(3, 3);

    tiles = new TileGrid(central);
    v->addWidget(tiles, 1);
    summary = new QLabel(central);
    summary->setAccessibleName(tr("Summary"));
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);

    QFont bold = summary->font();
    bold.setBold(true);
    summary->setFont(bold);
    v->addWidget(summary);
    notes = new QLabel(central);
    notes->setAccessibleName(tr("Notes"));
    notes->setWordWrap(true);
    v->addWidget(notes);

    // Tab goes down the form as the operator fills it in, then to Start and the tiles.
    setTabOrder(product, image);
    setTabOrder(image, ports);
    setTabOrder(ports, matching);
    setTabOrder(matching, log);
    setTabOrder(log, records);
    setTabOrder(records, restart);
    setTabOrder(restart, startstop);

    connect(image, &QPushButton::clicked, this, &StationWindow::chooseimage);
    connect(startstop, &QPushButton::clicked, this, &StationWindow::startorstop);
    connect(product, &QComboBox::currentIndexChanged, this, &StationWindow::showready);
    connect(ports, &QLineEdit::textChanged, this, [this] {
        refreshports();
        showready();
    });
    connect(log, &QLineEdit::textChanged, this, &StationWindow::showsummary);
    resize(1100, 700);
}

stationchoices StationWindow::choices() const {
    stationchoices c;
    c.product = product->currentIndex() >= 0 ? product->currentText() : QString();
    c.image = imagepath_;
    c.ports = ports->text().trimmed();
    c.log = log->text().trimmed();
    c.records = station::withoutpassword(records->text().trimmed());
    c.restart = restart->isChecked();
    return c;
}

void StationWindow::chooseimage() {
    const QString path = cbsr::openbinfile(this);
    if (path.isEmpty()) return;
    // Refused when chosen, as in the single-device window: nothing of it could go out.
    const QFileInfo fi(path);
    if (fi.isFile() && fi.size() == 0) {
        notes->setText(QString::fromUtf8(serialsr::emptymessage));
        return;
    }
    notes->clear();
    setimage(path);
}

void StationWindow::setimage(const QString& path) {
    imagepath_ = path;
    image->setText(path.isEmpty() ? tr("Choose the image...") : QFileInfo(path).fileName());
    image->setToolTip(QDir::toNativeSeparators(path));
    image->setAccessibleDescription(QDir::toNativeSeparators(path));
    showready();
}

void StationWindow::refreshports() {
    QStringList found;
    station::portspec spec;
    QString error;
    const QString text = ports->text().trimmed();
    if (!text.isEmpty() && station::parseportspec(text, spec, error)) {
        for (const station::portmatch& m : station::findall(spec)) found << m.label;
    }
    if (!error.isEmpty()) found = QStringList{error};
    if (found == lastmatches_ && matching->count() == found.size()) return;
    lastmatches_ = found;
    matching->clear();
    matching->addItems(found);
    matching->setAccessibleDescription(
        error.isEmpty() ? tr("%n port(s) match", nullptr, static_cast<int>(found.size())) : error);
}

void StationWindow::showready() {
    if (running()) return;
    const stationchoices c = choices();
    startstop->setEnabled(!c.product.isEmpty() && !c.image.isEmpty() && !c.ports.isEmpty());
}

void StationWindow::startorstop() {
    if (!running()) {
        start();
        return;
    }
    ++stops_;
    if (stops_ == 1) {
        QMetaObject::invokeMethod(engine_, &station::engine::stop, Qt::QueuedConnection);
        startstop->setText(tr("&Interrupt"));
        startstop->setAccessibleName(tr("Interrupt"));
    } else {
        QMetaObject::invokeMethod(engine_, &station::engine::interrupt, Qt::QueuedConnection);
        startstop->setEnabled(false);
    }
    showsummary();
}

void StationWindow::start() {
    const stationchoices c = choices();
    if (!c.save(settings_))
        notes->setText(tr("The choices could not be kept in %1.")
                           .arg(QDir::toNativeSeparators(stationchoices::path(settings_))));
    else
        notes->clear();
    station::job j;
    j.ports = QStringList{c.ports};
    j.all = true;
    j.loop = true;
    j.image = c.image;
    station::setproduct(j, c.product);
    j.restart = c.restart;
    j.log = c.log;
    // The password as typed goes to this run only; the field keeps the address without it.
    j.records = records->text().trimmed();
    records->setText(c.records);
    if (!c.log.isEmpty()) QDir().mkpath(QFileInfo(c.log).absolutePath());

    tiles->clear();
    slots_.clear();
    stops_ = 0;
    lastcode_.clear();
    dbtext_.clear();
    dbwaiting_ = 0;
    done_ = failed_ = waiting_ = 0;
    engine_ = new station::engine(j);
    logpath_ = engine_->logpath();
    if (station::recordsender* r = engine_->records()) {
        dbtext_ = tr("connecting");
        connect(r, &station::recordsender::changed, this,
                [this](station::dbstate, const QString& text) {
                    showdatabase(text);
                    showsummary();
                });
        connect(r, &station::recordsender::counted, this, [this](int waiting) {
            dbwaiting_ = waiting;
            showsummary();
        });
    }
    connect(engine_, &station::engine::portadded, this, [this](int slot, const QString& name) {
        auto* t = new StationTile(name);
        slots_.insert(slot, t);
        tiles->add(t);
        showsummary();
    });
    connect(engine_, &station::engine::portwaiting, this, [this](int slot, int) {
        if (StationTile* t = tileof(slot)) t->setwaiting();
        showsummary();
    });
    connect(engine_, &station::engine::devicestarted, this,
            [this](int slot, int number, const QString&, const QString& serial) {
                if (StationTile* t = tileof(slot)) t->setstarted(number, serial);
                showsummary();
            });
    connect(engine_, &station::engine::progress, this, [this](int slot, qint64 sent, qint64 total) {
        unshown_.insert(slot, {sent, total});
        if (!display_.isActive()) display_.start(displayms, this);
    });
    connect(engine_, &station::engine::deviceended, this,
            [this](int slot, const station::record& r) {
                const qint64 ms = r.start.isValid() && r.end.isValid() ? r.start.msecsTo(r.end) : 0;
                // The engine's few words for the outcome on the tile, its reason on request.
                const QString why = r.verdict.isEmpty() ? r.reason : r.verdict;
                unshown_.remove(slot); // the end shows the last figures
                if (StationTile* t = tileof(slot))
                    t->setended(r.ok(), why, r.bytessent, std::max<qint64>(r.imagesize, 0), ms,
                                r.reason);
                showsummary();
            });
    connect(engine_, &station::engine::portover, this, [this](int slot, int) {
        if (StationTile* t = tileof(slot)) t->setover();
        showsummary();
    });
    connect(engine_, &station::engine::note, this, [this](const QString& text) {
        notes->setText(text);
        showsummary();
    });
    connect(engine_, &station::engine::counted, this, [this](int done, int failed, int waiting) {
        done_ = done;
        failed_ = failed;
        waiting_ = waiting;
        showsummary();
    });
    connect(engine_, &station::engine::finished, this, &StationWindow::ended);

    for (QWidget* w : std::initializer_list<QWidget*>{product, image, ports, log, records, restart})
        w->setEnabled(false);
    startstop->setText(tr("&Stop"));
    startstop->setAccessibleName(tr("Stop"));
    engine_->moveToThread(&worker_);
    connect(&worker_, &QThread::finished, engine_, &QObject::deleteLater);
    worker_.start();
    QMetaObject::invokeMethod(engine_, &station::engine::start, Qt::QueuedConnection);
    showsummary();
}

void StationWindow::ended(int code) {
    if (!engine_) return;
    showprogress();
    waiting_ = 0;
    engine_ = nullptr;
    worker_.quit(); // the engine goes with its thread
    worker_.wait();
    lastcode_ = code == 0 ? tr("Run over.") : tr("Run over, not every device done.");
    for (QWidget* w : std::initializer_list<QWidget*>{product, image, ports, log, records, restart})
        w->setEnabled(true);
    startstop->setText(tr("&Start"));
    startstop->setAccessibleName(tr("Start"));
    showready();
    showsummary();
}

StationTile* StationWindow::tileof(int slot) const {
    return slots_.value(slot, nullptr);
}

void StationWindow::showsummary() {
    const QString logpath = engine_ ? logpath_ : log->text().trimmed();
    QString s = tr("Done: %1    Failed: %2    Waiting: %3").arg(done_).arg(failed_).arg(waiting_);
    s += QStringLiteral("    ") + (logpath.isEmpty()
                                       ? tr("No run log")
                                       : tr("Run log: %1").arg(QDir::toNativeSeparators(logpath)));
    if (!dbtext_.isEmpty()) {
        QString d = tr("Database: %1").arg(dbtext_);
        if (dbwaiting_ > 0) d += tr(", %n record(s) waiting", nullptr, dbwaiting_);
        s += QStringLiteral("    ") + d;
    }
    if (engine_ && stops_ == 1) s += QStringLiteral("    ") + tr("Stopping: no device begins.");
    if (engine_ && stops_ > 1) s += QStringLiteral("    ") + tr("Interrupting.");
    if (!engine_ && !lastcode_.isEmpty()) s += QStringLiteral("    ") + lastcode_;
    summary->setText(s);
    summary->setAccessibleDescription(s);
}

// The sender's words without its "records: " and the count it adds: the summary says the
// count itself, as it changes.
void StationWindow::showdatabase(const QString& text) {
    static const QRegularExpression prefix(QStringLiteral("^records:\\s*"));
    static const QRegularExpression count(QStringLiteral(";\\s*\\d+ records? waiting in .*$"));
    QString t = text;
    t.remove(prefix);
    t.remove(count);
    dbtext_ = t.trimmed();
}

void StationWindow::showprogress() {
    display_.stop();
    for (auto i = unshown_.cbegin(); i != unshown_.cend(); ++i)
        if (StationTile* t = tileof(i.key())) t->setprogress(i->sent, i->total);
    unshown_.clear();
}

void StationWindow::timerEvent(QTimerEvent* e) {
    if (e->timerId() == poll_.timerId()) {
        refreshports();
        return;
    }
    if (e->timerId() == display_.timerId()) {
        showprogress();
        return;
    }
    QMainWindow::timerEvent(e);
}

void StationWindow::closeEvent(QCloseEvent* e) {
    choices().save(settings_);
    // Closing the window ends the run: the devices under way fail as interrupted.
    if (engine_)
        QMetaObject::invokeMethod(engine_, &station::engine::interrupt,
                                  Qt::BlockingQueuedConnection);
    e->accept();
}
