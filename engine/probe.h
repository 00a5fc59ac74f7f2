#pragma once

#include "engine/attached.h"
#include "engine/config.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zerafin {

// Takes one line of progress text, without a line end.
using LogFunction = std::function<void(const QString&)>;

// The sender's details: "name" then "email", in insertion order.
using SenderDetails = QList<std::pair<QString, QString>>;
QString senderValue(const SenderDetails& details, const QString& key);

class StopOperation;

// The engine object: everything the engine knows during one run of the
// application, and every engine operation.
class Probe {
public:
    explicit Probe(LogFunction log, Config config = Config::builtIn());
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    const Config& config() const { return m_config; }

    // ---- Probe object, camera record and USB scan ----
    // The probe tools folder, looked for anew at every call.
    std::optional<QString> tools() const;
    // The scanner program inside the tools folder.
    QString _scanner() const;
    // Runs the scanner, makes the camera list, annotates each camera from the
    // catalogue, stores the list in `cameras` and returns it.
    QCoro::Task<QList<Attached>> scan();
    // Starts the attention sound and returns at once.
    void ding() const;

    // ---- Catalogue lookup ----
    // The catalogue's model name ("" when the catalogue has no such camera),
    // or none when the lookup failed. Never fails.
    QCoro::Task<std::optional<QString>> inCatalogue(Attached camera) const;

    // ---- Workspace and sealing on disk ----
    QString workspace() const;
    QCoro::Task<std::optional<QString>> protectIncompleteDirectory(QString folder);
    QCoro::Task<std::optional<QString>> protectFailedRun(QString folder);
    QCoro::Task<QString> protectCompletedBundle(QString archive, QString scanFolder);
    QCoro::Task<QString> _protectLooseArchive(QString archive);
    void forgetUnsealedBundle();
    QStringList filesToEmail() const;

    // ---- Sweep and stop ----
    QCoro::Task<std::optional<QString>> sweep(Attached camera);
    QCoro::Task<QString> createScanWork();
    QCoro::Task<std::optional<QString>> _newest(QString scanFolder) const;
    QCoro::Task<void> stopActiveScan();
    std::function<void(const QString&)> _progressOnly();

    // ---- Report sending and sign-in ----
    QCoro::Task<QString> send(std::optional<Attached> camera, QString email, QString name, QString note);
    QCoro::Task<QString> signIn(QString account, QString password) const;
    QCoro::Task<void> saveSender(QString name, QString email);
    QCoro::Task<SenderDetails> loadSender() const;
    QString _randomHex(int n) const;

    // ---- Catalogue publisher ----
    QCoro::Task<QString> publishRow(QString token, QString name);

    // ---- Leftover protection at start-up ----
    QCoro::Task<int> protectOldWorkspace();
    QCoro::Task<std::optional<QString>> protectAbandonedScanWork(QString folder, QDateTime cutoff);
    QCoro::Task<bool> macProbeRunning() const;
    QCoro::Task<bool> _processAlive(qint64 pid) const;

    // ---- Read access for the window and the tests ----
    const QList<Attached>& cameras() const { return m_cameras; }
    const std::optional<QString>& bundle() const { return m_bundle; }
    const QStringList& failureContexts() const { return m_failureContexts; }
    // The in-memory archive of the last completed sweep, or null.
    std::shared_ptr<const QByteArray> unsealedBundle() const { return m_unsealedBundle; }
    const SenderDetails& senderDetails() const { return m_senderDetails; }
    const std::optional<QString>& scanWork() const { return m_scanWork; }
    bool stopRequested() const { return m_stopRequested; }
    bool sweepRunning() const { return m_probeProcess != nullptr; }

private:
    // Fields of the engine object.
    LogFunction m_log;
    Config m_config;
    QList<Attached> m_cameras;
    std::optional<QString> m_bundle;
    QStringList m_failureContexts;
    std::shared_ptr<QByteArray> m_unsealedBundle;
    SenderDetails m_senderDetails;
    std::optional<QString> m_scanWork;
    QProcess* m_probeProcess = nullptr;  // owned by the running sweep
    std::shared_ptr<StopOperation> m_stopping;
    bool m_stopRequested = false;

    // ---- Workspace helpers ----

    // ---- Sweep helpers ----
    QCoro::Task<void> _stopMacProcess(QProcess* launcher);

    // ---- Sending helpers ----

    // ---- Leftover helpers ----
};

// The Python command (program then fixed arguments), found once per run of
// the application and shared by every Probe; none when there is no Python 3.
std::optional<QStringList> _python(const Config& config);

}  // namespace zerafin
