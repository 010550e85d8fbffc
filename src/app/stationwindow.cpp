#include "app/stationwindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSysInfo>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/fitlabel.h"
#include "app/menubar.h"
#include "app/stationtile.h"
#include "app/tilegrid.h"
#include "app/yieldview.h"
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

StationWindow::closeasker& asker() {
    static StationWindow::closeasker a;
    return a;
}
} // namespace

void StationWindow::setcloseasker(closeasker ask) {
    asker() = std::move(ask);
}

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
    stationname->setText(c.station);
    operatorname->setText(c.operatorname);
    workorder->setText(c.workorder);
    requireunit->setChecked(c.requireunit);
    recordsrequired->setChecked(c.recordsrequired);
    refreshports();
    showready();
    showsummary();
    poll_.start(pollms, this);
}

StationWindow::~StationWindow() {
    // Devices under way are interrupted, and their records written, before the engine goes.
    if (engine_) engine_->interrupt();
    delete engine_;
}

void StationWindow::makecontrols() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    menus = new MenuBar(this);
    setMenuBar(menus);
    auto* v = new QVBoxLayout(central);
    auto* top = new QHBoxLayout;
    v->addLayout(top);
    auto* form = new QGridLayout;
    top->addLayout(form, 2); // the form has more fields to fill than the yield view lines
    // Beside the form, so that the tiles keep their room.
    yield = new YieldView(central);
    top->addWidget(yield, 1);

    product = new QComboBox(central);
    product->setPlaceholderText(tr("Choose the product"));
    for (int i = 0; i < serialsr::productcount; ++i)
        product->addItem(QString::fromLatin1(serialsr::products[i].name));
    product->setCurrentIndex(-1);
    product->setAccessibleName(tr("Product"));
    image = new QPushButton(central);
    image->setAccessibleName(tr("Image"));
    image->setAutoDefault(false);
    // A long file name is cut short on the button (the whole path is its tooltip).
    image->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    image->setMinimumWidth(image->fontMetrics().averageCharWidth() * 16);
    imagecheck = new QLabel(central);
    imagecheck->setAccessibleName(tr("Image check"));
    imagecheck->setWordWrap(true);
    imagecheck->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette warn = imagecheck->palette();
    warn.setColor(QPalette::WindowText, QColor(0xa0, 0x00, 0x00));
    imagecheck->setPalette(warn);
    imagecheck->hide();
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
    stationname = new QLineEdit(central);
    stationname->setPlaceholderText(QSysInfo::machineHostName());
    stationname->setAccessibleName(tr("Station"));
    stationname->setAccessibleDescription(tr("The station's name in every device's record; "
                                             "empty: the host name"));
    // Named by their placeholders and tooltips: the form has no room for more labels.
    operatorname = new QLineEdit(central);
    operatorname->setPlaceholderText(tr("operator"));
    operatorname->setToolTip(tr("Operator"));
    operatorname->setAccessibleName(tr("Operator"));
    workorder = new QLineEdit(central);
    workorder->setPlaceholderText(tr("work order"));
    workorder->setToolTip(tr("Work order"));
    workorder->setAccessibleName(tr("Work order"));
    for (QLineEdit* e : {stationname, operatorname, workorder}) e->setMaxLength(station::maxlabel);
    requireunit = new QCheckBox(tr("&Hold without a label"), central);
    requireunit->setAccessibleName(tr("Hold a device without a unit label"));
    recordsrequired = new QCheckBox(tr("Records re&quired"), central);
    recordsrequired->setAccessibleName(tr("Flash only while records are stored"));
    recordsrequired->setAccessibleDescription(
        tr("While the records database cannot store the records, no device begins"));
    scan = new QLineEdit(central);
    scan->setPlaceholderText(tr("scan a unit's label (Enter takes it)"));
    scan->setAccessibleName(tr("Scan unit"));
    scan->setAccessibleDescription(tr("Each label scanned goes to the next device that "
                                      "appears"));
    scan->setMaxLength(station::maxlabel);
    scan->setEnabled(false); // while a run goes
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
    form->addWidget(matching, 2, 1);
    // The scan field with what a run is set to do about units across from the list, who and
    // where on the records' row, records required below Start: at 32 ports the tiles keep
    // their room, and beside the yield view the form keeps to its width.
    form->addWidget(label(tr("Scan &unit:"), scan), 2, 2);
    auto* scanrow = new QHBoxLayout;
    scanrow->addWidget(scan, 2);
    scanrow->addWidget(requireunit);
    form->addLayout(scanrow, 2, 3);
    form->addWidget(label(tr("Records &database:"), records), 3, 0);
    form->addWidget(records, 3, 1);
    form->addWidget(recordsrequired, 3, 4);
    form->addWidget(label(tr("S&tation:"), stationname), 3, 2); // then operator, order
    auto* who = new QHBoxLayout;
    who->addWidget(stationname, 1);
    who->addWidget(operatorname, 1);
    who->addWidget(workorder, 1);
    form->addLayout(who, 3, 3);
    form->addWidget(imagecheck, 4, 1, 1, 4);
    form->addWidget(startstop, 1, 4, 2, 1);
    form->setColumnStretch(1, 2);
    form->setColumnStretch(3, 3);

    yield->setMaximumHeight(form->sizeHint().height());
    tiles = new TileGrid(central);
    v->addWidget(tiles, 1);
    // Neither line may widen the window: each is cut to its width, whole in its tooltip.
    summary = new FitLabel(central);
    summary->setAccessibleName(tr("Summary"));

    QFont bold = summary->font();
    bold.setBold(true);
    summary->setFont(bold);
    v->addWidget(summary);
    notes = new FitLabel(central);
    notes->setAccessibleName(tr("Notes"));
    v->addWidget(notes);

    // Tab goes down the form as the operator fills it in, then to Start and the tiles.
    setTabOrder(product, image);
    setTabOrder(image, ports);
    setTabOrder(ports, matching);
    setTabOrder(matching, requireunit);
    setTabOrder(requireunit, recordsrequired);
    setTabOrder(recordsrequired, log);
    setTabOrder(log, records);
    setTabOrder(records, stationname);
    setTabOrder(stationname, operatorname);
    setTabOrder(operatorname, workorder);
    setTabOrder(workorder, restart);
    setTabOrder(restart, startstop);
    setTabOrder(startstop, scan);
    setTabOrder(scan, yield->day);
    setTabOrder(yield->day, yield->showdaybutton);
    setTabOrder(yield->showdaybutton, yield->livebutton);

    connect(image, &QPushButton::clicked, this, &StationWindow::chooseimage);
    connect(startstop, &QPushButton::clicked, this, &StationWindow::startorstop);
    connect(scan, &QLineEdit::returnPressed, this, &StationWindow::scanned);
    connect(product, &QComboBox::currentIndexChanged, this, &StationWindow::showready);
    connect(ports, &QLineEdit::textChanged, this, [this] {
        refreshports();
        showready();
    });
    connect(log, &QLineEdit::textChanged, this, &StationWindow::showsummary);
    connect(records, &QLineEdit::textChanged, this, &StationWindow::showsummary);
    // The whole screen but its panels: at 32 ports every verdict has its room.
    const QSize room = screen() ? screen()->availableGeometry().size() : QSize(1366, 740);
    resize(room.boundedTo(QSize(1600, 1000)));
}

stationchoices StationWindow::choices() const {
    stationchoices c;
    c.product = product->currentIndex() >= 0 ? product->currentText() : QString();
    c.image = imagepath_;
    c.ports = ports->text().trimmed();
    c.log = log->text().trimmed();
    c.records = station::withoutpassword(records->text().trimmed());
    c.restart = restart->isChecked();
    c.station = stationname->text().trimmed();
    c.operatorname = operatorname->text().trimmed();
    c.workorder = workorder->text().trimmed();
    c.requireunit = requireunit->isChecked();
    c.recordsrequired = recordsrequired->isChecked();
    return c;
}

void StationWindow::chooseimage() {
    const QString path = cbsr::openbinfile(this);
    if (path.isEmpty()) return;
    // Refused when chosen, as in the single-device window: nothing of it could go out.
    setimage(path);
}

void StationWindow::setimage(const QString& path) {
    imagepath_ = path;
    image->setText(path.isEmpty() ? tr("Choose the image...") : QFileInfo(path).fileName());
    image->setToolTip(QDir::toNativeSeparators(path));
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
    // A pattern that cannot be parsed shows its error as the list's only row. An empty field is no
    // error and lists nothing.
    if (!error.isEmpty()) found = QStringList{error};
    // The poll comes here twice a second; leaving an unchanged list alone keeps its scroll
    // position and spares the redraw.
    if (found == lastmatches_ && matching->count() == found.size()) return;
    lastmatches_ = found;
    matching->clear();
    matching->addItems(found);
    matching->setAccessibleDescription(
        error.isEmpty() ? tr("%n port(s) match", nullptr, static_cast<int>(found.size())) : error);
}

// Start is usable once a product, an image that fits it, and ports are chosen. The image is
// checked on its size whenever it or the product changes, with download-cli's words.
void StationWindow::showready() {
    if (running()) return;
    const stationchoices c = choices();
    QString why;
    if (!c.image.isEmpty()) {
        const QFileInfo fi(c.image);
        const serialsr::productrow* row = station::productnamed(c.product);
        if (!fi.isFile())
            why = tr("%1: %2").arg(QDir::toNativeSeparators(c.image),
                                   fi.exists() ? tr("it is not a regular file")
                                               : tr("No such file or directory"));
        else if (const std::string unfit =
                     serialsr::unfit(row ? row->protocol : 1, static_cast<uint64_t>(fi.size()));
                 !unfit.empty() && (row || fi.size() == 0))
            why = tr("%1 (%2 bytes): %3")
                      .arg(QDir::toNativeSeparators(c.image))
                      .arg(fi.size())
                      .arg(QString::fromStdString(unfit));
    }
    imagecheck->setText(why);
    imagecheck->setVisible(!why.isEmpty());
    image->setAccessibleDescription(why.isEmpty() ? QDir::toNativeSeparators(c.image) : why);
    startstop->setEnabled(!c.product.isEmpty() && !c.image.isEmpty() && !c.ports.isEmpty() &&
                          why.isEmpty());
}

void StationWindow::startorstop() {
    if (!running()) {
        start();
        return;
    }
    if (stops_ == 0) {
        stop();
        return;
    }
    ++stops_; // pressed again: the devices under way are interrupted
    engine_->interrupt();
    startstop->setEnabled(false);
    showsummary();
}

void StationWindow::stop() {
    if (!engine_ || stops_ > 0) return;
    stops_ = 1;
    engine_->stop();
    startstop->setText(tr("&Interrupt"));
    startstop->setAccessibleName(tr("Interrupt"));
    showsummary();
}

void StationWindow::start() {
    const stationchoices c = choices();
    // What goes into every record as given is checked first, with download-cli's words.
    const struct {
        const char* what;
        const QString& text;
    } given[] = {{"station name", c.station},
                 {"operator's name", c.operatorname},
                 {"work order", c.workorder}};
    for (const auto& g : given)
        if (QString why; !g.text.isEmpty() && !station::checklabel(g.what, g.text, why)) {
            notes->settext(why);
            return;
        }
    if (c.recordsrequired && c.records.isEmpty()) {
        notes->settext(tr("Flashing only while records are stored needs a records database."));
        return;
    }
    if (QString why; !c.save(settings_, &why))
        notes->settext(tr("The choices could not be kept in %1: %2.")
                           .arg(QDir::toNativeSeparators(stationchoices::path(settings_)), why));
    else
        notes->settext(QString());
    station::job j;
    j.ports = QStringList{c.ports};
    j.all = true;
    j.loop = true;
    j.image = c.image;
    station::setproduct(j, c.product);
    j.restart = c.restart;
    j.log = c.log;
    j.station = c.station;
    j.operatorname = c.operatorname;
    j.workorder = c.workorder;
    j.requireunit = c.requireunit;
    j.recordsrequired = c.recordsrequired;
    // The password as typed goes to the runs of this window only; the field keeps the
    // address without it. A field that still names the database last typed uses its password.
    const QString typed = records->text().trimmed();
    if (typedrecords_.isEmpty() || typed != station::withoutpassword(typedrecords_))
        typedrecords_ = typed;
    j.records = typedrecords_;
    records->setText(c.records);
    if (!c.log.isEmpty()) QDir().mkpath(QFileInfo(c.log).absolutePath());

    // The slots' labels from station.slots beside station.ini; a file that cannot be read is
    // said, and the slots are named by their paths' tails.
    if (QString why;
        !station::slotnames::load(QDir(settings_).filePath("station.slots"), names_, why))
        notes->settext(why);
    j.labels = names_; // each device's record carries its slot's label
    tiles->clear();
    slots_.clear();
    stops_ = 0;
    lastcode_.clear();
    dbtext_.clear();
    dbwaiting_ = 0;
    done_ = failed_ = waiting_ = 0;
    engine_ = new station::engine(j);
    logpath_ = engine_->logpath();
    yield->restart();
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
        labeltiles();
        showsummary();
    });
    connect(engine_, &station::engine::portwaiting, this, [this](int slot, int) {
        if (StationTile* t = tileof(slot)) t->setwaiting();
        showsummary();
    });
    connect(
        engine_, &station::engine::devicestarted, this,
        [this](int slot, int number, const QString&, const QString& serial, const QString& unit) {
            if (StationTile* t = tileof(slot)) t->setstarted(number, serial, unit);
            showsummary();
        });
    connect(engine_, &station::engine::portheld, this, [this](int slot, const QString& why) {
        if (StationTile* t = tileof(slot)) t->setheld(why);
        showsummary();
    });
    connect(engine_, &station::engine::unitsqueued, this, [this](const QStringList& waiting) {
        unitswaiting_ = waiting;
        showsummary();
    });
    connect(engine_, &station::engine::progress, this, [this](int slot, qint64 sent, qint64 total) {
        unshown_.insert(slot, {sent, total});
        if (!display_.isActive()) display_.start(displayms, this);
    });
    connect(engine_, &station::engine::slotcounted, this, [this](int slot, int done, int failed) {
        if (StationTile* t = tileof(slot)) t->setcounts(done, failed);
    });
    connect(engine_, &station::engine::deviceended, this,
            [this](int slot, const station::record& r) {
                const qint64 ms = r.start.isValid() && r.end.isValid() ? r.start.msecsTo(r.end) : 0;
                // The engine's few words for the outcome on the tile, its reason on request.
                const QString why = r.verdict.isEmpty() ? r.reason : r.verdict;
                unshown_.remove(slot); // the end shows the last figures
                yield->ended(r);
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
        notes->settext(text);
        showsummary();
    });
    connect(engine_, &station::engine::counted, this, [this](int done, int failed, int waiting) {
        done_ = done;
        failed_ = failed;
        waiting_ = waiting;
        showsummary();
    });
    connect(engine_, &station::engine::finished, this, &StationWindow::ended);

    for (QWidget* w : choosers()) w->setEnabled(false);
    scan->setEnabled(true);
    unitswaiting_.clear();
    startstop->setText(tr("&Stop"));
    startstop->setAccessibleName(tr("Stop"));
    engine_->start();
    showsummary();
}

void StationWindow::ended(int code) {
    if (!engine_) return;
    showprogress();
    waiting_ = 0;
    engine_->deleteLater(); // not inside its own signal
    engine_ = nullptr;
    lastcode_ = code == 0 ? tr("Run over.") : tr("Run over, not every device done.");
    for (QWidget* w : choosers()) w->setEnabled(true);
    scan->setEnabled(false);
    scan->clear();
    unitswaiting_.clear();
    startstop->setText(tr("&Start"));
    startstop->setAccessibleName(tr("Start"));
    showready();
    showsummary();
    if (closewhendone_) close();
}

QList<QWidget*> StationWindow::choosers() const {
    return {product,     image,        ports,     log,         records,        restart,
            stationname, operatorname, workorder, requireunit, recordsrequired};
}

// The label as scanned goes to the engine, whose queue gives it to the next device that
// appears (a label that cannot be stored as given is said in the notes line).
void StationWindow::scanned() {
    const QString label = scan->text();
    scan->clear();
    if (engine_ && !label.trimmed().isEmpty()) engine_->addunit(label);
}

void StationWindow::labeltiles() {
    QStringList paths;
    for (const StationTile* t : slots_) paths << t->slot();
    const QStringList tails = station::shorttails(paths);
    int i = 0;
    for (StationTile* t : slots_) {
        const QString label = names_.labelof({t->slot()});
        t->setlabel(label.isEmpty() ? tails[i] : label);
        ++i;
    }
    tiles->reorder();
}

StationTile* StationWindow::tileof(int slot) const {
    return slots_.value(slot, nullptr);
}

void StationWindow::showsummary() {
    const QString logpath = engine_ ? logpath_ : log->text().trimmed();
    // A past day's yield is read from the run log; a run with a database and no log of its
    // own keeps its records in the spool.
    yield->setlog(!logpath.isEmpty() || records->text().trimmed().isEmpty()
                      ? logpath
                      : station::defaultspool());
    QString s = tr("Done: %1    Failed: %2    Waiting: %3").arg(done_).arg(failed_).arg(waiting_);
    s += QStringLiteral("    ") + (logpath.isEmpty()
                                       ? tr("No run log")
                                       : tr("Run log: %1").arg(QDir::toNativeSeparators(logpath)));
    if (!dbtext_.isEmpty()) {
        QString d = tr("Database: %1").arg(dbtext_);
        if (dbwaiting_ > 0) d += tr(", %n record(s) waiting", nullptr, dbwaiting_);
        s += QStringLiteral("    ") + d;
    }
    if (engine_ && !unitswaiting_.isEmpty())
        s += QStringLiteral("    ") +
             tr("Unit labels waiting: %1").arg(unitswaiting_.join(QStringLiteral(", ")));
    if (engine_ && stops_ == 1) s += QStringLiteral("    ") + tr("Stopping: no device begins.");
    if (engine_ && stops_ > 1) s += QStringLiteral("    ") + tr("Interrupting.");
    if (!engine_ && !lastcode_.isEmpty()) s += QStringLiteral("    ") + lastcode_;
    summary->settext(s);
}

// The sender's words without its "records: " and the count it adds: the summary says the
// count itself, as it changes.
void StationWindow::showdatabase(const QString& text) {
    static const QRegularExpression prefix(QStringLiteral("^records:\\s*"));
    static const QRegularExpression count(QStringLiteral(";\\s*\\d+ records? waiting in .*$"));
    // "records: connecting; 4 records waiting in queue" becomes "connecting"; a text with neither
    // part is only trimmed.
    QString t = text;
    t.remove(prefix);
    t.remove(count);
    dbtext_ = t.trimmed();
}

void StationWindow::showprogress() {
    // The timer would repeat, so it is stopped here; the next progress signal starts it again, and
    // a quiet window does not tick.
    display_.stop();
    for (auto i = unshown_.cbegin(); i != unshown_.cend(); ++i)
        if (StationTile* t = tileof(i.key())) t->setprogress(i->sent, i->total);
    unshown_.clear();
}

void StationWindow::timerEvent(QTimerEvent* e) {
    if (e->timerId() == poll_.timerId()) {
        refreshports();
        for (StationTile* t : slots_) t->refreshage();
        return;
    }
    if (e->timerId() == display_.timerId()) {
        showprogress();
        return;
    }
    QMainWindow::timerEvent(e);
}

int StationWindow::underway() const {
    int n = 0;
    for (const StationTile* t : slots_)
        if (t->shown() == StationTile::verdict::flashing) ++n;
    return n;
}

StationWindow::closing StationWindow::askclose(int n) {
    if (asker()) return asker()(n);
    QMessageBox box(QMessageBox::Question, windowTitle(),
                    tr("%n device(s) are being flashed.", nullptr, n), QMessageBox::NoButton, this);
    box.setInformativeText(tr("An interrupted device is left without its whole image."));
    QPushButton* finish = box.addButton(tr("&Finish them, then close"), QMessageBox::AcceptRole);
    QPushButton* interrupt =
        box.addButton(tr("&Interrupt them and close"), QMessageBox::DestructiveRole);
    QPushButton* goon = box.addButton(tr("&Go on"), QMessageBox::RejectRole);
    box.setDefaultButton(finish);
    box.setEscapeButton(goon);
    box.exec();
    if (box.clickedButton() == interrupt) return closing::interrupt;
    if (box.clickedButton() == finish) return closing::finishfirst;
    return closing::goon;
}

// Closing (or Quit) with devices under way asks first: they finish and then the window
// closes, they are interrupted (each fails as interrupted), or the run goes on.
void StationWindow::closeEvent(QCloseEvent* e) {
    if (engine_ && !closewhendone_) {
        if (const int n = underway(); n > 0) {
            switch (askclose(n)) {
            case closing::goon:
                e->ignore();
                return;
            case closing::finishfirst:
                closewhendone_ = true;
                stop();
                e->ignore();
                return;
            case closing::interrupt:
                break;
            }
        }
    }
    choices().save(settings_);
    // Closing the window ends the run: the devices under way fail as interrupted.
    if (engine_) engine_->interrupt();
    e->accept();
}
