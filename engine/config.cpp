/*
 * Gathers the engine's settings and its contact with the outside world, each behind a field that
 * tests can fill. builtIn copies the compiled-in settings. The environment, executable path,
 * random bytes and clock each come from the field when it is set, and otherwise from the live
 * system on every call.
 */
#include "engine/config.h"

#include "engine/failure.h"
#include "zerafin_settings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>

namespace zerafin {

Config Config::builtIn() {
    Config c;
    c.server = QString::fromUtf8(settings::catalogueUrl);
    c.appId = QString::fromUtf8(settings::appId);
    c.restKey = QString::fromUtf8(settings::restKey);
    c.makerPublicKey = QString::fromUtf8(settings::makerPublicKey);
    c.pythonDownloadUrl = QString::fromUtf8(settings::pythonDownloadUrl);
    c.supportEmail = QString::fromUtf8(settings::supportEmail);
    return c;
}

QProcessEnvironment Config::env() const {
    // With no environment set, the system environment is read again on each call, so envValue and
    // envHas see changes made in between.
    return environment ? *environment : QProcessEnvironment::systemEnvironment();
}

QString Config::envValue(const QString& name) const { return env().value(name); }

bool Config::envHas(const QString& name) const { return env().contains(name); }

QString Config::runningExecutable() const {
    QString path = executablePath;
    if (path.isEmpty()) {
        // Without an application object this falls back to the /proc/self/exe link.
        path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                            : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    }
    // canonicalFilePath is empty when the file does not exist; the absolute, unresolved path is
    // returned then.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QFileInfo(path).absoluteFilePath() : resolved;
}

QByteArray Config::random(int n) const {
    // The hook's bytes are returned as they are; their length is not checked against n.
    if (randomBytes) return randomBytes(n);
    QByteArray out(n, '\0');
    // For n of 0 OpenSSL is not called and an empty array is returned; a failure reports OpenSSL's
    // first queued error code.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) {
        throw PlainError(QStringLiteral("the secure random source failed (OpenSSL error %1)")
                             .arg(ERR_get_error()));
    }
    return out;
}

qint64 Config::microsecondsNow() const {
    if (wallClock) return wallClock();
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zerafin
