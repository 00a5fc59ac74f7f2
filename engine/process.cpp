#include "engine/process.h"

#include "engine/failure.h"

#include <qcoro/qcoroprocess.h>

#include <QTimer>

#include <coroutine>
#include <memory>

#include <signal.h>
#include <unistd.h>

namespace zerafin {

namespace {

// Resumes once the process has left the Starting state, whether it started
// or failed to. (QProcess's "started" and "stateChanged" are private signals,
// which QCoro's signal awaiting cannot take without undefined behaviour.)
class LeftStarting {
public:
    explicit LeftStarting(QProcess* process) : m_process(process) {}
    bool await_ready() const noexcept { return m_process->state() != QProcess::Starting; }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto resumeOnce = [this, waiting] {
            if (m_resumed) return;
            m_resumed = true;
            QObject::disconnect(m_state);
            QObject::disconnect(m_error);
            // Resumed from the event loop, not from inside QProcess's signal.
            QTimer::singleShot(0, m_process, [waiting] { waiting.resume(); });
        };
        m_state = QObject::connect(m_process, &QProcess::stateChanged, m_process, [resumeOnce](QProcess::ProcessState s) {
            if (s != QProcess::Starting) resumeOnce();
        });
        m_error = QObject::connect(m_process, &QProcess::errorOccurred, m_process, [resumeOnce] { resumeOnce(); });
    }
    void await_resume() const noexcept {}

private:
    QProcess* m_process;
    QMetaObject::Connection m_state, m_error;
    bool m_resumed = false;
};

}  // namespace

int exitStatusOf(const QProcess& process) {
    return process.exitStatus() == QProcess::CrashExit ? -process.exitCode() : process.exitCode();
}

void ignoreClosedPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

QProcessEnvironment withEntries(QProcessEnvironment base, const QList<std::pair<QString, QString>>& entries) {
    for (const auto& [name, value] : entries) base.insert(name, value);
    return base;
}

QCoro::Task<bool> startProcess(QProcess* process) {
    // The failure to start is told by errorOccurred alone: a program that
    // starts and ends at once has started, though it is no longer running.
    bool failedToStart = false;
    const QMetaObject::Connection failed = QObject::connect(
        process, &QProcess::errorOccurred, process, [&failedToStart](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) failedToStart = true;
        });
    // Waits on the state rather than on "started" alone: a program that
    // cannot be started never sends "started", and the wait has no time-out.
    process->start(QIODevice::ReadWrite);
    while (process->state() == QProcess::Starting && !failedToStart) {
        co_await LeftStarting(process);
    }
    // The process outlives this frame.
    QObject::disconnect(failed);
    co_return !failedToStart;
}

QCoro::Task<ProcessRun> runProcess(ProcessSpec spec) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(spec.program);
    process->setArguments(spec.arguments);
    process->setProcessEnvironment(spec.environment);
    if (!spec.workingDirectory.isEmpty()) process->setWorkingDirectory(spec.workingDirectory);
    if (spec.workingFolder >= 0) {
        // Runs in the child between fork and exec: only calls that are safe there.
        process->setChildProcessModifier([fd = spec.workingFolder] {
            if (::fchdir(fd) == 0) return;
            static const char message[] = "cannot enter the folder it was to start in\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof(message) - 1);
            ::_exit(127);
        });
    }
    process->setProcessChannelMode(QProcess::SeparateChannels);

    qint64 delivered = 0;
    bool writeFailed = false;
    QObject::connect(process.get(), &QProcess::bytesWritten, process.get(), [&delivered](qint64 n) { delivered += n; });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [&writeFailed](QProcess::ProcessError e) {
        if (e == QProcess::WriteError) writeFailed = true;
    });

    if (!co_await startProcess(process.get())) {
        throw ProcessError(QStringLiteral("start"), spec.program, process->errorString());
    }
    // Written while both outputs are collected, so neither side can block on a full pipe.
    if (!spec.input.isEmpty()) process->write(spec.input);
    process->closeWriteChannel();

    if (process->state() != QProcess::NotRunning) {
        co_await qCoro(process.get()).waitForFinished(-1);
    }
    // A program that ends before it has taken all of its input fails like any
    // other write to a closed pipe.
    if (writeFailed || delivered < spec.input.size()) {
        throw ProcessError(QStringLiteral("write standard input"), spec.program,
                           writeFailed ? process->errorString()
                                       : QStringLiteral("the program exited after reading %1 of %2 bytes")
                                             .arg(delivered)
                                             .arg(spec.input.size()));
    }
    ProcessRun run;
    run.status = exitStatusOf(*process);
    run.out = process->readAllStandardOutput();
    run.err = process->readAllStandardError();
    co_return run;
}

}  // namespace zerafin
