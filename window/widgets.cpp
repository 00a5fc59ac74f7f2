#include "window/widgets.h"

#include "engine/texts.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QStyle>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <vector>

namespace zerafin::window {

namespace {

const ProbeTheme& theme() {
    static const ProbeTheme t = probeTheme();
    return t;
}

QString htmlFor(const QString& text, const TextStyle& style, Role colourRole) {
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<div style=\"white-space: pre-wrap; line-height: %1%; color: %2;\">%3</div>")
        .arg(qRound(style.lineHeight * 100))
        .arg(colour(colourRole).name(QColor::HexArgb), escaped);
}

}  // namespace

// ---- TextLabel ----

TextLabel::TextLabel(const QString& text, TextRole role, Role colourRole, QWidget* parent)
    : QLabel(parent), m_role(role), m_colour(colourRole) {
    setFont(theme().font(role));
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Rich text would take mouse presses for links; these texts have none,
    // so a press falls through to what holds them (a camera row).
    setTextInteractionFlags(Qt::NoTextInteraction);
    setPlainText(text);
}

void TextLabel::setPlainText(const QString& text) {
    m_text = text;
    setText(htmlFor(text, theme().style(m_role), m_colour));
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
}  // namespace

namespace {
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

PlainScroll::PlainScroll(const QString& name, QWidget* parent) : QScrollArea(parent) {
    setObjectName(name);
    setProperty("kind", "plain");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab already scrolls to what it reaches; this covers focus given by the program too.
    m_focusFollow = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && widget() && widget()->isAncestorOf(now)) ensureWidgetVisible(now, 0, 16);
    });
}

PlainScroll::~PlainScroll() {
    // The content goes away after this body: its focus changes must not reach it.
    disconnect(m_focusFollow);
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

    m_tile = new QFrame(card);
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
