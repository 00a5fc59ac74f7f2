#pragma once

#include "engine/probe.h"
#include "window/sender.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace zerafin::window {

enum class Stage { idle, scanning, sweeping, ready, sending, sent, failed };

// "Stage." followed by the value's name.
QString stageName(Stage stage);

// Whether the camera is in use in `stage`: scanning, sweeping or sending.
bool cameraBusy(Stage stage);
// Whether the page offers sending (its button and its panel): with a bundle
// ready, while it goes, and with recovered files waiting when idle or failed.
bool offersSending(Stage stage, bool pendingFiles);

// Opens the send dialog and completes with what it returned (none for Cancel,
// Escape or a click outside). The page installs the real modal dialog; tests
// put their own in its place.
using DialogProvider = std::function<QCoro::Task<std::optional<Sender>>(SendDialogSettings)>;

// The page's controller: everything the page shows, the one engine object,
// the USB watch and every user action.
class ProbePageState : public QObject {
    Q_OBJECT
public:
    explicit ProbePageState(Config config = Config::builtIn(), QObject* parent = nullptr);
    ~ProbePageState() override;

    // ---- Lifecycle ----
    // Starts the visible scan, the leftover protection and the watch timer.
    void initState();
    // Cancels the watch timer; everything running goes on without the page.
    void dispose();
    // The page is shown: initState has run and dispose has not.
    bool mounted() const { return m_mounted; }

    // ---- Actions ----
    QCoro::Task<void> _scan(bool quiet = false);
    void _sayWhatWasFound(const QList<Attached>& cameras);
    void pick(int index);
    QCoro::Task<void> _sweep();
    QCoro::Task<void> _stopSweep();
    QCoro::Task<void> _send();
    void _say(const QString& line);
    bool _cameraBusy() const;
    // What each tick of the watch timer does: a quiet scan in the watch stages.
    void tick();

    // ---- What the layout reads ----
    Stage stage() const { return m_stage; }
    const QList<Attached>& found() const { return m_found; }
    int picked() const { return m_picked; }
    bool cameraPicked() const { return m_picked >= 0 && m_picked < m_found.size(); }
    const QStringList& log() const { return m_log; }
    const QString& problem() const { return m_problem; }
    bool stopping() const { return m_stopping; }
    bool published() const { return m_published; }
    bool newToCatalogue() const { return m_newToCatalogue; }
    const std::optional<Attached>& target() const { return m_target; }
    const SenderDetails& sender() const { return m_sender; }
    bool scannedOnce() const { return m_scannedOnce; }
    bool scanning() const { return m_scanning; }
    QTimer* watch() const { return m_watch; }
    // The engine object, created on first use.
    Probe& probe() { return *probeHandle(); }
    bool hasProbe() const { return m_probe != nullptr; }
    // The engine object as shared with the work in flight (tests watch it outlive the page).
    std::shared_ptr<Probe> probeShared() { return probeHandle(); }
    // The start-up leftover protection has ended (either way).
    bool leftoversChecked() const { return m_leftoversChecked; }

    // How the send action asks for the sender; the page sets the real dialog.
    void setDialogProvider(DialogProvider provider) { m_dialog = std::move(provider); }

    // Counters for tests and benchmarks: state updates made.
    int updates() const { return m_updates; }

signals:
    // A state update: the page rebuilds in its next turn of the event loop.
    void updated();
    // The log was emptied (a sweep started) or got a line at its end.
    void logCleared();
    void lineAdded();
    // The attention sound was started.
    void dinged();

private:
    std::shared_ptr<Probe> probeHandle();
    // A state update: runs `change` and tells the page to rebuild.
    template <typename F>
    void update(F&& change) {
        change();
        ++m_updates;
        emit updated();
    }
    void ding();

    static QCoro::Task<void> _protect(QPointer<ProbePageState> self, std::shared_ptr<Probe> probe);
    static QCoro::Task<void> _readyToSend(QPointer<ProbePageState> self, std::shared_ptr<Probe> probe,
                                          std::optional<QString> bundle, QString nothing, Attached camera);

    Config m_config;
    bool m_mounted = false;
    bool m_leftoversChecked = false;
    int m_updates = 0;

    // The page's fields.
    QStringList m_log;
    QTimer* m_watch = nullptr;
    bool m_scannedOnce = false;
    Stage m_stage = Stage::idle;
    QList<Attached> m_found;
    std::optional<Attached> m_target;
    bool m_scanning = false;
    bool m_stopping = false;
    int m_picked = 0;
    QString m_problem;
    // Shared with every engine call in flight, which goes on after the page is gone.
    std::shared_ptr<Probe> m_probe;
    SenderDetails m_sender;
    bool m_newToCatalogue = false;
    bool m_published = false;
    // One sending flow at a time: a second press of "Send to Quorel" that
    // arrives before the page has drawn its new stage finds it set.
    bool m_sendFlow = false;

    DialogProvider m_dialog;
};

}  // namespace zerafin::window
