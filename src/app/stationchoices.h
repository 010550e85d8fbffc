// What the operator chose in the station window, kept in station.ini in the settings folder
// beside the single-device window's settings file. That file's fixed 256-line table belongs
// to the single-device window, which writes it whole when it closes; the two windows may be
// open at once, so each keeps a file of its own.
#pragma once

#include <QString>

struct stationchoices {
    QString product; // as the product table spells it; empty: none chosen
    QString image;
    QString ports; // a pattern, a port name or a path
    QString log;   // the run log
    // The records database, libpq's form; never with a password (load and save drop one).
    QString records;
    bool restart = true;
    // Who and where, in every device's record: the station's name (empty: the host name),
    // the operator, the work order.
    QString station;
    QString operatorname;
    QString workorder;
    bool requireunit = false;     // a device without a unit label scanned for it is held
    bool recordsrequired = false; // no device begins while records cannot be stored

    // The choices in folder/station.ini; defaults where the file or a key is missing, and
    // where what is there is no regular file of a plausible size.
    static stationchoices load(const QString& folder);
    // Puts them in place in one step (a temporary file, then a rename). False and why when
    // the file could not be written; the old one then stays whole.
    bool save(const QString& folder, QString* why = nullptr) const;
    static QString path(const QString& folder);

    bool operator==(const stationchoices& o) const {
        return product == o.product && image == o.image && ports == o.ports && log == o.log &&
               records == o.records && restart == o.restart && station == o.station &&
               operatorname == o.operatorname && workorder == o.workorder &&
               requireunit == o.requireunit && recordsrequired == o.recordsrequired;
    }
};
