/*
 * Drives the probe page: it scans the USB bus for cameras, sweeps a picked camera, and sends the
 * result, moving through Stage values and keeping a log that views learn about through signals. A
 * Probe made on first use does the engine work. Each coroutine holds its own shared pointer to the
 * probe and a QPointer to the page, because the page may be gone after any co_await. Each flow is
 * guarded by a flag (m_scanning, m_stopping, m_sendFlow) or a busy stage, so it never runs twice
 * at once. initState starts a scan, the leftover protection and a two-second rescan timer. dispose
 * stops the timer and unmounts the page, after which flows still running leave its state alone.
 */
#include "window/page_state.h"

#include "engine/failure.h"
#include "engine/texts.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>

namespace zerafin::window {

namespace {

// Whether the page is still shown. After any wait the state object may be
// gone: only `self` is looked at until this says yes.
bool shown(const QPointer<ProbePageState>& self) { return self && self->mounted(); }

// Two cameras are the same when vendor and product match; other fields are ignored, so a second
// unit of the same model is not seen as added.
bool sameCamera(const Attached& a, const Attached& b) { return a.vendor() == b.vendor() && a.product() == b.product(); }

// Order matters: the same cameras in another order make a different list, so a quiet scan that
// sees them reordered still updates the page.
bool sameList(const QList<Attached>& a, const QList<Attached>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameCamera);
}

bool listHas(const QList<Attached>& list, const Attached& camera) {
    return std::any_of(list.begin(), list.end(), [&](const Attached& c) { return sameCamera(c, camera); });
}

}  // namespace

// Each stage is named as "Stage.<name>"; the empty string is reached only for a value outside the
// enumeration.
QString stageName(Stage stage) {
    switch (stage) {
    case Stage::idle: return QStringLiteral("Stage.idle");
    case Stage::scanning: return QStringLiteral("Stage.scanning");
    case Stage::sweeping: return QStringLiteral("Stage.sweeping");
    case Stage::ready: return QStringLiteral("Stage.ready");
    case Stage::sending: return QStringLiteral("Stage.sending");
    case Stage::sent: return QStringLiteral("Stage.sent");
    case Stage::failed: return QStringLiteral("Stage.failed");
    }
    return {};
}

// The stages in which the engine is using the camera; _scan and _sweep refuse to start in them.
bool cameraBusy(Stage stage) { return stage == Stage::scanning || stage == Stage::sweeping || stage == Stage::sending; }

// Sending is offered after a sweep (ready) and while it runs; from idle or failed it is offered
// only when files are pending.
bool offersSending(Stage stage, bool pendingFiles) {
    return stage == Stage::ready || stage == Stage::sending || ((stage == Stage::idle || stage == Stage::failed) && pendingFiles);
}

ProbePageState::ProbePageState(Config config, QObject* parent) : QObject(parent), m_config(std::move(config)) {}

ProbePageState::~ProbePageState() { dispose(); }

// Made on first use. Every flow takes its own shared copy before awaiting, so the engine lives
// through the await even if the page goes.
std::shared_ptr<Probe> ProbePageState::probeHandle() {
    if (!m_probe) {
        QPointer<ProbePageState> self(this);
        // The engine may outlive the page; its lines are then dropped.
        m_probe = std::make_shared<Probe>(
            [self](const QString& line) {
                if (self) self->_say(line);
            },
            m_config);
    }
    return m_probe;
}

bool ProbePageState::_cameraBusy() const { return cameraBusy(m_stage); }

// ---- Lifecycle ----

void ProbePageState::initState() {
    // A second call while mounted does nothing. dispose clears both, so the page can be started
    // again.
    if (m_mounted || m_watch) return;
    m_mounted = true;

    // 1. The visible start-up scan runs up to its first wait at once.
    _scan();

    // 2. Leftover protection, never awaited by the page.
    _protect(QPointer<ProbePageState>(this), probeHandle());

    // 3. The two-second watch.
    m_watch = new QTimer(this);
    // Two seconds apart, not the up to 5 % less that a coarse timer allows.
    m_watch->setTimerType(Qt::PreciseTimer);
    m_watch->setInterval(2000);
    connect(m_watch, &QTimer::timeout, this, &ProbePageState::tick);
    m_watch->start();
}

// The destructor runs this too. Clearing m_mounted makes _say drop lines and shown() false, so
// flows still in flight leave the state alone.
void ProbePageState::dispose() {
    if (m_watch) {
        m_watch->stop();
        delete m_watch;
        m_watch = nullptr;
    }
    m_mounted = false;
}

void ProbePageState::tick() {
    // Rescans happen only in settled stages and are quiet: the log and stage stay untouched unless
    // the camera list changed.
    if (m_stage == Stage::idle || m_stage == Stage::failed || m_stage == Stage::ready || m_stage == Stage::sent) {
        _scan(true);
    }
}

// Takes the page as a QPointer and the engine as its own shared pointer, since the page may be
// destroyed while protectOldWorkspace runs. Every failure is written to the log, and
// m_leftoversChecked is set afterwards whether protection succeeded or not.
QCoro::Task<void> ProbePageState::_protect(QPointer<ProbePageState> self, std::shared_ptr<Probe> probe) {
    try {
        const int n = co_await probe->protectOldWorkspace();
        if (n > 0 && self) {
            self->_say(_t(QStringLiteral("Protected ") + QString::number(n) +
                              QStringLiteral(" older camera recording(s) on this computer."),
                          QStringLiteral("已加密这台电脑上 ") + QString::number(n) + QStringLiteral(" 份旧相机记录。")));
        }
        if (!probe->failureContexts().isEmpty() && self) {
            self->_say(_t(QStringLiteral("Recovered scan diagnostics are ready to send."),
                          QStringLiteral("已恢复的扫描诊断记录可以发送。")));
        }
    } catch (...) {
        const QString description = describeFailure(std::current_exception());
        if (self) {
            self->_say(_t(QStringLiteral("Could not protect an older recording: "), QStringLiteral("无法加密旧相机记录：")) +
                       description);
        }
    }
    if (self) self->m_leftoversChecked = true;
}

// ---- Scan ----

QCoro::Task<void> ProbePageState::_scan(bool quiet) {
    // One scan at a time, and none while a sweep or send is using the camera.
    if (m_scanning || _cameraBusy()) co_return;
    m_scanning = true;
    QPointer<ProbePageState> self(this);

    // After a sweep or a send the stage is kept: a rescan then refreshes the list without dropping
    // the finished work back to idle.
    const bool keep = m_stage == Stage::ready || m_stage == Stage::sent;
    if (!quiet && !keep) {
        update([&] {
            m_stage = Stage::scanning;
            m_problem.clear();
        });
        _say(_t(QStringLiteral("Looking for a camera on the USB bus…"), QStringLiteral("正在 USB 上找相机…")));
    }
    // Remembered so that a result arriving after the stage moved on, for example a sweep started
    // during a quiet scan, is discarded.
    const Stage starting = m_stage;
    std::shared_ptr<Probe> probe = probeHandle();

    try {
        const QList<Attached> fresh = co_await probe->scan();
        // With the page object gone nothing of it may be touched, not even m_scanning.
        if (!self) co_return;
        if (!shown(self) || m_stage != starting) {
            m_scanning = false;
            co_return;
        }
        const bool same = sameList(fresh, m_found);
        // A quiet scan that finds the same cameras in the same order changes nothing and logs
        // nothing.
        if (quiet && same) {
            m_scanning = false;
            co_return;
        }
        const bool hadScanned = m_scannedOnce;
        // Chimes only when the list grew after an earlier scan, so the start-up scan never chimes.
        if (hadScanned && fresh.size() > m_found.size()) ding();
        m_scannedOnce = true;

        std::optional<Attached> previous;
        if (m_picked >= 0 && m_picked < m_found.size()) previous = m_found.at(m_picked);
        QList<int> added;
        for (qsizetype i = 0; i < fresh.size(); ++i) {
            if (!listHas(m_found, fresh.at(i))) added.append(int(i));
        }
        // Choosing the pick, traced: found [A, B] with B picked, fresh [B, C, A] adds only C at
        // index 1, so C is picked. Fresh [B, A] adds nothing, so B is found again at index 0. With
        // several new cameras the previous pick is followed; with no previous pick or no match,
        // index 0.
        int pick = 0;
        if (added.size() == 1 && hadScanned) {
            pick = added.first();
        } else if (previous) {
            for (qsizetype i = 0; i < fresh.size(); ++i) {
                if (sameCamera(fresh.at(i), *previous)) {
                    pick = int(i);
                    break;
                }
            }
        }
        update([&] {
            m_found = fresh;
            m_picked = pick;
            if (!keep) m_stage = Stage::idle;
            m_problem.clear();
        });
        _sayWhatWasFound(fresh);
    } catch (...) {
        // The description is taken inside the catch, where the current exception is still
        // available, before self is checked.
        const QString description = describeFailure(std::current_exception());
        if (!self) co_return;
        // A failure empties the list and shows the problem; after a sweep or send the stage is
        // kept, as on success.
        if (shown(self) && m_stage == starting) {
            update([&] {
                m_found.clear();
                m_picked = 0;
                if (!keep) m_stage = Stage::failed;
                m_problem = description;
            });
        }
    }
    m_scanning = false;
}

void ProbePageState::_sayWhatWasFound(const QList<Attached>& cameras) {
    const qsizetype n = cameras.size();
    if (n == 0) {
        _say(_t(QStringLiteral("Nothing on the USB bus."), QStringLiteral("USB 上没有发现设备。")));
        return;
    }
    if (n == 1) {
        _say(_t(QStringLiteral("One camera on the USB bus:"), QStringLiteral("在 USB 上找到 1 台相机:")));
    } else {
        _say(_t(QString::number(n) + QStringLiteral(" cameras on the USB bus:"),
                QStringLiteral("在 USB 上找到 ") + QString::number(n) + QStringLiteral(" 台相机:")));
    }
    // One line per camera: title, vendor:product, the known name if there is one, and a note when
    // it did not answer.
    for (const Attached& c : cameras) {
        const QString status = c.known() ? _t(QStringLiteral("already supported as "), QStringLiteral("已经支持:")) + *c.known()
                                         : _t(QStringLiteral("new to us"), QStringLiteral("我们还没见过它"));
        const QString note =
            c.answers() ? QString() : _t(QStringLiteral("  -- but it did not answer"), QStringLiteral("  —— 但它没有应答"));
        _say(QStringLiteral("  ") + c.title() + QStringLiteral("  ") + c.vendor() + QLatin1Char(':') + c.product() +
             QStringLiteral("  ") + status + note);
    }
}

void ProbePageState::pick(int index) {
    // Negative indexes become 0; no upper bound is checked here.
    update([&] { m_picked = index < 0 ? 0 : index; });
}

void ProbePageState::ding() {
    probeHandle()->ding();
    emit dinged();
}

// ---- Sweep and stop ----

QCoro::Task<void> ProbePageState::_sweep() {
    // The layout offers the action only with a camera picked and the page not busy.
    if (!cameraPicked() || _cameraBusy()) co_return;
    const Attached camera = m_found.at(m_picked);
    // The log is emptied for the sweep's own output, and logCleared tells views to drop what they
    // drew.
    update([&] {
        m_stage = Stage::sweeping;
        m_target = camera;
        m_newToCatalogue = false;
        m_log.clear();
    });
    emit logCleared();

    QPointer<ProbePageState> self(this);
    std::shared_ptr<Probe> probe = probeHandle();
    std::optional<QString> failure;
    try {
        // No bundle is not an exception here: _readyToSend turns it into the failed stage with the
        // given message.
        const std::optional<QString> bundle = co_await probe->sweep(camera);
        co_await _readyToSend(self, probe, bundle,
                              _t(QStringLiteral("The sweep produced nothing to send."),
                                 QStringLiteral("扫描没有产出可发送的文件。")),
                              camera);
    } catch (...) {
        failure = describeFailure(std::current_exception());
    }
    // A thrown failure marks the page failed only while it is still shown.
    if (failure && shown(self)) {
        update([&] {
            m_stage = Stage::failed;
            m_problem = *failure;
        });
    }
}

QCoro::Task<void> ProbePageState::_readyToSend(QPointer<ProbePageState> self, std::shared_ptr<Probe> probe,
                                               std::optional<QString> bundle, QString nothing, Attached camera) {
    // The sender details are stored on any surviving page, shown or not, so _send can hand them to
    // the dialog.
    const SenderDetails sender = co_await probe->loadSender();
    if (self) self->m_sender = sender;
    bool isNew = false;
    if (bundle) {
        const std::optional<QString> answer = co_await probe->inCatalogue(camera);
        // The camera counts as new to the catalogue only when the lookup answered with an empty
        // value; no answer counts as not new.
        isNew = answer && answer->isEmpty();
    }
    if (self) self->m_newToCatalogue = isNew;
    if (!shown(self)) co_return;
    self->update([&] {
        self->m_target = camera;
        if (bundle) {
            self->m_stage = Stage::ready;
        } else {
            self->m_stage = Stage::failed;
            self->m_problem = nothing;
        }
    });
}

QCoro::Task<void> ProbePageState::_stopSweep() {
    // One stop at a time.
    if (m_stopping) co_return;
    update([&] { m_stopping = true; });
    _say(_t(QStringLiteral("Stopping the scan and protecting its partial recording…"),
            QStringLiteral("正在停止扫描并加密已有记录…")));

    QPointer<ProbePageState> self(this);
    std::shared_ptr<Probe> probe = probeHandle();
    std::optional<QString> failure;
    try {
        co_await probe->stopActiveScan();
    } catch (...) {
        failure = describeFailure(std::current_exception());
    }
    if (failure && shown(self)) update([&] { m_problem = *failure; });
    // m_stopping is lowered only on a page that is still shown.
    if (shown(self)) update([&] { m_stopping = false; });
}

// ---- Sending ----

QCoro::Task<void> ProbePageState::_send() {
    // No send without a dialog to ask for the sender, and only one send flow at a time.
    if (m_sendFlow || !m_dialog) co_return;
    m_sendFlow = true;
    QPointer<ProbePageState> self(this);
    // Cleared on every way out, while the page object is there to clear it.
    const auto flowEnded = qScopeGuard([self] {
        if (self) self->m_sendFlow = false;
    });
    std::shared_ptr<Probe> probe = probeHandle();

    SendDialogSettings settings;
    settings.sender = m_sender;
    settings.files = probe->filesToEmail();
    // Partial means the engine holds no bundle from a sweep. Publishing to the catalogue needs
    // both a bundle and a camera found new.
    settings.partial = !probe->bundle().has_value();
    settings.newToCatalogue = probe->bundle().has_value() && m_newToCatalogue;
    settings.catalogueName = m_target ? m_target->known() : std::nullopt;
    // publish and target are captured before the dialog is awaited. target is refreshed from the
    // page afterwards if it is still shown.
    const bool publish = settings.newToCatalogue;
    std::optional<Attached> target = m_target;

    const std::optional<Sender> sender = co_await m_dialog(settings);
    // Cancelling the dialog yields no sender and ends the flow with nothing changed.
    if (!sender || !self) co_return;

    co_await probe->saveSender(sender->name, sender->email);
    if (shown(self)) {
        self->update([&] {
            self->m_stage = Stage::sending;
            self->m_published = false;
            self->m_problem.clear();
        });
        target = self->m_target;
    }

    std::optional<QString> failure;
    try {
        co_await probe->send(target, sender->email, sender->name, sender->note);

        // Publication happens only for a camera new to the catalogue and with an account given.
        // Its failure is reported but does not undo the send, which still ends in the sent stage.
        if (publish && !sender->account.isEmpty()) {
            std::optional<QString> publicationFailure;
            try {
                const QString token = co_await probe->signIn(sender->account, sender->password);
                const QString output = co_await probe->publishRow(token, sender->name);
                for (const QString& piece : output.split(QLatin1Char('\n'))) {
                    if (!piece.trimmed().isEmpty() && self) self->_say(piece);
                }
                // Counted as published only when the engine's output contains "created".
                if (self) self->m_published = output.contains(QStringLiteral("created"));
            } catch (...) {
                publicationFailure = describeFailure(std::current_exception());
            }
            if (publicationFailure) {
                const QString text = _t(QStringLiteral("Report sent. Catalogue publication failed: "),
                                        QStringLiteral("报告已发送。相机目录发布失败: ")) +
                                     *publicationFailure;
                if (shown(self)) self->update([&] { self->m_problem = text; });
                if (self) self->_say(text);
            }
        }

        // The unsealed bundle is forgotten only after a successful send; on failure it is kept, so
        // the page can return to ready.
        probe->forgetUnsealedBundle();
        if (shown(self)) self->update([&] { self->m_stage = Stage::sent; });
    } catch (...) {
        failure = describeFailure(std::current_exception());
    }

    if (failure) {
        const QString paths = probe->filesToEmail().join(QLatin1Char('\n'));
        const QString support = probe->config().supportEmail;
        const QString text =
            _t(QStringLiteral("Could not send: ") + *failure + QLatin1Char('\n') +
                   QStringLiteral("Email the sealed file(s) to ") + support + QStringLiteral(" instead:") +
                   QLatin1Char('\n') + paths,
               QStringLiteral("发送失败：") + *failure + QLatin1Char('\n') + QStringLiteral("请改用邮件将以下加密文件发送至 ") +
                   support + QStringLiteral("：") + QLatin1Char('\n') + paths);
        if (shown(self)) {
            self->update([&] {
                // Back to ready while the engine still holds a bundle, so sending can be tried
                // again; otherwise failed. The message lists the sealed files and the support
                // address for sending by hand.
                self->m_stage = probe->bundle() ? Stage::ready : Stage::failed;
                self->m_problem = text;
            });
        }
    }
}

// ---- Log ----

void ProbePageState::_say(const QString& line) {
    // Lines for an unmounted page are dropped, including the engine's late lines.
    if (!m_mounted) return;
    update([&] { m_log.append(line); });
    emit lineAdded();
}

// ---- Sizes ----

qint64 kilobytesOf(const QStringList& files) {
    // Only existing regular files count, and missing paths add nothing. Rounding traced: 1536
    // bytes gives (1536 + 512) / 1024 = 2, and 1535 bytes gives 1.
    qint64 total = 0;
    for (const QString& f : files) {
        const QFileInfo info(f);
        if (info.exists() && info.isFile()) total += info.size();
    }
    // Halves away from zero; the total is never negative.
    return (total + 512) / 1024;
}

}  // namespace zerafin::window
