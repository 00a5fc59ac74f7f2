#pragma once

#include "engine/attached.h"
#include "window/page_state.h"
#include "window/theme.h"

#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

namespace zerafin::window {

// Text in one type-scale role and one colour role. It wraps at word
// boundaries, and inside a word that is longer than the line (a camera name,
// a path), so it is never wider than what holds it. Its lines stand at the
// role's line height whatever font draws the glyphs. A text made selectable
// can be selected by mouse and keyboard and copied; any other text lets
// presses through to what holds it.
class TextLabel : public QWidget {
    Q_OBJECT
public:
    TextLabel(const QString& text, TextRole role, Role colourRole, QWidget* parent = nullptr);
    ~TextLabel() override;
    void setPlainText(const QString& text);
    const QString& plainText() const { return m_text; }
    TextRole textRole() const { return m_role; }
    Role colourRole() const { return m_colour; }
    // Horizontal alignment of each line: the start edge unless set.
    void setAlignment(Qt::Alignment alignment);
    void setTextInteractionFlags(Qt::TextInteractionFlags flags);
    Qt::TextInteractionFlags textInteractionFlags() const { return m_interaction; }
    QString selectedText() const;
    // The distance between two lines, in pixels.
    int lineHeight() const { return m_lineHeight; }
    // Lines of the text at `width`.
    int lineCount(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Laid;
    std::unique_ptr<Laid> layOut(int width) const;
    // The text laid out at `width`; kept for the last width asked (in the
    // end, the width the text has, which painting uses).
    const Laid& laidOut(int width) const;
    void remember(int width, int lines) const;
    void forget();
    bool selectable() const { return m_interaction & Qt::TextSelectableByMouse; }
    int positionAt(QPointF p) const;
    // The paragraph (between line feeds) that holds `position`, as [from, to).
    std::pair<int, int> paragraphAt(int position) const;
    void select(int anchor, int cursor);
    void copySelection(bool toClipboard) const;

    QString m_text;
    TextRole m_role;
    Role m_colour;
    QFont m_font;
    int m_lineHeight;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    Qt::TextInteractionFlags m_interaction = Qt::NoTextInteraction;
    int m_anchor = 0;
    int m_cursor = 0;
    bool m_dragging = false;
    // The whole text is selected because Tab brought the focus, and no more.
    bool m_selectedByTab = false;
    // The last double-click, by the events' clock and place: a press soon
    // after it, near it, is a triple-click.
    quint64 m_doubleClickTime = 0;
    QPointF m_doubleClickAt;
    bool m_doubleClicked = false;
    // A triple-clicked line is kept until the pointer really moves from
    // where it was pressed; a drag from there then selects as any drag does.
    bool m_holdingLine = false;
    QPointF m_pressAt;
    mutable std::unique_ptr<Laid> m_laid;
    mutable QHash<int, int> m_lines;  // lines by width, of this text
    mutable int m_natural = -1;       // the width the text asks for
};

// One glyph of the icon font, in a colour role, at a size.
class GlyphView : public QWidget {
    Q_OBJECT
public:
    GlyphView(Glyph glyph, int size, Role colourRole, QWidget* parent = nullptr);
    Glyph glyph() const { return m_glyph; }
    Role colourRole() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Glyph m_glyph;
    int m_size;
    Role m_colour;
};

// A circular progress spinner without a value, in the accent colour.
class Spinner : public QWidget {
    Q_OBJECT
public:
    Spinner(int size, qreal stroke, QWidget* parent = nullptr);
    qreal strokeWidth() const { return m_stroke; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    qreal m_stroke;
    int m_angle = 0;
    QTimer m_timer;
};

// A frameless scroll area that shows what lies behind it and never takes the
// keyboard focus; it scrolls vertically only, and scrolls into view whatever
// of its content the keyboard moves the focus to.
class PlainScroll : public QScrollArea {
    Q_OBJECT
public:
    PlainScroll(const QString& name, QWidget* parent);
    ~PlainScroll() override;

private:
    class FocusFollower : public QObject {
    public:
        using QObject::QObject;
        bool eventFilter(QObject* watched, QEvent* event) override;
    };
    FocusFollower* m_follower = nullptr;
};

// A frame that carries the keyboard's focus ring: while its focus mark is
// set, the ring is painted just inside its edge, over what the frame paints.
class RingFrame : public QFrame {
    Q_OBJECT
public:
    explicit RingFrame(qreal radius, QWidget* parent = nullptr);
    void setFocusMark(bool on);
    bool focusMark() const { return m_focusMark; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
    bool m_focusMark = false;
};

// Sets the "focusRing" property that the theme draws the keyboard's focus
// mark by, on a focus event of `w`: on while the keyboard moves the focus.
// A mouse press on `w` ends that and clears the mark wherever it is.
void markFocus(QWidget* w, QEvent* event);

// A push button that Enter presses as well as Space, with the focus mark of the keyboard.
class ThemedButton : public QPushButton {
    Q_OBJECT
public:
    explicit ThemedButton(const QString& label, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

// Buttons by the theme's kinds: "filled", "text", "outlined".
QPushButton* makeButton(const QString& kind, const QString& label, QWidget* parent);
void setButtonGlyph(QPushButton* button, Glyph glyph, int size = 18);

// One camera of the list: a card holding one list row.
class CameraRow : public QWidget {
    Q_OBJECT
public:
    CameraRow(const Attached& camera, int index, bool selected, bool enabled, std::function<void()> onTap,
              QWidget* parent = nullptr);
    bool selected() const { return m_selected; }
    // The part that takes presses and the keyboard focus: the whole row inside its card.
    RingFrame* tile() const { return m_tile; }
    bool tappable() const { return bool(m_onTap); }
    QString title() const;
    QString status() const;
    GlyphView* leading() const { return m_leading; }
    // The row's status line.
    static QString statusLine(const Attached& camera);

signals:
    // An arrow key asks for the row before (-1) or after (+1) this one.
    void stepRequested(int step);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_selected;
    std::function<void()> m_onTap;
    RingFrame* m_tile = nullptr;
    GlyphView* m_leading = nullptr;
    TextLabel* m_title = nullptr;
    TextLabel* m_subtitle = nullptr;
};

// The camera list: the empty-bus card, or one row per camera, then "Look again".
class FoundCameras : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        QList<Attached> found;
        int picked = 0;
        bool enabled = true;
        bool canRescan = true;  // "onRescan" is set
        bool operator==(const Inputs&) const = default;
    };
    FoundCameras(const Inputs& inputs, std::function<void(int)> onPick, std::function<void()> onRescan,
                 QWidget* parent = nullptr);
    const Inputs& inputs() const { return m_inputs; }

private:
    Inputs m_inputs;
};

// The action row: scan, stop, send, spinner.
class Controls : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        Stage stage = Stage::idle;
        bool pendingFiles = false;
        bool stopPending = false;
        bool canSweep = false;
        bool operator==(const Inputs&) const = default;
    };
    Controls(const Inputs& inputs, std::function<void()> onSweep, std::function<void()> onStop,
             std::function<void()> onSend, QWidget* parent = nullptr);
    const Inputs& inputs() const { return m_inputs; }

private:
    Inputs m_inputs;
};

// The send panel's text for the files, by `partial`. Reads the file system.
QString sendPanelText(const QStringList& files, bool partial);

}  // namespace zerafin::window
