#include "app/fitlabel.h"

#include <QPainter>
#include <QStyle>

FitLabel::FitLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void FitLabel::settext(const QString& text) {
    setText(text);
    setToolTip(text);
    setAccessibleDescription(text);
}

// One line high, and as narrow as the layout likes: the text fits itself to the width.
QSize FitLabel::sizeHint() const {
    return QSize(fontMetrics().averageCharWidth() * 20, QLabel::minimumSizeHint().height())
        .expandedTo(QSize(0, fontMetrics().height() + 2 * frameWidth()));
}

QSize FitLabel::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void FitLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    style()->drawItemText(&p, r, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), shown,
                          foregroundRole());
}
