// The theme as drawn: fonts, buttons, text fields and the dark screen.

#include "window_fixture.h"

#include "window/theme.h"
#include "window/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::window;
using zerafin::test::over;

namespace {

// Compares red, green and blue within the tolerance, ignoring alpha, and prints both colours'
// names when a check fails.
void expectNear(const QColor& got, const QColor& want, int tolerance = 3) {
    EXPECT_NEAR(got.red(), want.red(), tolerance) << got.name().toStdString() << " vs " << want.name().toStdString();
    EXPECT_NEAR(got.green(), want.green(), tolerance) << got.name().toStdString() << " vs " << want.name().toStdString();
    EXPECT_NEAR(got.blue(), want.blue(), tolerance) << got.name().toStdString() << " vs " << want.name().toStdString();
}

// A themed screen holding the widgets under test.
struct Screen {
    // Themes the root widget and names it "screen". WA_StyledBackground makes the themed
    // background paint. The layout is owned by the root.
    Screen() {
        applyTheme(&root, probeTheme());
        root.setObjectName("screen");
        root.setAttribute(Qt::WA_StyledBackground);
        layout = new QVBoxLayout(&root);
        root.resize(400, 300);
    }
    // Shows and activates the window and waits for it to become active, ignoring the result, then
    // settles so the first paint is done.
    void show() {
        root.show();
        QApplication::setActiveWindow(&root);
        (void)QTest::qWaitForWindowActive(&root);
        test::settle();
    }
    QWidget root;
    QVBoxLayout* layout;
};

}  // namespace

TEST(Theme, TwoCallsGiveEqualThemesAndThePaletteIsByRole) {
    // Two separate calls must compare equal, and the palette's roles must map to the role colours.
    const ProbeTheme a = probeTheme();
    const ProbeTheme b = probeTheme();
    EXPECT_TRUE(a == b);
    EXPECT_EQ(colour(Role::accent).rgba(), 0xFF3FE3B4u);
    EXPECT_EQ(colour(Role::focusRing).rgba(), 0x6B3FE3B4u);
    EXPECT_EQ(colour(Role::selectionTint).rgba(), 0x263FE3B4u);
    EXPECT_EQ(a.palette.color(QPalette::Window), colour(Role::background));
    EXPECT_EQ(a.palette.color(QPalette::Highlight), colour(Role::accent));
    EXPECT_EQ(a.fontFamilies.first(), "Nunito");
}

TEST(Theme, TypeScaleAndTheFallbackFont) {
    const ProbeTheme t = probeTheme();
    struct Case {
        TextRole role;
        TextStyle style;
    };
    // Pixel size, weight and letter spacing are checked against the first three style fields. The
    // fourth field times the size gives the line heights used later, for example 24 × 1.33 ≈ 32.
    for (const Case& c : {Case{TextRole::headlineSmall, {24, 400, 0, 1.33}}, Case{TextRole::titleMedium, {16, 500, 0.15, 1.5}},
                          Case{TextRole::bodyLarge, {16, 400, 0.5, 1.5}}, Case{TextRole::bodyMedium, {14, 400, 0.25, 1.43}},
                          Case{TextRole::bodySmall, {12, 400, 0.4, 1.33}}, Case{TextRole::labelLarge, {14, 500, 0.1, 1.43}}}) {
        EXPECT_EQ(t.style(c.role), c.style);
        const QFont f = t.font(c.role);
        EXPECT_EQ(f.pixelSize(), c.style.size);
        EXPECT_EQ(f.weight(), c.style.weight);
        // Fonts keep spacing in 1/64 pixel steps.
        EXPECT_NEAR(f.letterSpacing(), c.style.letterSpacing, 1.0 / 64);
        // Without a Nunito font the text falls back to the toolkit's default family, same size.
        if (!QFontDatabase::hasFamily("Nunito")) {
            const QFontInfo info(f);
            EXPECT_EQ(info.pixelSize(), c.style.size);
        }
    }
    // The log font is an 11 px fixed-pitch face.
    EXPECT_EQ(logFont().pixelSize(), 11);
    EXPECT_TRUE(QFontInfo(logFont()).fixedPitch());
}

TEST(Theme, FilledButtonsEnabledAndDisabled) {
    Screen screen;
    auto* on = makeButton("filled", "Scan the camera", &screen.root);
    auto* off = makeButton("filled", "Scan the camera", &screen.root);
    off->setEnabled(false);
    screen.layout->addWidget(on);
    screen.layout->addWidget(off);
    auto* focus = new QLineEdit(&screen.root);  // keeps the focus off the buttons
    screen.layout->addWidget(focus);
    screen.show();
    focus->setFocus();
    test::settle();
    const QImage a = on->grab().toImage();
    const QImage b = off->grab().toImage();
    // Samples 6 px in from the left at half the height to read the fill: accent when enabled,
    // input fill when disabled.
    expectNear(a.pixelColor(6, a.height() / 2), colour(Role::accent));
    expectNear(b.pixelColor(6, b.height() / 2), colour(Role::inputFill));
    // The label is drawn in on-accent when enabled and muted when disabled.
    bool onAccentSeen = false, mutedSeen = false;
    // Scans every pixel for an exact match, so at least one label pixel must be drawn in the pure
    // colour, without blending.
    for (int x = 0; x < a.width(); ++x) {
        for (int y = 0; y < a.height(); ++y) {
            onAccentSeen = onAccentSeen || a.pixelColor(x, y) == colour(Role::onAccent);
            mutedSeen = mutedSeen || b.pixelColor(x, y) == colour(Role::muted);
        }
    }
    EXPECT_TRUE(onAccentSeen);
    EXPECT_TRUE(mutedSeen);
}

TEST(Theme, TextFieldBorderAtRestAndFocused) {
    Screen screen;
    auto* field = new QLineEdit(&screen.root);
    // Only the field gets the focus ring. The other edit takes focus first so the field is seen at
    // rest.
    ringWhenFocused(field);
    auto* other = new QLineEdit(&screen.root);
    screen.layout->addWidget(field);
    screen.layout->addWidget(other);
    screen.show();
    other->setFocus();
    test::settle();
    // The ring is drawn over the field's own fill.
    const QColor behind = colour(Role::inputFill);
    QImage rest = field->grab().toImage();
    const int mid = rest.height() / 2;
    // At rest: the outline at x 0, the fill from x 1 on, and the fill near the top at the centre.
    expectNear(rest.pixelColor(0, mid), colour(Role::outline));
    expectNear(rest.pixelColor(1, mid), colour(Role::inputFill));
    expectNear(rest.pixelColor(rest.width() / 2, 3), colour(Role::inputFill));

    field->setFocus();
    test::settle();
    QImage focused = field->grab().toImage();
    // Two pixels of the focus ring, then the fill.
    expectNear(focused.pixelColor(0, mid), over(colour(Role::focusRing), behind), 4);
    expectNear(focused.pixelColor(1, mid), over(colour(Role::focusRing), behind), 4);
    expectNear(focused.pixelColor(2, mid), colour(Role::inputFill));
}

TEST(Theme, TheScreenStaysDarkUnderALightSystemPalette) {
    const QPalette before = QApplication::palette();
    // A light palette is set for the whole application before the page is built. The previous
    // palette is restored after the rig's block ends.
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);
    {
        test::WindowWorld world;
        test::PageRig rig(world);
        rig.waitStarted();
        const QImage img = rig.app()->grab().toImage();
        // Opposite corners of the window must still show the theme's background colour.
        expectNear(img.pixelColor(4, 4), colour(Role::background));
        expectNear(img.pixelColor(img.width() - 4, img.height() - 4), colour(Role::background));
    }
    QApplication::setPalette(before);
}

TEST(Theme, TextsStandAtTheirRolesLineHeightInNunitoInBothScripts) {
    // The program's own font is there: texts are drawn in Nunito, regular and medium.
    for (TextRole role : {TextRole::bodyMedium, TextRole::labelLarge}) {
        const QFontInfo info(probeTheme().font(role));
        // A prefix check accepts any family whose name begins with the expected one.
        EXPECT_TRUE(info.family().startsWith("Nunito")) << info.family().toStdString();
        EXPECT_EQ(info.weight(), probeTheme().style(role).weight);
    }
    Screen screen;
    struct Case {
        TextRole role;
        int lineHeight;
    };
    // Expected line heights are each role's size times its line-height factor, rounded: 14 × 1.43
    // ≈ 20 and 12 × 1.33 ≈ 16.
    for (const Case& c : {Case{TextRole::headlineSmall, 32}, Case{TextRole::titleMedium, 24}, Case{TextRole::bodyLarge, 24},
                          Case{TextRole::bodyMedium, 20}, Case{TextRole::bodySmall, 16}}) {
        // One Latin and one Chinese text, each three lines, so both scripts keep the same line
        // pitch.
        for (const QString& text : {QStringLiteral("Zerafin\nQuorel\nVantis"), QString::fromUtf8("泽拉芬\n插上相机\n澜驿星图版")}) {
            auto* label = new TextLabel(text, c.role, Role::text);
            screen.layout->addWidget(label);
            // Showing again lays out the newly added label before it is measured.
            screen.show();
            SCOPED_TRACE(text.toStdString() + " at " + std::to_string(int(c.role)));
            EXPECT_EQ(label->lineHeight(), c.lineHeight);
            EXPECT_EQ(label->heightForWidth(label->width()), 3 * c.lineHeight);
            // Measured from the drawn glyphs: the three lines' ink stands one line height apart.
            const QImage img = label->grab().toImage();
            // Rows with any pixel lighter than 128 gray count as ink, for light text on the dark
            // screen. A top is recorded only on entering ink more than half a line height past the
            // last top, so gaps inside one line's glyphs add none.
            std::vector<int> tops;
            bool inInk = false;
            for (int y = 0; y < img.height(); ++y) {
                bool ink = false;
                for (int x = 0; x < img.width() && !ink; ++x) ink = qGray(img.pixel(x, y)) > 128;
                if (ink && !inInk && (tops.empty() || y - tops.back() > c.lineHeight / 2)) tops.push_back(y);
                inInk = ink;
            }
            ASSERT_EQ(tops.size(), 3u);
            EXPECT_NEAR(tops[1] - tops[0], c.lineHeight, 3);
            EXPECT_NEAR(tops[2] - tops[1], c.lineHeight, 3);
            // Deleting the label removes it from the layout before the next case adds its own.
            delete label;
        }
    }
}

TEST(Theme, AWordLongerThanTheLineBreaksInsideAndIsKeptWhole) {
    Screen screen;
    const QString name = QStringLiteral("QHY5III462C_EXTRAORDINARILY_LONG_PRODUCT_IDENTIFIER_WITHOUT_SPACES");
    auto* label = new TextLabel(name, TextRole::bodyLarge, Role::text);
    screen.layout->addWidget(label);
    screen.show();
    // A minimum width of at most 1 px keeps the long word from forcing the screen wider.
    EXPECT_LE(label->minimumSizeHint().width(), 1);
    EXPECT_LE(label->width(), screen.root.width());
    // At 120 px the word breaks into at least four lines, the height is exactly lines times line
    // height, and the text itself gains no characters.
    EXPECT_GE(label->lineCount(120), 4);
    EXPECT_EQ(label->heightForWidth(120), label->lineCount(120) * label->lineHeight());
    EXPECT_EQ(label->plainText(), name);
}

TEST(Theme, ASelectableTextIsSelectedByDraggingAcrossItsLinesAndCopied) {
    Screen screen;
    auto* label = new TextLabel(QStringLiteral("first line\nsecond line\nthird"), TextRole::bodyMedium, Role::error);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    screen.layout->addWidget(label);
    screen.show();
    const int lh = label->lineHeight();
    // From the start of the second line to past the end of the third.
    QTest::mousePress(label, Qt::LeftButton, Qt::NoModifier, QPoint(0, lh + lh / 2));
    QTest::mouseMove(label, QPoint(label->width() - 1, 2 * lh + lh / 2));
    QTest::mouseRelease(label, Qt::LeftButton, Qt::NoModifier, QPoint(label->width() - 1, 2 * lh + lh / 2));
    // The selection across lines keeps the newline between them.
    EXPECT_EQ(label->selectedText(), "second line\nthird");
    // Ctrl+C takes it; Ctrl+A takes the whole text.
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "second line\nthird");
    QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(label->selectedText(), label->plainText());
}
