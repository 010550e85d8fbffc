#include "indicator/gui/cbkey.h"

#include "indicator/cmd2caption.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QShowEvent>
#include <cmath>

namespace {
constexpr qreal cornerRadius = 3; // corner arcs 6 pixels wide and high

// Rounded rectangle covering exactly w x h pixels from (x, y) in the painter's pen and brush:
// the aliased 1-px pen runs through pixel centres, so fill and outline share the outer pixels.
void roundBox(QPainter& p, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    p.drawRoundedRect(QRectF(x + 0.5, y + 0.5, w - 1, h - 1), cornerRadius, cornerRadius);
}
} // namespace

cbkey::cbkey(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void cbkey::Event_Open() {
    textsize = height() * 4 / 7;
}

void cbkey::showEvent(QShowEvent* event) {
    if (!opened_) {
        opened_ = true;
        Event_Open();
    }
    QWidget::showEvent(event);
}

void cbkey::paintEvent(QPaintEvent*) {
    compose();
    if (face_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(0, 0, face_);
}

void cbkey::redraw() {
    ++redraws_;
    compose();
    update();
}

QFont cbkey::captionFont() const {
    QFont font;
    if (Textfont.compare(QLatin1String("System"), Qt::CaseInsensitive) == 0) {
        font = QApplication::font();
    } else {
        font.setFamily(Textfont); // an unknown family falls back to a matching one
    }
    if (textsize > 0) font.setPointSize(textsize);
    font.setBold(Bold);
    font.setUnderline(underline);
    font.setItalic(Italic);
    return font;
}

void cbkey::compose() {
    const int W = width();
    const int H = height();
    if (W <= 0 || H <= 0) {
        face_ = QImage();
        return;
    }
    const int d = (-H) / 8; // truncates toward zero: -3 for a 28-pixel key

    // Transparent start, so the parent shows in the corners and the last row and column.
    face_ = QImage(W, H, QImage::Format_ARGB32_Premultiplied);
    face_.fill(Qt::transparent);
    QPainter p(&face_);
    p.setRenderHint(QPainter::Antialiasing, false);

    const QColor faceColor = lit ? litcolor : offcolor;
    p.setPen(faceColor);
    p.setBrush(faceColor);
    roundBox(p, 0, 0, W - 1, H - 1);

    if (highlight) {
        const QColor blockColor = lit ? offcolor : litcolor;
        const int c = (textsize * 9) / 16; // one character cell
        int x = static_cast<int>(W / 2.0 - (c * 21) / 4.0);
        if (x < 0) x = 0;
        x += kursor * c;
        if (kursor > 5) x -= c / 2;
        p.setPen(blockColor);
        p.setBrush(blockColor);
        roundBox(p, x, 0, c, H - 1);
    }

    if (!caption.isEmpty()) {
        const QFont font = captionFont();
        p.setFont(font);
        p.setPen(lit ? TextLitcolor : TextOffColor);
        const int advance = p.fontMetrics().horizontalAdvance(caption);
        // Floor, not truncation: a caption wider than the key stays centred.
        const int tx = static_cast<int>(std::floor(W / 2.0 - advance / 2.0));
        const int ty = static_cast<int>(std::floor(H / 2.0 + textsize / 2.0));
        p.drawText(QPoint(tx, ty + d), caption);
    }

    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    roundBox(p, 0, 0, W - 1, H - 1);
}

void cbkey::setcaption(const QString& text) {
    if (text.compare(caption, Qt::CaseInsensitive) == 0) return;
    caption = text;
    redraw();
}

void cbkey::setlit(bool value) {
    if (value == lit) return;
    lit = value;
    redraw();
}

void cbkey::setcolor(const QString& scheme) {
    if (scheme.compare(QLatin1String("red"), Qt::CaseInsensitive) == 0) {
        litcolor = QColor(0xFF, 0x00, 0x00);
        TextLitcolor = QColor(0xFF, 0xFF, 0xFF);
    } else if (scheme.compare(QLatin1String("lime"), Qt::CaseInsensitive) == 0) {
        litcolor = QColor(0x00, 0xFF, 0x00);
        TextLitcolor = QColor(0x00, 0x00, 0x00);
    }
    redraw();
}

void cbkey::setkursor(int32_t value) {
    if (value == kursor) return;
    kursor = value;
    redraw();
}

void cbkey::setheight(int32_t h) {
    resize(width(), h);
    textsize = height() * 4 / 7; // read back: the widget may clamp the height
}

void cbkey::tag2caption() {
    setcaption(QString::fromStdString(cbsr::cmd2caption(Tag)));
    if (Tag == 18) {
        setcolor(QStringLiteral("Red"));
    } else if (Tag == 19) {
        setlit(true);
    }
}

void cbkey::settag(int32_t code) {
    if (code == Tag) return;
    Tag = code;
    tag2caption();
}

void cbkey::settagnum(int32_t number) {
    Tag = number;
    setcaption(QString::number(number));
}
