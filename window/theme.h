#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;
class QWidget;

namespace zerafin::window {

// The window's colours, by role. Nothing in the window names a colour
// outside this list.
enum class Role {
    accent,
    onAccent,
    error,
    surface,
    text,
    background,
    outline,
    inputFill,
    muted,
    focusRing,
    selectionTint,
    success,
};
QColor colour(Role role);
// "rgba(r, g, b, a)" for style sheets.
QString css(Role role);
// Toolkit defaults derived from the scheme: disabled foregrounds are the text
// colour at 38 %, and a modal barrier is black at 54 %.
QColor disabledForeground();
QColor barrierColour();

// The fifteen roles of the Material Design 3 type scale.
enum class TextRole {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};

// Sizes in logical pixels; the line height is a multiple of the size.
struct TextStyle {
    int size = 14;
    int weight = 400;
    qreal letterSpacing = 0;
    qreal lineHeight = 1.0;
    bool operator==(const TextStyle&) const = default;
};

// The one visual theme: a dark scheme on blue-grey surfaces with one accent.
struct ProbeTheme {
    QPalette palette;
    QString styleSheet;
    // "Nunito", then the toolkit's default family for systems without it.
    QStringList fontFamilies;

    TextStyle style(TextRole role) const;
    // The role's font in the theme's family, sized in pixels.
    QFont font(TextRole role) const;

    bool operator==(const ProbeTheme& other) const {
        return palette == other.palette && styleSheet == other.styleSheet && fontFamilies == other.fontFamilies;
    }
};

ProbeTheme probeTheme();

// Makes the application take the theme: `root` and everything else it shows
// (the host window's menu bar, dialogs laid over the window).
void applyTheme(QWidget* root, const ProbeTheme& theme);

// Corner radii of the shapes that carry a focus ring: text fields (and the
// log's box), and list rows inside their card's 1-wide border.
inline constexpr qreal fieldRadius = 8;
inline constexpr qreal rowRadius = 9;
// The focused border: 2 wide in the focus ring colour, just inside `outer`,
// whose corners have `radius`. It is one path, filled once, so that the
// translucent colour is as even where the corners meet the edges as along them.
void paintFocusRing(QPainter& painter, const QRectF& outer, qreal radius);
// Gives the text field `field` the focus ring while it has the focus, painted
// over the field after the field has painted itself.
void ringWhenFocused(QWidget* field);

// The log's text: the platform's monospaced family at 11 with line height 1.45.
QFont logFont();
inline constexpr int logFontSize = 11;
inline constexpr qreal logLineHeight = 1.45;

// ---- Icons ----
// Each role is drawn from the Material Icons font.
enum class Glyph { emptyBus, radioOn, radioOff, scan, stop, send, tick };
QString iconFamily();  // loads the font on first use
QString glyphText(Glyph glyph);
// An icon of the glyph in `normal` colour, and in `disabled` colour when disabled.
QIcon glyphIcon(Glyph glyph, int size, const QColor& normal, const QColor& disabled);

}  // namespace zerafin::window
