#pragma once

#include <QAbstractListModel>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Rows of the traffic monitor. Every row is kept until the list is emptied, so rows are
// packed into 64 KiB text blocks with a 4-byte end offset each. Blocks and offsets grow
// without copying what is stored, so the peak stays near the text itself.
class MonitorModel : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit MonitorModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void append(const std::string& row); // stored and announced to the views at once
    // Stored now, announced by the next publish(): rows that come in a burst reach the
    // views in one insertion instead of one each (each costs a round of signals).
    void stage(const std::string& row);
    void publish();
    bool staged() const { return shown_ != static_cast<int>(ends_.size()); }
    void clear();
    std::string row(int i) const; // staged rows too
    // A shown row's text in place (Latin-1), valid until the next change of the model.
    std::string_view text(int i) const;
    size_t bytes() const { return blocks_.size() * block + ends_.size() * sizeof(uint32_t); }

  private:
    static constexpr uint32_t block = 65536; // a row never spans two blocks
    const char* at(int i, uint32_t& length) const;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::deque<uint32_t> ends_; // end of each row, counted over the blocks laid end to end
    int shown_ = 0;             // rows announced to the views; the rest are staged
};
