#include "app/monitorview.h"

#include "app/monitormodel.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QtMath>
#include <cstring>
#include <tuple>

namespace {
const char digits[] = "0123456789ABCDEF";

int hexvalue(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}
} // namespace

// The monitor's scroll bar. While the view follows the newest row, every catch-up grows the
// range and moves the value to its end, yet once the handle is at its shortest it is drawn
// at the bottom every time: the bar is painted again only when what it shows has changed
// (the handle's place and length, or a value at an end, which a style may draw
// differently). A catch-up holds the bar, so the range it grows under the old value does
// not count as a change. (A repaint of the tall gradient groove is split over a pool of
// threads, whose wake-ups cost more than the fill.)
class MonitorView::RowScrollBar : public QScrollBar {
  public:
    using QScrollBar::QScrollBar;

    void hold() { held_ = true; }
    void release() {
        held_ = false;
        if (changed_) {
            changed_ = false;
            sliderChange(SliderValueChange);
        }
    }

  protected:
    void sliderChange(SliderChange change) override {
        if (held_) {
            changed_ = true;
            return;
        }
        if (change != SliderOrientationChange && look() == painted_) return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* e) override {
        painted_ = look();
        QScrollBar::paintEvent(e);
    }

  private:
    using lookkey = std::tuple<QRect, bool, bool>;
    lookkey look() const {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        const QRect handle =
            style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
        return {handle, value() == minimum(), value() == maximum()};
    }
    lookkey painted_{QRect(), false, false}; // what the last paint showed; none yet
    bool held_ = false;
    bool changed_ = false;
};

MonitorView::MonitorView(MonitorModel* rows, QWidget* parent)
    : QAbstractItemView(parent), rows_(rows) {
    setModel(rows);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(bar_ = new RowScrollBar(Qt::Vertical, this));
    verticalScrollBar()->setSingleStep(1); // the scroll bar counts rows, not pixels
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!catchingup_) following_ = value == verticalScrollBar()->maximum();
    });
    // The paint event fills its background a row at a time: one fill of a tall area is
    // split over a pool of threads, whose wake-ups cost more than the fill.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
}

int MonitorView::rows() const {
    return rows_->rowCount();
}

int MonitorView::first() const {
    return verticalScrollBar()->value();
}

int MonitorView::rowheight() const {
    if (rowheight_ == 0) {
        QStyleOptionViewItem opt;
        const_cast<MonitorView*>(this)->initViewItemOption(&opt);
        const QModelIndex sample = rows() > 0 ? rows_->index(0) : QModelIndex();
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
    if (point.y() < 0 || r >= rows()) return {};
    return rows_->index(r);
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
    return rows_->index(qBound(0, r, n - 1));
}

void MonitorView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) {
    if (!selectionModel() || rows() == 0) return;
    const QRect r = rect.normalized();
    const int top = qBound(0, first() + r.top() / rowheight(), rows() - 1);
    const int bottom = qBound(0, first() + r.bottom() / rowheight(), rows() - 1);
    selectionModel()->select(QItemSelection(rows_->index(top), rows_->index(bottom)), flags);
}

QRegion MonitorView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const QRect view = viewport()->rect();
    for (const QItemSelectionRange& range : selection) {
        const QRect r =
            visualRect(rows_->index(range.top())).united(visualRect(rows_->index(range.bottom())));
        region += r.intersected(view);
    }
    return region;
}

void MonitorView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    if (parent != rootIndex()) return;
    newfrom_ = qMin(newfrom_, start);
}

void MonitorView::reset() {
    QAbstractItemView::reset();
    newfrom_ = INT_MAX; // the reset view is drawn whole
    rowheight_ = 0;
    texts_.clear();
    updateGeometries();
    verticalScrollBar()->setValue(0);
    following_ = true;
    viewport()->update();
}

void MonitorView::catchup() {
    if (newfrom_ == INT_MAX) return;
    // Follow the newest row while the operator has not scrolled away from it. Scrolling
    // moves the rows already drawn and paints only the new ones.
    QScrollBar* sb = verticalScrollBar();
    const int before = sb->value();
    catchingup_ = true;
    bar_->hold();
    setrange(); // the rows came, the view's size did not: the rest of a layout pass is idle
    if (following_) sb->setValue(sb->maximum());
    bar_->release();
    catchingup_ = false;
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

void MonitorView::setrange() {
    QScrollBar* sb = verticalScrollBar();
    sb->setPageStep(visible());
    sb->setRange(0, qMax(0, rows() - visible()));
}

void MonitorView::updateGeometries() {
    setrange();
    QAbstractItemView::updateGeometries();
}

void MonitorView::scrollContentsBy(int, int dy) {
    // The scroll bar counts rows. Moving the rows that stay in view saves painting them
    // again; when none stays (a catch-up of a page or more) the move would only copy pixels
    // that are all painted over.
    if (qAbs(dy) > visible())
        viewport()->update();
    else
        viewport()->scroll(0, dy * rowheight());
}

void MonitorView::prepareglyphs() {
    // The images hold the font, the colours, the row height and the pixel ratio.
    const QPalette& pal = palette();
    const glyphstyle now{font(), pal.color(QPalette::Base).rgba(), pal.color(QPalette::Text).rgba(),
                         devicePixelRatioF(), rowheight()};
    if (now == glyphstyle_) return;
    glyphstyle_ = now;
    for (QImage& g : glyphs_) g = QImage();
    const QFontMetricsF fm(font());
    for (int i = 0; i < 16; ++i) advance_[i] = fm.horizontalAdvance(QLatin1Char(digits[i]));
    space_ = fm.horizontalAdvance(QLatin1Char(' '));
    ascent_ = fm.ascent();
}

const QImage& MonitorView::glyph(int digit, int dy) {
    QImage& g = glyphs_[digit];
    if (g.isNull()) {
        // One pixel to the left and two to the right for a glyph that reaches past its
        // advance; the margins are background.
        const qreal dpr = glyphstyle_.dpr;
        g = QImage(QSize(qCeil(advance_[digit]) + 3, glyphstyle_.height) * dpr,
                   QImage::Format_RGB32);
        g.setDevicePixelRatio(dpr);
        g.fill(QColor::fromRgba(glyphstyle_.base));
        QPainter ip(&g);
        ip.setFont(font());
        ip.setPen(QColor::fromRgba(glyphstyle_.text));
        ip.drawText(QPointF(1, dy + ascent_), QString(QLatin1Char(digits[digit])));
    }
    return g;
}

bool MonitorView::drawhex(QPainter& p, int x0, int y, int dy, std::string_view text) {
    // Only rows of upper-case hex pairs and spaces are put together from images.
    const int n = static_cast<int>(text.size());
    for (int i = 0; i < n; ++i) {
        if (text[i] == ' ') continue;
        if (i + 1 >= n || hexvalue(text[i]) < 0 || hexvalue(text[i + 1]) < 0) return false;
        ++i;
    }
    const qreal dpr = glyphstyle_.dpr;
    // The row is composed in an image of its own, digit by digit with plain copies, and
    // drawn with one call: a painter call per digit costs more than the copy.
    const QSize rowsize = QSize(viewport()->width(), glyphstyle_.height) * dpr;
    if (rowimage_.size() != rowsize) {
        rowimage_ = QImage(rowsize, QImage::Format_RGB32);
        rowimage_.setDevicePixelRatio(dpr);
    }
    rowimage_.fill(QColor::fromRgba(glyphstyle_.base));
    // Lines are copied by address: QImage's per-line accessors check for sharing each time.
    uchar* const dst = rowimage_.bits();
    const qsizetype dstline = rowimage_.bytesPerLine();
    const int dstwidth = rowimage_.width(), dstheight = rowimage_.height();
    // Copies a digit's image from its column skip on, its left margin at device column left.
    auto put = [&](const QImage& g, int left, int skip) {
        const int from = qMax(skip, -left);
        const int count = qMin(g.width(), dstwidth - left) - from;
        if (count <= 0) return;
        const uchar* src = g.constBits() + sizeof(QRgb) * from;
        uchar* to = dst + sizeof(QRgb) * (left + from);
        const qsizetype srcline = g.bytesPerLine();
        const size_t bytes = sizeof(QRgb) * static_cast<size_t>(count);
        for (int line = qMin(g.height(), dstheight); line > 0; --line) {
            std::memcpy(to, src, bytes);
            to += dstline;
            src += srcline;
        }
    };
    const int margin = qRound(dpr); // the left margin in device pixels
    qreal x = x0;
    for (int i = 0; i < n; ++i) {
        if (text[i] == ' ') {
            x += space_;
            continue;
        }
        // The second digit goes on without its left margin, which would cover the first
        // digit's last column; its own pixels cover the first one's right margin.
        const int hi = hexvalue(text[i]), lo = hexvalue(text[i + 1]);
        put(glyph(hi, dy), qRound((qRound(x) - 1) * dpr), 0);
        x += advance_[hi];
        put(glyph(lo, dy), qRound((qRound(x) - 1) * dpr), margin);
        x += advance_[lo];
        ++i;
    }
    p.drawImage(0, y, rowimage_);
    return true;
}

void MonitorView::paintEvent(QPaintEvent* e) {
    // Rows are plain one-line text that never changes. Hex rows are put together from
    // images of their digits; any other row is laid out once while it is in view
    // (QStaticText). Neither goes through the item delegate, whose layout and eliding
    // cost about 60 us a row at every repaint.
    QPainter p(viewport());
    const QRect area = e->rect();
    const QPalette& pal = palette();
    const QBrush base = pal.brush(QPalette::Base);
    const int h = rowheight();
    const int n = rows();
    const int w = viewport()->width();
    const int top = first();
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const int dy = (h - fontMetrics().height()) / 2;
    const QModelIndex current = hasFocus() ? currentIndex() : QModelIndex();
    prepareglyphs();
    int r = top + qMax(0, area.top()) / h;
    for (; r < n; ++r) {
        const int y = (r - top) * h;
        if (y > area.bottom()) break;
        const QModelIndex index = rows_->index(r);
        const QRect rect(0, y, w, h);
        const bool selected = selectionModel() && selectionModel()->isSelected(index);
        const std::string_view raw = rows_->text(r); // read in place
        // A hex row's image covers the whole row: no background first.
        if (selected || !drawhex(p, margin, y, dy, raw)) {
            p.fillRect(rect, selected ? pal.brush(QPalette::Highlight) : base);
            auto it = texts_.find(r);
            if (it == texts_.end()) {
                QStaticText t(QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size())));
                t.setTextFormat(Qt::PlainText);
                t.prepare(QTransform(), font());
                it = texts_.insert(r, t);
            }
            p.setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
            p.drawStaticText(margin, y + dy, *it);
        }
        if (current.isValid() && index == current) {
            QStyleOptionFocusRect fo;
            fo.initFrom(this);
            fo.rect = rect;
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fo, &p, this);
        }
    }
    // Below the last row: background, a row's height at a time.
    for (int y = (r - top) * h; y <= area.bottom(); y += h)
        if (y + h > area.top()) p.fillRect(QRect(0, y, w, h).intersected(area), base);
    // Keep the rows around the view only: a few hundred at most.
    const int keepfrom = top - visible(), keepto = top + 2 * visible();
    if (texts_.size() > 4 * visible() + 16)
        for (auto it = texts_.begin(); it != texts_.end();)
            it = it.key() < keepfrom || it.key() > keepto ? texts_.erase(it) : std::next(it);
}
