#include "app/stationchoices.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "platform/files.h"
#include "station/records.h"

namespace {
// No real station.ini comes near this.
constexpr uint64_t maxfile = 1 << 16;
} // namespace

QString stationchoices::path(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("station.ini"));
}

// One "key=value" a line; a value runs to the end of its line. Unknown keys are skipped.
stationchoices stationchoices::load(const QString& folder) {
    stationchoices c;
    // A pipe or a device in the file's place is not waited on, nor read without end.
    std::vector<uint8_t> bytes;
    std::string why;
    if (!files::readregular(path(folder).toUtf8().toStdString(), bytes, why,
                            files::atmost(maxfile)))
        return c;
    const QStringList lines =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
            .split(QLatin1Char('\n'));
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("product"))
            c.product = value;
        else if (key == QLatin1String("image"))
            c.image = value;
        else if (key == QLatin1String("ports"))
            c.ports = value;
        else if (key == QLatin1String("log"))
            c.log = value;
        else if (key == QLatin1String("records"))
            c.records = station::withoutpassword(value);
        else if (key == QLatin1String("restart"))
            c.restart = value.trimmed() != QLatin1String("0");
        else if (key == QLatin1String("station"))
            c.station = value;
        else if (key == QLatin1String("operator"))
            c.operatorname = value;
        else if (key == QLatin1String("order"))
            c.workorder = value;
        else if (key == QLatin1String("requireunit"))
            c.requireunit = value.trimmed() == QLatin1String("1");
        else if (key == QLatin1String("recordsrequired"))
            c.recordsrequired = value.trimmed() == QLatin1String("1");
    }
    return c;
}

bool stationchoices::save(const QString& folder, QString* why) const {
    // A line edit takes no line breaks, but a value from elsewhere might hold one.
    auto one = [](QString v) {
        return v.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove('\r');
    };
    QString text;
    text += QStringLiteral("product=") + one(product) + QLatin1Char('\n');
    text += QStringLiteral("image=") + one(image) + QLatin1Char('\n');
    text += QStringLiteral("ports=") + one(ports) + QLatin1Char('\n');
    text += QStringLiteral("log=") + one(log) + QLatin1Char('\n');
    // A password stays out of the file: libpq finds it in its own places.
    text += QStringLiteral("records=") + one(station::withoutpassword(records)) + QLatin1Char('\n');
    text += QStringLiteral("restart=") + QLatin1String(restart ? "1" : "0") + QLatin1Char('\n');
    text += QStringLiteral("station=") + one(station) + QLatin1Char('\n');
    text += QStringLiteral("operator=") + one(operatorname) + QLatin1Char('\n');
    text += QStringLiteral("order=") + one(workorder) + QLatin1Char('\n');
    text +=
        QStringLiteral("requireunit=") + QLatin1String(requireunit ? "1" : "0") + QLatin1Char('\n');
    text += QStringLiteral("recordsrequired=") + QLatin1String(recordsrequired ? "1" : "0") +
            QLatin1Char('\n');
    QDir().mkpath(folder);
    std::string reason;
    if (files::replace(path(folder).toUtf8().toStdString(), text.toUtf8().toStdString(), reason))
        return true;
    if (why) *why = QString::fromStdString(reason);
    return false;
}
