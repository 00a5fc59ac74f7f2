// The catalogue publisher: the probe tools' Python script, fed the completed
// sweep's archive, publishes a camera that the catalogue does not know yet.

#include "engine/probe.h"

#include "engine/failure.h"
#include "engine/json.h"
#include "engine/process.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace zerafin {

namespace {

// Found once per run of the application and shared by every Probe.
struct PythonDiscovery {
    bool done = false;
    std::optional<QStringList> command;
};

PythonDiscovery& pythonDiscovery() {
    static PythonDiscovery discovery;
    return discovery;
}

// A bare program name looked up on the search path of the environment that
// the children get, not on this process's own.
std::optional<QString> onSearchPath(const QString& name, const QProcessEnvironment& env) {
    const QStringList folders = env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // An empty list would make Qt search this process's own path instead.
    if (folders.isEmpty()) return std::nullopt;
    const QString found = QStandardPaths::findExecutable(name, folders);
    if (found.isEmpty()) return std::nullopt;
    return found;
}

// Runs a candidate to its end, holding up the caller, and tells whether it
// says it is Python 3. Exit status and error output do not matter.
bool answersPython3(const QString& program, const QProcessEnvironment& env) {
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("-c"), QStringLiteral("import sys;print(sys.version_info[0])")});
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(-1)) return false;
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.state() != QProcess::NotRunning) return false;
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed() == QLatin1String("3");
}

}  // namespace

std::optional<QStringList> _python(const Config& config) {
    PythonDiscovery& discovery = pythonDiscovery();
    if (discovery.done) return discovery.command;
    // Marked first: whatever happens below, the discovery never runs again.
    discovery.done = true;

    const QProcessEnvironment env = config.env();
    QStringList candidates;
    const QString executableFolder = QFileInfo(config.runningExecutable()).path();
    const QString launcher = QFileInfo(executableFolder).path() + QStringLiteral("/Resources/tools/ProbeTools");
    if (QFileInfo::exists(launcher)) candidates << launcher;
    candidates << QStringLiteral("/usr/bin/python3");
    for (const QString& name : {QStringLiteral("python3"), QStringLiteral("python")}) {
        if (const auto found = onSearchPath(name, env)) candidates << *found;
    }

    for (const QString& candidate : std::as_const(candidates)) {
        if (answersPython3(candidate, env)) {
            discovery.command = QStringList{candidate};
            break;
        }
    }
    return discovery.command;
}

QCoro::Task<QString> Probe::publishRow(QString token, QString name) {
    if (!m_bundle) throw StateError(QStringLiteral("No completed scan to publish"));
    // Held for the whole run: a wipe of the field meanwhile does not pull the bytes away.
    const std::shared_ptr<const QByteArray> archive = m_unsealedBundle;
    if (!archive) throw StateError(QStringLiteral("The completed scan is not open in this session"));

    const std::optional<QStringList> python = _python(m_config);
    if (!python) {
        throw StateError(QStringLiteral("Python 3 is not installed on this PC. Everything that reads a recording is "
                                        "written in it. Get it from ") +
                         m_config.pythonDownloadUrl +
                         QStringLiteral(" (tick \"Add python.exe to PATH\") and try again."));
    }

    const std::optional<QString> folder = tools();
    if (!folder) {
        throw StateError(QStringLiteral("The probe tools folder was not found in this app, so the catalogue "
                                        "publisher (publish_camera.py) cannot be run"));
    }

    ProcessSpec spec;
    spec.program = python->first();
    spec.arguments = python->mid(1);
    spec.arguments << *folder + QStringLiteral("/publish_camera.py") << QStringLiteral("--from-tar-stdin");
    spec.environment = withEntries(m_config.env(), {{QStringLiteral("B4A_SESSION_TOKEN"), token},
                                                    {QStringLiteral("PROBE_UPLOADER"), name}});
    spec.input = *archive;
    const ProcessRun run = co_await runProcess(spec);

    const QString out = decodeUtf8Strict(run.out, QStringLiteral("the catalogue publisher's standard output"));
    const QString err = decodeUtf8Strict(run.err, QStringLiteral("the catalogue publisher's standard error"));
    const QString text = (out + err).trimmed();
    if (run.status != 0) throw StateError(text);
    co_return text;
}

}  // namespace zerafin
