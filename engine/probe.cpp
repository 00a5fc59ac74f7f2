#include "engine/probe.h"

#include "engine/failure.h"
#include "engine/json.h"
#include "engine/process.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace zerafin {

QString senderValue(const SenderDetails& details, const QString& key) {
    for (const auto& [k, v] : details) {
        if (k == key) return v;
    }
    return {};
}

Probe::Probe(LogFunction log, Config config) : m_log(std::move(log)), m_config(std::move(config)) {}

Probe::~Probe() = default;

std::optional<QString> Probe::tools() const {
    // Absolute in every case: the launcher runs in a folder of its own.
    // 1. An explicit folder from the environment, when it exists.
    const QProcessEnvironment env = m_config.env();
    if (env.contains(QStringLiteral("QUOREL_PROBE_TOOLS"))) {
        const QString named = env.value(QStringLiteral("QUOREL_PROBE_TOOLS"));
        if (!named.isEmpty() && QFileInfo(named).isDir()) return QDir::current().absoluteFilePath(named);
    }

    const QString executable = m_config.runningExecutable();
    const QString home = QFileInfo(executable).absolutePath();

    // 2. Walk up from the executable's folder to a "tools" folder that holds the marker file.
    QString folder = home;
    for (int i = 0; i < 12; ++i) {
        const QString candidate = folder + QStringLiteral("/tools");
        if (QFileInfo(candidate + QStringLiteral("/pcap_to_trace.py")).isFile()) return candidate;
        const QString parent = QFileInfo(folder).path();
        if (parent == folder) break;
        folder = parent;
    }

    // 3. The application bundle's resources.
    const QString resources = QFileInfo(home).path() + QStringLiteral("/Resources/tools");
    if (QFileInfo(resources).isDir()) return resources;

    // 4. A tools folder beside the executable.
    const QString beside = home + QStringLiteral("/tools");
    if (QFileInfo(beside).isDir()) return beside;

    return std::nullopt;
}

QString Probe::_scanner() const { return tools().value_or(QString()) + QStringLiteral("/build/pa_scan"); }

QCoro::Task<QList<Attached>> Probe::scan() {
    const std::optional<QString> folder = tools();
    if (!folder) throw PlainError(QStringLiteral("the probe tools are missing from this app"));

    ProcessSpec spec;
    spec.program = *folder + QStringLiteral("/build/pa_scan");
    spec.environment = m_config.env();
    const ProcessRun run = co_await runProcess(spec);

    const QString out = QString::fromLocal8Bit(run.out);
    if (run.status != 0) {
        throw StateError(QStringLiteral("USB scan failed: ") + QString::fromLocal8Bit(run.err) + QLatin1Char(' ') + out);
    }
    const Json answer = parseJsonObject(out, QStringLiteral("the USB scanner's answer"));
    if (const auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
        throw StateError(QStringLiteral("USB scan failed: ") + jsonText(*error));
    }

    QList<Attached> found;
    if (const auto list = answer.find("cameras"); list != answer.end() && !list->is_null()) {
        if (!list->is_array()) {
            throw TypeError(QStringLiteral("a JSON array"), jsonTypeName(*list), QStringLiteral("\"cameras\""));
        }
        found.reserve(qsizetype(list->size()));
        for (const Json& entry : *list) found.append(Attached::fromJson(entry));
    }
    m_cameras = found;

    // One lookup at a time, each replacing its camera by the annotated copy.
    for (qsizetype i = 0; i < m_cameras.size(); ++i) {
        const Attached camera = m_cameras.at(i);
        const std::optional<QString> model = co_await inCatalogue(camera);
        if (i < m_cameras.size()) m_cameras[i] = camera.withCatalogue(model);
    }
    // A copy: QCoro moves from an lvalue given to co_return, which would empty the field.
    co_return QList<Attached>(m_cameras);
}

void Probe::ding() const {
    const QString player = QStringLiteral("/usr/bin/afplay");
    // Where the player is missing the sound stays silent.
    if (!QFileInfo(player).isExecutable()) return;
    QProcess::startDetached(player, {QStringLiteral("/System/Library/Sounds/Glass.aiff")});
}

}  // namespace zerafin
