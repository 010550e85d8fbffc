// download-cli: sends a firmware image to serial control devices without a window, for
// scripts and production lines.
#include <QCoreApplication>
#include <QDateTime>
#include <cstdio>

#include "cli/display.h"
#include "cli/exitcodes.h"
#include "cli/flasher.h"
#include "cli/fleet.h"
#include "cli/options.h"
#include "cli/posix/signals.h"
#include "cli/posix/terminal.h"
#include "cli/station.h"
#include "link/port/serialport.h"

namespace {

// One port, on its own or as one of several (opt.child): flashed by a station.
int runport(const cli::options& opt, cli::display& out) {
    cli::station st(opt, out);
    cli::posix::watchstops(
        &st, [&st] { st.interrupt(); }, opt.child);
    return st.run();
}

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

} // namespace

int main(int argc, char** argv) {
    cli::posix::ignorebrokenpipes(); // a closed log pipe must not kill a transfer

    // Read before the application object exists: a run of several ports forks its ports'
    // processes first, and each must set up an event loop of its own (one made before the
    // fork would be shared with the parent: its wake-ups would reach the wrong process).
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
    if (opt.listports) {
        QCoreApplication app(argc, argv);
        return listports();
    }

    cli::display out(opt.ports,
                     cli::posix::stdoutisterminal() ? cli::outmode::terminal : cli::outmode::plain);
    int code = cli::exitcode::ok;
    if (opt.ports.size() == 1) {
        QCoreApplication app(argc, argv);
        code = runport(opt, out);
    } else {
        // Checked once here rather than once per port.
        cli::runreport base;
        base.start = QDateTime::currentDateTimeUtc();
        if (!cli::loadimage(opt, base, error)) {
            code = cli::refuseall(opt, base, cli::exitcode::image, error, out);
        } else {
            cli::fleet fl(opt, out);
            cli::posix::holdstops(true);
            const bool started = fl.start([&argc, argv](const cli::options& o) {
                QCoreApplication app(argc, argv);
                cli::display own(o.ports, cli::outmode::machine);
                own.setmachinepace(o.childpace);
                return runport(o, own);
            });
            QCoreApplication app(argc, argv);
            cli::posix::watchstops(
                &fl, [&fl] { fl.interrupt(); }, false);
            code = started ? fl.run() : cli::exitcode::failed;
        }
    }
    out.close();
    return code;
}
