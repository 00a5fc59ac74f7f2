#include "engine/headless.h"

#include "engine/failure.h"
#include "engine/probe.h"

#include <QFileInfo>
#include <QStringEncoder>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zerafin {

namespace {

// One whole line behind its prefix, flushed at once, so nothing is lost when
// the process ends right after it. Encoded and written in pieces: a long line
// is not copied whole once more on its way out.
void writeLineTo(std::FILE* out, QStringView prefix, QStringView line) {
    constexpr qsizetype kPiece = 1 << 14;
    QStringEncoder encoder(QStringEncoder::Utf8);  // keeps a pair cut by a piece's end
    for (const QStringView text : {prefix, line}) {
        for (qsizetype at = 0; at < text.size(); at += kPiece) {
            const QByteArray bytes = encoder.encode(text.mid(at, kPiece));
            std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
        }
    }
    std::fputc('\n', out);
    std::fflush(out);
}

void writeLine(const QString& line) { writeLineTo(stdout, {}, line); }

// Ends the process at once with the status. Every line is flushed already;
// the coroutine frames, the engine object and the application object are
// left to the operating system, so nothing of them runs after the verdict.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

QString cameraLine(const Attached& camera) {
    // Joined rather than formatted: a title may hold "%" signs.
    return QStringLiteral("  ") + camera.title() + QStringLiteral("  known=") +
           camera.known().value_or(QStringLiteral("-")) + QStringLiteral("  answers=") +
           (camera.answers() ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("  usb") +
           QString::number(camera.usb());
}

// The first camera of the asked-for vendor, else the first camera.
const Attached& pick(const QList<Attached>& cameras, const Config& config) {
    const QString wanted = QStringLiteral("QUOREL_PROBE_PICK");
    if (config.envHas(wanted)) {
        const QString tag = config.envValue(wanted);
        for (const Attached& camera : cameras) {
            if (camera.vendorTag() == tag) return camera;
        }
    }
    return cameras.front();
}

}  // namespace

LogFunction _headlessLog(std::FILE* out) {
    return [out](const QString& line) { writeLineTo(out, u"    ", line); };
}

QCoro::Task<void> _runHeadless(Config config) {
    const Config settings = config;
    Probe probe(_headlessLog(stdout), std::move(config));
    int status = 1;
    try {
        const QList<Attached> cameras = co_await probe.scan();
        writeLine(QStringLiteral("scan: ") + QString::number(cameras.size()) + QStringLiteral(" camera(s)"));
        for (const Attached& camera : cameras) writeLine(cameraLine(camera));
        if (cameras.isEmpty()) endProcess(1);

        const Attached camera = pick(cameras, settings);
        writeLine(QStringLiteral("sweeping ") + camera.title());
        const std::optional<QString> bundle = co_await probe.sweep(camera);
        if (!bundle) {
            writeLine(QStringLiteral("FAILED: no bundle was produced"));
            endProcess(1);
        }
        const QFileInfo sealed(*bundle);
        if (!sealed.isFile()) throw FileError(QStringLiteral("Cannot read file size"), *bundle, QStringLiteral("not a file"));
        writeLine(QStringLiteral("bundle: ") + *bundle + QStringLiteral(" (") + QString::number(sealed.size()) +
                  QStringLiteral(" bytes)"));

        if (settings.envValue(QStringLiteral("QUOREL_PROBE_SEND")) == QLatin1String("1")) {
            const QString email = settings.envValue(QStringLiteral("QUOREL_PROBE_EMAIL"));
            const QString note = QStringLiteral("Sent by the tool's own end-to-end check.");
            const std::optional<Attached> sent = camera;
            const QString id = co_await probe.send(sent, email, QString(), note);
            writeLine(QStringLiteral("sent: CardIdeas ") + id);
        } else {
            writeLine(QStringLiteral("not sent (set QUOREL_PROBE_SEND=1 to send)"));
        }
        status = 0;
    } catch (...) {
        writeLine(QStringLiteral("FAILED: ") + describeFailure(std::current_exception()));
        status = 1;
    }
    endProcess(status);
}

}  // namespace zerafin
