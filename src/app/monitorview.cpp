#include "app/monitorview.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

namespace {
constexpr int catchupms = 40; // new rows show within this; 25 repaints a second at most
}

MonitorView::MonitorView(QWidget* parent) : QAbstractItemView(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(1); // the scroll bar counts rows, not pixels
}

int MonitorView::rows() const {
    return model() ? model()->rowCount(rootIndex()) : 0;
}

int MonitorView::first() const {
    return verticalScrollBar()->value();
}

int MonitorView::rowheight() const {
    if (rowheight_ == 0) {
        QStyleOptionViewItem opt;
        const_cast<MonitorView*>(this)->initViewItemOption(&opt);
        const QModelIndex sample = rows() > 0 ? model()->index(0, 0, rootIndex()) : QModelIndex();
        int h = sample.isValid() ? itemDelegateForIndex(sample)->sizeHint(opt, sample).height() : 0;
        if (h <= 0) return qMax(1, fontMetrics().height());
        rowheight_ = h;
    }
    return rowheight_;
}

int MonitorView::visible() const {
    return qMax(1, viewport()->height() / rowheight());
}

int MonitorView::verticalOffset() const {
    return first() * rowheight();
}

QRect MonitorView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.parent() != rootIndex()) return {};
    return {0, (index.row() - first()) * rowheight(), viewport()->width(), rowheight()};
}

QModelIndex MonitorView::indexAt(const QPoint& point) const {
    const int r = first() + point.y() / rowheight();
    if (point.y() < 0 || r >= rows() || !model()) return {};
    return model()->index(r, 0, rootIndex());
}

void MonitorView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid()) return;
    const int r = index.row();
    QScrollBar* sb = verticalScrollBar();
    if (hint == PositionAtTop || (hint == EnsureVisible && r < first()))
        sb->setValue(r);
    else if (hint == PositionAtBottom || (hint == EnsureVisible && r >= first() + visible()))
        sb->setValue(r - visible() + 1);
    else if (hint == PositionAtCenter)
        sb->setValue(r - visible() / 2);
}

QModelIndex MonitorView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int n = rows();
    if (n == 0) return {};
    int r = currentIndex().isValid() ? currentIndex().row() : 0;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        --r;
        break;
    case MoveDown:
    case MoveNext:
        ++r;
        break;
    case MovePageUp:
        r -= visible();
        break;
    case MovePageDown:
        r += visible();
        break;
    case MoveHome:
        r = 0;
        break;
    case MoveEnd:
        r = n - 1;
        break;
    default:
        break;
    }
    return model()->index(qBound(0, r, n - 1), 0, rootIndex());
}

void MonitorView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) {
    if (!selectionModel() || rows() == 0) return;
    const QRect r = rect.normalized();
    const int top = qBound(0, first() + r.top() / rowheight(), rows() - 1);
    const int bottom = qBound(0, first() + r.bottom() / rowheight(), rows() - 1);
    selectionModel()->select(
        QItemSelection(model()->index(top, 0, rootIndex()), model()->index(bottom, 0, rootIndex())),
        flags);
}

QRegion MonitorView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const QRect view = viewport()->rect();
    for (const QItemSelectionRange& range : selection) {
        const QRect r = visualRect(model()->index(range.top(), 0, rootIndex()))
                            .united(visualRect(model()->index(range.bottom(), 0, rootIndex())));
        region += r.intersected(view);
    }
    return region;
}

void MonitorView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    if (parent != rootIndex()) return;
    newfrom_ = qMin(newfrom_, start);
    if (!catchup_.isActive()) catchup_.start(catchupms, this);
}

void MonitorView::reset() {
    QAbstractItemView::reset();
    rowheight_ = 0;
    texts_.clear();
    updateGeometries();
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

void MonitorView::timerEvent(QTimerEvent* e) {
    if (e->timerId() != catchup_.timerId()) {
        QAbstractItemView::timerEvent(e);
        return;
    }
    catchup_.stop();
    // Follow the newest row while the operator has not scrolled away from it. Scrolling
    // moves the rows already drawn and paints only the new ones.
    QScrollBar* sb = verticalScrollBar();
    const bool follow = sb->value() == sb->maximum();
    const int before = sb->value();
    updateGeometries();
    if (follow) sb->setValue(sb->maximum());
    if (sb->value() == before && newfrom_ < before + visible() + 1) {
        const int y = (newfrom_ - before) * rowheight();
        viewport()->update(0, qMax(0, y), viewport()->width(), viewport()->height());
    }
    newfrom_ = INT_MAX;
}

void MonitorView::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
        rowheight_ = 0;
        texts_.clear();
        updateGeometries();
    }
    QAbstractItemView::changeEvent(e);
}

void MonitorView::updateGeometries() {
    QScrollBar* sb = verticalScrollBar();
    sb->setPageStep(visible());
    sb->setRange(0, qMax(0, rows() - visible()));
    QAbstractItemView::updateGeometries();
}

void MonitorView::scrollContentsBy(int, int dy) {
    viewport()->scroll(0, dy * rowheight()); // the scroll bar counts rows
}

void MonitorView::paintEvent(QPaintEvent* e) {
    // Rows are plain one-line text that never changes: each is laid out once while it is
    // in view (QStaticText) and drawn directly, rather than through the item delegate,
    // whose layout and eliding cost about 60 us a row at every repaint.
    if (!model()) return;
    QPainter p(viewport());
    const int h = rowheight();
    const int n = rows();
    const int w = viewport()->width();
    const int top = first();
    const QRect area = e->rect();
    const QModelIndex current = currentIndex();
    const QPalette& pal = palette();
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const int dy = (h - fontMetrics().height()) / 2;
    p.setPen(pal.color(QPalette::Text));
    for (int r = top + qMax(0, area.top()) / h; r < n; ++r) {
        const int y = (r - top) * h;
        if (y > area.bottom()) break;
        const QModelIndex index = model()->index(r, 0, rootIndex());
        const QRect rect(0, y, w, h);
        const bool selected = selectionModel() && selectionModel()->isSelected(index);
        if (selected) {
            p.fillRect(rect, pal.brush(QPalette::Highlight));
            p.setPen(pal.color(QPalette::HighlightedText));
        }
        auto it = texts_.find(r);
        if (it == texts_.end()) {
            QStaticText t(index.data(Qt::DisplayRole).toString());
            t.setTextFormat(Qt::PlainText);
            t.prepare(QTransform(), font());
            it = texts_.insert(r, t);
        }
        p.drawStaticText(margin, y + dy, *it);
        if (selected) p.setPen(pal.color(QPalette::Text));
        if (index == current && hasFocus()) {
            QStyleOptionFocusRect fo;
            fo.initFrom(this);
            fo.rect = rect;
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fo, &p, this);
        }
    }
    // Keep the rows around the view only: a few hundred at most.
    const int keepfrom = top - visible(), keepto = top + 2 * visible();
    if (texts_.size() > 4 * visible() + 16)
        for (auto it = texts_.begin(); it != texts_.end();)
            it = it.key() < keepfrom || it.key() > keepto ? texts_.erase(it) : std::next(it);
}
