// The station engine: flashes the devices that appear on one port, a list of ports or every
// port a pattern matches, one device after another on each, with one core object and port
// driver per port, all on one event loop. It knows no widget, terminal or
// option parser: a front end (download-cli, the station window) fills in a job, starts the
// engine and shows what the engine tells it through its signals, as the core tells its host.
// The engine and all it makes live in one thread: the front end's, or one of their own
// (moveToThread before start(); then it is reached by queued calls only).
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "link/link.h"

namespace serialsr {
struct productrow;
}

namespace station {

class recordsender;

// The product table's row of a product's name, letter case ignored; nullptr: none.
const serialsr::productrow* productnamed(const QString& name);
// slot2 before slot10: the order in which ports found by a pattern are reported.
bool lessbyname(const QString& a, const QString& b);

// What to flash and where. download-cli fills it from its options, the station window from
// its fields.
struct job {
    QStringList ports; // one port, several ports, or (with all) one pattern or USB identity
    bool all = false;  // every port the one entry of ports matches, each as it appears
    QString image;     // the image file
    QString product;   // the product's name as the product table spells it; empty: protocol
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
    // A PostgreSQL database every device's record goes to as well, in libpq's form (a URL,
    // key=value pairs, a service); empty: none. The run log is then its spool (without a
    // log, records.jsonl in the user's data folder).
    QString records;
};

// One device's run: what a run log line and a report hold.
struct record {
    QString slot;     // the port as the job names it, or the pattern's match
    QString device;   // the path opened
    QJsonValue links; // {"by_path", "by_id"} or null
    QJsonValue usb;   // {"vendor", "product", "serial"} or null
    QString serial;   // the adapter's USB serial number; empty: unknown
    int number = 0;   // the device's number on its port: 1, 2, ... (1 without loop)
    QString product;  // empty when a protocol was given instead
    int protocol = 0;
    int blocksize = 0; // protocol 3 only
    QString imagepath;
    qint64 imagesize = -1; // -1: not read
    QString imagesha256;
    int exitcode = 0; // the outcome, as download-cli's exit statuses number them
    QString reason;   // why it failed, in plain words; empty when it did not
    QString verdict;  // the outcome in a few words: "done", "port lost", "interrupted"...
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

class engine : public QObject {
    Q_OBJECT
  public:
    explicit engine(const job& j, QObject* parent = nullptr);
    ~engine() override;

    void start(); // finished() follows once the run is over (queued, never inside start())
    // Devices under way finish and none begins; a second stop() interrupts them.
    void stop();
    void interrupt(); // devices under way are interrupted, waits end, at once
    bool over() const;
    int done() const;        // devices done so far, over all ports
    int failed() const;      // and failed
    int waiting() const;     // ports waiting for a device now
    QString logpath() const; // the run log's path, empty when none
    // What sends the records to the job's database, for the state it tells; nullptr when
    // the job names none.
    recordsender* records() const;

  signals:
    // A port joined the run: its slot number (0, 1, ...) and the name it is shown by.
    void portadded(int slot, const QString& name);
    void portwaiting(int slot); // waiting for a device (or for the port to appear)
    // A device began on the slot: its number there (record::number), the path opened and
    // the adapter's serial number, once known (empty: unknown).
    void devicestarted(int slot, int number, const QString& device, const QString& serial);
    void progress(int slot, qint64 sent, qint64 total);
    void monitorrow(int slot, const QString& row); // only with job::monitor
    // A device's run ended, done or failed, with its record; the record has gone to the
    // run log already.
    void deviceended(int slot, const station::record& r);
    // Something the operator must read that belongs to no device (a port that matches
    // several, a log that cannot be written, the first stop...).
    void note(const QString& text);
    // No device more begins on the slot: its runner is over, with the worst exit status of
    // its devices (a port given that never came: 4).
    void portover(int slot, int code);
    // done(), failed() or waiting() changed: what a front end on another thread reads.
    void counted(int done, int failed, int waiting);
    void finished(int code); // the run is over: the worst exit status

  private:
    struct impl;
    std::unique_ptr<impl> d_;
};

} // namespace station
