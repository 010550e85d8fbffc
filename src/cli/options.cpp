#include "cli/options.h"

#include <QCommandLineParser>
#include <cmath>

#include "cli/exitcodes.h"
#include "cli/portspec.h"
#include "transfer/products.h"

namespace cli {

namespace {
// The product rows without the prompt in row 0.
struct productlist {
    const serialsr::productrow* begin() const { return serialsr::products + 1; }
    const serialsr::productrow* end() const { return serialsr::products + serialsr::productrows; }
};
constexpr productlist knownproducts;
using serialsr::productrow;

const char* childflag = "child-progress";
constexpr double maxidle = 86400;
constexpr double maxwait = 86400 * 365;
constexpr int maxcount = 1000000000;
} // namespace

const exitrow& exitinfo(int code) {
    for (const exitrow& r : exitrows)
        if (r.code == code) return r;
    return exitinfo(exitcode::failed);
}

QString outcomename(int code) {
    return QString::fromLatin1(exitinfo(code).name);
}

QString outcomewords(int code) {
    return QString::fromLatin1(exitinfo(code).words);
}

QString helptext() {
    QString products;
    for (const productrow& p : knownproducts) {
        QString what = QStringLiteral("protocol %1").arg(p.protocol);
        if (p.protocol == 3) what += QStringLiteral(", %1-byte blocks").arg(p.blocklen + 1);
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
               "       download-cli --list-ports\n"
               "\n"
               "Sends a firmware image to serial control devices, one frame per data request of "
               "the\ndevice, at 38400 baud 8O1, exactly as the download window does.\n"
               "\n"
               "  --port PORT        a name from --list-ports (letter case ignored), a device "
               "path such\n"
               "                     as /dev/ttyUSB0, or usb:VVVV:PPPP[:SERIAL], the port whose "
               "USB\n"
               "                     vendor and product ID (hex, as --list-ports shows them) "
               "and\n"
               "                     serial number match; repeat it to flash several devices at "
               "once\n"
               "  --product PRODUCT  one of the products below (letter case ignored)\n"
               "  --protocol P       instead of --product: device protocol 1, 2 or 3\n"
               "  --block B          with --protocol 3: block size, 128 or 256 bytes\n"
               "  --restart          send the restart frame after the image\n"
               "  --idle SECONDS     fail when the device asks for nothing for this long "
               "(default 10)\n"
               "  --wait SECONDS     wait up to this long for a missing port to appear (0: for "
               "ever);\n"
               "                     a port that appears but will not open yet is tried for 2 "
               "s more\n"
               "  --loop             flash one device after another on each port: after each, "
               "wait for\n"
               "                     the port to go away and come back; with --wait, end when "
               "no\n"
               "                     device comes for that long; SIGINT or SIGTERM finishes the "
               "device\n"
               "                     under way, a second one interrupts it\n"
               "  --count N          with --loop: stop after N devices\n"
               "  --log FILE         append one JSON line per device run to FILE, on disk before "
               "the\n"
               "                     next device starts; several ports may share it\n"
               "  --monitor          print every frame sent and received, as the window's "
               "monitor\n"
               "                     shows it (with several ports, each row after its port's "
               "name)\n"
               "  --report FILE      write a JSON report of the run to FILE (not with --loop)\n"
               "  --list-ports       list the serial ports and exit\n"
               "  -h, --help         show this text and exit\n"
               "\n"
               "Products:\n") +
           products +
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
               "Exit status (with several ports or --loop, the highest of theirs):\n") +
           exits;
}

namespace {

// The command line's options, as the parser knows them.
struct optionset {
    const QCommandLineOption help{QStringList{"h", "help"}};
    const QCommandLineOption listports{"list-ports"};
    const QCommandLineOption port{"port", {}, "PORT"};
    const QCommandLineOption product{"product", {}, "PRODUCT"};
    const QCommandLineOption protocol{"protocol", {}, "P"};
    const QCommandLineOption block{"block", {}, "B"};
    const QCommandLineOption idle{"idle", {}, "SECONDS"};
    const QCommandLineOption restart{"restart"};
    const QCommandLineOption monitor{"monitor"};
    const QCommandLineOption report{"report", {}, "FILE"};
    const QCommandLineOption wait{"wait", {}, "SECONDS"};
    const QCommandLineOption loop{"loop"};
    const QCommandLineOption count{"count", {}, "N"};
    const QCommandLineOption log{"log", {}, "FILE"};
    const QCommandLineOption child{childflag, {}, "MS"};

    void addto(QCommandLineParser& p) const {
        p.addOptions({help, listports, port, product, protocol, block, idle, restart, monitor,
                      report, wait, loop, count, log, child});
    }
};

// Exactly one image, with a name.
bool readimage(const QStringList& pos, options& o, QString& error) {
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

// At least one port, each named once (letter case ignored); a child process flashes one.
bool checkports(const options& o, QString& error) {
    if (o.ports.isEmpty()) {
        error = QStringLiteral("no --port given (see --list-ports)");
        return false;
    }
    for (int i = 0; i < o.ports.size(); ++i) {
        if (o.ports[i].isEmpty()) {
            error = QStringLiteral("--port needs a name");
            return false;
        }
        portspec spec;
        if (!parseportspec(o.ports[i], spec, error)) return false;
        for (int j = 0; j < i; ++j)
            if (o.ports[i].compare(o.ports[j], Qt::CaseInsensitive) == 0) {
                error = QStringLiteral("port %1 given twice").arg(o.ports[i]);
                return false;
            }
    }
    if (o.child && o.ports.size() != 1) {
        error = QStringLiteral("--%1 takes one port").arg(childflag);
        return false;
    }
    return true;
}

// --product: the protocol and block size of a known product.
bool readproduct(const QCommandLineParser& p, const optionset& s, options& o, QString& error) {
    if (p.isSet(s.block)) {
        error = QStringLiteral("--block goes with --protocol; the product sets the block size");
        return false;
    }
    const QString want = p.value(s.product);
    for (const productrow& r : knownproducts)
        if (want.compare(QString::fromLatin1(r.name), Qt::CaseInsensitive) == 0) {
            o.product = QString::fromLatin1(r.name);
            o.protocol = r.protocol;
            o.blocklen = r.blocklen;
        }
    if (o.product.isEmpty()) {
        QStringList names;
        for (const productrow& r : knownproducts) names << QString::fromLatin1(r.name);
        error = QStringLiteral("unknown product \"%1\"; the products are: %2")
                    .arg(want, names.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

// --protocol, and for protocol 3 the --block size that goes with it.
bool readprotocol(const QCommandLineParser& p, const optionset& s, options& o, QString& error) {
    const QString v = p.value(s.protocol);
    if (v != QLatin1String("1") && v != QLatin1String("2") && v != QLatin1String("3")) {
        error = QStringLiteral("--protocol must be 1, 2 or 3, not \"%1\"").arg(v);
        return false;
    }
    o.protocol = v.toInt();
    if (o.protocol != 3) {
        if (!p.isSet(s.block)) return true;
        error = QStringLiteral("--block applies to protocol 3 only");
        return false;
    }
    const QString b = p.value(s.block);
    if (!p.isSet(s.block)) {
        error = QStringLiteral("--protocol 3 needs --block 128 or 256");
        return false;
    }
    if (b != QLatin1String("128") && b != QLatin1String("256")) {
        error = QStringLiteral("--block must be 128 or 256, not \"%1\"").arg(b);
        return false;
    }
    o.blocklen = b.toInt() - 1;
    return true;
}

// The device: by --product or by --protocol, one of the two.
bool readdevice(const QCommandLineParser& p, const optionset& s, options& o, QString& error) {
    if (p.isSet(s.product) == p.isSet(s.protocol)) {
        error = p.isSet(s.product) ? QStringLiteral("give --product or --protocol, not both")
                                   : QStringLiteral("no --product or --protocol given");
        return false;
    }
    return p.isSet(s.product) ? readproduct(p, s, o, error) : readprotocol(p, s, o, error);
}

bool readidle(const QCommandLineParser& p, const optionset& s, options& o, QString& error) {
    if (!p.isSet(s.idle)) return true;
    bool ok = false;
    const double v = p.value(s.idle).toDouble(&ok);
    if (!ok || !std::isfinite(v) || v <= 0 || v > maxidle) {
        error = QStringLiteral("--idle must be a number of seconds above 0 and at most %1, "
                               "not \"%2\"")
                    .arg(maxidle)
                    .arg(p.value(s.idle));
        return false;
    }
    o.idle = v;
    return true;
}

bool readseconds(const QString& name, const QString& text, double low, double high, double& out,
                 QString& error) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < low || v > high) {
        error = QStringLiteral("--%1 must be a number of seconds from %2 to %3, not \"%4\"")
                    .arg(name)
                    .arg(low)
                    .arg(high)
                    .arg(text);
        return false;
    }
    out = v;
    return true;
}

// --wait, --loop with its --count, and --log.
bool readline(const QCommandLineParser& p, const optionset& s, options& o, QString& error) {
    if (p.isSet(s.wait) &&
        !readseconds(QStringLiteral("wait"), p.value(s.wait), 0, maxwait, o.wait, error))
        return false;
    o.loop = p.isSet(s.loop);
    if (p.isSet(s.count)) {
        if (!o.loop) {
            error = QStringLiteral("--count goes with --loop");
            return false;
        }
        bool ok = false;
        o.count = p.value(s.count).toInt(&ok);
        if (!ok || o.count < 1 || o.count > maxcount) {
            error = QStringLiteral("--count must be a whole number from 1 to %1, not \"%2\"")
                        .arg(maxcount)
                        .arg(p.value(s.count));
            return false;
        }
    }
    if (o.loop && !o.report.isEmpty()) {
        error = QStringLiteral("--report holds one run; with --loop, --log keeps a line per "
                               "device");
        return false;
    }
    o.log = p.value(s.log);
    if (p.isSet(s.log) && o.log.isEmpty()) {
        error = QStringLiteral("--log needs a file name");
        return false;
    }
    return true;
}

} // namespace

bool parseoptions(const QStringList& args, options& o, QString& error) {
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const optionset s;
    s.addto(p);
    // The parser wants a program name in front.
    if (!p.parse(QStringList{QStringLiteral("download-cli")} + args)) {
        error = p.errorText();
        return false;
    }
    o = options{};
    o.help = p.isSet(s.help);
    o.listports = p.isSet(s.listports);
    if (o.help || o.listports) return true;

    o.restart = p.isSet(s.restart);
    o.monitor = p.isSet(s.monitor);
    o.child = p.isSet(s.child);
    if (o.child) {
        bool ok = false;
        o.childpace = p.value(s.child).toInt(&ok);
        if (!ok || o.childpace < 0) {
            error =
                QStringLiteral("--%1 takes the milliseconds between progress lines").arg(childflag);
            return false;
        }
    }
    o.ports = p.values(s.port);
    o.report = p.value(s.report);
    return readimage(p.positionalArguments(), o, error) && checkports(o, error) &&
           readdevice(p, s, o, error) && readidle(p, s, o, error) && readline(p, s, o, error);
}

QStringList childargs(const options& o, const QString& port, const QString& report, int pacems) {
    QStringList a{QStringLiteral("--port"), port};
    if (!o.product.isEmpty()) {
        a << QStringLiteral("--product") << o.product;
    } else {
        a << QStringLiteral("--protocol") << QString::number(o.protocol);
        if (o.protocol == 3) a << QStringLiteral("--block") << QString::number(o.blocklen + 1);
    }
    a << QStringLiteral("--idle") << QString::number(o.idle, 'g', 17);
    if (o.restart) a << QStringLiteral("--restart");
    if (o.monitor) a << QStringLiteral("--monitor");
    if (!report.isEmpty()) a << QStringLiteral("--report") << report;
    if (o.wait >= 0) a << QStringLiteral("--wait") << QString::number(o.wait, 'g', 17);
    if (o.loop) a << QStringLiteral("--loop");
    if (o.count > 0) a << QStringLiteral("--count") << QString::number(o.count);
    if (!o.log.isEmpty()) a << QStringLiteral("--log") << o.log;
    a << QStringLiteral("--%1").arg(QLatin1String(childflag)) << QString::number(pacems);
    // "--" keeps an image whose name starts with a dash an image.
    a << QStringLiteral("--") << o.image;
    return a;
}

} // namespace cli
