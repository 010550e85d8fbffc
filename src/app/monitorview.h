// The traffic monitor's view: one column of rows of equal height over MonitorModel. A
// standard QListView lays out every row again whenever rows are added, so its display pass
// grows with the rows held (bench_startup measures both); this view places a row by
// arithmetic and paints only the rows in view, so a pass costs the same at row ten as at
// row a million. New rows show when the window's display pass calls catchup().
#pragma once

#include <QAbstractItemView>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QStaticText>
#include <climits>
#include <string_view>

class MonitorModel;

class MonitorView : public QAbstractItemView {
    Q_OBJECT
  public:
    explicit MonitorView(MonitorModel* rows, QWidget* parent = nullptr);

    int rowheight() const;

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void reset() override;

    bool behind() const { return newfrom_ != INT_MAX; } // rows in the model not yet shown
    // Shows the rows added since the last catch-up and, unless the operator scrolled away
    // from the newest row, scrolls on to it.
    void catchup();

  protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;

  private:
    class RowScrollBar;
    RowScrollBar* bar_ = nullptr;
    bool drawhex(QPainter& p, int x, int y, int dy, std::string_view text);
    void prepareglyphs();
    void setrange(); // the scroll bar's range and page, in rows
    int rows() const;
    int first() const;   // the row at the top of the viewport
    int visible() const; // rows that fit in the viewport
    MonitorModel* rows_;
    mutable int rowheight_ = 0;
    QHash<int, QStaticText> texts_; // laid-out text of the rows in and near the view
    int newfrom_ = INT_MAX;         // first row inserted since the view last caught up
    // The view shows the newest row and moves on with new ones. Only the scroll bar's
    // value says whether the operator scrolled away: a range that grew under an unmoved
    // value (Qt lays the view out on its own occasions too) leaves the view following.
    bool following_ = true;
    bool catchingup_ = false;
    // Rows are hex byte pairs and spaces: each hex digit is drawn once into a small opaque
    // image, and a row is put together by copying those, without laying out text. Sixteen
    // digit images (a few KiB) stay in the processor's caches from one display pass to the
    // next, between the answers to hundreds of requests; images of all 256 pairs did not,
    // and a row then cost several times as much.
    struct glyphstyle {
        QFont font;
        QRgb base = 0, text = 0;
        qreal dpr = 0;
        int height = 0;
        bool operator==(const glyphstyle& o) const {
            return base == o.base && text == o.text && dpr == o.dpr && height == o.height &&
                   font == o.font;
        }
    };
    const QImage& glyph(int digit, int dy);
    QImage glyphs_[16];
    QImage rowimage_;       // the row being put together
    glyphstyle glyphstyle_; // what the images were drawn with
    qreal advance_[16] = {};
    qreal space_ = 0;
    qreal ascent_ = 0;
};
