// download-cli: sends a firmware image to serial control devices without a window, for
// scripts and production lines.
#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cstdio>

#include "cli/display.h"
#include "cli/exitcodes.h"
#include "cli/flasher.h"
#include "cli/fleet.h"
#include "cli/hub.h"
#include "cli/options.h"
#include "cli/station.h"
#include "cli/system/signals.h"
#include "cli/system/terminal.h"
#include "link/port/serialport.h"

namespace {

void say(FILE* f, const QString& text) {
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, static_cast<size_t>(b.size()), f);
}

int listports() {
    const QList<serialsr::portentry> list = serialsr::systemports();
    if (list.isEmpty()) {
        say(stderr, QStringLiteral("No serial ports found.\n"));
        return cli::exitcode::ok;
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
    QList<int> width(head.size(), 0);
    for (const QStringList& r : rows)
        for (int i = 0; i < r.size(); ++i) width[i] = std::max(width[i], int(r[i].size()));
    for (const QStringList& r : rows) {
        QString line;
        for (int i = 0; i < r.size(); ++i)
            line += i + 1 < r.size() ? r[i].leftJustified(width[i] + 2) : r[i];
        say(stdout, line + QLatin1Char('\n'));
    }
    return cli::exitcode::ok;
}

// Runs a station, a fleet or a hub on the one event loop until it is finished, with a signal
// handed to it: its exit status.
template <class Runner> int runloop(QCoreApplication& app, Runner& r) {
    int code = cli::exitcode::failed;
    QObject::connect(&r, &Runner::finished, &app, [&app, &code](int c) {
        code = c;
        app.quit();
    });
    cli::sys::watchstops(&r, [&r] { r.interrupt(); });
    QTimer::singleShot(0, &r, &Runner::start);
    app.exec();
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
        return cli::exitcode::usage;
    }
    if (opt.help) {
        say(stdout, cli::helptext());
        return cli::exitcode::ok;
    }
    QCoreApplication app(argc, argv);
    if (opt.listports) return listports();

    // Every port on this one event loop: a station per port, each with its own port driver
    // and core object. Signals reach the loop through sys::watchstops.
    // With --all the rows come as the ports are found.
    cli::display out(opt.all ? QStringList{} : opt.ports,
                     cli::sys::stdoutisterminal() ? cli::outmode::terminal : cli::outmode::plain);
    int code = cli::exitcode::ok;
    if (opt.all) {
        cli::runreport base;
        base.start = QDateTime::currentDateTimeUtc();
        if (!cli::loadimage(opt, base, error)) { // once here rather than once per port
            out.note(error);
            code = cli::exitcode::image;
            QString reason;
            if (!opt.report.isEmpty() &&
                !cli::writecombined(opt.report, code, QJsonArray{}, reason))
                out.note(QStringLiteral("cannot write the report %1: %2").arg(opt.report, reason));
        } else {
            cli::hub hb(opt, out);
            code = runloop(app, hb);
        }
    } else if (opt.ports.size() == 1) {
        cli::station st(opt, out);
        code = runloop(app, st);
    } else {
        // Checked once here rather than once per port.
        cli::runreport base;
        base.start = QDateTime::currentDateTimeUtc();
        if (!cli::loadimage(opt, base, error)) {
            code = cli::refuseall(opt, base, cli::exitcode::image, error, out);
        } else {
            cli::fleet fl(opt, out);
            code = runloop(app, fl);
        }
    }
    out.close();
    return code;
}
