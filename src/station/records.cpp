#include "station/records.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "station/hand.h"
#include "station/recordsdb.h"
#include "station/system/files.h"

#ifdef DOWNLOAD_RECORDS
#include <libpq-fe.h>
#endif

namespace station {

QString defaultspool() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The folder may not exist on a first run, and opening a file does not create its folders.
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("records.jsonl"));
}

// ---- the spool --------------------------------------------------------------------------

std::vector<spoolline> readspool(const QString& spool, qint64 from, int max) {
    // Returns complete lines from byte offset from on, each with the offset just past its newline,
    // which is what the marker stores. For the bytes "{}\n\n{" it returns one line, "{}", with end
    // 3; the blank line is skipped, and the last "{" waits for its newline. A spool that cannot be
    // opened gives an empty list, as an empty one does, and max of 0 or less sets no limit.
    std::vector<spoolline> out;
    QFile f(spool);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(from)) return out;
    qint64 at = from;
    // Holds the tail of a chunk that ends inside a line, until the next chunk brings the rest.
    QByteArray pending;
    while (max <= 0 || static_cast<int>(out.size()) < max) {
        const QByteArray chunk = f.read(1 << 16);
        if (chunk.isEmpty()) break;
        pending += chunk;
        qsizetype start = 0;
        for (qsizetype nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1) {
            // Counted for blank lines as well, or the offsets of the lines after them would be too
            // small.
            at += nl - start + 1;
            QByteArray text = pending.mid(start, nl - start);
            if (!text.trimmed().isEmpty()) out.push_back({std::move(text), at});
            if (max > 0 && static_cast<int>(out.size()) >= max) break;
        }
        // Drops the lines already taken and keeps the unfinished rest for the next chunk.
        pending.remove(0, start);
    }
    return out;
}

QString markerpath(const QString& spool) {
    return spool + QStringLiteral(".sent");
}

qint64 readmarker(const QString& spool) {
    QFile f(markerpath(spool));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    bool ok = false;
    const qint64 at = f.readAll().trimmed().toLongLong(&ok);
    // A marker beyond the spool's end belongs to a spool since cut or replaced: with 500 in the
    // marker and 120 bytes in the spool, reading starts at 0 again. Lines may then go twice, but
    // none is skipped.
    if (!ok || at < 0 || at > QFileInfo(spool).size()) return 0;
    return at;
}

bool writemarker(const QString& spool, qint64 offset, QString& error) {
    std::string why;
    if (files::replace(markerpath(spool).toUtf8().toStdString(), std::to_string(offset) + '\n',
                       why))
        return true;
    error = QString::fromStdString(why);
    return false;
}

QString asidepath(const QString& spool) {
    return spool + QStringLiteral(".refused");
}

// ---- a line as a row ----------------------------------------------------------------------

const std::vector<recordcolumn>& recordcolumns() {
    static const std::vector<recordcolumn> columns = {
        {"id", "uuid"},
        {"station", "text"},
        {"slot", "text"},
        {"slot_label", "text"},
        {"device_number", "integer"},
        {"link_by_path", "text"},
        {"link_by_id", "text"},
        {"usb_vendor", "text"},
        {"usb_product", "text"},
        {"usb_serial", "text"},
        {"product", "text"},
        {"protocol", "integer"},
        {"block_size", "integer"},
        {"image_name", "text"},
        {"image_path", "text"},
        {"image_size", "bigint"},
        {"image_sha256", "text"},
        {"outcome", "text"},
        {"exit_code", "integer"},
        {"reason", "text"},
        {"bytes_sent", "bigint"},
        {"started_at", "timestamptz"},
        {"ended_at", "timestamptz"},
        {"duration_s", "double precision"},
        {"program_version", "text"},
        {"unit_label", "text"},
        {"operator", "text"},
        {"work_order", "text"},
        {"reason_code", "text"},
        {"record", "jsonb"},
    };
    return columns;
}

namespace {

using value = std::optional<QByteArray>;

value text(const QJsonValue& v) {
    // A missing key, a null and a value of another type all end as no value instead of an empty
    // string.
    if (v.isString()) return v.toString().toUtf8();
    return std::nullopt;
}

value whole(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    // JSON numbers are doubles, so integers are exact up to 2^53; a fraction is cut off, 3.7
    // giving 3.
    return QByteArray::number(static_cast<qint64>(v.toDouble()));
}

value real(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    // 17 significant digits are enough to get the same double back.
    return QByteArray::number(v.toDouble(), 'g', 17);
}

// A name-based id (version 5) for a line written without one.
const QUuid linespace = QUuid::fromString(u"6c0f4c55-2f4b-4a8e-9d0e-5b7e1d0c2a11");

} // namespace

bool rowof(const QByteArray& line, const QString& station, rowvalues& row, QString& error) {
    QJsonParseError e{};
    const QJsonDocument d = QJsonDocument::fromJson(line, &e);
    if (e.error != QJsonParseError::NoError || !d.isObject()) {
        error = e.error != QJsonParseError::NoError ? e.errorString()
                                                    : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject o = d.object();
    QUuid id = QUuid::fromString(o.value(QLatin1String("id")).toString());
    if (id.isNull()) id = QUuid::createUuidV5(linespace, line);
    const QJsonObject links = o.value(QLatin1String("links")).toObject();
    const QJsonObject usb = o.value(QLatin1String("usb")).toObject();
    const value path = text(o.value(QLatin1String("image_path")));
    value name;
    if (path) name = QFileInfo(QString::fromUtf8(*path)).fileName().toUtf8();
    const value host = text(o.value(QLatin1String("station")));
    // The outcome is NOT NULL: a line without one still goes, as "unknown".
    const value outcome = text(o.value(QLatin1String("outcome")));
    row = {
        id.toString(QUuid::WithoutBraces).toUtf8(),
        host ? host : value(station.toUtf8()),
        text(o.value(QLatin1String("port"))),
        text(o.value(QLatin1String("slot_label"))),
        whole(o.value(QLatin1String("device"))),
        text(links.value(QLatin1String("by_path"))),
        text(links.value(QLatin1String("by_id"))),
        text(usb.value(QLatin1String("vendor"))),
        text(usb.value(QLatin1String("product"))),
        text(usb.value(QLatin1String("serial"))),
        text(o.value(QLatin1String("product"))),
        whole(o.value(QLatin1String("protocol"))),
        whole(o.value(QLatin1String("block_size"))),
        name,
        path,
        whole(o.value(QLatin1String("image_size"))),
        text(o.value(QLatin1String("image_sha256"))),
        outcome ? outcome : value(QByteArrayLiteral("unknown")),
        whole(o.value(QLatin1String("exit_code"))),
        text(o.value(QLatin1String("error"))),
        whole(o.value(QLatin1String("bytes_sent"))),
        text(o.value(QLatin1String("start"))),
        text(o.value(QLatin1String("end"))),
        real(o.value(QLatin1String("duration_s"))),
        text(o.value(QLatin1String("version"))),
        text(o.value(QLatin1String("unit_label"))),
        text(o.value(QLatin1String("operator"))),
        text(o.value(QLatin1String("work_order"))),
        text(o.value(QLatin1String("reason_code"))),
        QJsonDocument(o).toJson(QJsonDocument::Compact),
    };
    return true;
}

// ---- the address ---------------------------------------------------------------------------

namespace {

// Passwords written in the address itself: a URL's user:password@, a password= pair of the
// key=value form or of a URL's query. Each as written (percent-escapes kept) and decoded.
QStringList writtenpasswords(const QString& conninfo) {
    QStringList out;
    // A URL may stand anywhere: as the address, or as the value of dbname=.
    static const QRegularExpression userinfo(
        QStringLiteral("[a-z][a-z0-9+.-]*://[^:/@?\\s']*:([^@/?\\s']*)@"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression pair(
        QStringLiteral("(?:^|[\\s?&])password\\s*=\\s*('(?:[^'\\\\]|\\\\.)*'|[^\\s&']*)"),
        QRegularExpression::CaseInsensitiveOption);
    for (auto it = userinfo.globalMatch(conninfo); it.hasNext();) out << it.next().captured(1);
    for (auto it = pair.globalMatch(conninfo); it.hasNext();) {
        QString v = it.next().captured(1);
        out << v;
        if (v.startsWith(QLatin1Char('\'')) && v.size() >= 2) out << v.mid(1, v.size() - 2);
    }
    QStringList all;
    for (const QString& p : out) {
        if (p.isEmpty()) continue;
        all << p << QString::fromUtf8(QByteArray::fromPercentEncoding(p.toUtf8()));
    }
    return all;
}

QStringList passwords(const QString& conninfo) {
    // Found by pattern first, so that passwords are known even for an address libpq refuses; its
    // error message may quote them.
    QStringList all = writtenpasswords(conninfo);
#ifdef DOWNLOAD_RECORDS
    char* err = nullptr;
    // libpq undoes quotes and escapes by its own rules, which adds the password in the form it
    // really uses.
    if (PQconninfoOption* opts = PQconninfoParse(conninfo.toUtf8().constData(), &err)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o)
            if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
                all << QString::fromUtf8(o->val);
        PQconninfoFree(opts);
    }
    // Freed on both ways out: err is null after a successful parse, which PQfreemem() accepts.
    PQfreemem(err);
#endif
    all.removeDuplicates();
    // The longest first, so that a password holding another is masked whole.
    std::sort(all.begin(), all.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return all;
}

} // namespace

QString masked(const QString& text, const QString& conninfo) {
    QString out = text;
    // Every occurrence goes, wherever it stands: if the user name equals the password, it is shown
    // as *** too.
    for (const QString& p : passwords(conninfo)) out.replace(p, QStringLiteral("***"));
    return out;
}

QString withoutpassword(const QString& conninfo) {
    QString out = conninfo.trimmed();
    static const QRegularExpression url(QStringLiteral("^[a-z][a-z0-9+.-]*://"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (url.match(out).hasMatch()) {
        static const QRegularExpression userinfo(
            QStringLiteral("^([a-z][a-z0-9+.-]*://[^:/@?]*):[^@/?]*@"),
            QRegularExpression::CaseInsensitiveOption);
        out.replace(userinfo, QStringLiteral("\\1@"));
        const qsizetype q = out.indexOf(QLatin1Char('?'));
        if (q >= 0) {
            QStringList kept;
            for (const QString& p : out.mid(q + 1).split(QLatin1Char('&'))) {
                const QString key = QString::fromUtf8(
                    QByteArray::fromPercentEncoding(p.section(QLatin1Char('='), 0, 0).toUtf8()));
                if (key.trimmed().compare(QLatin1String("password"), Qt::CaseInsensitive) != 0)
                    kept << p;
            }
            out = out.left(q);
            if (!kept.isEmpty()) out += QLatin1Char('?') + kept.join(QLatin1Char('&'));
        }
        return out;
    }
    static const QRegularExpression pair(
        QStringLiteral("(?:^|\\s+)password\\s*=\\s*(?:'(?:[^'\\\\]|\\\\.)*'|\\S*)"),
        QRegularExpression::CaseInsensitiveOption);
    out.remove(pair);
    // A URL given as the value of dbname= keeps no password either.
    static const QRegularExpression nesteduser(
        QStringLiteral("([a-z][a-z0-9+.-]*://[^:/@?\\s']*):[^@/?\\s']*@"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression nestedquery(QStringLiteral("(?<=[?&])password=[^&\\s']*&?"),
                                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression dangling(QStringLiteral("[?&](?=[\\s']|$)"));
    out.replace(nesteduser, QStringLiteral("\\1@"));
    out.remove(nestedquery);
    out.remove(dangling);
    return out.trimmed();
}

// Words for messages, built from the parsed address: "host=db port=5433 dbname=runs user=bob"
// gives "database runs on db port 5433 as bob". An address that cannot be parsed, or a build
// without libpq, gives the masked address itself.
QString databasename(const QString& conninfo) {
#ifdef DOWNLOAD_RECORDS
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.toUtf8().constData(), &err);
    PQfreemem(err);
    if (opts) {
        QString host, port, db, user, service;
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            // The parse lists every option libpq knows, with a null value for those the address
            // does not set.
            if (!o->val || !*o->val) continue;
            const QString v = QString::fromUtf8(o->val);
            if (qstrcmp(o->keyword, "host") == 0 ||
                (host.isEmpty() && qstrcmp(o->keyword, "hostaddr") == 0))
                host = v;
            else if (qstrcmp(o->keyword, "port") == 0)
                port = v;
            else if (qstrcmp(o->keyword, "dbname") == 0)
                db = v;
            else if (qstrcmp(o->keyword, "user") == 0)
                user = v;
            else if (qstrcmp(o->keyword, "service") == 0)
                service = v;
        }
        PQconninfoFree(opts);
        // What the address leaves out, libpq takes from the environment.
        auto env = [](const char* name) { return qEnvironmentVariable(name); };
        if (host.isEmpty()) host = env("PGHOST");
        if (port.isEmpty()) port = env("PGPORT");
        if (db.isEmpty()) db = env("PGDATABASE");
        if (user.isEmpty()) user = env("PGUSER");
        if (service.isEmpty()) service = env("PGSERVICE");
        QString s = service.isEmpty() ? QString() : QStringLiteral("service %1 ").arg(service);
        s += QStringLiteral("database %1").arg(db.isEmpty() ? QStringLiteral("(default)") : db);
        QString at = host.isEmpty() ? QStringLiteral("the local socket") : host;
        if (!port.isEmpty()) at += QStringLiteral(" port %1").arg(port);
        s += QStringLiteral(" on %1").arg(at);
        if (!user.isEmpty()) s += QStringLiteral(" as %1").arg(user);
        // Masked again, because a password may also occur inside one of the names put together
        // here.
        return masked(s, conninfo);
    }
#endif
    return masked(conninfo, conninfo);
}

// Checks the form alone and opens no connection, so true does not mean that the database can be
// reached.
bool checkaddress(const QString& conninfo, QString& error) {
#ifdef DOWNLOAD_RECORDS
    if (conninfo.trimmed().isEmpty()) {
        error = QStringLiteral("the records database address is empty");
        return false;
    }
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.toUtf8().constData(), &err);
    if (opts) {
        PQconninfoFree(opts);
        return true;
    }
    // No message after a failed parse means that libpq could not get the memory for one.
    const QString why = err ? QString::fromUtf8(err).trimmed() : QStringLiteral("out of memory");
    PQfreemem(err);
    error = masked(
        QStringLiteral("the records database address %1 cannot be read: %2").arg(conninfo, why),
        conninfo);
    return false;
#else
    Q_UNUSED(conninfo);
    error = QStringLiteral("this build sends no records to a database (built without libpq)");
    return false;
#endif
}

// ---- reading the records back ---------------------------------------------------------------

bool readrecords(const QString& conninfo, const QDateTime& since, const QDateTime& until,
                 QList<QByteArray>& lines, QString& error) {
#ifdef DOWNLOAD_RECORDS
    if (!checkaddress(conninfo, error)) return false;
    const std::atomic<bool> stop{false};
    dbsession db(stop);
    QString why;
    if (!db.connect(conninfo, why) || !db.records(since, until, lines, why)) {
        error = masked(
            QStringLiteral("cannot read the records of %1: %2").arg(databasename(conninfo), why),
            conninfo);
        return false;
    }
    return true;
#else
    Q_UNUSED(conninfo);
    Q_UNUSED(since);
    Q_UNUSED(until);
    Q_UNUSED(lines);
    error = QStringLiteral("this build reads no records from a database (built without libpq)");
    return false;
#endif
}

// ---- the sender ----------------------------------------------------------------------------

struct recordsender::worker {
    recordsender& owner;
    QString conninfo, spool, station;
    std::atomic<bool> stop{false};
    // How far the spool has gone in this run, whether or not the marker could be written.
    std::atomic<qint64> sent{0};
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    std::thread thread;
    sys::appendfile aside; // the lines put aside, opened when the first one is
    int putaside = 0;

    worker(recordsender& o, const QString& c, const QString& s)
        : owner(o), conninfo(c), spool(s), station(QSysInfo::machineHostName()) {}

    // Until woken, stopped or ms have passed.
    void pause(int ms) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken || stop.load(); });
        woken = false;
    }
    void post(dbstate s, const QString& reason) {
        owner.box_->hand([o = &owner, s, reason] { o->post(s, reason); });
    }
    void count(int waiting, bool moved) {
        owner.box_->hand([o = &owner, waiting, moved] { o->count(waiting, moved); });
    }
    void setaside(const QByteArray& line, const QString& why);
    void run();
};

// A line that can never be stored (no record, or values the database refuses) is copied to
// the file beside the spool and passed over, so that the lines after it go. It stays in the
// spool as well.
void recordsender::worker::setaside(const QByteArray& line, const QString& why) {
    ++putaside;
    QString error;
    const bool kept =
        (aside.isopen() || aside.open(asidepath(spool), error)) && aside.append(line + '\n', error);
    QString text = QStringLiteral("%1 line%2 of %3 cannot be stored and %4 put aside")
                       .arg(putaside)
                       .arg(putaside == 1 ? "" : "s")
                       .arg(spool)
                       .arg(putaside == 1 ? "is" : "are");
    text += kept ? QStringLiteral(" in %1").arg(asidepath(spool))
                 : QStringLiteral(" (not copied to %1: %2)").arg(asidepath(spool), error);
    post(dbstate::connected, QStringLiteral("%1; the last: %2").arg(text, masked(why, conninfo)));
}

void recordsender::worker::run() {
#ifdef DOWNLOAD_RECORDS
    dbsession db(stop);
    int backoff = 250;
    auto retry = [&] {
        pause(backoff);
        backoff = std::min(backoff * 2, 4000);
    };
    while (!stop) {
        // The marker, or how far this run has gone if further: a marker that cannot be
        // written sends nothing twice within a run. A spool shorter than that is a new one.
        qint64 offset = readmarker(spool);
        if (sent > QFileInfo(spool).size()) sent = 0;
        offset = std::max(offset, sent.load());
        std::vector<spoolline> lines = readspool(spool, offset);
        count(static_cast<int>(lines.size()), false);
        if (!db.connected()) {
            QString error;
            if (!db.connect(conninfo, error)) {
                if (stop) break;
                post(dbstate::unreachable, masked(error, conninfo));
                retry();
                continue;
            }
            const dbsession::schema s = db.prepare(error);
            if (s != dbsession::schema::ok) {
                if (stop) break;
                post(s == dbsession::schema::newer || db.connected() ? dbstate::refused
                                                                     : dbstate::unreachable,
                     masked(error, conninfo));
                db.close();
                if (s == dbsession::schema::newer)
                    pause(30000);
                else
                    retry();
                continue;
            }
            post(dbstate::connected, QString());
        }
        if (lines.empty()) {
            // Other processes may append to the same spool: looked at again now and then,
            // and the server asked whether it is still there, so that a station that
            // requires its records to be stored holds its devices at once.
            QString error;
            if (!db.alive(error)) {
                if (stop) break;
                post(db.connected() ? dbstate::refused : dbstate::unreachable,
                     masked(error, conninfo));
                db.close();
                retry();
                continue;
            }
            pause(2000);
            continue;
        }
        int left = static_cast<int>(lines.size());
        for (const spoolline& l : lines) {
            if (stop) break;
            rowvalues row;
            QString error;
            if (!rowof(l.text, station, row, error)) {
                setaside(l.text, QStringLiteral("no record (%1)").arg(error));
            } else if (const dbsession::stored st = db.insert(row, error);
                       st == dbsession::stored::baddata) {
                setaside(l.text, error);
            } else if (st == dbsession::stored::failed) {
                if (stop) break;
                const bool up = db.connected();
                post(up ? dbstate::refused : dbstate::unreachable, masked(error, conninfo));
                db.close();
                retry();
                break;
            }
            offset = l.end;
            sent = offset;
            if (!writemarker(spool, offset, error))
                post(dbstate::connected,
                     QStringLiteral("cannot keep how far %1 has gone in %2: %3 (in this run no "
                                    "line goes twice; the next sends them again, each stored "
                                    "once)")
                         .arg(spool, markerpath(spool), error));
            count(--left, true);
            backoff = 250;
        }
        if (left == 0 && !stop) post(dbstate::connected, QString());
    }
#endif
}

recordsender::recordsender(const QString& conninfo, const QString& spool, QObject* parent)
    : QObject(parent), spool_(spool), where_(databasename(conninfo)), box_(new mailbox(this)),
      w_(std::make_unique<worker>(*this, conninfo, spool)) {}

recordsender::~recordsender() {
    // The thread uses this object and the worker, so it must have ended before either is
    // destroyed. A sender never started has no thread to join.
    if (w_->thread.joinable()) {
        w_->stop = true;
        w_->cv.notify_all();
        w_->thread.join();
    }
}

void recordsender::start() {
    // A second start() while the thread exists does nothing; two threads would send the same
    // lines.
    if (w_->thread.joinable()) return;
    // Counted before the thread exists, so the first message about a failure can already say how
    // many records wait.
    waiting_ = static_cast<int>(readspool(spool_, readmarker(spool_)).size());
    w_->thread = std::thread([w = w_.get()] { w->run(); });
}

void recordsender::wake() {
    {
        // Set under the lock, so the change cannot fall between the thread's test of the flag and
        // its going to sleep.
        std::lock_guard<std::mutex> lock(w_->m);
        w_->woken = true;
    }
    w_->cv.notify_all();
}

int recordsender::pending() const {
    qint64 from = readmarker(spool_);
    if (const qint64 sent = w_->sent; sent <= QFileInfo(spool_).size()) from = std::max(from, sent);
    return static_cast<int>(readspool(spool_, from).size());
}

bool recordsender::movedwithin(qint64 ms) const {
    // A negative lastmove_ means that nothing has gone yet. With the last line gone 3 seconds ago,
    // 5000 gives true and 2000 false.
    return lastmove_ >= 0 && QDateTime::currentMSecsSinceEpoch() - lastmove_ <= ms;
}

// Runs in the owner's thread. A second "unreachable" in a row is silent even with another reason,
// so the retries do not flood the operator.
void recordsender::post(dbstate s, const QString& reason) {
    // Said once per change of state; while connected, a reason is a note of its own.
    if (s == state_ && (s != dbstate::connected || reason.isEmpty() || reason == reason_)) return;
    state_ = s;
    reason_ = reason;
    QString text;
    switch (s) {
    case dbstate::connecting:
        text = QStringLiteral("records: connecting to %1").arg(where_);
        break;
    case dbstate::connected:
        text = QStringLiteral("records: connected to %1").arg(where_);
        break;
    case dbstate::unreachable:
        text = QStringLiteral("records: cannot reach %1: %2").arg(where_, reason);
        break;
    case dbstate::refused:
        text = QStringLiteral("records: %1 refuses them: %2").arg(where_, reason);
        break;
    }
    if (s == dbstate::connected && !reason.isEmpty()) text += QStringLiteral("; ") + reason;
    // With three records waiting, this adds "; 3 records waiting in" and the spool's path. While
    // connected it is left out, as the records are then on their way.
    if (waiting_ > 0 && s != dbstate::connected)
        text += QStringLiteral("; %1 record%2 waiting in %3")
                    .arg(waiting_)
                    .arg(waiting_ == 1 ? "" : "s")
                    .arg(spool_);
    emit changed(s, text);
}

void recordsender::count(int waiting, bool moved) {
    // Noted before the early return, as a line may have gone although the number waiting is the
    // same. A line passed over as no record counts as movement too.
    if (moved) lastmove_ = QDateTime::currentMSecsSinceEpoch();
    if (waiting == waiting_) return;
    waiting_ = waiting;
    emit counted(waiting_);
}

} // namespace station
