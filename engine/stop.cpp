#include "engine/stop.h"

#include "engine/probe.h"
#include "engine/process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/types.h>

namespace zerafin {

std::shared_ptr<StopOperation> StopOperation::start(std::function<QCoro::Task<void>()> work) {
    std::shared_ptr<StopOperation> operation(new StopOperation);
    // Detached: the coroutine keeps the operation alive until it has finished.
    run(operation, std::move(work));
    return operation;
}

QCoro::Task<void> StopOperation::run(std::shared_ptr<StopOperation> self, std::function<QCoro::Task<void>()> work) {
    try {
        co_await work();
    } catch (...) {
        self->m_error = std::current_exception();
    }
    self->m_done = true;
    Q_EMIT self->finished();
}

QCoro::Task<void> StopOperation::wait(std::shared_ptr<StopOperation> operation) {
    if (!operation->m_done) co_await qCoro(operation.get(), &StopOperation::finished);
    if (operation->m_error) std::rethrow_exception(operation->m_error);
}

namespace {

// One process of the launcher's tree as listed, with what identifies it
// beyond its id (none when that could not be read).
struct Listed {
    qint64 pid = 0;
    std::optional<QByteArray> startTime;
};

bool isWholeNumber(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

// The start time of a process (field 22 of /proc/<pid>/stat): an id that is
// reused later belongs to a process with another start time.
std::optional<QByteArray> startTimeOf(qint64 pid) {
#ifdef __linux__
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name (field 2) may hold blanks and parentheses: count from its end.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    constexpr qsizetype startTimeIndex = 22 - 3;  // fields after the name begin with field 3
    if (fields.size() <= startTimeIndex) return std::nullopt;
    return fields.at(startTimeIndex);
#else
    Q_UNUSED(pid);
    return QByteArray();
#endif
}

// Every descendant of `root` in the listing "pid ppid" per line, each after
// its parent.
QList<Listed> descendantsOf(qint64 root, const QString& listing) {
    QHash<qint64, qint64> parentOf;
    QList<qint64> order;
    for (const QString& raw : listing.split(QLatin1Char('\n'))) {
        const QStringList fields = raw.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() != 2 || !isWholeNumber(fields[0]) || !isWholeNumber(fields[1])) continue;
        bool okPid = false, okParent = false;
        const qint64 pid = fields[0].toLongLong(&okPid);
        const qint64 parent = fields[1].toLongLong(&okParent);
        if (!okPid || !okParent) continue;
        if (!parentOf.contains(pid)) order.append(pid);
        parentOf.insert(pid, parent);  // an id seen again takes the later parent
    }

    QList<Listed> found;
    // A malformed listing could make a cycle; no process is collected twice.
    QSet<qint64> seen{root};
    QList<qint64> stack{root};
    while (!stack.isEmpty()) {
        const qint64 id = stack.takeLast();
        for (const qint64 pid : std::as_const(order)) {
            if (parentOf.value(pid) != id || seen.contains(pid)) continue;
            seen.insert(pid);
            found.append({pid, startTimeOf(pid)});
            stack.append(pid);
        }
    }
    return found;
}

// Signals the list from its end to its start, so each process before its
// parent. With `sameProcessOnly`, an id whose process is no longer the one
// listed (gone, or the id reused) is skipped.
void signalTree(const QList<Listed>& tree, int signal, bool sameProcessOnly) {
    for (qsizetype i = tree.size() - 1; i >= 0; --i) {
        const Listed& entry = tree.at(i);
        if (sameProcessOnly) {
            if (!entry.startTime) continue;
            const std::optional<QByteArray> now = startTimeOf(entry.pid);
            if (!now || *now != *entry.startTime) continue;
        }
        ::kill(pid_t(entry.pid), signal);  // a process that is gone is simply missed
    }
}

// Waits no less than `length` by the monotonic clock. A timer may fire early
// (Qt's default coarse one by up to 5%, and any by the rounding of its
// interval), so the time left is checked and, while some is, waited again.
QCoro::Task<void> waitAtLeast(std::chrono::milliseconds length) {
    using namespace std::chrono;
    const QDeadlineTimer deadline(length, Qt::PreciseTimer);
    while (!deadline.hasExpired()) {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(std::max(ceil<milliseconds>(nanoseconds(deadline.remainingTimeNSecs())), 1ms));
        co_await timer;
    }
}

}  // namespace

QCoro::Task<void> Probe::_stopMacProcess(QProcess* launcher) {
    QPointer<QProcess> handle(launcher);
    qint64 root = launcher->property(kLauncherPidProperty).toLongLong();
    if (root <= 0) root = launcher->processId();

    ProcessSpec ps;
    ps.program = QStringLiteral("/bin/ps");
    ps.arguments = {QStringLiteral("-axo"), QStringLiteral("pid=,ppid=")};
    ps.environment = m_config.env();
    const ProcessRun listing = co_await runProcess(ps);

    // Never walk from the system's own processes.
    const QList<Listed> tree = root > 1 ? descendantsOf(root, QString::fromLocal8Bit(listing.out)) : QList<Listed>();

    signalTree(tree, SIGTERM, false);
    if (handle) handle->terminate();  // sends nothing once the exit has been seen

    // Counted from the end of the terminate pass: no process gets its SIGKILL
    // sooner than two seconds after its SIGTERM.
    co_await waitAtLeast(std::chrono::seconds(2));

    signalTree(tree, SIGKILL, true);
    if (handle) handle->kill();
}

QCoro::Task<void> Probe::stopActiveScan() {
    m_stopRequested = true;
    if (!m_probeProcess) co_return;
    if (!m_stopping) {
        QProcess* launcher = m_probeProcess;
        m_stopping = StopOperation::start([this, launcher] { return _stopMacProcess(launcher); });
    }
    co_await StopOperation::wait(m_stopping);
}

}  // namespace zerafin
