#pragma once

#include "engine/config.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace zerafin {

// An envelope header: members in the order they were inserted; a value of
// none is written as JSON null.
using Header = QList<std::pair<QString, std::optional<QString>>>;

// The 12 bytes that open every sealed file; also the cipher's additional data.
inline constexpr char sealMagic[] = "QUORELPROBE1";
inline constexpr int sealMagicSize = 12;
inline constexpr int sealKeySize = 32;
inline constexpr int sealNonceSize = 12;
inline constexpr int sealTagSize = 16;
// Magic, ephemeral public key, nonce and tag: a sealed file is the sealed
// bytes plus this many.
inline constexpr int sealOverhead = sealMagicSize + sealKeySize + sealNonceSize + sealTagSize;

// The header as compact JSON text in UTF-8 (members in order, no blanks,
// non-ASCII written raw, only the quotation mark, the reverse solidus and
// control characters escaped).
QByteArray headerText(const Header& header);

// Big-endian length of the header text, the header text, then the payload.
QByteArray envelope(const Header& header, const QByteArray& payload);

// Encrypts `plain` to the maker's public key (config.makerPublicKey): magic,
// ephemeral X25519 public key, nonce, AES-256-GCM ciphertext and tag.
// Random bytes come from config.random. A maker's key that is not 32 bytes of
// base64 fails with a StateError; a failure of the cryptography library with
// a PlainError.
QByteArray seal(const Config& config, const QByteArray& plain);

// seal(config, envelope(header, payload)) without holding the plain envelope:
// the envelope is encrypted straight into the one sealed buffer.
QByteArray sealEnvelope(const Config& config, const Header& header, const QByteArray& payload);

}  // namespace zerafin
