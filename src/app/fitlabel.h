// A one-line label that never widens its window: a text longer than the room it is given is
// drawn cut short with an ellipsis, and the whole text is its tooltip and its accessible
// description (text() stays the whole text).
#pragma once

#include <QLabel>

class FitLabel : public QLabel {
    Q_OBJECT
  public:
    explicit FitLabel(QWidget* parent = nullptr);
    void settext(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* e) override;
};
