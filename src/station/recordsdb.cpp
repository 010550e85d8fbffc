#include "station/recordsdb.h"

#include <QDateTime>
#include <QList>
#include <libpq-fe.h>
#include <poll.h>

namespace station {

namespace {

PGconn* pg(void* c) {
    return static_cast<PGconn*>(c);
}

qint64 nowms() {
    return QDateTime::currentMSecsSinceEpoch();
}

// libpq's message in one line.
QString said(const char* message) {
    // Blank pieces are dropped, so "FATAL: a\n  DETAIL: b\n" becomes "FATAL: a; DETAIL: b", with
    // nothing left over from the last newline.
    QStringList lines;
    for (const QString& l : QString::fromUtf8(message).split(QLatin1Char('\n')))
        if (!l.trimmed().isEmpty()) lines << l.trimmed();
    return lines.isEmpty() ? QStringLiteral("no reason given") : lines.join(QStringLiteral("; "));
}

// Any value the lock is taken on: the tables are created by one station at a time.
constexpr const char* locksql = "SELECT pg_advisory_xact_lock(4127396071)";

constexpr const char* schemadef[] = {
    "CREATE TABLE IF NOT EXISTS download_schema (version integer NOT NULL)",
    "CREATE TABLE IF NOT EXISTS device_runs ("
    " id uuid PRIMARY KEY,"
    " station text NOT NULL,"
    " slot text,"
    " device_number integer,"
    " link_by_path text,"
    " link_by_id text,"
    " usb_vendor text,"
    " usb_product text,"
    " usb_serial text,"
    " product text,"
    " protocol integer,"
    " block_size integer,"
    " image_name text,"
    " image_path text,"
    " image_size bigint,"
    " image_sha256 text,"
    " outcome text NOT NULL,"
    " exit_code integer,"
    " reason text,"
    " bytes_sent bigint,"
    " started_at timestamptz,"
    " ended_at timestamptz,"
    " duration_s double precision,"
    " program_version text,"
    " record jsonb NOT NULL,"
    " stored_at timestamptz NOT NULL DEFAULT now())",
    // Version 2: the label the station gives the slot (a table of version 1 gains it).
    "ALTER TABLE device_runs ADD COLUMN IF NOT EXISTS slot_label text",
    // Version 3: the unit's label, the operator, the work order and the failure's code.
    "ALTER TABLE device_runs ADD COLUMN IF NOT EXISTS unit_label text",
    "ALTER TABLE device_runs ADD COLUMN IF NOT EXISTS operator text",
    "ALTER TABLE device_runs ADD COLUMN IF NOT EXISTS work_order text",
    "ALTER TABLE device_runs ADD COLUMN IF NOT EXISTS reason_code text",
    "CREATE INDEX IF NOT EXISTS device_runs_serial ON device_runs (usb_serial, ended_at)",
    "CREATE INDEX IF NOT EXISTS device_runs_unit ON device_runs (unit_label, ended_at)",
    "CREATE INDEX IF NOT EXISTS device_runs_ended ON device_runs (ended_at)",
};

// INSERT INTO device_runs (...) VALUES ($1::uuid, ...). A plain INSERT needs the right to
// insert and nothing more (ON CONFLICT would need the right to read the table too): a row
// sent again is refused as a duplicate key, which says it is stored.
QByteArray insertsql() {
    QByteArray names, values;
    int n = 0;
    for (const recordcolumn& c : recordcolumns()) {
        if (n > 0) {
            names += ", ";
            values += ", ";
        }
        names += c.name;
        values += "$" + QByteArray::number(++n) + "::" + c.type;
    }
    return "INSERT INTO device_runs (" + names + ") VALUES (" + values + ")";
}

} // namespace

// Owns its PGresult and frees it on leaving scope, so it goes by reference: a copy would free it
// twice. Holding none counts as a fatal error, and value() gives an empty array for SQL NULL or a
// cell out of range.
struct dbsession::result {
    PGresult* last = nullptr;
    ~result() { PQclear(last); }
    ExecStatusType status() const { return last ? PQresultStatus(last) : PGRES_FATAL_ERROR; }
    QByteArray value(int row, int col) const {
        if (!last || row >= PQntuples(last) || col >= PQnfields(last) ||
            PQgetisnull(last, row, col))
            return {};
        return QByteArray(PQgetvalue(last, row, col));
    }
};

// Reads the status libpq last noted and sends nothing, so a broken connection shows only after an
// operation has run into it.
bool dbsession::connected() const {
    return conn_ && PQstatus(pg(conn_)) == CONNECTION_OK;
}

void dbsession::close() {
    if (conn_) PQfinish(pg(conn_));
    conn_ = nullptr;
}

// Until the socket can be read (or written), the deadline passes or a stop comes.
bool dbsession::await(bool writing, qint64 deadline, QString& error) {
    // Asked for anew on each call, because libpq may change sockets while it connects, for
    // instance when it tries another host.
    const int fd = PQsocket(pg(conn_));
    if (fd < 0) {
        error = QStringLiteral("the connection has no socket");
        return false;
    }
    for (;;) {
        if (stop_) {
            error = QStringLiteral("stopped");
            return false;
        }
        const qint64 left = deadline - nowms();
        if (left <= 0) {
            error = QStringLiteral("no answer within %1 s").arg((deadline % 1000 + 999) / 1000);
            return false;
        }
        pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        // With 250 ms left the waits are 100, 100 and 50 ms, and the stop flag is read before
        // each. A slice that runs out or is interrupted by a signal just goes round again.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<qint64>(left, 100)));
        if (n > 0) return true;
    }
}

bool dbsession::connect(const QString& conninfo, QString& error) {
    close();
    // The address last: what it says wins over these defaults.
    const QByteArray address = conninfo.toUtf8();
    const char* const keys[] = {"application_name", "dbname", nullptr};
    const char* const values[] = {"download", address.constData(), nullptr};
    // The final 1 makes libpq expand dbname as a whole connection string or URL instead of taking
    // it as a plain database name.
    conn_ = PQconnectStartParams(keys, values, 1);
    if (!conn_) {
        error = QStringLiteral("out of memory");
        return false;
    }
    if (PQstatus(pg(conn_)) == CONNECTION_BAD) {
        error = said(PQerrorMessage(pg(conn_)));
        close();
        return false;
    }
    // One deadline for the whole handshake, not for each wait in it. libpq wants the first wait to
    // be for writing, as if PQconnectPoll had just asked for that.
    const qint64 deadline = nowms() + connectms;
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) {
            error = said(PQerrorMessage(pg(conn_)));
            close();
            return false;
        }
        QString why;
        if (!await(st == PGRES_POLLING_WRITING, deadline, why)) {
            error =
                why == QLatin1String("stopped") ? why : QStringLiteral("connecting: %1").arg(why);
            close();
            return false;
        }
        st = PQconnectPoll(pg(conn_));
    }
    if (PQsetnonblocking(pg(conn_), 1) != 0) {
        error = said(PQerrorMessage(pg(conn_)));
        close();
        return false;
    }
    return true;
}

// One statement with its parameters as text, its last result in r. False: the statement
// did not run to its end (r may still hold the server's error).
bool dbsession::exec(const char* sql, const rowvalues& params, result& r, QString& error) {
    if (!connected()) {
        error = QStringLiteral("not connected");
        return false;
    }
    PGconn* c = pg(conn_);
    std::vector<const char*> values;
    // The pointers lead into params, which must stay alive until the statement is sent; a null
    // pointer is SQL NULL, unlike an empty string.
    for (const auto& p : params) values.push_back(p ? p->constData() : nullptr);
    if (!PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0)) {
        error = said(PQerrorMessage(c));
        return false;
    }
    const qint64 deadline = nowms() + statementms;
    QString why;
    for (;;) {
        // 1 means part of the statement is still unsent, so the wait is for writing; 0 means all
        // of it is out, and the wait is for the answer until libpq has a result ready.
        const int f = PQflush(c);
        if (f < 0) {
            error = said(PQerrorMessage(c));
            return false;
        }
        if (f == 0 && !PQisBusy(c)) break;
        if (!await(f == 1, deadline, why)) {
            // Given up: the statement is cancelled and the connection dropped (a row it
            // stored after all is kept once).
            if (PGcancel* cancel = PQgetCancel(c)) {
                char buf[256];
                PQcancel(cancel, buf, sizeof buf);
                PQfreeCancel(cancel);
            }
            close();
            error = why;
            return false;
        }
        if (!PQconsumeInput(c)) {
            error = said(PQerrorMessage(c));
            return false;
        }
    }
    // libpq accepts no new statement until PQgetResult has returned null, so the results are read
    // to the end and only the last is kept.
    while (PGresult* next = PQgetResult(c)) {
        PQclear(r.last);
        r.last = next;
    }
    const ExecStatusType st = r.status();
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return true;
    error = r.last ? said(PQresultErrorMessage(r.last)) : said(PQerrorMessage(c));
    return false;
}

dbsession::schema dbsession::prepare(QString& error) {
    auto run = [&](const char* sql, const rowvalues& params = {}) {
        result r;
        return exec(sql, params, r, error);
    };
    // A connection that exec has closed needs no rollback, as the server drops the open
    // transaction itself. A rollback that succeeds leaves error alone, so the first reason is
    // kept.
    auto failed = [&] {
        if (connected()) run("ROLLBACK");
        return schema::failed;
    };
    // The lock lasts until its transaction ends, so BEGIN must come first: alone, the lock
    // statement would release it at once.
    if (!run("BEGIN") || !run(locksql)) return failed();
    result exists;
    if (!exec("SELECT to_regclass('download_schema') IS NOT NULL", {}, exists, error))
        return failed();
    // Stays 0 when the table is missing, and coalesce gives 0 for an empty one; both then lead to
    // the tables being created below.
    int version = 0;
    if (exists.value(0, 0) == "t") {
        result v;
        if (!exec("SELECT coalesce(max(version), 0) FROM download_schema", {}, v, error))
            return failed();
        version = v.value(0, 0).toInt();
    }
    if (version > recordschema) {
        // Rolled back before the message is set, since a failing ROLLBACK would overwrite error.
        run("ROLLBACK");
        error = QStringLiteral("the database holds device records in schema version %1, and this "
                               "program knows version %2 at most: records are not sent (update "
                               "the program)")
                    .arg(version)
                    .arg(recordschema);
        return schema::newer;
    }
    if (version < recordschema) {
        for (const char* sql : schemadef)
            if (!run(sql)) return failed();
        // Emptied first so that a single version row remains; it commits together with the tables
        // or not at all.
        if (!run("DELETE FROM download_schema") ||
            !run("INSERT INTO download_schema (version) VALUES ($1::integer)",
                 {QByteArray::number(recordschema)}))
            return failed();
    }
    return run("COMMIT") ? schema::ok : failed();
}

bool dbsession::alive(QString& error) {
    result r;
    return exec("SELECT 1", {}, r, error);
}

dbsession::stored dbsession::insert(const rowvalues& row, QString& error) {
    static const QByteArray sql = insertsql();
    result r;
    if (exec(sql.constData(), row, r, error)) return stored::yes;
    const char* state = r.last ? PQresultErrorField(r.last, PG_DIAG_SQLSTATE) : nullptr;
    const QByteArray code = state ? QByteArray(state) : QByteArray();
    if (code == "23505") return stored::yes; // unique_violation: its id is there already
    // Class 22, data exception; class 23, a value the table's rules refuse.
    if (code.startsWith("22") || code.startsWith("23")) return stored::baddata;
    return stored::failed;
}

bool dbsession::records(const QDateTime& since, const QDateTime& until, QList<QByteArray>& lines,
                        QString& error) {
    auto bound = [](const QDateTime& t) -> std::optional<QByteArray> {
        if (!t.isValid()) return std::nullopt;
        return t.toUTC().toString(Qt::ISODateWithMs).toUtf8();
    };
    result r;
    if (!exec("SELECT record::text FROM device_runs"
              " WHERE ended_at IS NULL OR (($1::timestamptz IS NULL OR ended_at >= $1::timestamptz)"
              " AND ($2::timestamptz IS NULL OR ended_at < $2::timestamptz))"
              " ORDER BY ended_at, started_at, id",
              {bound(since), bound(until)}, r, error))
        return false;
    const int n = PQntuples(r.last);
    for (int i = 0; i < n; ++i) lines << r.value(i, 0);
    return true;
}

} // namespace station
