#include "app/monitormodel.h"

int MonitorModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ends_.size());
}

std::string MonitorModel::row(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= ends_.size()) return {};
    uint32_t b = i == 0 ? 0 : ends_[i - 1];
    return text_.substr(b, ends_[i] - b);
}

QVariant MonitorModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    uint32_t b = index.row() == 0 ? 0 : ends_[index.row() - 1];
    return QString::fromLatin1(text_.data() + b, static_cast<qsizetype>(ends_[index.row()] - b));
}

void MonitorModel::append(const std::string& r) {
    if (text_.size() + r.size() > UINT32_MAX || ends_.size() >= INT32_MAX) return;
    const int n = static_cast<int>(ends_.size());
    beginInsertRows(QModelIndex(), n, n);
    text_ += r;
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    endInsertRows();
}

void MonitorModel::clear() {
    beginResetModel();
    std::string().swap(text_);
    std::vector<uint32_t>().swap(ends_);
    endResetModel();
}
