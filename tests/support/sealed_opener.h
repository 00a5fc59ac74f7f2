#pragma once

#include "support/fixtures.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zerafin::test {

// Opens a sealed file's bytes with an X25519 private key (the tests' own by
// default); none when they do not open (wrong key, changed bytes, too short).
std::optional<QByteArray> openSealed(const QByteArray& sealed, const QByteArray& privateKey = testPrivateKey());

// An envelope split into its header's JSON text and its payload.
struct OpenedEnvelope {
    QString header;
    QByteArray payload;
};
// Fails the running test (and returns empty parts) when the envelope is malformed.
OpenedEnvelope splitEnvelope(const QByteArray& envelope);

// A sealed file opened with the tests' key and split; fails the running test
// (and returns empty parts) when it does not open.
OpenedEnvelope openSealedFile(const QString& path);
QByteArray payloadOf(const QString& sealedFile);

}  // namespace zerafin::test
