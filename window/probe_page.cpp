#include "window/probe_page.h"

#include "engine/texts.h"
#include "window/send_dialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace zerafin::window {

namespace {

// The log's box, whose focus ring shows while the log holds a focus that the
// keyboard put there. It asks for no more than a few lines: the log takes the
// height that the rest of the page leaves, and only below these few lines
// does the page itself begin to scroll.
class LogBox : public RingFrame {
public:
    explicit LogBox(QWidget* parent) : RingFrame(fieldRadius, parent) {}
    QSize sizeHint() const override { return minimumSizeHint(); }
    QSize minimumSizeHint() const override {
        const QMargins m = contentsMargins() + (layout() ? layout()->contentsMargins() : QMargins());
        return {m.left() + m.right() + 48, m.top() + m.bottom() + int(std::ceil(logFewLines * logFontSize * logLineHeight))};
    }
    static constexpr int logFewLines = 3;
};

// What names a focusable part of the page across rebuilds.
QString focusKey(const QWidget* w) {
    if (!w) return {};
    const QVariant row = w->property("row");
    return row.isValid() ? w->objectName() + QLatin1Char('#') + QString::number(row.toInt()) : w->objectName();
}

bool canTakeFocus(const QWidget* w) {
    return w && w->isEnabled() && w->isVisibleTo(w->window()) && w->focusPolicy() != Qt::NoFocus;
}

}  // namespace

ProbePage::ProbePage(Config config, QWidget* parent) : QWidget(parent), m_state(new ProbePageState(std::move(config), this)) {
    setObjectName(QStringLiteral("screen"));
    setAttribute(Qt::WA_StyledBackground);

    // The page's column fills the window; only a window too small for the
    // column with a few lines of log makes the column scroll as a whole.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new PlainScroll(QStringLiteral("pageScroll"), this);
    m_scroll->setWidgetResizable(true);
    outer->addWidget(m_scroll);
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("pageBody"));
    m_scroll->setWidget(m_body);

    // The page's scroll bar, when it shows, sits in the right inset, so that
    // the column keeps its place and width.
    m_pageBar = m_scroll->verticalScrollBar();
    m_pageBar->installEventFilter(this);

    m_column = new QVBoxLayout(m_body);
    m_column->setContentsMargins(pageInset, pageInset, pageInset, pageInset);
    m_column->setSpacing(0);

    m_heading = new TextLabel(QString(), TextRole::headlineSmall, Role::text, m_body);
    m_heading->setObjectName(QStringLiteral("heading"));
    m_column->addWidget(m_heading);
    m_column->addSpacing(4);
    m_subtitle = new TextLabel(QString(), TextRole::bodySmall, Role::muted, m_body);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    m_column->addWidget(m_subtitle);
    m_column->addSpacing(16);

    m_foundSlot = new QVBoxLayout;
    m_foundSlot->setContentsMargins(0, 0, 0, 0);
    m_column->addLayout(m_foundSlot);
    m_column->addSpacing(16);

    m_controlsSlot = new QVBoxLayout;
    m_controlsSlot->setContentsMargins(0, 0, 0, 0);
    m_column->addLayout(m_controlsSlot);

    // The problem line brings its own gap of 12 above it.
    m_problemBox = new QWidget(m_body);
    auto* problemLayout = new QVBoxLayout(m_problemBox);
    problemLayout->setContentsMargins(0, 12, 0, 0);
    m_problem = new TextLabel(QString(), TextRole::bodyMedium, Role::error, m_problemBox);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    problemLayout->addWidget(m_problem);
    m_column->addWidget(m_problemBox);
    m_column->addSpacing(16);

    m_logBox = new LogBox(m_body);
    m_logBox->setObjectName(QStringLiteral("logBox"));
    m_logBox->setProperty("kind", "logbox");
    auto* logLayout = new QVBoxLayout(m_logBox);
    logLayout->setContentsMargins(12, 12, 12, 12);
    m_log = new LogView(&m_state->log(), m_logBox);
    logLayout->addWidget(m_log);
    m_log->installEventFilter(this);
    m_firstInput = new FirstInput(this);
    qApp->installEventFilter(m_firstInput);
    m_column->addWidget(m_logBox, 1);

    m_panelBox = new QWidget(m_body);
    auto* panelLayout = new QVBoxLayout(m_panelBox);
    panelLayout->setContentsMargins(0, 12, 0, 0);
    m_panel = new TextLabel(QString(), TextRole::bodySmall, Role::muted, m_panelBox);
    m_panel->setObjectName(QStringLiteral("sendPanel"));
    panelLayout->addWidget(m_panel);
    m_column->addWidget(m_panelBox);

    m_sentBox = new QWidget(m_body);
    auto* sentLayout = new QHBoxLayout(m_sentBox);
    sentLayout->setContentsMargins(0, 12, 0, 0);
    sentLayout->setSpacing(0);
    m_sentTick = new GlyphView(Glyph::tick, 20, Role::success, m_sentBox);
    m_sentTick->setObjectName(QStringLiteral("sentTick"));
    sentLayout->addWidget(m_sentTick, 0, Qt::AlignVCenter);
    sentLayout->addSpacing(8);
    m_sentText = new TextLabel(QString(), TextRole::titleMedium, Role::text, m_sentBox);
    m_sentText->setObjectName(QStringLiteral("sentLine"));
    sentLayout->addWidget(m_sentText, 1, Qt::AlignVCenter);
    m_column->addWidget(m_sentBox);

    connect(m_state, &ProbePageState::updated, this, &ProbePage::scheduleBuild);
    connect(m_state, &ProbePageState::logCleared, this, [this] { m_log->sync(); });
    connect(m_state, &ProbePageState::lineAdded, this, [this] {
        m_log->sync();
        scheduleJump();
    });

    // The real send dialog: modal over this page's window. Cancelled, it gives
    // the keyboard focus back to "Send to Quorel", which opened it (or, when a
    // quiet scan has taken that away meanwhile, to where it would wait). Sent,
    // it gives it to the log: the button is about to go, and a second press of
    // the key that sent must start nothing.
    QPointer<ProbePage> host(this);
    m_state->setDialogProvider([host](SendDialogSettings settings) {
        return showSendDialog(host.data(), std::move(settings), [host](bool sent) -> QWidget* {
            if (!host) return nullptr;
            if (sent) return canTakeFocus(host->m_log) ? host->m_log : nullptr;
            QWidget* send = host->focusable(QStringLiteral("sendButton"));
            return send ? send : host->fallbackFocus();
        });
    });

    build();
}

ProbePage::~ProbePage() {
    // The page goes away: the timer stops; work in flight goes on without it.
    m_state->dispose();
    // The scroll bar stops reporting before the column it adjusts goes away.
    m_pageBar->removeEventFilter(this);
    m_log->removeEventFilter(this);
    qApp->removeEventFilter(m_firstInput);
    // The widgets go before the state whose log the log view reads.
    disconnect(m_state, nullptr, this, nullptr);
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void ProbePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_started) {
        m_started = true;
        m_state->initState();
    }
}

void ProbePage::scheduleBuild() {
    if (m_buildPending) return;
    m_buildPending = true;
    QMetaObject::invokeMethod(this, &ProbePage::build, Qt::QueuedConnection);
}

void ProbePage::started(const QString& key, const std::function<void()>& action) {
    // The work may end before the page is drawn again (a sweep that fails at
    // once), so the control that started it may never be drawn greyed out
    // and keep the focus: a second press would start it again. When the
    // press started something, the focus leaves it for the log now.
    const int before = m_state->updates();
    action();
    if (m_state->updates() == before) return;
    QWidget* focused = QApplication::focusWidget();
    if (focused && focusKey(focused) == key && isAncestorOf(focused) && canTakeFocus(m_log)) {
        m_log->setFocus(Qt::OtherFocusReason);
    }
}

void ProbePage::showOutcome(QWidget* outcome) {
    // Once the layout has placed it.
    QMetaObject::invokeMethod(
        this,
        [this, outcome] {
            if (!outcome->isVisibleTo(this)) return;
            // The page's layout and the scroll area's size for it, settled now.
            m_body->layout()->activate();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const int viewport = m_scroll->viewport()->height();
            if (outcome->height() + pageInset > viewport) {
                // Taller than the view: its beginning, where it says what happened.
                m_scroll->verticalScrollBar()->setValue(outcome->mapTo(m_body, QPoint(0, 0)).y());
            } else {
                m_scroll->ensureWidgetVisible(outcome, 0, pageInset);
            }
        },
        Qt::QueuedConnection);
}

void ProbePage::scheduleJump() {
    // After the next frame: the view jumps to the end of what it now holds.
    if (m_jumpPending) return;
    m_jumpPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_jumpPending = false;
            m_log->jumpToEnd();
        },
        Qt::QueuedConnection);
}

void ProbePage::build() {
    m_buildPending = false;
    ++m_builds;
    // The camera list and the action row are made anew below; whatever of
    // theirs has the keyboard focus is found again by its name afterwards.
    QWidget* focused = QApplication::focusWidget();
    const bool focusInRebuilt = focused && ((m_found && m_found->isAncestorOf(focused)) ||
                                            (m_controls && m_controls->isAncestorOf(focused)));
    const QString focusedKey = focusInRebuilt ? focusKey(focused) : QString();
    ProbePageState* s = m_state;
    const Stage stage = s->stage();
    const bool busy = s->_cameraBusy();
    // Before the start-up scan has made the engine there is nothing waiting.
    const bool pendingFiles = s->hasProbe() && !s->probe().failureContexts().isEmpty();

    m_heading->setPlainText(_t(QStringLiteral("Zerafin"), QStringLiteral("泽拉芬")));
    m_subtitle->setPlainText(_t(QStringLiteral("Plug the camera in, then press Scan. Nothing leaves this Mac until you press Send."),
                                QStringLiteral("插上相机,点扫描。在你按发送之前,什么都不会离开这台电脑。")));

    // The camera list, rebuilt when what it shows changed.
    FoundCameras::Inputs found{s->found(), s->picked(), !busy, !busy};
    if (!m_found || !(m_found->inputs() == found)) {
        // The widgets are the page's own, as is its state: neither outlives it.
        auto* fresh = new FoundCameras(
            found, [this](int i) { m_state->pick(i); },
            [this] { started(QStringLiteral("lookAgain"), [this] { m_state->_scan(); }); }, m_body);
        // Builds run from the event loop, never inside a widget's own handler,
        // so the old widgets can go at once.
        delete m_found;
        m_found = fresh;
        m_foundSlot->addWidget(fresh);
        fresh->show();
    }

    Controls::Inputs controls{stage, pendingFiles, s->stopping(), s->cameraPicked()};
    if (!m_controls || !(m_controls->inputs() == controls)) {
        auto* fresh = new Controls(
            controls, [this] { started(QStringLiteral("scanButton"), [this] { m_state->_sweep(); }); },
            [this] { started(QStringLiteral("stopButton"), [this] { m_state->_stopSweep(); }); },
            [this] { m_state->_send(); }, m_body);
        delete m_controls;
        m_controls = fresh;
        m_controlsSlot->addWidget(fresh);
        fresh->show();
    }

    m_problemBox->setVisible(!s->problem().isEmpty());
    if (m_problem->plainText() != s->problem()) m_problem->setPlainText(s->problem());

    m_log->sync();

    const bool panel = offersSending(stage, pendingFiles);
    if (panel) {
        // Read afresh at every build: the files may have changed on disk.
        const Probe& probe = s->probe();
        const QString text = sendPanelText(probe.filesToEmail(), !probe.bundle().has_value());
        if (m_panel->plainText() != text) m_panel->setPlainText(text);
    }
    m_panelBox->setVisible(panel);

    const bool sent = stage == Stage::sent;
    if (sent) {
        const QString text =
            s->published()
                ? _t(QStringLiteral("Sent, and this camera is in the catalogue. Its derived capabilities are available for "
                                    "testing on your phone."),
                     QStringLiteral("已发送,而且这台相机已经进入目录。可以在手机上测试已推导的功能。"))
                : _t(QStringLiteral("Sent. Thank you — we will reply to you in the app."),
                     QStringLiteral("已发送。谢谢——我们会在应用里回复你。"));
        if (m_sentText->plainText() != text) m_sentText->setPlainText(text);
    }
    m_sentBox->setVisible(sent);

    // A send has ended: its line, or the text that says why it failed and
    // which files to e-mail, is the answer to the user's Send, so a page
    // scrolled in a window too low for it shows it, once, when it comes.
    const Stage before = m_builtStage;
    m_builtStage = stage;
    if (sent && before != Stage::sent) {
        showOutcome(m_sentBox);
    } else if (before == Stage::sending && stage != Stage::sending && !s->problem().isEmpty()) {
        showOutcome(m_problemBox);
    }

    const QList<QWidget*> tour = orderTabs();
    if (!m_userActed) {
        // Until the user moves it, the keyboard's focus rests at the top of
        // the page, whatever the start-up scan made and disabled meanwhile
        // (the window gives it to its focused part when it is activated).
        const auto top = std::find_if(tour.begin(), tour.end(), canTakeFocus);
        if (top != tour.end() && window()->focusWidget() != *top) (*top)->setFocus(Qt::OtherFocusReason);
    } else if (focusInRebuilt) {
        keepFocus(focusedKey);
    }
}

bool ProbePage::FirstInput::eventFilter(QObject* watched, QEvent* event) {
    // The user's first key or click in this window ends the focus's stay at the top of the page.
    if ((event->type() != QEvent::KeyPress && event->type() != QEvent::MouseButtonPress) || !watched->isWidgetType() ||
        static_cast<QWidget*>(watched)->window() != m_page->window()) {
        return false;
    }
    qApp->removeEventFilter(this);
    m_page->m_userActed = true;
    return event->type() == QEvent::KeyPress && m_page->firstTab(static_cast<QKeyEvent*>(event));
}

bool ProbePage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_log) {
        // The log's focus mark is drawn by its box.
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut: markFocus(m_log, event); break;
        case QEvent::DynamicPropertyChange:
            static_cast<LogBox*>(m_logBox)->setFocusMark(m_log->property("focusRing").toBool());
            break;
        default: break;
        }
    }
    if (watched == m_pageBar && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        const int bar = event->type() == QEvent::Show ? m_pageBar->width() : 0;
        m_column->setContentsMargins(pageInset, pageInset, std::max(0, pageInset - bar), pageInset);
    }
    return QWidget::eventFilter(watched, event);
}

bool ProbePage::firstTab(const QKeyEvent* key) {
    // The focus rests, unmarked, at the top of the page until the user moves
    // it; the first Tab shows it on the page's first control rather than
    // moving past it, so that the first camera is one Tab away, as it would be
    // with nothing focused.
    if (key->key() != Qt::Key_Tab || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    QWidget* focused = QApplication::focusWidget();
    if (focused && !isAncestorOf(focused)) return false;
    const QList<QWidget*> tour = tabChain();
    const auto top = std::find_if(tour.begin(), tour.end(), canTakeFocus);
    if (top == tour.end()) return false;
    // Taken and given again, so that it arrives as a Tab brings it: marked and in view.
    if (focused == *top) focused->clearFocus();
    (*top)->setFocus(Qt::TabFocusReason);
    return true;
}

QWidget* ProbePage::focusable(const QString& key) const {
    for (QWidget* w : m_body->findChildren<QWidget*>()) {
        if (focusKey(w) == key && canTakeFocus(w)) return w;
    }
    return nullptr;
}

QWidget* ProbePage::fallbackFocus() const {
    // Where a press of Return or Space starts no work: the picked camera (a
    // press only picks it again), else the log. Never a button: the key that
    // pressed the control now gone may come twice (a double press, a bounce),
    // and its second press must not start a sweep, a scan or a send, nor stop
    // a sweep.
    for (const QString& key : {QStringLiteral("cameraTile#%1").arg(m_state->picked()), QStringLiteral("cameraTile#0")}) {
        if (QWidget* w = focusable(key)) return w;
    }
    return canTakeFocus(m_log) ? m_log : nullptr;
}

void ProbePage::keepFocus(const QString& key) {
    // The control that had the focus is made anew: it keeps it. When it is
    // gone or disabled (a pressed "Scan the camera" while the sweep runs,
    // "Send to Quorel" once the report goes), the focus waits where a key
    // starts nothing, and stays there until the user moves it: it never
    // comes back by itself to a control that starts work.
    QWidget* to = focusable(key);
    if (!to) to = fallbackFocus();
    if (to) to->setFocus(Qt::OtherFocusReason);
}

QList<QWidget*> ProbePage::tabChain() const {
    QList<QWidget*> chain;
    if (m_found) {
        // The rows in their order, then "Look again" under them.
        QList<QWidget*> rows;
        for (QWidget* w : m_found->findChildren<QWidget*>()) {
            if ((w->focusPolicy() & Qt::TabFocus) && w->property("row").isValid()) rows << w;
        }
        std::sort(rows.begin(), rows.end(),
                  [](QWidget* a, QWidget* b) { return a->property("row").toInt() < b->property("row").toInt(); });
        chain << rows;
        if (auto* again = m_found->findChild<QWidget*>(QStringLiteral("lookAgain"))) chain << again;
    }
    if (m_controls) {
        for (QWidget* w : m_controls->findChildren<QWidget*>()) {
            if (w->focusPolicy() & Qt::TabFocus) chain << w;
        }
    }
    if (m_problem->focusPolicy() & Qt::TabFocus) chain << m_problem;
    chain << m_log;
    return chain;
}

QList<QWidget*> ProbePage::orderTabs() {
    // Tab follows the page from top to bottom, whatever was made anew last.
    const QList<QWidget*> chain = tabChain();
    for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    return chain;
}

}  // namespace zerafin::window
