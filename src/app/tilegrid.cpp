#include "app/tilegrid.h"

#include <algorithm>

#include "app/stationtile.h"
#include "station/words.h"

tileshape tilegrid(int n, QSize area, int gap, double aspect) {
    tileshape best;
    if (n <= 0) return best;
    double bestscale = -1;
    for (int c = 1; c <= n; ++c) {
        const int r = (n + c - 1) / c;
        // 4 tiles in 3 columns take 2 rows, but 2 columns of 2 already hold all 4.
        if (c > 1 && (c - 1) * r >= n) continue; // a column that would stay empty
        const int w = std::max(0, (area.width() - (c - 1) * gap) / c);
        const int h = std::max(0, (area.height() - (r - 1) * gap) / r);
        // How large a tile of the wanted shape fits the cell.
        const double scale = std::min(w / aspect, static_cast<double>(h));
        // A tie keeps the smaller column count. Starting from -1 lets one column win even when the
        // area leaves no room.
        if (scale > bestscale) {
            bestscale = scale;
            best.columns = c;
            best.rows = r;
            best.tile = QSize(w, h);
        }
    }
    return best;
}

QRect tilerect(const tileshape& s, int index, int gap) {
    const int c = index % s.columns;
    const int r = index / s.columns;
    return QRect(c * (s.tile.width() + gap), r * (s.tile.height() + gap), s.tile.width(),
                 s.tile.height());
}

TileGrid::TileGrid(QWidget* parent) : QWidget(parent) {
    setAccessibleName(tr("Ports"));
}

void TileGrid::add(StationTile* t) {
    t->setParent(this);
    tiles_ << t;
    reorder();
    t->show();
}

void TileGrid::reorder() {
    std::stable_sort(tiles_.begin(), tiles_.end(), [](const StationTile* a, const StationTile* b) {
        return station::lessbyname(a->label(), b->label());
    });
    // Tab goes through the tiles in the order they stand.
    for (int i = 1; i < tiles_.size(); ++i) QWidget::setTabOrder(tiles_[i - 1], tiles_[i]);
    place();
}

void TileGrid::clear() {
    for (StationTile* t : tiles_) delete t;
    tiles_.clear();
}

void TileGrid::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place();
}

void TileGrid::place() {
    shape_ = tilegrid(static_cast<int>(tiles_.size()), size(), gap);
    for (int i = 0; i < tiles_.size(); ++i) tiles_[i]->setGeometry(tilerect(shape_, i, gap));
}
