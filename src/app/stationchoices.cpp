#include "app/stationchoices.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "platform/files.h"
#include "station/records.h"

QString stationchoices::path(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("station.ini"));
}

// One "key=value" a line; a value runs to the end of its line. Unknown keys are skipped.
stationchoices stationchoices::load(const QString& folder) {
    stationchoices c;
    QFile f(path(folder));
    if (!f.open(QIODevice::ReadOnly)) return c;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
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
    }
    return c;
}

bool stationchoices::save(const QString& folder) const {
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
    QDir().mkpath(folder);
    return files::replace(path(folder).toUtf8().toStdString(), text.toUtf8().toStdString());
}
