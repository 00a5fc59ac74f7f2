#include "window/probe_page.h"

#include "engine/texts.h"
#include "window/send_dialog.h"

#include <QHBoxLayout>
#include <QMetaObject>

namespace zerafin::window {

ProbePage::ProbePage(Config config, QWidget* parent) : QWidget(parent), m_state(new ProbePageState(std::move(config), this)) {
    setObjectName(QStringLiteral("screen"));
    setAttribute(Qt::WA_StyledBackground);

    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(24, 24, 24, 24);
    m_column->setSpacing(0);

    m_heading = new TextLabel(QString(), TextRole::headlineSmall, Role::text, this);
    m_heading->setObjectName(QStringLiteral("heading"));
    m_column->addWidget(m_heading);
    m_column->addSpacing(4);
    m_subtitle = new TextLabel(QString(), TextRole::bodySmall, Role::muted, this);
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
    m_problemBox = new QWidget(this);
    auto* problemLayout = new QVBoxLayout(m_problemBox);
    problemLayout->setContentsMargins(0, 12, 0, 0);
    m_problem = new TextLabel(QString(), TextRole::bodyMedium, Role::error, m_problemBox);
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    problemLayout->addWidget(m_problem);
    m_column->addWidget(m_problemBox);
    m_column->addSpacing(16);

    m_logBox = new QFrame(this);
    m_logBox->setObjectName(QStringLiteral("logBox"));
    m_logBox->setProperty("kind", "logbox");
    auto* logLayout = new QVBoxLayout(m_logBox);
    logLayout->setContentsMargins(12, 12, 12, 12);
    m_log = new LogView(&m_state->log(), m_logBox);
    logLayout->addWidget(m_log);
    m_column->addWidget(m_logBox, 1);

    m_panelBox = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(m_panelBox);
    panelLayout->setContentsMargins(0, 12, 0, 0);
    m_panel = new TextLabel(QString(), TextRole::bodySmall, Role::muted, m_panelBox);
    m_panel->setObjectName(QStringLiteral("sendPanel"));
    panelLayout->addWidget(m_panel);
    m_column->addWidget(m_panelBox);

    m_sentBox = new QWidget(this);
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

    // The real send dialog: modal over this page's window.
    QPointer<QWidget> host(this);
    m_state->setDialogProvider([host](SendDialogSettings settings) { return showSendDialog(host, std::move(settings)); });

    build();
}

ProbePage::~ProbePage() {
    // The page goes away: the timer stops; work in flight goes on without it.
    m_state->dispose();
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
        QPointer<ProbePageState> state(s);
        auto* fresh = new FoundCameras(
            found, [state](int i) { if (state) state->pick(i); },
            [state] { if (state) state->_scan(); }, this);
        // Builds run from the event loop, never inside a widget's own handler,
        // so the old widgets can go at once.
        delete m_found;
        m_found = fresh;
        m_foundSlot->addWidget(fresh);
    }

    Controls::Inputs controls{stage, pendingFiles, s->stopping(), s->cameraPicked()};
    if (!m_controls || !(m_controls->inputs() == controls)) {
        QPointer<ProbePageState> state(s);
        auto* fresh = new Controls(
            controls, [state] { if (state) state->_sweep(); }, [state] { if (state) state->_stopSweep(); },
            [state] { if (state) state->_send(); }, this);
        delete m_controls;
        m_controls = fresh;
        m_controlsSlot->addWidget(fresh);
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
}

}  // namespace zerafin::window
