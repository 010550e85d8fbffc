// The command line of download-cli.
#pragma once

#include <QString>
#include <QStringList>

#include "link/link.h"
#include "link/port/portdriver.h"

namespace cli {

// The products are the window's product rows 1 to 5 (transfer/products.h).

struct options {
    bool help = false;
    bool listports = false;
    bool restart = false;
    bool monitor = false;
    QStringList ports;
    QString image;
    QString product; // the window's spelling; empty when --protocol chose
    int protocol = 0;
    int blocklen = 0; // 127 or 255 for protocol 3
    // Seconds; by default the window's stall length (a device may erase its memory first).
    double idle = serialsr::defaultstallticks * serialsr::tickms / 1000.0;
    QString report;
    double wait = -1; // seconds to wait for a missing port; 0: for ever; -1: not at all
    bool loop = false;
    int count = 0;    // with loop: stop after this many devices; 0: until interrupted
    bool all = false; // every port the one --port matches, each a station of its own
    QString log;
};

// False and a reason in plain words when the command line is not usable.
bool parseoptions(const QStringList& args, options& o, QString& error);
QString helptext();

} // namespace cli
