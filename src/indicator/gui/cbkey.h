#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>

// Display-only key indicator: a rounded square with a short caption, lit or unlit,
// optionally marking one character cell of the caption with a cursor block.
class cbkey : public QWidget {
    Q_OBJECT

  public:
    explicit cbkey(QWidget* parent = nullptr);

    QColor litcolor{0x00, 0xFF, 0x40};
    QColor offcolor{0xD0, 0xD0, 0xD0};
    bool lit = false;
    QString caption = QStringLiteral("Caption");
    QString Textfont = QStringLiteral("tahoma");
    QColor TextLitcolor{0x00, 0x00, 0x00};
    QColor TextOffColor{0x00, 0x00, 0x00};
    int32_t textsize = 12;
    bool Bold = true;
    bool underline = false;
    bool Italic = false;
    bool highlight = false;
    int32_t kursor = 0;
    int32_t Tag = 0;

    // Makes the caption size follow the height; runs on first show, callable earlier.
    void Event_Open();
    void redraw();
    void setcaption(const QString& text);
    void setlit(bool value);
    void setcolor(const QString& scheme);
    void setkursor(int32_t value);
    void setheight(int32_t h);
    void tag2caption();
    void settag(int32_t code);
    void settagnum(int32_t number);

    // Last composed face; null when the widget has no area.
    const QImage& face() const { return face_; }
    int redraws() const { return redraws_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void compose();
    QFont captionFont() const;

    QImage face_;
    int redraws_ = 0;
    bool opened_ = false;
};
