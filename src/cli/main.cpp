// download-cli: sends a firmware image to serial control devices without a window, for
// scripts and production lines.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/options.h"
#include "cli/render.h"
#include "cli/system/signals.h"
#include "cli/system/terminal.h"
#include "link/port/serialport.h"
#include "station/engine.h"
#include "station/records.h"
#include "station/summary.h"
#include "station/words.h"

namespace {

void say(FILE* f, const QString& text) {
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
}

// rows as columns, each as wide as its widest cell and two spaces apart; right: the columns
// set flush right (numbers). Trailing blanks are left off.
QString aligned(const QList<QStringList>& rows, const QList<bool>& right = {}) {
    QList<int> width;
    for (const QStringList& r : rows)
        for (int i = 0; i < r.size(); ++i) {
            if (width.size() <= i) width << 0;
            width[i] = std::max(width[i], int(r[i].size()));
        }
    QString out;
    for (const QStringList& r : rows) {
        QString line;
        for (int i = 0; i < r.size(); ++i) {
            if (i > 0) line += QStringLiteral("  ");
            line += right.value(i) ? r[i].rightJustified(width[i]) : r[i].leftJustified(width[i]);
        }
        while (line.endsWith(QLatin1Char(' '))) line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

int listports() {
    const QList<serialsr::portentry> list = serialsr::systemports();
    if (list.isEmpty()) {
        say(stderr, QStringLiteral("No serial ports found.\n"));
        return station::exitcode::ok;
    }
    QStringList head{"NAME", "DEVICE", "DESCRIPTION", "USB ID", "SERIAL"};
    QList<QStringList> rows{head};
    for (const serialsr::portentry& e : list) {
        const QString dash = QStringLiteral("-");
        rows << QStringList{e.name, e.location, e.description.isEmpty() ? dash : e.description,
                            e.hasids ? QStringLiteral("%1:%2")
                                           .arg(e.vendor, 4, 16, QLatin1Char('0'))
                                           .arg(e.product, 4, 16, QLatin1Char('0'))
                                     : dash,
                            e.serialnumber.isEmpty() ? dash : e.serialnumber};
    }
    say(stdout, aligned(rows));
    return station::exitcode::ok;
}

// The yield of the records of run logs or of the database: a table of the slots, then the
// figures, or one JSON object. 1 when a log or the database could not be read (what could
// be is still summed up).
int summarise(const cli::options& o) {
    station::summary sum(o.summary.since);
    int code = station::exitcode::ok;
    QString error;
    if (!o.job.records.isEmpty()) {
        QList<QByteArray> lines;
        if (!station::readrecords(o.job.records, o.summary.since, {}, lines, error)) {
            say(stderr, QStringLiteral("download-cli: %1\n").arg(error));
            return station::exitcode::failed;
        }
        for (const QByteArray& l : lines) sum.addline(l);
    }
    for (const QString& log : o.summary.logs)
        if (!sum.addlog(log, error)) {
            say(stderr, QStringLiteral("download-cli: %1\n").arg(error));
            code = station::exitcode::failed;
        }
    const station::yieldfigures y = sum.figures();
    if (o.summary.json) {
        say(stdout, QString::fromUtf8(QJsonDocument(y.json()).toJson(QJsonDocument::Indented)));
        return code;
    }
    using station::yieldfigures;
    QList<QStringList> rows{{"SLOT", "DONE", "FAILED", "YIELD", ""}};
    for (const station::slotyield& s : y.perslot)
        rows << QStringList{s.name, QString::number(s.done), QString::number(s.failed),
                            yieldfigures::percent(s.done, s.devices()),
                            s.flagged ? QStringLiteral("<- stands out") : QString()};
    rows << QStringList{"all", QString::number(y.done), QString::number(y.failed),
                        yieldfigures::percent(y.done, y.done + y.failed), QString()};
    say(stdout, aligned(rows, {false, true, true, true, false}));
    for (const QString& line : y.said()) say(stdout, line + QLatin1Char('\n'));
    return code;
}

QString plural(int n, const char* word) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(word)).arg(n == 1 ? "" : "s");
}

// "PORT: 3 devices: 2 done, 1 failed".
QString summary(const QString& name, int done, int failed) {
    return QStringLiteral("%1: %2: %3 done, %4 failed")
        .arg(name, plural(done + failed, "device"))
        .arg(done)
        .arg(failed);
}

// A device line's end: the unit's label, and with --all the port's stable links and the
// adapter's serial number, those the port's own name does not already say.
QString where(const station::record& r, bool all) {
    QStringList said;
    if (!r.unitlabel.isEmpty()) said << QStringLiteral("unit %1").arg(r.unitlabel);
    if (all && !r.slotlabel.isEmpty()) said << QStringLiteral("slot %1").arg(r.slotlabel);
    for (const char* key : {"by_path", "by_id"}) {
        const QString link = r.links.toObject().value(QLatin1String(key)).toString();
        if (all && !link.isEmpty() && link != r.device) said << link;
    }
    if (all && !r.serial.isEmpty()) said << QStringLiteral("serial %1").arg(r.serial);
    if (said.isEmpty()) return {};
    return QStringLiteral(" (%1)").arg(said.join(QStringLiteral(", ")));
}

// --units -: the labels as standard input brings them (a barcode scanner types a label and
// Enter), each handed to the engine as it comes. A thread of its own blocks on the reads and
// may outlive the run (a read that never ends): it reaches the engine only under a lock,
// through a pointer this object's end clears.
class unitreader {
  public:
    explicit unitreader(station::engine& e) {
        s_->to = &e;
        std::thread([s = s_] {
            for (std::string line; std::getline(std::cin, line);) {
                const QString label = station::unitofline(QByteArray::fromStdString(line));
                if (label.isEmpty()) continue;
                std::lock_guard<std::mutex> lock(s->m);
                if (!s->to) return;
                s->to->addunit(label);
            }
        }).detach();
    }
    ~unitreader() {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->to = nullptr;
    }
    unitreader(const unitreader&) = delete;
    unitreader& operator=(const unitreader&) = delete;

  private:
    struct shared {
        std::mutex m;
        station::engine* to = nullptr;
    };
    std::shared_ptr<shared> s_ = std::make_shared<shared>();
};

// Once the run is over, records still waiting are sent while the database is there and one
// goes in at least this often.
constexpr qint64 recordsgrace = 5000;

// The engine's run shown on out until it is over; its exit status. Signals reach the event
// loop through sys::watchstops: with --loop the first lets the devices under way finish and
// the second interrupts them, otherwise the first interrupts them.
int run(QCoreApplication& app, const cli::options& opt, cli::renderer& out) {
    const station::job& job = opt.job;
    station::engine engine(job);
    std::unique_ptr<unitreader> units;
    if (opt.unitsin) units = std::make_unique<unitreader>(engine);
    struct port { // as the engine told it at the port's end
        QString name;
        int done = 0, failed = 0;
    };
    std::map<int, port> ports;
    QObject::connect(&engine, &station::engine::portadded, [&](int slot, const QString& name) {
        ports[slot].name = name;
        out.addrow(name);
    });
    QObject::connect(&engine, &station::engine::portwaiting, [&](int slot, int number) {
        if (job.loop) out.waiting(slot, number);
    });
    QObject::connect(&engine, &station::engine::devicestarted,
                     [&](int slot, int number, const QString&, const QString&) {
                         out.begin(slot, job.loop ? number : 0);
                     });
    QObject::connect(&engine, &station::engine::progress,
                     [&](int slot, qint64 sent, qint64 total) { out.progress(slot, sent, total); });
    QObject::connect(&engine, &station::engine::monitorrow,
                     [&](int slot, const QString& row) { out.monitor(slot, row); });
    QObject::connect(&engine, &station::engine::note, [&](const QString& t) { out.note(t); });
    QObject::connect(&engine, &station::engine::deviceended,
                     [&](int slot, const station::record& r) {
                         if (!r.reason.isEmpty()) out.note(r.reason);
                         out.end(slot, r.ok(), r.verdict, r.bytessent,
                                 std::max<qint64>(r.imagesize, 0), where(r, job.all));
                     });
    QObject::connect(
        &engine, &station::engine::portover, [&](int slot, int code, int done, int failed) {
            out.settle(slot, code == station::exitcode::ok, station::outcomewords(code));
            port& p = ports[slot];
            p.done = done;
            p.failed = failed;
            if (job.loop && !job.all) out.line(summary(p.name, done, failed));
        });
    // The database's state, once per change; once the run is over, the records still
    // waiting are given time to go while they move.
    station::recordsender* records = engine.records();
    if (records)
        QObject::connect(records, &station::recordsender::changed,
                         [&](station::dbstate, const QString& text) { out.note(text); });
    QTimer drain;
    QElapsedTimer drained; // since the run was over
    bool draining = false, told = false;
    QObject::connect(&drain, &QTimer::timeout, [&] {
        const int left = records->pending();
        const station::dbstate s = records->state();
        if (left == 0 || s == station::dbstate::unreachable || s == station::dbstate::refused ||
            (drained.elapsed() > recordsgrace && !records->movedwithin(recordsgrace))) {
            app.quit();
        } else if (!told && drained.elapsed() >= 1000) {
            told = true;
            out.note(QStringLiteral("records: sending the %1 waiting before ending (a signal "
                                    "leaves them in %2)")
                         .arg(left)
                         .arg(records->spool()));
        }
    });
    int code = station::exitcode::failed;
    QObject::connect(&engine, &station::engine::finished, &app, [&](int c) {
        code = c;
        if (!records || records->pending() == 0) {
            app.quit();
            return;
        }
        draining = true;
        drained.start();
        records->wake();
        drain.start(100);
    });
    cli::sys::watchstops(&engine, [&] {
        if (draining)
            app.quit();
        else
            job.loop ? engine.stop() : engine.interrupt();
    });
    QTimer redraw; // the rate and time left move on between progress calls
    QObject::connect(&redraw, &QTimer::timeout, [&] { out.refresh(); });
    redraw.start(100);
    QTimer::singleShot(0, &engine, &station::engine::start);
    app.exec();

    if (job.all) { // a line per port, by name, then the total
        out.close();
        std::vector<const port*> order;
        for (const auto& [slot, p] : ports) order.push_back(&p);
        std::sort(order.begin(), order.end(), [](const port* a, const port* b) {
            return station::lessbyname(a->name, b->name);
        });
        int done = 0, failed = 0;
        for (const port* p : order) {
            done += p->done;
            failed += p->failed;
            out.line(summary(p->name, p->done, p->failed));
        }
        if (!ports.empty() || done + failed > 0)
            out.line(QStringLiteral("%1: %2, %3: %4 done, %5 failed")
                         .arg(job.ports.value(0), plural(static_cast<int>(ports.size()), "port"),
                              plural(done + failed, "device"))
                         .arg(done)
                         .arg(failed));
    } else {
        out.close();
    }
    if (records)
        if (const int left = records->pending(); left > 0)
            out.note(QStringLiteral("records: %1 record%2 waiting in %3; they go with the next "
                                    "run")
                         .arg(left)
                         .arg(left == 1 ? "" : "s")
                         .arg(records->spool()));
    return code;
}

} // namespace

int main(int argc, char** argv) {
    cli::sys::ignorebrokenpipes(); // a closed log pipe must not kill a transfer

    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    cli::options opt;
    QString error;
    if (!cli::parseoptions(args, opt, error)) {
        say(stderr, QStringLiteral("download-cli: %1\nTry \"download-cli --help\".\n").arg(error));
        return station::exitcode::usage;
    }
    if (opt.help) {
        say(stdout, cli::helptext());
        return station::exitcode::ok;
    }
    QCoreApplication app(argc, argv);
    if (opt.listports) return listports();
    if (opt.summary.wanted) return summarise(opt);

    // The engine on this thread's event loop, its ports on threads of its own, each with its
    // own port driver and core object.
    const cli::outmode mode = !cli::sys::stdoutisterminal() ? cli::outmode::plain
                              : opt.job.all                 ? cli::outmode::folded
                                                            : cli::outmode::lines;
    const std::unique_ptr<cli::renderer> out = cli::makerenderer(mode, opt.job.ports.value(0));
    return run(app, opt, *out);
}
