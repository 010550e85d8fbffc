// The station engine: flashes the devices that appear on one port, a list of ports or every
// port a pattern matches, one device after another on each, with one core object and port
// driver per port, the ports spread over a few threads of its own. It knows no widget,
// terminal or option parser: a front end (download-cli, the station window) fills in a job,
// starts the engine and shows what the engine tells it through its signals, as the core
// tells its host.
// The engine lives in one thread: the front end's, or one of their own (moveToThread before
// start(); then it is reached by queued calls only), and tells its signals there. Each port
// is one station::portrun, run by its table (station/portstates.h), on one of the ports'
// threads (job::threads).
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "station/words.h"

namespace station {

class recordsender;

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
    // A unit's label (scanned, read), for the next device to begin; from any thread. One
    // that is no label (checkunitlabel) is said in a note and dropped.
    void addunit(const QString& label);

  signals:
    // A port joined the run: its slot number (0, 1, ...) and the name it is shown by.
    void portadded(int slot, const QString& name);
    // Waiting for a device (or for the port to appear): its number on the port when it comes.
    void portwaiting(int slot, int number);
    // A device began on the slot: its number there (record::number), the path opened, the
    // adapter's serial number, once known (empty: unknown) and the unit's label (empty: none).
    void devicestarted(int slot, int number, const QString& device, const QString& serial,
                       const QString& unit);
    // A device appeared on the slot and is held, not begun; why in a few words ("no unit
    // label"; a note says it whole). It begins (devicestarted) once released, or the port
    // waits again (portwaiting).
    void portheld(int slot, const QString& why);
    // The unit labels waiting for devices, in the order they go, whenever it changes.
    void unitsqueued(const QStringList& waiting);
    void progress(int slot, qint64 sent, qint64 total);
    void monitorrow(int slot, const QString& row); // only with job::monitor
    // A device's run ended, done or failed, with its record; the record has gone to the
    // run log already.
    void deviceended(int slot, const station::record& r);
    // The slot's devices done and failed so far, told after each of its devices' ends.
    void slotcounted(int slot, int done, int failed);
    // Something the operator must read that belongs to no device (a port that matches
    // several, a log that cannot be written, the first stop...).
    void note(const QString& text);
    // No device more begins on the slot: it is over, with the worst exit status of its
    // devices (a port given that never came: 4) and how many were done and failed.
    void portover(int slot, int code, int done, int failed);
    // done(), failed() or waiting() changed: what a front end on another thread reads.
    void counted(int done, int failed, int waiting);
    void finished(int code); // the run is over: the worst exit status

  private:
    struct impl;
    std::unique_ptr<impl> d_;
};

} // namespace station
