#include "engine/process.h"

#include "engine/failure.h"

#include <qcoro/qcoroprocess.h>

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

// Resumes once the process has left the Starting state: running, or failed to
// start. (Awaiting stateChanged through QCoro would bind its private tag
// argument to null.)
struct StartingEnded {
    QProcess* process;
    QMetaObject::Connection connection;

    bool await_ready() const { return process->state() != QProcess::Starting; }
    void await_suspend(std::coroutine_handle<> waiting) {
        connection = QObject::connect(process, &QProcess::stateChanged, process, [this, waiting] {
            if (process->state() == QProcess::Starting) return;
            QObject::disconnect(connection);
            // Resumed from the event loop, not from inside the signal: the
            // coroutine may delete the process before the emission returns.
            QMetaObject::invokeMethod(process, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        });
    }
    void await_resume() const {}
};

}  // namespace

QCoro::Task<ProcessRun> runProcess(ProcessSpec spec) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(spec.program);
    process->setArguments(spec.arguments);
    process->setProcessEnvironment(spec.environment);
    if (!spec.workingDirectory.isEmpty()) process->setWorkingDirectory(spec.workingDirectory);
    process->setProcessChannelMode(QProcess::SeparateChannels);

    bool writeFailed = false;
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [&writeFailed](QProcess::ProcessError e) {
        if (e == QProcess::WriteError) writeFailed = true;
    });

    // QCoro's start() waits for `started` only, which never comes for a program
    // that cannot be run; wait for the state to leave Starting instead.
    process->start(QIODevice::ReadWrite);
    co_await StartingEnded{process.get()};
    const bool started = !(process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart);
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
