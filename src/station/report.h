// The report of a run (a job's report): written once, at the run's end, whole.
#pragma once

#include <QList>
#include <QString>

#include "station/words.h"

namespace station {

// One port without a pattern: its record is the report. Otherwise (combined) the worst exit
// status and each port's record under "runs". Written through a temporary file and a rename,
// so a reader never sees half a report. False and why.
bool writereport(const QString& path, const QList<record>& runs, bool combined, int worst,
                 QString& reason);

} // namespace station
