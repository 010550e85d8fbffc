#include "cli/options.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <cmath>

#include "link/products.h"
#include "platform/files.h"
#include "station/exitcodes.h"
#include "station/ports.h"

namespace cli {

using station::exitrow;
using station::exitrows;

namespace {
// The product table.
struct productlist {
    // begin() and end() let a range-based for loop walk the plain array, with productcount as its
    // length.
    const serialsr::productrow* begin() const { return serialsr::products; }
    const serialsr::productrow* end() const { return serialsr::products + serialsr::productcount; }
};
constexpr productlist knownproducts;
using serialsr::productrow;

// Upper limits in seconds: 86400 is one day for --idle, and --wait may last 365 of them.
constexpr double maxidle = 86400;
constexpr double maxwait = 86400 * 365;
// Below the largest 32-bit int, so toInt() can read every allowed count and the range check can
// refuse the rest by its own message.
constexpr int maxcount = 1000000000;

// Read from a fresh job rather than written out again, so --help shows the value a run really uses
// when --idle is absent.
double defaultidle() {
    return station::job{}.idle;
}

// Each option once: the parser is built from this table, and so is --help.
struct optionrow {
    const char* shortname; // nullptr: none
    const char* name;
    // This also decides the parsing: a row with a value becomes an option that takes an argument.
    const char* value; // what --help calls its value; nullptr: a flag
    // Any row whose text contains this placeholder gets the idle default put in, so it cannot
    // stand for something else in another row.
    const char* help;  // for --idle, "%1" is its default
};
constexpr optionrow optionrows[] = {
    {nullptr, "port", "PORT",
     "a name from --list-ports (letter case ignored), a device path such as /dev/ttyUSB0, "
     "usb:VVVV:PPPP[:SERIAL], the port whose USB vendor and product ID (hex, as --list-ports "
     "shows them) and serial number match, or a shell-style pattern over device paths such as "
     "'/dev/serial/by-path/*usb-0:1.*' (links to one device count once), or without a folder "
     "over the names --list-ports shows, such as 'COM*' or 'ttyUSB*'; repeat it to flash "
     "several devices at once"},
    {nullptr, "all", nullptr,
     "flash every port that the one --port matches (a pattern or a USB identity), each as soon "
     "as it appears, all at once; without it, several matches are refused (status 2)"},
    {nullptr, "product", "PRODUCT", "one of the products below (letter case ignored)"},
    {nullptr, "protocol", "P", "instead of --product: device protocol 1, 2 or 3"},
    {nullptr, "block", "B", "with --protocol 3: block size, 128 or 256 bytes"},
    {nullptr, "restart", nullptr, "send the restart frame after the image"},
    {nullptr, "idle", "SECONDS",
     "fail when the device asks for nothing for this long (default %1)"},
    {nullptr, "wait", "SECONDS",
     "wait up to this long for a missing port to appear (0: for ever); a port that appears "
     "but will not open yet is tried for 2 s more"},
    {nullptr, "loop", nullptr,
     "flash one device after another on each port: after each, wait for the port to go away "
     "and come back; with --wait, end when no device comes for that long; SIGINT or SIGTERM "
     "finishes the device under way, a second one interrupts it"},
    {nullptr, "count", "N",
     "with --loop: stop after N devices (with --all, over all ports: no device begins after "
     "the Nth, those under way finish)"},
    {nullptr, "log", "FILE",
     "append one JSON line per device run to FILE, on disk before the next device starts; "
     "several ports may share it"},
    {nullptr, "records", "URL",
     "send every device's record to a PostgreSQL database as well, given in libpq's form "
     "(postgresql://host/db, key=value pairs, service=NAME; the PG* environment and the "
     "password file fill in the rest); while it cannot be reached the records wait in the "
     "--log file (without one, records.jsonl in the user's data folder) and go once it is "
     "back"},
    {nullptr, "slots", "FILE",
     "name the slots: FILE has a line per slot, its path or a pattern and then its label (as "
     "printed on the fixture); each device's line and record carry the label"},
    {nullptr, "station", "NAME",
     "the station's name in every device's record (default: the host name)"},
    {nullptr, "operator", "NAME", "the operator's name in every device's record"},
    {nullptr, "order", "TEXT", "the work order in every device's record"},
    {nullptr, "units", "FILE",
     "the units' labels (serial numbers, as scanned), one a line, one per device in the order "
     "the devices appear; - reads them from standard input as they come, so that a barcode "
     "scanner on the terminal serves; a device with no label waiting is flashed without one "
     "(its record says none), or held with --require-unit"},
    {nullptr, "require-unit", nullptr,
     "with --units: a device that appears with no label waiting is held until one comes"},
    {nullptr, "records-required", nullptr,
     "with --records: while the records cannot be stored in the database no device begins (one "
     "that appears is held until they can); devices under way finish, their records waiting"},
    {nullptr, "monitor", nullptr,
     "print every frame sent and received, as the window's monitor shows it (with several "
     "ports, each row after its port's name)"},
    {nullptr, "report", "FILE", "write a JSON report of the run to FILE (not with --loop)"},
    {nullptr, "summary", nullptr,
     "print the station's yield from the run logs given in place of the image, or from the "
     "--records database, and exit: devices done and failed per slot, first-pass yield, "
     "devices in the last hour of the records, the median and 95th-percentile time per "
     "device, and the slot whose failures stand out"},
    {nullptr, "since", "TIME",
     "with --summary: only the records that ended from TIME on (ISO 8601 such as "
     "2027-01-04T08:00 or 2027-01-04T08:00Z, a date such as 2027-01-04, or today; local time "
     "unless it says otherwise)"},
    {nullptr, "json", nullptr, "with --summary: print the figures as one JSON object"},
    {nullptr, "list-ports", nullptr, "list the serial ports and exit"},
    {"h", "help", nullptr, "show this text and exit"},
};

constexpr int helpindent = 21; // where the descriptions start
constexpr int helpwidth = 88;

// text's words in lines of at most width, each but the first after indent spaces.
QString wrapped(const QString& text, int indent, int width) {
    // The text is split at spaces and lines are filled greedily. The indent counts towards the
    // first line too, although it is not written there, because the caller has already put the
    // option's name in those columns. With indent 21 and width 88, a line holds up to 67
    // characters. A single word longer than that is not broken and stands on its own line.
    QString out, line;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            out += line + QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return out + line;
}

QString optionhelp(const optionrow& r) {
    QString head = QStringLiteral("  ");
    if (r.shortname) head += QStringLiteral("-%1, ").arg(QLatin1String(r.shortname));
    head += QStringLiteral("--%1").arg(QLatin1String(r.name));
    if (r.value) head += QStringLiteral(" %1").arg(QLatin1String(r.value));
    // A head of up to 19 characters is padded to column 21, which leaves at least two spaces
    // before the description. "--product PRODUCT" with its two leading spaces is exactly 19. A
    // longer head gets two spaces instead, and its first line then starts further right than
    // wrapped() assumes.
    head = head.size() + 2 <= helpindent ? head.leftJustified(helpindent) : head + "  ";
    QString text = QString::fromLatin1(r.help);
    if (text.contains(QLatin1String("%1"))) text = text.arg(defaultidle());
    return head + wrapped(text, helpindent, helpwidth) + QLatin1Char('\n');
}
} // namespace

QString helptext() {
    QString opts;
    for (const optionrow& r : optionrows) opts += optionhelp(r);
    QString products;
    for (const productrow& p : knownproducts) {
        QString what = QStringLiteral("protocol %1").arg(p.protocol);
        if (serialsr::traits(p.protocol).blocks)
            what += QStringLiteral(", %1-byte blocks").arg(serialsr::blocksize(p.blocklen));
        products += QStringLiteral("  %1  %2\n").arg(QString::fromLatin1(p.name), -20).arg(what);
    }
    QString exits;
    for (const exitrow& r : exitrows)
        exits += QStringLiteral("  %1  %2\n").arg(r.code).arg(QString::fromLatin1(r.help));
    return QStringLiteral(
               "usage: download-cli --port PORT [--port PORT ...] --product PRODUCT [options] "
               "IMAGE.bin\n"
               "       download-cli --port PORT --protocol 1|2|3 [--block 128|256] [options] "
               "IMAGE.bin\n"
               "       download-cli --port PATTERN --all [--loop] --product PRODUCT [options] "
               "IMAGE.bin\n"
               "       download-cli --summary [--since TIME] [--json] LOG... | --records URL\n"
               "       download-cli --list-ports\n"
               "\n"
               "Sends a firmware image to serial control devices, one frame per data request of "
               "the\ndevice, at 38400 baud 8O1, exactly as the download window does.\n"
               "\n") +
           opts + QStringLiteral("\nProducts:\n") + products +
           QStringLiteral(
               "\n"
               "Protocol-2 devices ask for no data: a protocol-2 run sends the start frame and "
               "the\nfirst data frame only, so an image longer than 8 bytes ends as incomplete\n"
               "(status 7).\n"
               "\n"
               "A production line, flashing every device plugged into the adapter with serial "
               "number\nA1B2, each line of the log one device:\n"
               "  download-cli --port usb:0403:6001:A1B2 --product Morvik --restart --loop --log "
               "run.log fw.bin\n"
               "\n"
               "A station of fixtures on one USB hub, one adapter per slot, each slot flashed "
               "device\nafter device, the log naming each device's slot:\n"
               "  download-cli --port '/dev/serial/by-path/*usb-0:1.*' --all --product Morvik "
               "--loop\n    --log run.log fw.bin\n"
               "\n"
               "Exit status (with several ports or --loop, the highest of theirs):\n") +
           exits;
}

namespace {

// The parser knows options by QString while the table holds plain char strings; registering and
// looking up both go through this conversion.
QString name(const char* n) {
    return QString::fromLatin1(n);
}

// Exactly one image, with a name.
bool readimage(const QStringList& pos, station::job& o, QString& error) {
    // Only the number of paths and an empty path are checked here; the file itself is not opened.
    if (pos.isEmpty()) {
        error = QStringLiteral("no firmware image given");
        return false;
    }
    if (pos.size() > 1) {
        error = QStringLiteral("one firmware image at a time, got %1: %2")
                    .arg(pos.size())
                    .arg(pos.join(QStringLiteral(", ")));
        return false;
    }
    o.image = pos.front();
    if (o.image.isEmpty()) {
        error = QStringLiteral("the firmware image path is empty");
        return false;
    }
    return true;
}

// At least one port, each named once (letter case ignored).
bool checkports(const station::job& o, QString& error) {
    if (o.ports.isEmpty()) {
        error = QStringLiteral("no --port given (see --list-ports)");
        return false;
    }
    for (int i = 0; i < o.ports.size(); ++i) {
        if (o.ports[i].isEmpty()) {
            error = QStringLiteral("--port needs a name");
            return false;
        }
        // Parsed only to find out whether the text is a valid port specification. The result is
        // dropped and o.ports keeps the text as typed; on failure parseportspec() supplies the
        // message.
        station::portspec spec;
        if (!station::parseportspec(o.ports[i], spec, error)) return false;
        // Compared with the earlier entries only, so each pair is looked at once and the message
        // names the later one. COM3 followed by com3 is refused.
        for (int j = 0; j < i; ++j)
            if (o.ports[i].compare(o.ports[j], Qt::CaseInsensitive) == 0) {
                error = QStringLiteral("port %1 given twice").arg(o.ports[i]);
                return false;
            }
    }
    return true;
}

// --product: the protocol and block size of a known product.
bool readproduct(const QCommandLineParser& p, station::job& o, QString& error) {
    if (p.isSet(name("block"))) {
        error = QStringLiteral("--block goes with --protocol; the product sets the block size");
        return false;
    }
    const QString want = p.value(name("product"));
    if (!station::setproduct(o, want)) {
        QStringList names;
        for (const productrow& r : knownproducts) names << QString::fromLatin1(r.name);
        error = QStringLiteral("unknown product \"%1\"; the products are: %2")
                    .arg(want, names.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

// --protocol, and for a block-addressed protocol the --block size that goes with it.
bool readprotocol(const QCommandLineParser& p, station::job& o, QString& error) {
    const QString v = p.value(name("protocol"));
    // Compared as text, so forms such as "01" or "+1" are refused, and the conversion below cannot
    // fail.
    if (v != QLatin1String("1") && v != QLatin1String("2") && v != QLatin1String("3")) {
        error = QStringLiteral("--protocol must be 1, 2 or 3, not \"%1\"").arg(v);
        return false;
    }
    o.protocol = v.toInt();
    const bool hasblock = p.isSet(name("block"));
    // The protocol's traits decide whether a block size is needed. Without blocks, --block is an
    // error and blocklen keeps its default; with blocks, --block is required.
    if (!serialsr::traits(o.protocol).blocks) {
        if (!hasblock) return true;
        error = QStringLiteral("--block applies to protocol 3 only");
        return false;
    }
    const QString b = p.value(name("block"));
    // A missing option is told apart from a bad value first, so the user reads that --block is
    // needed and not that an empty value is wrong.
    if (!hasblock) {
        error = QStringLiteral("--protocol 3 needs --block 128 or 256");
        return false;
    }
    if (b != QLatin1String("128") && b != QLatin1String("256")) {
        error = QStringLiteral("--block must be 128 or 256, not \"%1\"").arg(b);
        return false;
    }
    // The job keeps the size in the form blockmask() gives, as the product rows do, and not as a
    // byte count; helptext() uses blocksize() to get the bytes back.
    o.blocklen = serialsr::blockmask(b.toInt());
    return true;
}

// The device: by --product or by --protocol, one of the two.
bool readdevice(const QCommandLineParser& p, station::job& o, QString& error) {
    const bool product = p.isSet(name("product"));
    // Equal answers mean both options or neither were given. The value of product then tells which
    // of the two it was and picks the message.
    if (product == p.isSet(name("protocol"))) {
        error = product ? QStringLiteral("give --product or --protocol, not both")
                        : QStringLiteral("no --product or --protocol given");
        return false;
    }
    return product ? readproduct(p, o, error) : readprotocol(p, o, error);
}

// The one reading of a number of seconds: option's value, from low (above it when
// abovelow) to high. Left as it is when the option is not given.
bool readseconds(const QCommandLineParser& p, const char* option, double low, bool abovelow,
                 double high, double& out, QString& error) {
    // Returning true without touching out is what keeps the job's default when the option is
    // absent.
    if (!p.isSet(name(option))) return true;
    const QString text = p.value(name(option));
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < low || (abovelow && v == low) || v > high) {
        error = QStringLiteral("--%1 must be a number of seconds %2 %3 and at most %4, not "
                               "\"%5\"")
                    .arg(name(option), abovelow ? QStringLiteral("above") : QStringLiteral("from"))
                    .arg(low)
                    .arg(high)
                    .arg(text);
        return false;
    }
    out = v;
    return true;
}

// --wait, --loop with its --count, --log and --records.
bool readline(const QCommandLineParser& p, station::job& o, QString& error) {
    if (!readseconds(p, "wait", 0, false, maxwait, o.wait, error)) return false;
    o.loop = p.isSet(name("loop"));
    if (p.isSet(name("count"))) {
        if (!o.loop) {
            error = QStringLiteral("--count goes with --loop");
            return false;
        }
        bool ok = false;
        o.count = p.value(name("count")).toInt(&ok);
        if (!ok || o.count < 1 || o.count > maxcount) {
            error = QStringLiteral("--count must be a whole number from 1 to %1, not \"%2\"")
                        .arg(maxcount)
                        .arg(p.value(name("count")));
            return false;
        }
    }
    if (o.loop && !o.report.isEmpty()) {
        error = QStringLiteral("--report holds one run; with --loop, --log keeps a line per "
                               "device");
        return false;
    }
    o.log = p.value(name("log"));
    if (p.isSet(name("log")) && o.log.isEmpty()) {
        error = QStringLiteral("--log needs a file name");
        return false;
    }
    o.records = p.value(name("records"));
    if (p.isSet(name("records")) && o.records.trimmed().isEmpty()) {
        error = QStringLiteral("--records needs a database address");
        return false;
    }
    if (p.isSet(name("slots"))) {
        const QString file = p.value(name("slots"));
        if (!QFileInfo::exists(file)) {
            error = QStringLiteral("--slots %1: no such file").arg(file);
            return false;
        }
        if (!station::slotnames::load(file, o.labels, error)) return false;
    }
    return true;
}

// --station, --operator, --order: each stored as given, so none may hold a control
// character.
bool readwho(const QCommandLineParser& p, station::job& o, QString& error) {
    const struct {
        const char* option;
        const char* what;
        QString& into;
    } fields[] = {{"station", "station name", o.station},
                  {"operator", "operator's name", o.operatorname},
                  {"order", "work order", o.workorder}};
    for (const auto& f : fields) {
        if (!p.isSet(name(f.option))) continue;
        f.into = p.value(name(f.option));
        if (!station::checklabel(f.what, f.into, error)) {
            error = QStringLiteral("--%1: %2").arg(name(f.option), error);
            return false;
        }
    }
    return true;
}

// "today", a date (its local midnight) or an ISO 8601 time; invalid when it is none.
QDateTime readtime(const QString& text) {
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("today"), Qt::CaseInsensitive) == 0)
        return QDate::currentDate().startOfDay();
    // A date alone (QDate would also take the date of a whole time and drop the rest).
    if (t.size() == 10)
        if (const QDate d = QDate::fromString(t, Qt::ISODate); d.isValid()) return d.startOfDay();
    return QDateTime::fromString(t, Qt::ISODateWithMs);
}

// --summary over run logs or the database, and nothing of a run.
bool readsummary(const QCommandLineParser& p, options& o, QString& error) {
    for (const char* flashing : {"port",
                                 "all",
                                 "product",
                                 "protocol",
                                 "block",
                                 "restart",
                                 "idle",
                                 "wait",
                                 "loop",
                                 "count",
                                 "log",
                                 "slots",
                                 "monitor",
                                 "report",
                                 "units",
                                 "require-unit",
                                 "records-required",
                                 "station",
                                 "operator",
                                 "order"})
        if (p.isSet(name(flashing))) {
            error = QStringLiteral("--summary reads records and flashes nothing: --%1 does not go "
                                   "with it")
                        .arg(name(flashing));
            return false;
        }
    options::summaryoptions& s = o.summary;
    s.wanted = true;
    s.json = p.isSet(name("json"));
    s.logs = p.positionalArguments();
    o.job.records = p.value(name("records"));
    const bool db = p.isSet(name("records"));
    if (db && o.job.records.trimmed().isEmpty()) {
        error = QStringLiteral("--records needs a database address");
        return false;
    }
    if (db == !s.logs.isEmpty()) {
        error = db ? QStringLiteral("--summary reads run logs or --records, not both")
                   : QStringLiteral("--summary needs run logs or --records URL");
        return false;
    }
    if (p.isSet(name("since"))) {
        s.since = readtime(p.value(name("since")));
        if (!s.since.isValid()) {
            error = QStringLiteral("--since must be an ISO 8601 time such as 2027-01-04T08:00, "
                                   "a date such as 2027-01-04, or today, not \"%1\"")
                        .arg(p.value(name("since")));
            return false;
        }
    }
    return true;
}

constexpr uint64_t maxunitsfile = 4 << 20;

// --units FILE: its labels, each checked, a blank line passed over; --units -: they come as
// download-cli runs. --require-unit and --records-required with what they need.
bool readunits(const QCommandLineParser& p, options& opt, QString& error) {
    station::job& o = opt.job;
    o.requireunit = p.isSet(name("require-unit"));
    o.recordsrequired = p.isSet(name("records-required"));
    if (o.recordsrequired && o.records.isEmpty()) {
        error = QStringLiteral("--records-required goes with --records");
        return false;
    }
    if (!p.isSet(name("units"))) {
        if (!o.requireunit) return true;
        error = QStringLiteral("--require-unit goes with --units (a file, or - for standard "
                               "input)");
        return false;
    }
    const QString file = p.value(name("units"));
    if (file == QLatin1String("-")) {
        opt.unitsin = true;
        return true;
    }
    std::vector<uint8_t> bytes;
    std::string why;
    if (file.isEmpty() ||
        !files::readregular(file.toUtf8().toStdString(), bytes, why, files::atmost(maxunitsfile))) {
        error = QStringLiteral("--units %1: %2")
                    .arg(file, file.isEmpty() ? QStringLiteral("needs a file name, or -")
                                              : QString::fromStdString(why));
        return false;
    }
    const QList<QByteArray> lines = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<qsizetype>(bytes.size()))
                                        .split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString label = station::unitofline(lines[i]);
        if (label.isEmpty()) continue;
        if (!station::checkunitlabel(label, error)) {
            error = QStringLiteral("--units %1, line %2: %3").arg(file).arg(i + 1).arg(error);
            return false;
        }
        o.units << label;
    }
    return true;
}

} // namespace

bool parseoptions(const QStringList& args, options& o, QString& error) {
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const optionrow& r : optionrows) {
        QStringList names{name(r.name)};
        if (r.shortname) names.prepend(name(r.shortname));
        p.addOption(r.value ? QCommandLineOption(names, QString(), name(r.value))
                            : QCommandLineOption(names));
    }
    // The parser wants a program name in front.
    if (!p.parse(QStringList{QStringLiteral("download-cli")} + args)) {
        error = p.errorText();
        return false;
    }
    o = options{};
    o.help = p.isSet(name("help"));
    o.listports = p.isSet(name("list-ports"));
    if (o.help || o.listports) return true;
    if (p.isSet(name("summary"))) return readsummary(p, o, error);
    for (const char* alone : {"since", "json"})
        if (p.isSet(name(alone))) {
            error = QStringLiteral("--%1 goes with --summary").arg(name(alone));
            return false;
        }

    station::job& j = o.job;
    j.restart = p.isSet(name("restart"));
    j.monitor = p.isSet(name("monitor"));
    j.ports = p.values(name("port"));
    j.report = p.value(name("report"));
    j.all = p.isSet(name("all"));
    if (j.all && j.ports.size() > 1) {
        error = QStringLiteral("--all goes with one --port (a pattern or a USB identity), not %1")
                    .arg(j.ports.size());
        return false;
    }
    return readimage(p.positionalArguments(), j, error) && checkports(j, error) &&
           readdevice(p, j, error) && readseconds(p, "idle", 0, true, maxidle, j.idle, error) &&
           readline(p, j, error) && readwho(p, j, error) && readunits(p, o, error);
}

} // namespace cli
