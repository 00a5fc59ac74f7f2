#include "engine/process.h"

#include "engine/failure.h"

#include <qcoro/qcoroprocess.h>

#include <coroutine>
#include <memory>

namespace zerafin {

int exitStatusOf(const QProcess& process) {
    return process.exitStatus() == QProcess::CrashExit ? -process.exitCode() : process.exitCode();
}

QProcessEnvironment withEntries(QProcessEnvironment base, const QList<std::pair<QString, QString>>& entries) {
    for (const auto& [name, value] : entries) base.insert(name, value);
    return base;
}

namespace {

// Resumes once the process has left the starting state. QCoro's own start()
// waits for the "started" signal alone, which never comes when the program
// cannot be started; its signal wrapper also binds a null reference to the
// private-signal tag of stateChanged, so this waits on a plain connection.
// The waiting coroutine resumes inside the signal: whoever owns the process
// must not delete it there (deleteLater).
class StartAwaiter {
public:
    explicit StartAwaiter(QProcess* process) : m_process(process) {}
    bool await_ready() const noexcept { return m_process->state() != QProcess::Starting; }
    void await_suspend(std::coroutine_handle<> waiting) {
        m_connection = QObject::connect(m_process, &QProcess::stateChanged, m_process,
                                        [this, waiting](QProcess::ProcessState state) {
                                            if (state == QProcess::Starting) return;
                                            QObject::disconnect(m_connection);
                                            waiting.resume();
                                        });
    }
    bool await_resume() const noexcept { return m_process->state() == QProcess::Running; }

private:
    QProcess* m_process;
    QMetaObject::Connection m_connection;
};

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

}  // namespace

QCoro::Task<bool> startProcess(QProcess* process, QIODevice::OpenMode mode) {
    process->start(mode);
    co_return co_await StartAwaiter(process);
}

QCoro::Task<ProcessRun> runProcess(ProcessSpec spec) {
    // Deleted from the event loop: this coroutine may end inside one of the process's signals.
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setProgram(spec.program);
    process->setArguments(spec.arguments);
    process->setProcessEnvironment(spec.environment);
    if (!spec.workingDirectory.isEmpty()) process->setWorkingDirectory(spec.workingDirectory);
    process->setProcessChannelMode(QProcess::SeparateChannels);

    bool writeFailed = false;
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [&writeFailed](QProcess::ProcessError e) {
        if (e == QProcess::WriteError) writeFailed = true;
    });

    const bool started = co_await startProcess(process.get());
    if (!started) {
        throw ProcessError(QStringLiteral("start"), spec.program, process->errorString());
    }
    if (spec.input) {
        process->write(*spec.input);
    }
    process->closeWriteChannel();

    if (process->state() != QProcess::NotRunning) {
        co_await qCoro(process.get()).waitForFinished(-1);
    }
    if (writeFailed) {
        throw ProcessError(QStringLiteral("write standard input"), spec.program, process->errorString());
    }
    ProcessRun run;
    run.status = exitStatusOf(*process);
    run.out = process->readAllStandardOutput();
    run.err = process->readAllStandardError();
    co_return run;
}

}  // namespace zerafin
