// One connection to the records database, used by the sender's worker thread alone: libpq
// in non-blocking mode, each wait on its socket in short slices, so that a stop is seen at
// once and a database that does not answer is given up after a bound. Every statement
// goes with its values as parameters, never pasted into its text.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <atomic>

#include "station/records.h"

namespace station {

// The schema this program writes; a database whose schema is newer is refused.
constexpr int recordschema = 3; // 2: slot_label; 3: unit_label, operator, work_order, reason_code

class dbsession {
  public:
    explicit dbsession(const std::atomic<bool>& stop) : stop_(stop) {}
    ~dbsession() { close(); }
    dbsession(const dbsession&) = delete;
    dbsession& operator=(const dbsession&) = delete;

    // Connects, within connectms. False and libpq's reason.
    bool connect(const QString& conninfo, QString& error);
    bool connected() const;
    void close();

    enum class schema { ok, newer, failed };
    // Creates the tables on first use (one station at a time); newer: the database holds
    // a schema this program does not know, with the message to show.
    schema prepare(QString& error);
    // Stores one row; a row whose id is stored already is left as it is, and counts as
    // stored. baddata: the database refuses the row's values themselves (a time that is no
    // time, a number out of range): sent again it would be refused again. failed: the row
    // may go later (no connection, no right); connected() then says whether the connection
    // is still usable. Both with the server's reason.
    enum class stored { yes, baddata, failed };
    stored insert(const rowvalues& row, QString& error);
    // Whether the server still answers on the connection (a server stopped while nothing
    // was sent is seen here, not with the next record). False with why.
    bool alive(QString& error);

    // The record column (each row's line as its station wrote it) of the rows that ended
    // from since until before until (an invalid time: no bound), and of those without an
    // end, oldest first: one SELECT, its bounds as parameters.
    bool records(const QDateTime& since, const QDateTime& until, QList<QByteArray>& lines,
                 QString& error);

    static constexpr int connectms = 15000;
    static constexpr int statementms = 60000;

  private:
    struct result;
    bool exec(const char* sql, const rowvalues& params, result& r, QString& error);
    bool await(bool writing, qint64 deadline, QString& error);

    const std::atomic<bool>& stop_;
    void* conn_ = nullptr; // PGconn*
};

} // namespace station
