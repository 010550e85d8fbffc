// The station's words, shared by the engine, its parts and both front ends: what to flash and
// where (job), one device's run (record), the product's lookup and the outcomes' exit
// statuses (exitcodes.h). A leaf: it includes nothing else of the station.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "link/link.h"
#include "station/exitcodes.h"
#include "station/slots.h"

namespace serialsr {
struct productrow;
}

namespace station {

// What to flash and where. download-cli fills it from its options, the station window from
// its fields.
struct job {
    QStringList ports; // one port, several ports, or (with all) one pattern or USB identity
    bool all = false;  // every port the one entry of ports matches, each as it appears
    QString image;     // the image file
    // The product's name as the product table spells it (setproduct); empty: protocol given.
    QString product;
    int protocol = 0;
    int blocklen = 0; // protocol 3: 127 or 255
    // Seconds without a frame that make a stall; by default the window's stall length.
    double idle = serialsr::defaultstallticks * serialsr::tickms / 1000.0;
    double wait = -1;  // seconds to wait for a missing port; 0: for ever; -1: not at all
    bool loop = false; // device after device on each port, until stopped
    // With loop: stop once this many devices have begun, over all ports with all, else on
    // each port of the list (each port loops on its own).
    int count = 0;
    bool restart = false;
    bool monitor = false; // monitor rows are told (they cost a signal per frame)
    QString log;          // the run log, one JSON line per device; empty: none
    QString report;       // the report of the run; empty: none
    slotnames labels;     // the station's labels for its slots (a slot file); empty: none
    // A PostgreSQL database every device's record goes to as well, in libpq's form (a URL,
    // key=value pairs, a service); empty: none. The run log is then its spool (without a
    // log, records.jsonl in the user's data folder).
    QString records;
    // Who and where, in every device's record: the station's name (empty: the host name),
    // the operator and the work order (empty: none).
    QString station;
    QString operatorname;
    QString workorder;
    // The units' labels (their serial numbers, as scanned), one per device in the order the
    // devices appear; more come through engine::addunit while the run goes on.
    QStringList units;
    // A device that appears with no unit label waiting is held until one comes, instead of
    // being flashed with none.
    bool requireunit = false;
    // With records: while they cannot be stored in the database, no device begins (a device
    // that appears is held until they can); devices under way finish, their records waiting
    // in the spool.
    bool recordsrequired = false;
    // The threads the ports run on (each port's driver, core and timers on one of them); 0:
    // as many as the machine's cores allow, one left for the front end.
    int threads = 0;
};

// One device's run: what a run log line and a report hold.
struct record {
    QString slot;         // the port as the job names it, or the pattern's match
    QString slotlabel;    // the station's label for the slot (job::labels); empty: none
    QString device;       // the path opened
    QJsonValue links;     // {"by_path", "by_id"} or null
    QJsonValue usb;       // {"vendor", "product", "serial"} or null
    QString serial;       // the adapter's USB serial number; empty: unknown
    QString unitlabel;    // the unit's label as given (job::units); empty: none was given
    QString station;      // job::station, or the host name
    QString operatorname; // job::operatorname; empty: none
    QString workorder;    // job::workorder; empty: none
    int number = 0;       // the device's number on its port: 1, 2, ... (1 without loop)
    QString product;      // empty when a protocol was given instead
    int protocol = 0;
    int blocksize = 0; // protocol 3 only
    QString imagepath;
    qint64 imagesize = -1; // -1: not read
    QString imagesha256;
    int exitcode = 0;   // the outcome, as download-cli's exit statuses number them
    QString reason;     // why it failed, in plain words; empty when it did not
    QString reasoncode; // why it failed, as one code of reasons.h; empty when it did not
    QString verdict;    // the outcome in a few words: "done", "port lost", "interrupted"...
    qint64 bytessent = 0;
    quint64 framessent = 0;
    quint64 framesreceived = 0;
    quint64 badsums = 0;
    quint64 blockwrites = 0;
    bool restartsent = false;
    QDateTime start;
    QDateTime end;

    bool ok() const { return exitcode == 0; }
    QJsonObject json() const; // the report's and the run log's form
};

// The product table's row of a product's name, letter case ignored; nullptr: none.
const serialsr::productrow* productnamed(const QString& name);
// The job's product, protocol and block size from the product table, looked up once, by the
// front end that names it. False when no product has that name.
bool setproduct(job& j, const QString& name);
// The longest unit label (or station, operator, work order) taken, in characters.
constexpr int maxlabel = 200;
// Whether text can be stored as what ("unit label", "station name"...): not empty, at most
// maxlabel characters, no control character. If not, why in plain words.
bool checklabel(const char* what, const QString& text, QString& error);
inline bool checkunitlabel(const QString& label, QString& error) {
    return checklabel("unit label", label, error);
}
// A line of units (a --units file, a scanner typing on a terminal) as the label it holds:
// its line end (a scanner's CR too) left off; empty when the line is blank.
QString unitofline(const QByteArray& line);

// slot2 before slot10: the order in which ports found by a pattern are reported.
bool lessbyname(const QString& a, const QString& b);

} // namespace station
