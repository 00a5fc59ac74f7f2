#pragma once

#include <QObject>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>

namespace zerafin {

// Dynamic property of the launcher's QProcess holding its process id: QProcess
// forgets the id once the exit has been seen, but its descendants are still
// found by it.
inline constexpr char kLauncherPidProperty[] = "zerafinLauncherPid";

// The one stop of a running launcher. Several callers wait for it (every
// press of "stop" and the sweep itself), but a QCoro::Task can be awaited
// only once, so the operation keeps its own completion: a done flag, the
// failure if it failed, and a signal for those waiting.
class StopOperation : public QObject {
    Q_OBJECT

public:
    // Starts the work at once; the operation completes when the work does.
    static std::shared_ptr<StopOperation> start(std::function<QCoro::Task<void>()> work);

    bool done() const { return m_done; }

    // Completes when the operation has finished, or fails with its failure.
    // Any number of callers may wait, before or after the end.
    static QCoro::Task<void> wait(std::shared_ptr<StopOperation> operation);

Q_SIGNALS:
    void finished();

private:
    StopOperation() = default;
    static QCoro::Task<void> run(std::shared_ptr<StopOperation> self, std::function<QCoro::Task<void>()> work);

    bool m_done = false;
    std::exception_ptr m_error;
};

}  // namespace zerafin
