#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <optional>

namespace zerafin {

// Everything the engine takes from outside the code: the built-in settings,
// and what tests replace to build their own folder trees and know the names
// made in them.
struct Config {
    QString server;             // catalogue base URL, no trailing slash
    QString appId;              // X-Parse-Application-Id
    QString restKey;            // X-Parse-REST-API-Key
    QString makerPublicKey;     // base64 of the maker's X25519 public key
    QString pythonDownloadUrl;  // named in the Python-missing message
    QString supportEmail;       // named in the e-mail fallback message

    // Path of the running executable; empty means the real one.
    QString executablePath;
    // Environment the engine reads and hands to children; none means the
    // live process environment, read anew at each use.
    std::optional<QProcessEnvironment> environment;
    // Secure random bytes; empty means OpenSSL's RAND_bytes. Tests fix it.
    std::function<QByteArray(int)> randomBytes;
    // Wall-clock time in microseconds since the Unix epoch; empty means the
    // system clock. Tests fix it to know a sealed folder's name beforehand.
    std::function<qint64()> wallClock;

    static Config builtIn();

    QProcessEnvironment env() const;
    QString envValue(const QString& name) const;  // "" when unset
    bool envHas(const QString& name) const;
    QString runningExecutable() const;  // absolute, links resolved
    QByteArray random(int n) const;
    qint64 microsecondsNow() const;
};

}  // namespace zerafin
