/*
 * Opens sealed files the way their recipient would, so tests can check what the engine sealed. A
 * sealed file is a 12-byte magic, a 32-byte ephemeral X25519 public key, a 12-byte nonce, the
 * ciphertext and a 16-byte tag. openSealed derives the shared secret from the private key and the
 * ephemeral key, turns it into an AES-256-GCM key with HKDF-SHA256, and decrypts with the magic as
 * additional data. The plaintext is an envelope that splitEnvelope reads as a 4-byte big-endian
 * header length, the header text and the payload. openSealed reports failure as an empty optional,
 * while the envelope helpers fail the running test and return empty parts.
 */
#include "support/sealed_opener.h"

#include "engine/json.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace zerafin::test {

namespace {

// The format's parameters, written out here again rather than taken from the
// engine, so that the opener checks the engine instead of echoing it.
constexpr char magic[] = "QUORELPROBE1";
constexpr char info[] = "quorel-camera-probe-v1";
// Magic, ephemeral key and nonce, so the ciphertext starts at byte 56.
constexpr int head = 12 + 32 + 12;
constexpr int tagSize = 16;

// OpenSSL takes unsigned bytes; this only reinterprets the pointer.
const unsigned char* u(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// `ephemeral` must point at 32 bytes; any OpenSSL failure, including a private key of the wrong
// length, gives none.
std::optional<QByteArray> sharedSecret(const QByteArray& privateKey, const unsigned char* ephemeral) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mine(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(privateKey.constData()), size_t(privateKey.size())),
        EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ephemeral, 32), EVP_PKEY_free);
    if (!mine || !theirs) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
    QByteArray secret(32, '\0');
    size_t len = 32;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != 32) {
        return std::nullopt;
    }
    return secret;
}

QByteArray publicOf(const QByteArray& privateKey) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mine(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(privateKey.constData()), size_t(privateKey.size())),
        EVP_PKEY_free);
    QByteArray pub(32, '\0');
    size_t len = 32;
    // On failure an empty array is returned, and the HKDF salt is then the ephemeral key alone.
    if (!mine || EVP_PKEY_get_raw_public_key(mine.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1) return {};
    return pub;
}

std::optional<QByteArray> hkdf(const QByteArray& secret, const QByteArray& salt) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                  EVP_KDF_CTX_free);
    if (!ctx) return std::nullopt;
    // Copies are made because OSSL_PARAM_construct_octet_string takes non-const pointers.
    QByteArray s = secret, sa = salt;
    char digest[] = "SHA256";
    QByteArray in(info);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, s.data(), size_t(s.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, sa.data(), size_t(sa.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, in.data(), size_t(in.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray key(32, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), 32, params) != 1) return std::nullopt;
    return key;
}

}  // namespace

std::optional<QByteArray> openSealed(const QByteArray& sealed, const QByteArray& privateKey) {
    if (sealed.size() < head + tagSize || privateKey.size() != 32) return std::nullopt;
    const QByteArray ephemeral = sealed.mid(12, 32);
    const std::optional<QByteArray> secret = sharedSecret(privateKey, u(ephemeral.constData()));
    if (!secret) return std::nullopt;
    // The salt is the ephemeral public key followed by the recipient's own public key, 64 bytes in
    // all.
    const std::optional<QByteArray> key = hkdf(*secret, ephemeral + publicOf(privateKey));
    if (!key) return std::nullopt;

    // All bytes between the head and the tag are ciphertext: a 100-byte file holds 100 - 56 - 16 =
    // 28 bytes of plaintext.
    const qsizetype n = sealed.size() - head - tagSize;
    QByteArray plain(n, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer; the nonce is read in place at
    // byte 44, right after the ephemeral key.
    QByteArray tag = sealed.right(tagSize);
    // The magic written in the file is the additional data: a changed magic fails the tag.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), u(key->constData()), u(sealed.constData() + 44), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(sealed.constData()), 12) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, u(sealed.constData() + head),
                          int(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &len) != 1) {
        // If any step fails, a tag mismatch in the final call included, the result is none and the
        // plaintext is dropped.
        return std::nullopt;
    }
    // The opener on the maker's side also refuses files that do not begin with the magic.
    if (std::memcmp(sealed.constData(), magic, 12) != 0) return std::nullopt;
    return plain;
}

OpenedEnvelope splitEnvelope(const QByteArray& envelope) {
    if (envelope.size() < 4) {
        ADD_FAILURE() << "an envelope of " << envelope.size() << " bytes has no length field";
        return {};
    }
    const auto* b = u(envelope.constData());
    // Big-endian: the bytes 00 00 01 02 give a header of 258 bytes.
    const qsizetype h = qsizetype(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]));
    // A 10-byte envelope claiming a 7-byte header fails here, since 4 + 7 runs past it.
    if (4 + h > envelope.size()) {
        ADD_FAILURE() << "the header length " << h << " runs past the envelope's " << envelope.size() << " bytes";
        return {};
    }
    // Whatever follows the header, possibly nothing, is the payload.
    return {decodeUtf8Strict(envelope.mid(4, h), QStringLiteral("the envelope header")), envelope.mid(4 + h)};
}

OpenedEnvelope openSealedFile(const QString& path) {
    // readFile throws on an unreadable path, so a missing file ends the test with an exception
    // rather than with this failure message.
    const std::optional<QByteArray> plain = openSealed(readFile(path));
    if (!plain) {
        ADD_FAILURE() << qPrintable(path) << " does not open";
        return {};
    }
    return splitEnvelope(*plain);
}

// When the file does not open, the test is already marked failed and this returns an empty
// payload.
QByteArray payloadOf(const QString& sealedFile) { return openSealedFile(sealedFile).payload; }

}  // namespace zerafin::test
