#include "window/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace zerafin::window {

namespace {

QRgb argb(Role role) {
    switch (role) {
    case Role::accent: return 0xFF3FE3B4;
    case Role::onAccent: return 0xFF06251B;
    case Role::error: return 0xFFFF453A;
    case Role::surface: return 0xFF1E2438;
    case Role::text: return 0xFFF3F5FB;
    case Role::background: return 0xFF121626;
    case Role::outline: return 0xFF333B58;
    case Role::inputFill: return 0xFF28304A;
    case Role::muted: return 0xFF9098B5;
    case Role::focusRing: return 0x6B3FE3B4;
    case Role::selectionTint: return 0x263FE3B4;
    case Role::success: return 0xFF4CD964;
    }
    return 0xFF000000;
}

QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// `over` laid over `base` at the given opacity: the state overlays of buttons.
QColor overlay(const QColor& base, const QColor& over, qreal opacity) {
    if (base.alpha() == 0) {
        QColor c = over;
        c.setAlphaF(float(opacity));
        return c;
    }
    return QColor::fromRgbF(float(base.redF() * (1 - opacity) + over.redF() * opacity),
                            float(base.greenF() * (1 - opacity) + over.greenF() * opacity),
                            float(base.blueF() * (1 - opacity) + over.blueF() * opacity), base.alphaF());
}

// The disabled outline of an outlined button: the text colour at 12 %.
QColor overlayBorder() {
    QColor c = colour(Role::text);
    c.setAlphaF(0.12f);
    return c;
}

QString defaultFamily() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); }

QString themeStyleSheet() {
    // The family travels with the root's font (fontFamilies); the style sheet
    // sets only sizes and weights, so the two never disagree.
    const QColor accent = colour(Role::accent);
    const QColor onAccent = colour(Role::onAccent);
    const QColor transparent(0, 0, 0, 0);

    QString s;
    // Screen and default text.
    s += QStringLiteral("QWidget { color: %1; }\n").arg(css(Role::text));
    s += QStringLiteral("QWidget#screen { background: %1; }\n").arg(css(Role::background));
    // Cards: flat, radius 10, a 1-wide outline border inside the edge.
    s += QStringLiteral("QFrame[kind=\"card\"] { background: %1; border: 1px solid %2; border-radius: 10px; }\n")
             .arg(css(Role::surface), css(Role::outline));
    // List rows: transparent at rest, the selection tint when selected, up to
    // the card's border; text keeps its colour. The keyboard's focus ring is
    // painted over the row's padding (RingFrame), so that showing it moves
    // nothing; focus marks show only while the keyboard moves the focus
    // ("focusRing", set by the widgets).
    s += QStringLiteral("QFrame[kind=\"row\"] { background: transparent; border: none; padding: 2px; border-radius: %1px; }\n")
             .arg(rowRadius);
    s += QStringLiteral("QFrame[kind=\"row\"][selected=\"true\"] { background: %1; }\n").arg(css(Role::selectionTint));
    // Filled buttons.
    s += QStringLiteral(
             "QPushButton[kind=\"filled\"] { background: %1; color: %2; border: none; border-radius: 8px;"
             " padding: 0px 24px 0px 16px; min-height: 40px; font-size: 14px; font-weight: 500; outline: none; }\n"
             "QPushButton[kind=\"filled\"]:hover { background: %3; }\n"
             "QPushButton[kind=\"filled\"][focusRing=\"true\"] { background: %4; }\n"
             "QPushButton[kind=\"filled\"]:pressed { background: %4; }\n"
             "QPushButton[kind=\"filled\"]:disabled { background: %5; color: %6; }\n")
             .arg(css(Role::accent), css(Role::onAccent), rgba(overlay(accent, onAccent, 0.08)),
                  rgba(overlay(accent, onAccent, 0.1)), css(Role::inputFill), css(Role::muted));
    // Text buttons: accent foreground, overlays derived from it.
    s += QStringLiteral(
             "QPushButton[kind=\"text\"] { background: transparent; color: %1; border: none; border-radius: 20px;"
             " padding: 0px 12px; min-height: 40px; font-size: 14px; font-weight: 500; outline: none; }\n"
             "QPushButton[kind=\"text\"]:hover { background: %2; }\n"
             "QPushButton[kind=\"text\"][focusRing=\"true\"] { background: %3; }\n"
             "QPushButton[kind=\"text\"]:pressed { background: %3; }\n"
             "QPushButton[kind=\"text\"]:disabled { color: %4; }\n")
             .arg(css(Role::accent), rgba(overlay(transparent, accent, 0.08)), rgba(overlay(transparent, accent, 0.1)),
                  rgba(disabledForeground()));
    // Outlined buttons are not themed: these are the toolkit's defaults derived
    // from the colour scheme (primary foreground, outline border, stadium shape).
    s += QStringLiteral(
             "QPushButton[kind=\"outlined\"] { background: transparent; color: %1; border: 1px solid %2;"
             " border-radius: 20px; padding: 0px 24px 0px 16px; min-height: 38px; font-size: 14px; font-weight: 500; outline: none; }\n"
             "QPushButton[kind=\"outlined\"]:hover { background: %3; }\n"
             "QPushButton[kind=\"outlined\"][focusRing=\"true\"] { background: %4; }\n"
             "QPushButton[kind=\"outlined\"]:pressed { background: %4; }\n"
             "QPushButton[kind=\"outlined\"]:disabled { color: %5; border-color: %6; }\n")
             .arg(css(Role::accent), css(Role::outline), rgba(overlay(transparent, accent, 0.08)),
                  rgba(overlay(transparent, accent, 0.1)), rgba(disabledForeground()),
                  rgba(overlayBorder()));
    // Text fields: filled, radius 8, a 1-wide outline border at rest and a
    // 2-wide focus-ring border when focused (the padding keeps the text still).
    // The focused field's fill reaches its edge and the ring is painted over
    // it (ringWhenFocused): the style sheet would paint a translucent border edge
    // by edge and corner by corner, twice where they meet.
    s += QStringLiteral(
             "QLineEdit, QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %6px;"
             " padding: 8px 12px; font-size: 16px; selection-background-color: %4; selection-color: %5;"
             " lineedit-password-character: 8226; }\n"
             "QLineEdit[dense=\"true\"] { padding: 4px 12px; }\n"
             "QLineEdit:focus, QPlainTextEdit:focus { border: none; padding: 9px 13px; }\n"
             "QLineEdit[dense=\"true\"]:focus { padding: 5px 13px; }\n")
             .arg(css(Role::inputFill), css(Role::text), css(Role::outline), css(Role::accent), css(Role::onAccent))
             .arg(fieldRadius);
    s += QStringLiteral("QLabel[kind=\"fieldLabel\"] { color: %1; font-size: 12px; }\n").arg(css(Role::muted));
    s += QStringLiteral("QLabel[kind=\"fieldHelp\"] { color: %1; font-size: 11px; }\n").arg(css(Role::muted));
    // The log box: input fill, a 1-wide outline border, radius 8.
    s += QStringLiteral("QFrame[kind=\"logbox\"] { background: %1; border: 1px solid %2; border-radius: %3px; }\n")
             .arg(css(Role::inputFill), css(Role::outline))
             .arg(fieldRadius);
    // Dialogs: the surface colour, the toolkit's default shape.
    s += QStringLiteral("QFrame[kind=\"dialog\"] { background: %1; border: none; border-radius: 28px; }\n")
             .arg(css(Role::surface));
    s += QStringLiteral("QFrame[kind=\"divider\"] { background: %1; }\n").arg(css(Role::outline));
    // Areas that only scroll what they hold show what lies behind them.
    s += QStringLiteral("QScrollArea[kind=\"plain\"], QScrollArea[kind=\"plain\"] > QWidget > QWidget { background: "
                        "transparent; border: none; }\n");
    // Scroll bars: a muted thumb on nothing, as the dark scheme draws them.
    QColor thumb = colour(Role::muted);
    thumb.setAlphaF(0.5f);
    QColor thumbHover = colour(Role::muted);
    thumbHover.setAlphaF(0.8f);
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; border: none; }\n"
             "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px; border: none; }\n"
             "QScrollBar::handle { background: %1; border-radius: 3px; margin: 2px; }\n"
             "QScrollBar::handle:vertical { min-height: 24px; }\n"
             "QScrollBar::handle:horizontal { min-width: 24px; }\n"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
             .arg(rgba(thumb), rgba(thumbHover));
    // The menu bar and its menus: the toolkit's dark defaults from the scheme,
    // surface with text, and the text colour's hover overlay on the item under the pointer.
    const QColor surface = colour(Role::surface);
    const QColor text = colour(Role::text);
    s += QStringLiteral(
             "QMenuBar { background: %1; color: %2; border-bottom: 1px solid %3; }\n"
             "QMenuBar::item { background: transparent; padding: 4px 10px; }\n"
             "QMenuBar::item:selected, QMenuBar::item:pressed { background: %4; }\n"
             "QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px 0px; }\n"
             "QMenu::item { padding: 6px 24px 6px 16px; background: transparent; }\n"
             "QMenu::item:selected { background: %4; }\n"
             "QMenu::item:disabled { color: %5; }\n"
             "QMenu::separator { height: 1px; background: %3; margin: 4px 0px; }\n")
             .arg(css(Role::surface), css(Role::text), css(Role::outline), rgba(overlay(surface, text, 0.08)),
                  rgba(disabledForeground()));
    return s;
}

QPalette paletteFor() {
    QPalette p;
    const QColor text = colour(Role::text);
    const QColor muted = colour(Role::muted);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Window, colour(Role::background));
        p.setColor(g, QPalette::WindowText, g == QPalette::Disabled ? muted : text);
        p.setColor(g, QPalette::Base, colour(Role::inputFill));
        p.setColor(g, QPalette::AlternateBase, colour(Role::surface));
        p.setColor(g, QPalette::Text, g == QPalette::Disabled ? muted : text);
        p.setColor(g, QPalette::PlaceholderText, muted);
        p.setColor(g, QPalette::Button, colour(Role::surface));
        p.setColor(g, QPalette::ButtonText, g == QPalette::Disabled ? muted : text);
        p.setColor(g, QPalette::BrightText, colour(Role::error));
        p.setColor(g, QPalette::Highlight, colour(Role::accent));
        p.setColor(g, QPalette::HighlightedText, colour(Role::onAccent));
        p.setColor(g, QPalette::Link, colour(Role::accent));
        p.setColor(g, QPalette::LinkVisited, colour(Role::accent));
        p.setColor(g, QPalette::ToolTipBase, colour(Role::surface));
        p.setColor(g, QPalette::ToolTipText, text);
        p.setColor(g, QPalette::Light, colour(Role::inputFill));
        p.setColor(g, QPalette::Midlight, colour(Role::inputFill));
        p.setColor(g, QPalette::Mid, colour(Role::outline));
        p.setColor(g, QPalette::Dark, colour(Role::outline));
        p.setColor(g, QPalette::Shadow, colour(Role::background));
    }
    return p;
}

// The ring of the text fields given to ringWhenFocused: one object serves them all.
class FieldRing : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* field = static_cast<QWidget*>(watched);
        if (!field->hasFocus()) return false;
        // The field's own handler first (QObject's event() is public), then the ring on top.
        static_cast<QObject*>(field)->event(event);
        QPainter p(field);
        paintFocusRing(p, QRectF(field->rect()), fieldRadius);
        return true;
    }
};

}  // namespace

void paintFocusRing(QPainter& painter, const QRectF& outer, qreal radius) {
    QPainterPath ring;  // odd-even: the inner shape is the ring's hole
    ring.addRoundedRect(outer, radius, radius);
    ring.addRoundedRect(outer.adjusted(2, 2, -2, -2), radius - 2, radius - 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(ring, colour(Role::focusRing));
    painter.restore();
}

void ringWhenFocused(QWidget* field) {
    static QPointer<FieldRing> ring;
    if (!ring) ring = new FieldRing(qApp);
    field->installEventFilter(ring);
}

QColor colour(Role role) { return QColor::fromRgba(argb(role)); }

QString css(Role role) { return rgba(colour(role)); }

QColor disabledForeground() {
    QColor c = colour(Role::text);
    c.setAlphaF(0.38f);
    return c;
}

QColor barrierColour() { return QColor(0, 0, 0, 138); }

TextStyle ProbeTheme::style(TextRole role) const {
    // The Material Design 3 type scale: size, weight, letter spacing, line height.
    switch (role) {
    case TextRole::displayLarge: return {57, 400, -0.25, 64.0 / 57};
    case TextRole::displayMedium: return {45, 400, 0, 52.0 / 45};
    case TextRole::displaySmall: return {36, 400, 0, 44.0 / 36};
    case TextRole::headlineLarge: return {32, 400, 0, 40.0 / 32};
    case TextRole::headlineMedium: return {28, 400, 0, 36.0 / 28};
    case TextRole::headlineSmall: return {24, 400, 0, 1.33};
    case TextRole::titleLarge: return {22, 400, 0, 28.0 / 22};
    case TextRole::titleMedium: return {16, 500, 0.15, 1.5};
    case TextRole::titleSmall: return {14, 500, 0.1, 1.43};
    case TextRole::bodyLarge: return {16, 400, 0.5, 1.5};
    case TextRole::bodyMedium: return {14, 400, 0.25, 1.43};
    case TextRole::bodySmall: return {12, 400, 0.4, 1.33};
    case TextRole::labelLarge: return {14, 500, 0.1, 1.43};
    case TextRole::labelMedium: return {12, 500, 0.5, 16.0 / 12};
    case TextRole::labelSmall: return {11, 500, 0.5, 16.0 / 11};
    }
    return {};
}

QFont ProbeTheme::font(TextRole role) const {
    const TextStyle s = style(role);
    QFont f;
    // The medium face names itself "Nunito Medium" rather than a weight of
    // "Nunito"; a medium role asks for it first.
    QStringList families = fontFamilies;
    if (s.weight >= 500 && !families.isEmpty()) families.prepend(families.first() + QStringLiteral(" Medium"));
    f.setFamilies(families);
    f.setPixelSize(s.size);
    f.setWeight(QFont::Weight(s.weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, s.letterSpacing);
    return f;
}

namespace {

// Adds a font file built into the program; its families, none when the build had no such file.
QStringList addBuiltInFont(const QString& resource) {
    if (!QFile::exists(resource)) return {};
    return QFontDatabase::applicationFontFamilies(QFontDatabase::addApplicationFont(resource));
}

// The Nunito faces (regular and medium: the weights that the type scale's
// roles use); Chinese glyphs come from the system's CJK font.
void loadTextFonts() {
    static const bool loaded = [] {
        for (const char* face : {":/zerafin/fonts/nunito-400", ":/zerafin/fonts/nunito-500"}) addBuiltInFont(QString::fromLatin1(face));
        return true;
    }();
    (void)loaded;
}

}  // namespace

ProbeTheme probeTheme() {
    loadTextFonts();
    ProbeTheme t;
    t.fontFamilies = {QStringLiteral("Nunito"), defaultFamily()};
    t.palette = paletteFor();
    t.styleSheet = themeStyleSheet();
    return t;
}

void applyTheme(QWidget* root, const ProbeTheme& theme) {
    // Fusion draws what the style sheet leaves alone from the palette alone,
    // whatever the system's appearance.
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    // The theme is the application's: it reaches what the root's tree does not
    // hold as well, such as the host window's menu bar and the send dialog
    // laid over that window.
    root->setAttribute(Qt::WA_WindowPropagation);
    QApplication::setPalette(theme.palette);
    QApplication::setFont(theme.font(TextRole::bodyMedium));
    root->setPalette(theme.palette);
    root->setFont(theme.font(TextRole::bodyMedium));
    // Setting the same sheet again would restyle every widget for nothing.
    if (qApp->styleSheet() != theme.styleSheet) qApp->setStyleSheet(theme.styleSheet);
}

QFont logFont() {
    QFont f(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(logFontSize);
    return f;
}

QString iconFamily() {
    static const QString family = [] {
        const QStringList families = addBuiltInFont(QStringLiteral(":/zerafin/fonts/material-icons"));
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return family;
}

QString glyphText(Glyph glyph) {
    // The icon font is the Google Material Icons web font, whose code points
    // differ from those of the icon font bundled with mobile toolkits; each
    // role takes the web font's glyph of the same name.
    char32_t cp = 0;
    switch (glyph) {
    case Glyph::emptyBus: cp = 0xE4FA; break;  // usb_off
    case Glyph::radioOn: cp = 0xE837; break;   // radio_button_checked
    case Glyph::radioOff: cp = 0xE836; break;  // radio_button_unchecked
    case Glyph::scan: cp = 0xF04E; break;      // radar
    case Glyph::stop: cp = 0xEF71; break;      // stop_circle
    case Glyph::send: cp = 0xE163; break;      // send
    case Glyph::tick: cp = 0xE86C; break;      // check_circle
    }
    return QString::fromUcs4(&cp, 1);
}

QIcon glyphIcon(Glyph glyph, int size, const QColor& normal, const QColor& disabled) {
    QIcon icon;
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    for (auto [mode, c] : {std::pair{QIcon::Normal, normal}, std::pair{QIcon::Disabled, disabled},
                           std::pair{QIcon::Active, normal}, std::pair{QIcon::Selected, normal}}) {
        QPixmap pm(QSize(size, size) * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        QFont f(iconFamily());
        f.setPixelSize(size);
        p.setFont(f);
        p.setPen(c);
        p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, glyphText(glyph));
        p.end();
        icon.addPixmap(pm, mode);
    }
    return icon;
}

}  // namespace zerafin::window
