// Device records sent to a PostgreSQL database. Every record is first a line of the local
// spool (the run log: one JSON object a line, on the disk before the next device starts);
// one worker thread then sends the lines in order, each stored once under its id however
// often it is sent, and keeps the spool's byte offset up to which all went in a small file
// beside it. While the database cannot be reached, is slow or refuses, the lines wait in
// the spool; they go once it is back, also after the program has been started again. The
// application's event loop never waits for the database.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace station {

class mailbox;

// The spool used when no run log is given: records.jsonl in the user's data folder.
QString defaultspool();

// ---- the spool and what has gone from it ------------------------------------------------

// A complete line of the spool (its newline left off) and the offset just after it.
struct spoolline {
    QByteArray text;
    qint64 end = 0;
};

// The complete lines of the spool from byte offset from on (a line still being written, with
// no newline yet, is left for later); at most max of them (0: all). None when the file is
// missing or unreadable.
std::vector<spoolline> readspool(const QString& spool, qint64 from, int max = 0);

// The file beside the spool that holds how far it has gone: spool + ".sent".
QString markerpath(const QString& spool);
// The offset up to which every line of the spool has been stored; 0 when none has (no
// marker yet, or one that is not a number), and 0 when the spool is now shorter than it (a
// spool made anew: its lines go again, and the database keeps each once).
qint64 readmarker(const QString& spool);
// Written through a temporary file and a rename, so a crash leaves the old value or the new.
bool writemarker(const QString& spool, qint64 offset, QString& error);
// The file beside the spool that holds the lines that can never be stored, each as it stood
// in the spool: spool + ".refused".
QString asidepath(const QString& spool);

// ---- a line as a row of the table --------------------------------------------------------

// The values of one row of device_runs for a spool line, in the order of recordcolumns();
// nullopt is SQL NULL. A line without an id gets one made from its bytes, so it too is
// stored once however often it goes. False and why when the line is no JSON object.
using rowvalues = std::vector<std::optional<QByteArray>>;
bool rowof(const QByteArray& line, const QString& station, rowvalues& row, QString& error);
// The table's columns that rowof fills, in its order, with their SQL types.
struct recordcolumn {
    const char* name;
    const char* type;
};
const std::vector<recordcolumn>& recordcolumns();

// ---- the address of the database --------------------------------------------------------

// The database an address names, for messages: user, host, port, database or service, never
// a password. Where the address cannot be read, a copy with any password masked.
QString databasename(const QString& conninfo);
// text with every password the address holds replaced by "***".
QString masked(const QString& text, const QString& conninfo);
// The address with every password written in it taken out: a URL's user:password@ becomes
// user@, a password pair (key=value or in a URL's query) goes. What is left still names the
// same database; the password then comes from libpq's own sources (PGPASSFILE, ~/.pgpass,
// PGPASSWORD).
QString withoutpassword(const QString& conninfo);
// Whether libpq can read the address; if not, why (any password masked).
bool checkaddress(const QString& conninfo, QString& error);

// ---- reading the records back -----------------------------------------------------------

// The lines of the rows of device_runs that ended from since until before until (invalid:
// no bound), as their stations wrote them, oldest first, for a summary. Connects, reads with
// one SELECT and closes; waits for the database no longer than a sender does. False and why
// (passwords masked).
bool readrecords(const QString& conninfo, const QDateTime& since, const QDateTime& until,
                 QList<QByteArray>& lines, QString& error);

// ---- the sender --------------------------------------------------------------------------

enum class dbstate {
    connecting,  // not yet connected, not yet failed
    connected,   // records go in as they come
    unreachable, // cannot connect, or the connection broke: retried
    refused,     // connected, but the database refuses the records (rights, a newer schema)
};

class recordsender : public QObject {
    Q_OBJECT
  public:
    // Sends the lines of spool to the database at conninfo (libpq's form: a URL, key=value
    // pairs or a service; what it leaves out comes from the PG* environment, a password from
    // libpq's own sources).
    recordsender(const QString& conninfo, const QString& spool, QObject* parent = nullptr);
    ~recordsender() override; // the worker stops at once; lines not sent wait in the spool

    void start();
    void wake(); // a line was appended to the spool: it goes now
    dbstate state() const { return state_; }
    int waiting() const { return waiting_; } // lines not yet stored, as last counted
    // Lines of the spool not yet stored, counted in the spool now (the worker's count may
    // not have seen the latest line yet).
    int pending() const;
    // Whether a record went in during the last ms milliseconds.
    bool movedwithin(qint64 ms) const;
    QString where() const { return where_; }   // the database, never its password
    QString reason() const { return reason_; } // why the state is as it is (passwords masked)
    QString spool() const { return spool_; }

  signals:
    // The state or its reason changed; text says it in plain words (passwords masked).
    void changed(station::dbstate state, const QString& text);
    void counted(int waiting); // the number of lines waiting changed

  private:
    struct worker;
    void post(dbstate s, const QString& reason);
    void count(int waiting, bool moved);

    QString spool_, where_;
    dbstate state_ = dbstate::connecting;
    QString reason_;
    int waiting_ = 0;
    qint64 lastmove_ = -1; // ms since the epoch
    mailbox* box_;         // what the worker tells reaches this object's thread through it
    std::unique_ptr<worker> w_;
};

} // namespace station
