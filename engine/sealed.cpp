/*
 * Seals bytes to the maker's X25519 public key. A fresh ephemeral key agrees a shared secret with
 * that key, and HKDF-SHA256, salted with both public keys, turns the secret into an AES-256-GCM
 * key. The plain bytes are encrypted straight into one preallocated buffer laid out as magic,
 * ephemeral public key, nonce, ciphertext and tag. An envelope is a 4-byte big-endian header
 * length, a compact JSON header and the payload; sealEnvelope encrypts head and payload as two
 * pieces, so they are never joined in memory. Secrets sit in stack structs that wipe themselves,
 * and unique_ptrs free the OpenSSL objects on every throw.
 */
#include "engine/sealed.h"

#include "engine/failure.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#if defined(__linux__)
#include <cstdint>
#include <sys/mman.h>
#endif

namespace zerafin {

namespace {

constexpr char hkdfInfo[] = "quorel-camera-probe-v1";
constexpr int hkdfInfoSize = 22;
// Ties each size constant to its literal, so changing a string without its size stops the build.
static_assert(sizeof(hkdfInfo) - 1 == hkdfInfoSize);
static_assert(sizeof(sealMagic) - 1 == sealMagicSize);

// EVP_EncryptUpdate takes an int length; larger inputs go in pieces of this size.
constexpr qsizetype cipherChunk = qsizetype(1) << 30;

void appendEscaped(QByteArray& out, const QString& text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    // UTF-8 bytes of non-ASCII characters are all >= 0x80 and pass unchanged.
    for (const char c : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default:
                if (b < 0x20) {
                    out.append("\\u00");
                    out.append(hex[b >> 4]);
                    out.append(hex[b & 0x0F]);
                } else {
                    out.append(c);
                }
        }
    }
    out.append('"');
}

// Writes the length as four bytes, most significant first: 300 gives 00 00 01 2C.
void appendLength(QByteArray& out, qsizetype n) {
    const auto h = static_cast<quint32>(n);
    out.append(char(h >> 24)).append(char(h >> 16)).append(char(h >> 8)).append(char(h));
}

// The length field and the header text: everything of an envelope but its payload.
QByteArray envelopeHead(const Header& header) {
    const QByteArray text = headerText(header);
    QByteArray head;
    head.reserve(4 + text.size());
    appendLength(head, text.size());
    head.append(text);
    return head;
}

// Reports the oldest queued OpenSSL error, then clears the queue so a later failure cannot pick up
// this stale reason. An empty queue leaves "unknown error".
[[noreturn]] void cryptoFailed(const char* step) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw PlainError(QStringLiteral("sealing failed: %1 (%2)").arg(QLatin1String(step), QLatin1String(reason)));
}

// Secret bytes on the stack, wiped whichever way the scope is left.
template <int N>
struct Secret {
    unsigned char bytes[N];
    Secret() = default;
    // Copies are deleted so no second, unwiped copy of the secret can exist.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // OPENSSL_cleanse is used because the compiler may not drop it as a dead store, as it could a
    // plain memset.
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// These deleters let unique_ptr free each OpenSSL object on every exit path, including the throws
// of cryptoFailed.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

QByteArray makerKey(const Config& config) {
    const auto decoded =
        QByteArray::fromBase64Encoding(config.makerPublicKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != sealKeySize) {
        throw StateError(QStringLiteral("The maker's public key is not 32 bytes of base64: \"%1\"").arg(config.makerPublicKey));
    }
    return decoded.decoded;
}

// Takes exactly N random bytes into `into`, wiping the source buffer.
template <int N>
void drawRandom(const Config& config, Secret<N>& into) {
    QByteArray drawn = config.random(N);
    if (drawn.size() != N) {
        throw PlainError(QStringLiteral("the secure random source gave %1 bytes instead of %2").arg(drawn.size()).arg(N));
    }
    std::memcpy(into.bytes, drawn.constData(), N);
    // Wipes the QByteArray's buffer, because the copy in `into` is the only one that should
    // remain.
    OPENSSL_cleanse(drawn.data(), size_t(drawn.size()));
}

// Asks for huge pages under a large output buffer before it is first written:
// the sealed copy of an archive is hundreds of megabytes, and taking them in
// 4 KiB page faults costs more than encrypting them. Only a hint.
void preferHugePages([[maybe_unused]] char* data, [[maybe_unused]] qsizetype size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The huge page size is 2 MiB, and only buffers of at least 16 MiB are advised.
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    if (size < qsizetype(8 * huge)) return;
    // The begin is rounded up and the end down to 2 MiB boundaries, so only whole huge pages
    // inside the buffer are advised. For data at 0x1000 and 20 MiB, 0x200000 to 0x1400000 is
    // advised, which is 18 MiB.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + std::uintptr_t(size)) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A view that owns nothing: the bytes must live until sealPieces returns.
struct Piece {
    const char* data;
    qsizetype size;
};

// Seals the concatenation of `pieces`, encrypting each straight into the one
// output buffer, so the plain text is never copied.
QByteArray sealPieces(const Config& config, std::initializer_list<Piece> pieces) {
    // The maker's key is read first, so a bad key fails before any random bytes are drawn.
    const QByteArray maker = makerKey(config);
    qsizetype n = 0;
    for (const Piece& p : pieces) n += p.size;

    // Ephemeral key pair from 32 random bytes, clamped.
    Secret<sealKeySize> priv;
    drawRandom(config, priv);
    // Standard X25519 clamping clears the low three bits and the top bit, and sets bit 254.
    priv.bytes[0] &= 248;
    priv.bytes[31] &= 127;
    priv.bytes[31] |= 64;
    std::unique_ptr<EVP_PKEY, PkeyFree> ephemeral(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.bytes, sealKeySize));
    if (!ephemeral) cryptoFailed("making the ephemeral key");
    // The first half also becomes the ephemeral public key in the output, after the magic.
    unsigned char salt[2 * sealKeySize];  // ephemeral public key, then the maker's
    size_t length = sealKeySize;
    if (EVP_PKEY_get_raw_public_key(ephemeral.get(), salt, &length) != 1 || length != sealKeySize) {
        cryptoFailed("taking the ephemeral public key");
    }
    std::memcpy(salt + sealKeySize, maker.constData(), sealKeySize);

    // Shared secret with the maker's key.
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(maker.constData()), sealKeySize));
    if (!peer) cryptoFailed("reading the maker's public key");
    Secret<sealKeySize> shared;
    {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> derive(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
        // Reset because the public-key call above overwrote it.
        length = sealKeySize;
        if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
            EVP_PKEY_derive(derive.get(), shared.bytes, &length) != 1 || length != sealKeySize) {
            cryptoFailed("agreeing on the shared secret");
        }
    }
    ephemeral.reset();  // frees (and wipes) OpenSSL's copy of the private key

    // Content key: HKDF-SHA256 over the shared secret.
    Secret<32> key;
    {
        std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
        // A failed fetch leaves kdf null, which also makes kctx null, so one check covers both.
        std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
        if (!kctx) cryptoFailed("loading HKDF");
        // A writable array because the parameter constructor takes char*; size 0 makes OpenSSL
        // take the length up to the NUL.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.bytes, sealKeySize),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(hkdfInfo), hkdfInfoSize),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_KDF_derive(kctx.get(), key.bytes, sizeof key.bytes, params) != 1) cryptoFailed("deriving the content key");
    }

    // The nonce is drawn after the private key.
    Secret<sealNonceSize> nonce;
    drawRandom(config, nonce);

    // Sized exactly: a 1000-byte plain text gives 1072 bytes, with 72 bytes of overhead.
    QByteArray out(n + sealOverhead, Qt::Uninitialized);
    preferHugePages(out.data(), out.size());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(o, sealMagic, sealMagicSize);
    std::memcpy(o + sealMagicSize, salt, sealKeySize);
    std::memcpy(o + sealMagicSize + sealKeySize, nonce.bytes, sealNonceSize);
    unsigned char* dst = o + sealMagicSize + sealKeySize + sealNonceSize;

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher(EVP_CIPHER_CTX_new());
    int written = 0;
    // Encrypting the magic with no output buffer feeds it to GCM as additional data, so an altered
    // magic fails authentication. It must come before any plain text.
    if (!cipher || EVP_EncryptInit_ex2(cipher.get(), EVP_aes_256_gcm(), key.bytes, nonce.bytes, nullptr) != 1 ||
        EVP_EncryptUpdate(cipher.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(sealMagic),
                          sealMagicSize) != 1) {
        cryptoFailed("starting AES-256-GCM");
    }
    for (const Piece& p : pieces) {
        const auto* src = reinterpret_cast<const unsigned char*>(p.data);
        for (qsizetype left = p.size; left > 0;) {
            // Each call takes at most 1 GiB, which fits the int that OpenSSL expects.
            const int chunk = int(std::min(left, cipherChunk));
            if (EVP_EncryptUpdate(cipher.get(), dst, &written, src, chunk) != 1) cryptoFailed("encrypting");
            // Advancing by what was written, not by the chunk size, keeps dst right whatever the
            // cipher emits.
            dst += written;
            src += chunk;
            left -= chunk;
        }
    }
    if (EVP_EncryptFinal_ex(cipher.get(), dst, &written) != 1) cryptoFailed("finishing AES-256-GCM");
    dst += written;
    // The tag fills the last 16 bytes, which the buffer's size set aside.
    if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, sealTagSize, dst) != 1) cryptoFailed("taking the tag");
    return out;
}

}  // namespace

// An empty header gives {}. A single member with no value gives {"a":null}.
QByteArray headerText(const Header& header) {
    QByteArray out;
    out.append('{');
    bool first = true;
    for (const auto& [key, value] : header) {
        if (!first) out.append(',');
        first = false;
        appendEscaped(out, key);
        out.append(':');
        if (value) {
            appendEscaped(out, *value);
        } else {
            out.append("null");
        }
    }
    out.append('}');
    return out;
}

QByteArray envelope(const Header& header, const QByteArray& payload) {
    QByteArray out = envelopeHead(header);
    // Reserving up front lets the payload be appended without regrowing the buffer.
    out.reserve(out.size() + payload.size());
    out.append(payload);
    return out;
}

QByteArray seal(const Config& config, const QByteArray& plain) {
    return sealPieces(config, {Piece{plain.constData(), plain.size()}});
}

QByteArray sealEnvelope(const Config& config, const Header& header, const QByteArray& payload) {
    const QByteArray head = envelopeHead(header);
    // Only the small head is built in plain; the payload is read in place.
    return sealPieces(config, {Piece{head.constData(), head.size()}, Piece{payload.constData(), payload.size()}});
}

}  // namespace zerafin
