#include "station/report.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "link/products.h"
#include "platform/files.h"
#include "station/exitcodes.h"

namespace station {

namespace {
// Keeps the key in the object with null for an unknown value, so readers find the same keys in
// every record.
QJsonValue orNull(bool known, const QJsonValue& v) {
    return known ? v : QJsonValue(QJsonValue::Null);
}
QString timestamp(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}
} // namespace

QJsonObject record::json() const {
    QJsonObject o;
    o["image_path"] = QFileInfo(imagepath).absoluteFilePath();
    o["image_size"] = orNull(imagesize >= 0, imagesize);
    o["image_sha256"] = orNull(!imagesha256.isEmpty(), imagesha256);
    o["product"] = orNull(!product.isEmpty(), product);
    o["protocol"] = protocol;
    const bool blocks = serialsr::traits(protocol).blocks;
    o["block_size"] = orNull(blocks, blocksize);
    o["port"] = slot;
    o["slot_label"] = orNull(!slotlabel.isEmpty(), slotlabel);
    o["device"] = orNull(!device.isEmpty(), device);
    o["usb"] = usb;
    o["links"] = links;
    o["frames_sent"] = static_cast<qint64>(framessent);
    o["frames_received"] = static_cast<qint64>(framesreceived);
    o["frames_bad_checksum"] = static_cast<qint64>(badsums);
    o["bytes_sent"] = bytessent;
    o["block_writes"] = orNull(blocks, static_cast<qint64>(blockwrites));
    o["restart_sent"] = restartsent;
    o["start"] = timestamp(start);
    o["end"] = timestamp(end);
    o["duration_s"] = start.msecsTo(end) / 1000.0;
    o["outcome"] = outcomename(exitcode);
    o["exit_code"] = exitcode;
    o["error"] = orNull(!reason.isEmpty(), reason);
    o["reason_code"] = orNull(!reasoncode.isEmpty(), reasoncode);
    o["unit_label"] = orNull(!unitlabel.isEmpty(), unitlabel);
    o["station"] = station;
    o["operator"] = orNull(!operatorname.isEmpty(), operatorname);
    o["work_order"] = orNull(!workorder.isEmpty(), workorder);
    return o;
}

bool writereport(const QString& path, const QList<record>& runs, bool combined, int worst,
                 QString& reason) {
    QJsonObject doc;
    if (combined) {
        QJsonArray all;
        for (const record& r : runs) all.append(r.json());
        doc["outcome"] = outcomename(worst);
        doc["exit_code"] = worst;
        doc["runs"] = all;
    } else if (!runs.isEmpty()) {
        doc = runs.front().json();
    }
    std::string why;
    if (files::replace(path.toUtf8().toStdString(),
                       QJsonDocument(doc).toJson(QJsonDocument::Indented).toStdString(), why))
        return true;
    reason = QString::fromStdString(why);
    return false;
}

} // namespace station
