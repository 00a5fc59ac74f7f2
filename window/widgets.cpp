#include "window/widgets.h"

#include "engine/texts.h"
#include "window/text_pieces.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QEvent>
#include <QFocusEvent>
#include <QStyle>
#include <QStyleHints>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zerafin::window {

namespace {

const ProbeTheme& theme() {
    static const ProbeTheme t = probeTheme();
    return t;
}

}  // namespace

// ---- TextLabel ----

struct TextLabel::Laid {
    int width = -1;
    int lines = 0;
    // One layout per piece of the text: a paragraph (between line feeds), or
    // a bounded piece of a long one, so that a long text from outside costs
    // its length and no more. Each with the position of its first character
    // in the whole text.
    std::vector<std::pair<std::unique_ptr<QTextLayout>, int>> pieces;
};

TextLabel::TextLabel(const QString& text, TextRole role, Role colourRole, QWidget* parent)
    : QWidget(parent), m_role(role), m_colour(colourRole), m_font(theme().font(role)),
      m_lineHeight(qRound(theme().style(role).size * theme().style(role).lineHeight)) {
    setFont(m_font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setPlainText(text);
}

TextLabel::~TextLabel() = default;

void TextLabel::setPlainText(const QString& text) {
    if (text == m_text && m_laid) return;
    m_text = text;
    m_anchor = m_cursor = 0;
    m_doubleClicked = m_holdingLine = false;
    forget();
    updateGeometry();
    update();
}

void TextLabel::forget() {
    m_laid.reset();
    m_lines.clear();
    m_natural = -1;
}

void TextLabel::setAlignment(Qt::Alignment alignment) {
    m_alignment = alignment & Qt::AlignHorizontal_Mask;
    forget();
    update();
}

void TextLabel::setTextInteractionFlags(Qt::TextInteractionFlags flags) {
    m_interaction = flags;
    setFocusPolicy(flags & Qt::TextSelectableByKeyboard ? Qt::StrongFocus
                   : flags & Qt::TextSelectableByMouse  ? Qt::ClickFocus
                                                        : Qt::NoFocus);
    setCursor(selectable() ? Qt::IBeamCursor : Qt::ArrowCursor);
    if (!selectable()) select(0, 0);
}

std::unique_ptr<TextLabel::Laid> TextLabel::layOut(int width) const {
    auto laid = std::make_unique<Laid>();
    laid->width = width;
    if (m_text.isEmpty()) return laid;
    QTextOption option(m_alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    // Every line stands at the role's line height, its glyphs centred in it
    // by the role's own font, so that a line of Chinese glyphs (drawn from
    // another font) stands exactly where a line of Latin ones does.
    const QFontMetricsF fm(m_font);
    const qreal baseline = (m_lineHeight - (fm.ascent() + fm.descent())) / 2 + fm.ascent();
    int row = 0;
    qsizetype paragraph = 0;
    while (paragraph <= m_text.size()) {
        qsizetype end = m_text.indexOf(QLatin1Char('\n'), paragraph);
        if (end < 0) end = m_text.size();
        const QStringView text = QStringView(m_text).sliced(paragraph, end - paragraph);
        forEachPiece(text, [&](qsizetype start, qsizetype stop) {
            auto layout = std::make_unique<QTextLayout>(text.sliced(start, stop - start).toString(), m_font);
            layout->setTextOption(option);
            layout->setCacheEnabled(true);
            layout->beginLayout();
            for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
                line.setLineWidth(width);
                line.setPosition(QPointF(0, row * m_lineHeight + baseline - line.ascent()));
                ++row;
            }
            layout->endLayout();
            laid->pieces.emplace_back(std::move(layout), int(paragraph + start));
        });
        paragraph = end + 1;
    }
    laid->lines = row;
    return laid;
}

const TextLabel::Laid& TextLabel::laidOut(int width) const {
    width = std::max(width, 1);
    if (!m_laid || m_laid->width != width) {
        m_laid = layOut(width);
        remember(width, m_laid->lines);
    }
    return *m_laid;
}

void TextLabel::remember(int width, int lines) const {
    // A resize asks for a few widths at a time; a long resize would otherwise keep them all.
    if (m_lines.size() > 64) m_lines.clear();
    m_lines.insert(width, lines);
}

int TextLabel::lineCount(int width) const {
    width = std::max(width, 1);
    if (const auto known = m_lines.constFind(width); known != m_lines.cend()) return *known;
    return laidOut(width).lines;
}

int TextLabel::heightForWidth(int width) const { return lineCount(width) * m_lineHeight; }

QSize TextLabel::sizeHint() const {
    // As wide as the longest paragraph unbroken, up to a comfortable measure;
    // what holds the text gives it its real width. Measured once per text,
    // and without disturbing the layout at the width the text has.
    const QFontMetricsF fm(m_font);
    const int measure = int(fm.averageCharWidth() * 60);
    if (m_natural < 0) {
        qreal natural = 0;
        for (const QStringView paragraph : QStringView(m_text).split(QLatin1Char('\n'))) {
            // Beyond the measure the exact width does not matter.
            natural = std::max(natural, fm.horizontalAdvance(paragraph.first(std::min<qsizetype>(paragraph.size(), 4 * 60)).toString()));
        }
        m_natural = std::clamp(int(std::ceil(natural)) + 1, 1, measure);
    }
    if (!m_lines.contains(m_natural)) remember(m_natural, layOut(m_natural)->lines);
    return {m_natural, heightForWidth(m_natural)};
}

QSize TextLabel::minimumSizeHint() const {
    // Any width will do: a word longer than the line breaks inside.
    return {0, m_text.isEmpty() ? 0 : m_lineHeight};
}

void TextLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange) forget();
    QWidget::changeEvent(event);
}

void TextLabel::paintEvent(QPaintEvent* event) {
    const Laid& laid = laidOut(width());
    QPainter p(this);
    p.setPen(colour(m_colour));
    const int from = std::min(m_anchor, m_cursor);
    const int to = std::max(m_anchor, m_cursor);
    const QRectF area = event->rect();
    for (const auto& [layout, start] : laid.pieces) {
        const QRectF bounds = layout->boundingRect();
        if (bounds.bottom() < area.top() || bounds.top() > area.bottom()) continue;
        QList<QTextLayout::FormatRange> selections;
        const int len = int(layout->text().size());
        if (to > from && to > start && from < start + len) {
            QTextLayout::FormatRange range;
            range.start = std::max(from - start, 0);
            range.length = std::min(to - start, len) - range.start;
            range.format.setBackground(colour(Role::accent));
            range.format.setForeground(colour(Role::onAccent));
            selections << range;
        }
        layout->draw(&p, QPointF(0, 0), selections, area);
    }
}

int TextLabel::positionAt(QPointF point) const {
    // Lines stand one line height apart from the top: the row says which.
    const int row = std::max(0, int(std::floor(point.y() / m_lineHeight)));
    int first = 0;
    for (const auto& [layout, start] : laidOut(width()).pieces) {
        if (row < first + layout->lineCount()) return start + layout->lineAt(row - first).xToCursor(point.x());
        first += layout->lineCount();
    }
    return int(m_text.size());
}

std::pair<int, int> TextLabel::paragraphAt(int position) const {
    position = std::clamp(position, 0, int(m_text.size()));
    const int from = position > 0 ? int(m_text.lastIndexOf(QLatin1Char('\n'), position - 1)) + 1 : 0;
    const qsizetype to = m_text.indexOf(QLatin1Char('\n'), position);
    return {from, to < 0 ? int(m_text.size()) : int(to)};
}

void TextLabel::select(int anchor, int cursor) {
    m_selectedByTab = false;
    const int size = int(m_text.size());
    anchor = std::clamp(anchor, 0, size);
    cursor = std::clamp(cursor, 0, size);
    if (anchor == m_anchor && cursor == m_cursor) return;
    m_anchor = anchor;
    m_cursor = cursor;
    update();
}

QString TextLabel::selectedText() const {
    const int from = std::min(m_anchor, m_cursor);
    return m_text.mid(from, std::max(m_anchor, m_cursor) - from);
}

void TextLabel::copySelection(bool toClipboard) const {
    const QString text = selectedText();
    if (text.isEmpty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (toClipboard) {
        clipboard->setText(text, QClipboard::Clipboard);
    } else if (clipboard->supportsSelection()) {
        clipboard->setText(text, QClipboard::Selection);
    }
}

void TextLabel::mousePressEvent(QMouseEvent* event) {
    // A text that is only read is part of what holds it: the press goes there.
    if (!selectable() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    markFocus(this, event);
    // Timed by the events' own clock, as the platform timed the double-click.
    const QStyleHints* hints = QGuiApplication::styleHints();
    const bool triple = m_doubleClicked && event->timestamp() >= m_doubleClickTime &&
                        event->timestamp() - m_doubleClickTime < quint64(hints->mouseDoubleClickInterval()) &&
                        (event->position() - m_doubleClickAt).manhattanLength() < hints->startDragDistance();
    m_doubleClicked = false;
    const int at = positionAt(event->position());
    if (triple) {
        // The whole line: the paragraph, not the part of it that wrapped onto this row.
        const auto [from, to] = paragraphAt(at);
        select(from, to);
        copySelection(false);
        m_pressAt = event->position();
    } else {
        select((event->modifiers() & Qt::ShiftModifier) ? m_anchor : at, at);
    }
    m_holdingLine = triple;
    m_dragging = true;
    event->accept();
}

void TextLabel::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) {
        event->ignore();
        return;
    }
    if (m_holdingLine) {
        // A hand that trembles while releasing the third click keeps the line.
        if ((event->position() - m_pressAt).manhattanLength() < QGuiApplication::styleHints()->startDragDistance()) return;
        m_holdingLine = false;
        select(positionAt(m_pressAt), positionAt(event->position()));
        return;
    }
    select(m_anchor, positionAt(event->position()));
}

void TextLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_dragging) {
        event->ignore();
        return;
    }
    m_dragging = false;
    m_holdingLine = false;
    copySelection(false);
}

void TextLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!selectable()) {
        event->ignore();
        return;
    }
    m_doubleClicked = true;
    m_doubleClickTime = event->timestamp();
    m_doubleClickAt = event->position();
    const int at = positionAt(event->position());
    // A line that is an absolute path on its own (the files to e-mail after a
    // failed send) is taken whole: its folders may hold spaces, and its
    // wrapped rows are one path.
    if (const auto [start, end] = paragraphAt(at); start < end && m_text.at(start) == QLatin1Char('/')) {
        select(start, end);
        copySelection(false);
        return;
    }
    // Elsewhere the word under the pointer; a file name counts as one word.
    auto inWord = [this](int i) {
        const QChar c = m_text.at(i);
        return !c.isSpace() && c != QLatin1Char(',');
    };
    int from = at;
    int to = at;
    while (from > 0 && inWord(from - 1)) --from;
    while (to < m_text.size() && inWord(to)) ++to;
    select(from, to);
    copySelection(false);
}

void TextLabel::keyPressEvent(QKeyEvent* event) {
    if (!(m_interaction & Qt::TextSelectableByKeyboard)) {
        event->ignore();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copySelection(true);
    } else if (event->matches(QKeySequence::SelectAll)) {
        select(0, int(m_text.size()));
    } else if (event->matches(QKeySequence::SelectPreviousChar) || event->matches(QKeySequence::SelectNextChar)) {
        const bool back = event->matches(QKeySequence::SelectPreviousChar);
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, m_text);
        graphemes.setPosition(m_cursor);
        const qsizetype next = back ? graphemes.toPreviousBoundary() : graphemes.toNextBoundary();
        if (next >= 0) select(m_anchor, int(next));
    } else if (event->matches(QKeySequence::SelectStartOfDocument)) {
        select(m_anchor, 0);
    } else if (event->matches(QKeySequence::SelectEndOfDocument)) {
        select(m_anchor, int(m_text.size()));
    } else {
        event->ignore();
        return;
    }
    event->accept();
}

void TextLabel::focusInEvent(QFocusEvent* event) {
    // Reached by Tab, the whole text is selected, as a field's is: that shows
    // where the focus is, and Ctrl+C takes the text at once.
    const Qt::FocusReason reason = event->reason();
    if (selectable() && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) {
        select(0, int(m_text.size()));
        m_selectedByTab = true;
    }
    markFocus(this, event);
    QWidget::focusInEvent(event);
}

void TextLabel::focusOutEvent(QFocusEvent* event) {
    // The whole text, selected only to show where Tab had put the focus,
    // goes with the focus, so that it does not look focused still; a
    // selection the user made stays. The window losing the focus keeps it.
    const Qt::FocusReason reason = event->reason();
    if (m_selectedByTab && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) select(0, 0);
    QWidget::focusOutEvent(event);
}

void TextLabel::contextMenuEvent(QContextMenuEvent* event) {
    if (!selectable()) {
        event->ignore();
        return;
    }
    // Shown without a loop of its own, so that nothing here outlives the label.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QStringLiteral("Copy"), this, [this] { copySelection(true); });
    copy->setEnabled(!selectedText().isEmpty());
    menu->addAction(QStringLiteral("Select All"), this, [this] { select(0, int(m_text.size())); });
    menu->popup(event->globalPos());
}

// ---- GlyphView ----

GlyphView::GlyphView(Glyph glyph, int size, Role colourRole, QWidget* parent)
    : QWidget(parent), m_glyph(glyph), m_size(size), m_colour(colourRole) {
    setFixedSize(size, size);
}

void GlyphView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f(iconFamily());
    f.setPixelSize(m_size);
    p.setFont(f);
    p.setPen(colour(m_colour));
    p.drawText(rect(), Qt::AlignCenter, glyphText(m_glyph));
}

// ---- Spinner ----

Spinner::Spinner(int size, qreal stroke, QWidget* parent) : QWidget(parent), m_stroke(stroke) {
    setFixedSize(size, size);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour(Role::accent), m_stroke);
    pen.setCapStyle(Qt::SquareCap);
    p.setPen(pen);
    const qreal inset = m_stroke / 2;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // An arc that grows and shrinks while it turns.
    const int sweep = 60 + int(200 * (0.5 + 0.5 * std::sin(m_angle * M_PI / 180.0)));
    p.drawArc(r, -m_angle * 16 * 2, sweep * 16);
}

void Spinner::showEvent(QShowEvent*) { m_timer.start(); }
void Spinner::hideEvent(QHideEvent*) { m_timer.stop(); }

// ---- Buttons ----

namespace {
// Whether the keyboard moves the focus: Tab, Shift+Tab and shortcuts turn
// the focus marks on, a click turns them off, as on the desktop this program
// comes from (a click never draws a focus mark).
bool& keyboardFocusMode() {
    static bool on = false;
    return on;
}

void showFocusMark(QWidget* w, bool on) {
    if (w->property("focusRing").toBool() == on) return;
    w->setProperty("focusRing", on);
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}
}  // namespace

void markFocus(QWidget* w, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // A click ends the keyboard's turn; the focus it leaves loses its mark.
        keyboardFocusMode() = false;
        if (QWidget* focused = QApplication::focusWidget()) showFocusMark(focused, false);
        return;
    case QEvent::FocusIn:
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason: keyboardFocusMode() = true; break;
        case Qt::MouseFocusReason: keyboardFocusMode() = false; break;
        default: break;
        }
        showFocusMark(w, keyboardFocusMode());
        return;
    case QEvent::FocusOut: showFocusMark(w, false); return;
    default: return;
    }
}

RingFrame::RingFrame(qreal radius, QWidget* parent) : QFrame(parent), m_radius(radius) {}

void RingFrame::setFocusMark(bool on) {
    if (m_focusMark == on) return;
    m_focusMark = on;
    update();
}

void RingFrame::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (!m_focusMark) return;
    QPainter p(this);
    paintFocusRing(p, QRectF(rect()), m_radius);
}

PlainScroll::PlainScroll(const QString& name, QWidget* parent) : QScrollArea(parent) {
    setObjectName(name);
    setProperty("kind", "plain");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The view follows the keyboard: what Tab, Shift+Tab, an arrow or a
    // shortcut moves the focus to is scrolled into view. Focus that the
    // program puts back after a rebuild, or that a window gets when it is
    // activated, moves nothing: the page moves only when the user moves it.
    // The follower watches the whole application (a focus event goes to the
    // widget that gets the focus), apart from this area's own event filter.
    m_follower = new FocusFollower(this);
    qApp->installEventFilter(m_follower);
}

PlainScroll::~PlainScroll() { qApp->removeEventFilter(m_follower); }

bool PlainScroll::FocusFollower::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
    auto* area = static_cast<PlainScroll*>(parent());
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    auto* w = static_cast<QWidget*>(watched);
    if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason) &&
        area->widget() && area->widget()->isAncestorOf(w)) {
        area->ensureWidgetVisible(w, 0, 16);
    }
    return false;
}

ThemedButton::ThemedButton(const QString& label, QWidget* parent) : QPushButton(label, parent) {}

void ThemedButton::focusInEvent(QFocusEvent* event) {
    markFocus(this, event);
    QPushButton::focusInEvent(event);
}

void ThemedButton::focusOutEvent(QFocusEvent* event) {
    markFocus(this, event);
    QPushButton::focusOutEvent(event);
}

void ThemedButton::mousePressEvent(QMouseEvent* event) {
    markFocus(this, event);
    QPushButton::mousePressEvent(event);
}

void ThemedButton::keyPressEvent(QKeyEvent* event) {
    // Enter presses a focused button, as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (isEnabled() && !event->isAutoRepeat()) click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

QPushButton* makeButton(const QString& kind, const QString& label, QWidget* parent) {
    auto* b = new ThemedButton(label, parent);
    // As on the desktop this program comes from, a click presses a button
    // without taking the keyboard's focus to it.
    b->setFocusPolicy(Qt::TabFocus);
    b->setProperty("kind", kind);
    b->setCursor(Qt::PointingHandCursor);
    QFont f = theme().font(TextRole::labelLarge);
    b->setFont(f);
    return b;
}

void setButtonGlyph(QPushButton* button, Glyph glyph, int size) {
    const QString kind = button->property("kind").toString();
    QColor normal = colour(Role::accent);
    QColor disabled = disabledForeground();
    if (kind == QLatin1String("filled")) {
        normal = colour(Role::onAccent);
        disabled = colour(Role::muted);
    }
    QIcon icon = glyphIcon(glyph, size, normal, disabled);
    if (glyph == Glyph::send && QGuiApplication::isRightToLeft()) {
        // The send arrow points the way the text runs.
        QIcon mirrored;
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
            const QPixmap pm = icon.pixmap(QSize(size, size), mode);
            mirrored.addPixmap(pm.transformed(QTransform().scale(-1, 1)), mode);
        }
        icon = mirrored;
    }
    button->setIcon(icon);
    button->setIconSize(QSize(size, size));
}

// ---- CameraRow ----

QString CameraRow::statusLine(const Attached& camera) {
    if (!camera.answers()) {
        return _t(QStringLiteral("Found, but it did not answer. Try another cable or port."),
                  QStringLiteral("找到了,但它没有应答。换一根线或另一个口试试。"));
    }
    QStringList parts;
    parts << (camera.known() ? _t(QStringLiteral("Already supported."), QStringLiteral("已经支持。"))
                             : _t(QStringLiteral("New to us. A scan is what makes it supportable."),
                                  QStringLiteral("我们还没见过它。扫描一次才能让它被支持。")));
    if (camera.usb() == 2) {
        parts << _t(QStringLiteral("On a USB 2 port, so it will read at half speed."),
                    QStringLiteral("插在 USB 2 口上,读取速度会减半。"));
    }
    return parts.join(QStringLiteral("  "));
}

CameraRow::CameraRow(const Attached& camera, int index, bool selected, bool enabled, std::function<void()> onTap,
                     QWidget* parent)
    : QWidget(parent), m_selected(selected), m_onTap(enabled ? std::move(onTap) : std::function<void()>()) {
    setObjectName(QStringLiteral("cameraRow"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 8);
    outer->setSpacing(0);

    auto* card = new QFrame(this);
    card->setProperty("kind", "card");
    outer->addWidget(card);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(1, 1, 1, 1);

    m_tile = new RingFrame(rowRadius, card);
    m_tile->setProperty("kind", "row");
    m_tile->setProperty("selected", selected);
    m_tile->setObjectName(QStringLiteral("cameraTile"));
    m_tile->setProperty("row", index);
    cardLayout->addWidget(m_tile);
    if (m_onTap) {
        m_tile->setCursor(Qt::PointingHandCursor);
        // A row that can be picked is a stop of the keyboard's tour; a click
        // picks it without drawing the keyboard's focus ring.
        m_tile->setFocusPolicy(Qt::TabFocus);
    }
    m_tile->installEventFilter(this);

    auto* row = new QHBoxLayout(m_tile);
    row->setContentsMargins(14, 6, 22, 6);  // 16, 8, 24, 8 inside the 2-wide ring
    row->setSpacing(16);
    m_leading = new GlyphView(selected ? Glyph::radioOn : Glyph::radioOff, 24, selected ? Role::accent : Role::muted, m_tile);
    m_leading->setObjectName(QStringLiteral("radio"));
    row->addWidget(m_leading, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    m_title = new TextLabel(camera.title(), TextRole::bodyLarge, Role::text, m_tile);
    m_title->setObjectName(QStringLiteral("cameraTitle"));
    m_subtitle = new TextLabel(statusLine(camera), TextRole::bodyMedium, Role::text, m_tile);
    m_subtitle->setObjectName(QStringLiteral("cameraStatus"));
    // The icon and the texts are part of the row: a press anywhere on them is a press on the row.
    for (QWidget* part : std::initializer_list<QWidget*>{m_leading, m_title, m_subtitle}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    column->addWidget(m_title);
    column->addWidget(m_subtitle);
    row->addLayout(column, 1);
}

QString CameraRow::title() const { return m_title->plainText(); }
QString CameraRow::status() const { return m_subtitle->plainText(); }

bool CameraRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_tile) return QWidget::eventFilter(watched, event);
    markFocus(m_tile, event);
    // The ring follows the mark, which a press elsewhere may clear too.
    if (event->type() == QEvent::DynamicPropertyChange) m_tile->setFocusMark(m_tile->property("focusRing").toBool());
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && m_tile->rect().contains(me->position().toPoint()) && m_onTap) {
            m_onTap();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && m_onTap) {
        auto* ke = static_cast<QKeyEvent*>(event);
        switch (ke->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Select:
            if (!ke->isAutoRepeat()) m_onTap();
            return true;
        case Qt::Key_Up:
        case Qt::Key_Left:
            emit stepRequested(-1);
            return true;
        case Qt::Key_Down:
        case Qt::Key_Right:
            emit stepRequested(1);
            return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- FoundCameras ----

FoundCameras::FoundCameras(const Inputs& inputs, std::function<void(int)> onPick, std::function<void()> onRescan,
                           QWidget* parent)
    : QWidget(parent), m_inputs(inputs) {
    setObjectName(QStringLiteral("foundCameras"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* lookAgain = makeButton(QStringLiteral("text"), _t(QStringLiteral("Look again"), QStringLiteral("再找一次")), this);
    lookAgain->setObjectName(QStringLiteral("lookAgain"));
    lookAgain->setEnabled(inputs.canRescan);
    if (inputs.canRescan) connect(lookAgain, &QPushButton::clicked, this, [onRescan] { onRescan(); });

    if (inputs.found.isEmpty()) {
        auto* card = new QFrame(this);
        card->setObjectName(QStringLiteral("emptyBusCard"));
        card->setProperty("kind", "card");
        column->addWidget(card);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(0);
        auto* icon = new GlyphView(Glyph::emptyBus, 24, Role::muted, card);
        icon->setObjectName(QStringLiteral("emptyBusIcon"));
        row->addWidget(icon, 0, Qt::AlignVCenter);
        row->addSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* first = new TextLabel(_t(QStringLiteral("Nothing on the USB bus yet."), QStringLiteral("USB 上还没有设备。")),
                                    TextRole::bodyMedium, Role::text, card);
        first->setObjectName(QStringLiteral("emptyBusTitle"));
        texts->addWidget(first);
        texts->addSpacing(4);
        auto* second = new TextLabel(
            _t(QStringLiteral("This watches for a camera and will show it the moment it appears. If it does not: a "
                              "charge-only cable is the usual reason, then a hub or dock -- try a data cable straight "
                              "into this Mac."),
               QStringLiteral("这里一直在等相机出现,插上就会自己显示。如果一直不出现:最常见的是那根线只能充电不能传数据,"
                              "其次是扩展坞或 hub——换一根数据线直接插在电脑上试试。")),
            TextRole::bodySmall, Role::muted, card);
        second->setObjectName(QStringLiteral("emptyBusHelp"));
        texts->addWidget(second);
        row->addLayout(texts, 1);
        row->addSpacing(8);
        row->addWidget(lookAgain, 0, Qt::AlignVCenter);
        return;
    }

    std::vector<CameraRow*> rows;
    for (int i = 0; i < inputs.found.size(); ++i) {
        auto* row = new CameraRow(inputs.found.at(i), i, i == inputs.picked, inputs.enabled, [onPick, i] { onPick(i); }, this);
        column->addWidget(row);
        rows.push_back(row);
    }
    // Arrow keys move to the next row and pick it, as in a group of radio buttons.
    for (size_t i = 0; i < rows.size(); ++i) {
        connect(rows[i], &CameraRow::stepRequested, this, [rows, i, onPick](int step) {
            const long next = long(i) + step;
            if (next < 0 || next >= long(rows.size())) return;
            rows[size_t(next)]->tile()->setFocus(Qt::TabFocusReason);
            onPick(int(next));
        });
    }
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->addStretch(1);
    line->addWidget(lookAgain, 0, Qt::AlignVCenter);
    column->addLayout(line);
}

// ---- Controls ----

Controls::Controls(const Inputs& in, std::function<void()> onSweep, std::function<void()> onStop,
                   std::function<void()> onSend, QWidget* parent)
    : QWidget(parent), m_inputs(in) {
    setObjectName(QStringLiteral("controls"));
    const bool busy = cameraBusy(in.stage);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* scan = makeButton(QStringLiteral("filled"), _t(QStringLiteral("Scan the camera"), QStringLiteral("扫描相机")), this);
    scan->setObjectName(QStringLiteral("scanButton"));
    setButtonGlyph(scan, Glyph::scan);
    scan->setEnabled(in.canSweep && !busy);
    connect(scan, &QPushButton::clicked, this, [onSweep] { onSweep(); });
    row->addWidget(scan, 0, Qt::AlignVCenter);

    if (in.stage == Stage::sweeping) {
        row->addSpacing(12);
        auto* stop = makeButton(QStringLiteral("outlined"),
                                in.stopPending ? _t(QStringLiteral("Stopping…"), QStringLiteral("正在停止…"))
                                               : _t(QStringLiteral("Stop scan"), QStringLiteral("停止扫描")),
                                this);
        stop->setObjectName(QStringLiteral("stopButton"));
        setButtonGlyph(stop, Glyph::stop);
        stop->setEnabled(!in.stopPending);
        if (!in.stopPending) connect(stop, &QPushButton::clicked, this, [onStop] { onStop(); });
        row->addWidget(stop, 0, Qt::AlignVCenter);
    }
    row->addSpacing(12);
    if (offersSending(in.stage, in.pendingFiles)) {
        auto* send = makeButton(QStringLiteral("filled"), _t(QStringLiteral("Send to Quorel"), QStringLiteral("发送给澜驿")), this);
        send->setObjectName(QStringLiteral("sendButton"));
        setButtonGlyph(send, Glyph::send);
        send->setEnabled(in.stage != Stage::sending);
        connect(send, &QPushButton::clicked, this, [onSend] { onSend(); });
        row->addWidget(send, 0, Qt::AlignVCenter);
    }
    row->addSpacing(12);
    if (busy) {
        auto* spinner = new Spinner(18, 2, this);
        spinner->setObjectName(QStringLiteral("spinner"));
        row->addWidget(spinner, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
}

// ---- Send panel ----

QString sendPanelText(const QStringList& files, bool partial) {
    QStringList names;
    for (const QString& f : files) names << QFileInfo(f).fileName();
    const QString joined = names.join(QStringLiteral(", "));
    const QString kb = QString::number(kilobytesOf(files));
    if (partial) {
        return _t(QStringLiteral("Partial scan diagnostics are sealed and ready to send: ") + joined + QStringLiteral(" (") +
                      kb +
                      QStringLiteral(" KB). They may include raw USB traffic and the camera serial number. Only Quorel "
                                     "can open them."),
                  QStringLiteral("部分扫描诊断记录已加密，可以发送：") + joined + QStringLiteral(" (") + kb +
                      QStringLiteral(" KB)。其中可能包含原始 USB 数据和相机序列号。只有澜驿能解开。"));
    }
    return _t(QStringLiteral("Ready to send: ") + joined + QStringLiteral(" (") + kb +
                  QStringLiteral(" KB). The serial number has been removed; nothing else about ") +
                  QStringLiteral("this Mac") +
                  QStringLiteral(" is in it. Send before closing this window; only Quorel can reopen the sealed file."),
              QStringLiteral("待发送:") + joined + QStringLiteral(" (") + kb +
                  QStringLiteral(" KB)。序列号已移除,里面没有这台电脑的其他信息。请在关闭窗口前发送;只有澜驿能解开加密文件。"));
}

}  // namespace zerafin::window
