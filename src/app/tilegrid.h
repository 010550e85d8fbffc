// The station window's tiles, one per port, in a grid that fills the room it is given: as
// many columns as make the tiles largest, ordered by the tiles' labels (slot2 before slot10).
#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <QWidget>

class StationTile;

// The grid for n tiles in area with gap pixels between them: columns, and each tile's
// rectangle, row by row. A tile is kept near aspect (width over height) as it grows.
struct tileshape {
    int columns = 1;
    int rows = 1;
    QSize tile;
};
tileshape tilegrid(int n, QSize area, int gap, double aspect = 1.3);
QRect tilerect(const tileshape& s, int index, int gap);

class TileGrid : public QWidget {
    Q_OBJECT
  public:
    static constexpr int gap = 6;

    explicit TileGrid(QWidget* parent = nullptr);

    void add(StationTile* t); // the grid takes it and places it by its label
    void reorder();           // the labels changed: the tiles take their places again
    void clear();             // every tile goes
    const QList<StationTile*>& tiles() const { return tiles_; }
    StationTile* tile(int index) const { return tiles_.value(index); }
    tileshape shape() const { return shape_; }

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    void place();
    QList<StationTile*> tiles_;
    tileshape shape_;
};
