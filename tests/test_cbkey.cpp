/*
 * Checks the key widget by what it draws: makeKey() builds a key with known colours and size, a
 * test changes it through its setters or its public fields, and then pixels of face() or the
 * redraws() counter are compared. Where a test writes a field directly, a call that redraws comes
 * before the face is read. Positions are exact where the drawing is plain geometry and have a
 * tolerance where they depend on the font.
 */
#include "indicator/gui/cbkey.h"

#include <QImage>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// The result has full alpha, so a comparison with it also fails for a pixel that was left
// transparent.
QRgb rgb(const char* hex) {
    return QColor(QLatin1String(hex)).rgb();
}

// A key as the main window lays it out: light green when lit, size from the height.
std::unique_ptr<cbkey> makeKey(int w, int h) {
    auto key = std::make_unique<cbkey>();
    key->resize(w, h);
    key->litcolor = QColor(0x80, 0xFF, 0x80);
    key->textsize = 0;
    key->Textfont = QStringLiteral("System");
    // Has to come after resize(): it takes the text size from the height at that moment, 28 giving
    // 16. It does not redraw by itself.
    key->Event_Open();
    return key;
}

// Rows and columns of caption ink: pixels inside the border that differ from the face colour.
// Rows 3..H-4 keep clear of the rounded corners, where the border leaves the outer column.
struct Ink {
    // The bounds are inclusive, and -1 in left means that no ink was found.
    int left = -1, right = -1, top = -1, bottom = -1;
    bool any() const { return left >= 0; }
};

Ink inkOf(const QImage& img, QRgb face) {
    Ink ink;
    for (int y = 3; y <= img.height() - 4; ++y) {
        // The border lies in columns 0 and W-2, and column W-1 is outside it, so the inside is
        // 1..W-3: columns 1..25 on a key 28 wide.
        for (int x = 1; x <= img.width() - 3; ++x) {
            if (img.pixel(x, y) == face) continue;
            // The first hit sets all four bounds; otherwise the minimum taken below would keep the
            // -1.
            if (!ink.any()) ink = {x, x, y, y};
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    }
    return ink;
}

// Counts exact matches, so the blended pixels at the edge of a letter do not count as the
// caption's colour.
int countPixels(const QImage& img, QRgb colour) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) == colour;
    return n;
}

} // namespace

// The key's defaults are required values, which is why the literals are repeated here.
TEST(CbKey, ClassDefaults) {
    cbkey key;
    EXPECT_EQ(key.litcolor.rgb(), rgb("#00FF40"));
    EXPECT_EQ(key.offcolor.rgb(), rgb("#D0D0D0"));
    EXPECT_FALSE(key.lit);
    EXPECT_EQ(key.caption, "Caption");
    EXPECT_EQ(key.Textfont, "tahoma");
    EXPECT_EQ(key.TextLitcolor.rgb(), rgb("#000000"));
    EXPECT_EQ(key.TextOffColor.rgb(), rgb("#000000"));
    EXPECT_EQ(key.textsize, 12);
    EXPECT_TRUE(key.Bold);
    EXPECT_FALSE(key.underline);
    EXPECT_FALSE(key.Italic);
    EXPECT_FALSE(key.highlight);
    EXPECT_EQ(key.kursor, 0);
    EXPECT_EQ(key.Tag, 0);
    EXPECT_EQ(key.focusPolicy(), Qt::NoFocus);
}

// One key driven through a sequence of calls; each step says whether it must redraw.
TEST(CbKey, SettersRedrawOnlyOnChange) {
    auto key = makeKey(28, 28);
    struct Step {
        const char* what;
        std::function<void(cbkey&)> call;
        int redraws;
    };
    // The order matters, because each step starts from the state the one before left. settagnum(1)
    // redraws once since the Tag is still 3 by then. setcolor() redraws at each call, even for an
    // unknown name or the same name twice.
    const std::vector<Step> steps = {
        {"setlit(false) on unlit", [](cbkey& k) { k.setlit(false); }, 0},
        {"setlit(true)", [](cbkey& k) { k.setlit(true); }, 1},
        {"setlit(true) again", [](cbkey& k) { k.setlit(true); }, 0},
        {"setcaption same text", [](cbkey& k) { k.setcaption("Caption"); }, 0},
        {"setcaption other case", [](cbkey& k) { k.setcaption("CAPTION"); }, 0},
        {"setcaption new text", [](cbkey& k) { k.setcaption("1"); }, 1},
        {"setkursor(0) on 0", [](cbkey& k) { k.setkursor(0); }, 0},
        {"setkursor(2)", [](cbkey& k) { k.setkursor(2); }, 1},
        {"setkursor(2) again", [](cbkey& k) { k.setkursor(2); }, 0},
        {"setcolor unknown name", [](cbkey& k) { k.setcolor("blue"); }, 1},
        {"setcolor lime twice",
         [](cbkey& k) {
             k.setcolor("lime");
             k.setcolor("lime");
         },
         2},
        {"settag(0) on Tag 0", [](cbkey& k) { k.settag(0); }, 0},
        {"settag(3)", [](cbkey& k) { k.settag(3); }, 1},
        {"settag(3) again", [](cbkey& k) { k.settag(3); }, 0},
        {"settagnum twice",
         [](cbkey& k) {
             k.settagnum(1);
             k.settagnum(1);
         },
         1},
        {"setheight", [](cbkey& k) { k.setheight(35); }, 0},
        {"Event_Open", [](cbkey& k) { k.Event_Open(); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = key->redraws();
        step.call(*key);
        EXPECT_EQ(key->redraws() - before, step.redraws);
    }
}

TEST(CbKey, CaptionMatchIgnoresCaseAndKeepsCapitals) {
    auto key = makeKey(28, 28);
    key->setcaption("Go");
    // A copy and not a reference, so that a redraw after it could not change both sides of the
    // comparison below.
    const QImage before = key->face();
    const int redraws = key->redraws();

    key->setcaption("gO");
    EXPECT_EQ(key->caption, "Go");
    EXPECT_EQ(key->redraws(), redraws);
    EXPECT_EQ(key->face(), before);
}

TEST(CbKey, ColourSchemes) {
    struct Case {
        const char* name;
        const char* litcolor;
        const char* textLit;
    };
    // Scheme names match in either case. An unknown or empty name keeps the two colours set below,
    // which differ from those of both schemes, and still counts as one redraw.
    const Case cases[] = {
        {"red", "#FF0000", "#FFFFFF"},  {"Red", "#FF0000", "#FFFFFF"},
        {"LIME", "#00FF00", "#000000"}, {"lime", "#00FF00", "#000000"},
        {"blue", "#123456", "#654321"}, {"", "#123456", "#654321"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cbkey key;
        key.resize(28, 28);
        key.litcolor = QColor(0x12, 0x34, 0x56);
        key.TextLitcolor = QColor(0x65, 0x43, 0x21);
        key.setcolor(c.name);
        EXPECT_EQ(key.litcolor.rgb(), rgb(c.litcolor));
        EXPECT_EQ(key.TextLitcolor.rgb(), rgb(c.textLit));
        EXPECT_EQ(key.offcolor.rgb(), rgb("#D0D0D0"));
        EXPECT_EQ(key.TextOffColor.rgb(), rgb("#000000"));
        EXPECT_FALSE(key.lit);
        EXPECT_EQ(key.redraws(), 1);
    }
}

TEST(CbKey, SettagShowsCommandCaptionAndEffects) {
    struct Case {
        int code;
        bool litBefore;
        const char* caption;
        bool litAfter;
        const char* face;
        bool whiteCaption;
    };
    const Case cases[] = {
        {18, true, "On", true, "#FF0000", true},      // red scheme, lit state kept
        {18, false, "On", false, "#D0D0D0", false},   // red scheme, still unlit
        {19, false, "Off", true, "#80FF80", false},   // lights the key
        {7, false, "???", false, "#D0D0D0", false},   // not in the table
        {133, true, "M. In", true, "#80FF80", false}, // blank kept
        {143, false, "v", false, "#D0D0D0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto key = makeKey(120, 28);
        key->setlit(c.litBefore);
        key->settag(c.code);
        EXPECT_EQ(key->Tag, c.code);
        EXPECT_EQ(key->caption, c.caption);
        EXPECT_EQ(key->lit, c.litAfter);
        // Column 4 at mid height is inside the border and left of the centred caption, so it shows
        // the plain face colour.
        EXPECT_EQ(key->face().pixel(4, 14), rgb(c.face));
        // White is the red scheme's caption colour for a lit key. Code 18 on an unlit key changes
        // the scheme too, but no white shows.
        EXPECT_EQ(countPixels(key->face(), rgb("#FFFFFF")) > 0, c.whiteCaption);
    }
}

TEST(CbKey, TagEffectsAreOneWay) {
    auto key = makeKey(28, 28);
    key->settag(18);
    key->settag(19);
    // Code 18 left the red scheme and 19 lit the key; 3 brings a new caption and undoes neither.
    key->settag(3);
    EXPECT_EQ(key->caption, ">");
    EXPECT_TRUE(key->lit);
    EXPECT_EQ(key->litcolor.rgb(), rgb("#FF0000"));
    EXPECT_EQ(key->TextLitcolor.rgb(), rgb("#FFFFFF"));
}

TEST(CbKey, SettagWithHeldCodeDoesNothing) {
    struct Case {
        const char* what;
        std::function<void(cbkey&)> setup;
        int code;
        const char* caption;
    };
    const std::vector<Case> cases = {
        {"settag, then setcaption",
         [](cbkey& k) {
             k.settag(5);
             k.setcaption("x");
         },
         5, "x"},
        {"settagnum(7)", [](cbkey& k) { k.settagnum(7); }, 7, "7"},
        {"settagnum(18) leaves colours", [](cbkey& k) { k.settagnum(18); }, 18, "18"},
        {"settagnum(-5)", [](cbkey& k) { k.settagnum(-5); }, -5, "-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = makeKey(28, 28);
        c.setup(*key);
        ASSERT_EQ(key->Tag, c.code);
        const int redraws = key->redraws();
        // The code is held already, whichever call stored it, so nothing may change. After
        // settagnum(18) the caption stays "18" and the colours stay green, where settag(18) on a
        // fresh key would give "On" in red.
        key->settag(c.code);
        EXPECT_EQ(key->caption, c.caption);
        EXPECT_EQ(key->redraws(), redraws);
        EXPECT_EQ(key->litcolor.rgb(), rgb("#80FF80"));
        EXPECT_FALSE(key->lit);
    }
}

TEST(CbKey, TextSizeFollowsHeight) {
    struct Case {
        int height;
        int expected;
    };
    // The size is height * 4 / 7 cut to a whole number: 20 * 4 / 7 = 11.4 gives 11, and a height
    // of 1 gives 0.
    const Case cases[] = {{28, 16}, {35, 20}, {20, 11}, {6, 3}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        cbkey opened;
        opened.resize(28, c.height);
        opened.textsize = 99; // design-time size never shows
        opened.Event_Open();
        EXPECT_EQ(opened.textsize, c.expected);

        cbkey resized;
        resized.resize(28, 28);
        resized.setheight(c.height);
        EXPECT_EQ(resized.height(), c.height);
        EXPECT_EQ(resized.textsize, c.expected);
    }

    // The size follows the height the widget actually took.
    cbkey clamped;
    // The limit cuts the 28 asked for to 20, so the size has to come out as 11 and not as the 16
    // that 28 would give.
    clamped.setMaximumHeight(20);
    clamped.setheight(28);
    EXPECT_EQ(clamped.height(), 20);
    EXPECT_EQ(clamped.textsize, 11);

    // Showing opens the key.
    cbkey shown;
    shown.resize(28, 28);
    shown.textsize = 0;
    shown.show();
    EXPECT_EQ(shown.textsize, 16);
}

TEST(CbKey, FaceCaptionAndBorderColours) {
    struct Case {
        bool lit;
        const char* face;
        const char* text;
        const char* otherText;
    };
    // Each row also names the other state's text colour, which must not appear at all; that shows
    // the two colours are not mixed up.
    const Case cases[] = {
        {true, "#80FF80", "#0000FF", "#FF00FF"},
        {false, "#D0D0D0", "#FF00FF", "#0000FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lit);
        auto key = makeKey(28, 28);
        key->TextLitcolor = QColor(0x00, 0x00, 0xFF);
        key->TextOffColor = QColor(0xFF, 0x00, 0xFF);
        key->setcaption("1");
        key->setlit(c.lit);
        const QImage& img = key->face();
        ASSERT_EQ(img.size(), QSize(28, 28));

        EXPECT_EQ(img.pixel(4, 14), rgb(c.face));
        EXPECT_GT(countPixels(img, rgb(c.text)), 0);
        EXPECT_EQ(countPixels(img, rgb(c.otherText)), 0);

        // Border on the outline of a 27 x 27 box; the last row and column stay outside.
        for (QPoint p : {QPoint(14, 0), QPoint(0, 14), QPoint(26, 14), QPoint(14, 26)})
            EXPECT_EQ(img.pixel(p), rgb("#000000")) << p.x() << "," << p.y();
        // Outside the rounded box the image stays transparent, which holds for the corner pixel as
        // well.
        EXPECT_EQ(qAlpha(img.pixel(27, 14)), 0);
        EXPECT_EQ(qAlpha(img.pixel(14, 27)), 0);
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);

        // Caption centred with its baseline at 28/2 + 16/2 - 3 = 19.
        const Ink ink = inkOf(img, rgb(c.face));
        ASSERT_TRUE(ink.any());
        // A baseline at 19 puts the last row of ink at 18. The middle of columns 0..27 is 13.5.
        // Both get a tolerance because the shape of the "1" depends on the font.
        EXPECT_NEAR(ink.bottom, 18, 1);
        EXPECT_NEAR((ink.left + ink.right) / 2.0, 13.5, 2.0);
    }
}

TEST(CbKey, CaptionFontSettingsShow) {
    struct Case {
        const char* what;
        std::function<void(cbkey&)> change;
    };
    const std::vector<Case> cases = {
        {"not bold", [](cbkey& k) { k.Bold = false; }},
        {"underline", [](cbkey& k) { k.underline = true; }},
        {"italic", [](cbkey& k) { k.Italic = true; }},
        {"monospace family", [](cbkey& k) { k.Textfont = QStringLiteral("Monospace"); }},
    };
    auto plain = makeKey(60, 28);
    plain->setcaption("Mi");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = makeKey(60, 28);
        // The change is made before setcaption(), whose redraw then draws with it. Inequality is
        // all that can be asked, since the exact glyphs depend on the fonts installed.
        c.change(*key);
        key->setcaption("Mi");
        EXPECT_NE(key->face(), plain->face());
    }
}

// The caption keeps its size and centre on a narrow key: what shows is the middle of the
// same caption drawn on a wide key.
TEST(CbKey, WideCaptionIsCutNotShrunk) {
    auto narrow = makeKey(28, 28);
    auto wide = makeKey(120, 28);
    narrow->setcaption("M.Out");
    wide->setcaption("M.Out");
    const Ink ink = inkOf(wide->face(), rgb("#D0D0D0"));
    // Columns 59 and 60 are the middle of a key 120 wide. The caption has to cross them and be
    // wider than 28, or nothing would be cut and the comparison would prove little.
    ASSERT_LT(ink.left, 14 + 46);
    ASSERT_GT(ink.right, 13 + 46);
    EXPECT_GT(ink.right - ink.left, 28);
    // The rows and columns stay inside the narrow key's border. The shift of 46 is half the
    // difference in width, (120 - 28) / 2.
    for (int y = 3; y <= 24; ++y)
        for (int x = 1; x <= 25; ++x)
            ASSERT_EQ(narrow->face().pixel(x, y), wide->face().pixel(x + 46, y)) << x << "," << y;
}

TEST(CbKey, EmptyCaptionDrawsFaceOnly) {
    auto key = makeKey(28, 28);
    key->setcaption("");
    EXPECT_FALSE(inkOf(key->face(), rgb("#D0D0D0")).any());
    EXPECT_EQ(key->face().pixel(14, 0), rgb("#000000"));
}

// Cell width c = 16*9/16 = 9; start x = W/2 - 47.25 made whole, at least 0; kursor > 5 moves
// back by c/2 = 4. The block sits under the border and may run past the face.
TEST(CbKey, CursorBlockPosition) {
    struct Case {
        int width;
        bool lit;
        bool highlight;
        int kursor;
        int first, last; // block columns; first > last: no block
    };
    // On 120, 60 - 47.25 = 12.75 gives a start of 12; kursor 6 adds 6 * 9 = 54 and takes back 4,
    // so the block covers 62..70. On 28 the start is 0, and kursor 6 gives 50..58, which is past
    // the face.
    const Case cases[] = {
        {28, false, true, 0, 0, 8},    {28, false, true, 3, 27, 35},  {28, false, true, 6, 50, 58},
        {120, false, true, 0, 12, 20}, {120, false, true, 3, 39, 47}, {120, false, true, 5, 57, 65},
        {120, false, true, 6, 62, 70}, {120, false, true, 9, 89, 97}, {120, true, true, 3, 39, 47},
        {120, false, false, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << " wide, kursor " << c.kursor << (c.lit ? ", lit" : "")
                     << (c.highlight ? "" : ", no highlight"));
        auto key = makeKey(c.width, 28);
        key->highlight = c.highlight;
        key->setcaption("");
        key->setlit(c.lit);
        key->setkursor(c.kursor);
        key->redraw();
        const QRgb face = rgb(c.lit ? "#80FF80" : "#D0D0D0");
        // The block takes the face colour of the other state: the unlit grey on a lit key, the lit
        // green on an unlit one.
        const QRgb block = rgb(c.lit ? "#D0D0D0" : "#80FF80");
        const QImage& img = key->face();
        const int y = 14;
        for (int x = 0; x < c.width; ++x) {
            const bool inBlock = x >= c.first && x <= c.last;
            QRgb expected = inBlock ? block : face;
            // The border is tested first because it is drawn over the block. Column W-1 is
            // transparent unless the block reaches it, as kursor 3 does on a key 28 wide, where
            // the block begins at column 27.
            if (x == 0 || x == c.width - 2)
                expected = rgb("#000000");
            else if (x == c.width - 1 && !inBlock)
                expected = 0;
            EXPECT_EQ(img.pixel(x, y), expected) << "x=" << x;
        }
    }
}

// Block under the "1" (kursor 1 covers x 9..17): every fully inked caption pixel survives.
TEST(CbKey, CaptionLiesOverCursorBlock) {
    auto key = makeKey(28, 28);
    key->TextOffColor = QColor(0x00, 0x00, 0xFF);
    key->setcaption("1");
    const int plain = countPixels(key->face(), rgb("#0000FF"));
    key->highlight = true;
    key->setkursor(1);
    // Row 23 is below the caption's baseline at 19 and column 12 is within 9..17, so this shows
    // that the block is really there before the ink is counted again.
    ASSERT_EQ(key->face().pixel(12, 23), rgb("#80FF80"));
    EXPECT_GT(plain, 0);
    EXPECT_EQ(countPixels(key->face(), rgb("#0000FF")), plain);
}

TEST(CbKey, NoAreaDrawsNothing) {
    for (QSize size : {QSize(0, 28), QSize(28, 0)}) {
        SCOPED_TRACE(size.width());
        auto key = makeKey(28, 28);
        key->resize(size);
        key->redraw();
        EXPECT_TRUE(key->face().isNull());
    }
}

// The paint event composes at the current size, so a height set without a redraw shows there.
TEST(CbKey, PaintShowsCurrentFace) {
    auto key = makeKey(60, 28);
    key->setcaption("1");
    key->setlit(true);
    key->show();
    // grab() renders the widget through its paint event, so the shot is what the screen would show
    // and not a copy of face() taken earlier.
    QImage shot = key->grab().toImage();
    EXPECT_EQ(shot.pixel(4, 14), rgb("#80FF80"));
    EXPECT_EQ(shot.pixel(30, 0), rgb("#000000"));
    const Ink small = inkOf(key->face(), rgb("#80FF80"));

    const int redraws = key->redraws();
    key->setheight(40);
    EXPECT_EQ(key->redraws(), redraws);
    shot = key->grab().toImage();
    ASSERT_EQ(shot.height(), 40);
    // The bottom border is in row H-2, so at a height of 40 it has moved from row 26 to row 38.
    EXPECT_EQ(shot.pixel(30, 38), rgb("#000000"));
    // Size 40*4/7 = 22, baseline at 20 + 11 - 5 = 26.
    ASSERT_EQ(key->face().height(), 40);
    const Ink large = inkOf(key->face(), rgb("#80FF80"));
    EXPECT_NEAR(large.bottom, 25, 1);
    EXPECT_GT(large.bottom - large.top, small.bottom - small.top);
}
