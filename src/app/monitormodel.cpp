/*
 * Packs row text into fixed-size blocks and finds each row again from the end offsets alone.
 * stage() stores the text and its offset; publish() then moves the announced count up to the
 * stored count. Views see announced rows only, while row() also reads staged ones.
 */
#include "app/monitormodel.h"

#include <cstring>

int MonitorModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shown_;
}

const char* MonitorModel::at(int i, uint32_t& length) const {
    const uint32_t end = ends_[static_cast<size_t>(i)];
    // The gap left at a block's end is not recorded, so it is worked out here. If one row ends at
    // 65530 and the next has 10 bytes, that one ends at 65546: its last byte lies in block 1, so
    // its start moves from 65530 to 65536.
    uint32_t start = i == 0 ? 0 : ends_[static_cast<size_t>(i) - 1];
    // A row that did not fit the rest of a block starts at the next block.
    if (end > start && start / block != (end - 1) / block) start = (end - 1) / block * block;
    length = end - start;
    return blocks_.empty() ? "" : blocks_[start / block].get() + start % block;
}

std::string MonitorModel::row(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= ends_.size()) return {};
    uint32_t n = 0;
    const char* p = at(i, n);
    return std::string(p, n);
}

std::string_view MonitorModel::text(int i) const {
    if (i < 0 || i >= shown_) return {};
    uint32_t n = 0;
    const char* p = at(i, n);
    return {p, n};
}

QVariant MonitorModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    uint32_t n = 0;
    const char* p = at(index.row(), n);
    return QString::fromLatin1(p, static_cast<qsizetype>(n));
}

void MonitorModel::append(const std::string& r) {
    stage(r);
    publish();
}

void MonitorModel::publish() {
    const int stored = static_cast<int>(ends_.size());
    if (shown_ == stored) return;
    // Qt wants the insertion announced before the row count changes, with an inclusive last row: 3
    // shown and 5 stored announces rows 3 to 4.
    beginInsertRows(QModelIndex(), shown_, stored - 1);
    shown_ = stored;
    endInsertRows();
}

void MonitorModel::stage(const std::string& r) {
    // A longer row is cut to one block, which keeps every row contiguous.
    const auto len = static_cast<uint32_t>(std::min<size_t>(r.size(), block));
    uint32_t start = ends_.empty() ? 0 : ends_.back();
    if (start % block + len > block) start = (start / block + 1) * block;
    // Offsets are 32-bit and row numbers are int, so a row past either limit is dropped.
    if (static_cast<uint64_t>(start) + len > UINT32_MAX || ends_.size() >= INT32_MAX) return;
    while (len > 0 && blocks_.size() <= (start + len - 1) / block)
        blocks_.push_back(std::make_unique<char[]>(block));
    if (len) std::memcpy(blocks_[start / block].get() + start % block, r.data(), len);
    ends_.push_back(start + len);
}

void MonitorModel::clear() {
    beginResetModel();
    blocks_.clear();
    blocks_.shrink_to_fit();
    std::deque<uint32_t>().swap(ends_);
    shown_ = 0;
    endResetModel();
}
