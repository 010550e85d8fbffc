#pragma once

#include <QAbstractListModel>
#include <string>
#include <vector>

// Rows of the traffic monitor. Every row is kept until the list is emptied, so rows are
// packed into one text buffer with an offset per row: a few bytes of overhead a row.
class MonitorModel : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit MonitorModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void append(const std::string& row);
    void clear();
    std::string row(int i) const;
    size_t bytes() const { return text_.capacity() + ends_.capacity() * sizeof(uint32_t); }

  private:
    std::string text_;
    std::vector<uint32_t> ends_; // end offset of each row in text_
};
