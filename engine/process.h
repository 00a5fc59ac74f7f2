#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace zerafin {

struct ProcessSpec {
    QString program;  // a path, or a name looked up on the search path
    QStringList arguments;
    QProcessEnvironment environment;  // the whole environment of the child
    QString workingDirectory;         // empty: the engine's own
    // An open folder that the child starts in instead, reached through the
    // descriptor and not by its name again; -1 for none. Stays the caller's.
    int workingFolder = -1;
    QByteArray input;  // written to standard input, which is then closed
};

struct ProcessRun {
    int status = 0;  // exit code, or minus the signal number of a process ended by a signal
    QByteArray out;
    QByteArray err;
};

// The exit status as the system reports it: minus the signal's number for a
// process that a signal ended.
int exitStatusOf(const QProcess& process);

// Starts the configured process and waits, without a time limit, until it has
// started or failed to start; resumes from the event loop, never inside one
// of QProcess's signals. True when it started, even if it has ended since.
QCoro::Task<bool> startProcess(QProcess* process);

// Starts the program (never through a shell), collects both outputs while it
// runs and waits for it without a time limit. A program that cannot be
// started fails with a ProcessError, and so does one that ends before it has
// taken all of the spec's input. Standard input gets that input and is closed.
QCoro::Task<ProcessRun> runProcess(ProcessSpec spec);

// A write to a pipe whose reader has gone fails (EPIPE) instead of ending the
// process. The children that QProcess starts get the default back.
void ignoreClosedPipes();

// The environment with entries added in order, each replacing one of the same name.
QProcessEnvironment withEntries(QProcessEnvironment base, const QList<std::pair<QString, QString>>& entries);

}  // namespace zerafin
