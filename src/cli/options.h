// The command line of download-cli.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "station/words.h"

namespace cli {

// The products are the window's product rows 1 to 5 (link/products.h).

struct options {
    bool help = false;
    bool listports = false;
    station::job job;     // what to flash and where: the engine's job, as the options fill it
    bool unitsin = false; // --units -: the labels come on standard input, line by line
    // --summary: the yield of the records of run logs or of the database (job.records).
    struct summaryoptions {
        bool wanted = false;
        QStringList logs;
        QDateTime since; // invalid: all
        bool json = false;
    } summary;
};

// False and a reason in plain words when the command line is not usable.
bool parseoptions(const QStringList& args, options& o, QString& error);
QString helptext();

} // namespace cli
