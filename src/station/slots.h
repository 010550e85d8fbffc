// The names a station gives its slots. A slot file (station.slots beside station.ini, or
// download-cli --slots FILE) has one line per slot: the slot's stable path or a pattern, then
// the label printed on the fixture ("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.7:1.0-port0
// A1"). Blank lines and lines starting with # are skipped. Without a file, or for a port no
// line names, a slot is called by the shortest tail of its path that no other slot shares.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace station {

class slotnames {
  public:
    struct line {
        QString where; // a path or a pattern
        QString label;
    };

    // The lines of a slot file's text; a line without a label is named in errors (its
    // number and text) and left out.
    static slotnames parse(const QString& text, QStringList* errors = nullptr);
    // The slot file at path: false and why when it cannot be read (a missing file is no
    // error: no labels).
    static bool load(const QString& path, slotnames& out, QString& error);

    // The label of the slot at path, or of any of its other names (its stable links); empty
    // when no line names it. The first line that names it wins.
    QString labelof(const QStringList& names) const;
    const QList<line>& lines() const { return lines_; }
    bool empty() const { return lines_.isEmpty(); }

  private:
    QList<line> lines_;
};

// For each path, its shortest tail that starts after a separator ('/', '-', ':', '.', '_')
// and that no other path of the list ends with; the whole path where no tail is unique.
QStringList shorttails(const QStringList& paths);

} // namespace station
