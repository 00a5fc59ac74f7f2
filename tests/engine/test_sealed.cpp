/*
 * Tests the sealed-report format. envelope() frames a JSON header as a four-byte big-endian
 * length, then the header bytes, then the payload. seal() and sealEnvelope() wrap bytes in a file
 * made of a 12-byte magic, a 32-byte X25519 public key, a 12-byte nonce, the ciphertext and a
 * 16-byte tag. Each sealed file is opened again with the tests' private key through openSealed,
 * and one test also passes it to a Python script. The Config randomBytes hook lets tests fix or
 * record the random draws, which seal takes as key first and nonce second.
 */
#include "engine/failure.h"
#include "engine/json.h"
#include "engine/sealed.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/evp.h>

using namespace zerafin;
using namespace zerafin::test;

namespace {

// Writes n as four bytes, most significant first. For example, 59 gives 00 00 00 3B, the length
// prefix envelope() puts before a 59-byte header.
QByteArray be32(quint32 n) {
    QByteArray b(4, '\0');
    b[0] = char(n >> 24);
    b[1] = char(n >> 16);
    b[2] = char(n >> 8);
    b[3] = char(n);
    return b;
}

Config config() { return testConfig(); }

// A random source that hands out fixed bytes, recording what was asked for.
struct FixedRandom {
    // Held through a shared pointer so the lambda copied into Config and this object both see the
    // same log after seal returns.
    std::shared_ptr<QList<int>> asked = std::make_shared<QList<int>>();
    Config config() const {
        Config c = testConfig();
        auto log = asked;
        // The k-th draw is filled with the byte 0x10*k+1, counted after the append. The first
        // request gets 0x11 bytes and the second gets 0x21 bytes, which lets a test tell key from
        // nonce.
        c.randomBytes = [log](int n) {
            log->append(n);
            return QByteArray(n, char(0x10 * log->size() + 1));
        };
        return c;
    }
};

// Derives the X25519 public key of a raw 32-byte private key with OpenSSL, so a test can predict
// the key bytes seal writes. The unique_ptr frees the key object on return.
QByteArray x25519Public(QByteArray priv) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.constData()), 32),
        EVP_PKEY_free);
    QByteArray pub(32, '\0');
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
    return pub;
}

}  // namespace

// ---- envelope ----

struct EnvelopeCase {
    const char* name;
    Header header;
    QByteArray text;  // the exact header bytes
};

TEST(Envelope, HeaderBytesAreExact) {
    const QString chinese = QString::fromUtf8("张三（测试）");
    const QList<EnvelopeCase> cases = {
        {"kind then bundle",
         {{"kind", QString("incomplete_camera_probe")}, {"bundle", QString("scan-1.tar.gz")}},
         R"({"kind":"incomplete_camera_probe","bundle":"scan-1.tar.gz"})"},
        {"insertion order, not sorted", {{"z", QString("1")}, {"a", QString("2")}}, R"({"z":"1","a":"2"})"},
        {"Chinese as raw UTF-8", {{"name", chinese}}, "{\"name\":\"" + chinese.toUtf8() + "\"}"},
        {"escapes",
         {{"note", QString::fromUtf8("q\"b\\t\tn\nc\x01s/e\b\f\r\x1f")}},
         R"({"note":"q\"b\\t\tn\nc\u0001s/e\b\f\r\u001f"})"},
        {"null value", {{"camera", std::nullopt}, {"known", QString()}}, R"({"camera":null,"known":""})"},
        {"escaped key", {{"a\"b", QString("x")}}, R"({"a\"b":"x"})"},
        {"empty header", {}, "{}"},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headerText(c.header), c.text);
        // Each header is framed twice, once with an empty payload and once with a payload holding
        // a zero byte and 0xff. This shows the payload is appended raw after the length and
        // header.
        for (const QByteArray& payload : {QByteArray(), QByteArray("\x00\x01payload\xff", 10)}) {
            const QByteArray env = envelope(c.header, payload);
            EXPECT_EQ(env, be32(quint32(c.text.size())) + c.text + payload);
        }
    }
}

TEST(Envelope, FiftyNineByteHeaderAndEmptyPayload) {
    const Header h = {{"kind", QString("incomplete_camera_probe")}, {"bundle", QString("scan-1.tar.gz")}};
    const QByteArray env = envelope(h, {});
    // 59 is the byte length of this header text, and 0x3B is 59, so the file is 63 bytes with
    // nothing after the closing brace.
    EXPECT_EQ(env.size(), 4 + 59);
    EXPECT_EQ(env.left(4), QByteArray::fromHex("0000003B"));
    EXPECT_TRUE(env.endsWith('}'));
    // The length counts bytes, not characters.
    const QByteArray chinese = envelope({{"n", QString::fromUtf8("中文")}}, "P");
    // Each of the two characters takes three UTF-8 bytes, so the length is the empty-string
    // header's size plus 6, not plus 2.
    EXPECT_EQ(chinese.left(4), be32(quint32(QByteArray(R"({"n":""})").size() + 6)));
}

TEST(Envelope, EveryControlCharacterRoundTripsThroughAJsonReader) {
    QString all;
    for (int c = 0; c < 0x20; ++c) all.append(QChar(c));
    all += QString::fromUtf8("\"\\/ é中😀\x7f");
    const Header h = {{"k", all}, {QString::fromUtf8("键"), std::nullopt}};
    const QByteArray text = headerText(h);
    // Control characters must leave as escapes, so no byte under 0x20 may appear. The UTF-8 bytes
    // of the non-ASCII characters are all 0x80 or higher, so they pass.
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a raw control byte in the header";
    EXPECT_FALSE(text.contains("\\u00e9")) << "non-ASCII must stay raw";
    // Reading the text back with the JSON reader shows the escapes decode to exactly the original
    // string, including the null member under a non-ASCII key.
    const Json parsed = Json::parse(text.toStdString());
    EXPECT_EQ(fromStd(parsed.at("k").get<std::string>()), all);
    EXPECT_TRUE(parsed.at("键").is_null());
}

// ---- seal ----

TEST(Seal, LayoutAndSizes) {
    // Sizes on both sides of 16 and large sizes show there is no padding. The output is the
    // plaintext plus 72 bytes of framing: 12 magic, 32 key, 12 nonce and 16 tag.
    for (const int n : {0, 1, 15, 16, 17, 1000, 70000}) {
        SCOPED_TRACE(n);
        QByteArray plain(n, '\0');
        for (int i = 0; i < n; ++i) plain[i] = char(i * 7);
        const QByteArray sealed = seal(config(), plain);
        EXPECT_EQ(sealed.size(), n + 72);
        EXPECT_EQ(sealed.left(12), QByteArray("QUORELPROBE1"));
        EXPECT_EQ(openSealed(sealed), std::optional<QByteArray>(plain));
    }
}

TEST(Seal, TwoSealsOfOneEnvelopeDifferAndBothOpen) {
    const QByteArray env = envelope({{"kind", QString("local_camera_probe")}}, QByteArray(1000, 'x'));
    const QByteArray a = seal(config(), env), b = seal(config(), env);
    // The offsets follow the layout: key at 12..44, nonce at 44..56, ciphertext from 56 with the
    // plaintext's length, and the tag in the last 16 bytes.
    EXPECT_NE(a.mid(12, 32), b.mid(12, 32)) << "ephemeral key";
    EXPECT_NE(a.mid(44, 12), b.mid(44, 12)) << "nonce";
    EXPECT_NE(a.mid(56, env.size()), b.mid(56, env.size())) << "ciphertext";
    EXPECT_NE(a.right(16), b.right(16)) << "tag";
    EXPECT_EQ(openSealed(a), std::optional<QByteArray>(env));
    EXPECT_EQ(openSealed(b), std::optional<QByteArray>(env));
}

TEST(Seal, SealEnvelopeMatchesSealOfEnvelope) {
    const Header h = {{"kind", QString("local_camera_probe")}, {"bundle", QString::fromUtf8("相机.tar.gz")}};
    // The largest is past the size where the output buffer asks for huge pages.
    for (const QByteArray& payload :
         {QByteArray(), QByteArray(1, '\0'), QByteArray(100003, '\xa5'), QByteArray(40 << 20, '\x5a')}) {
        const QByteArray sealed = sealEnvelope(config(), h, payload);
        EXPECT_EQ(sealed.size(), envelope(h, payload).size() + 72);
        EXPECT_EQ(openSealed(sealed), std::optional<QByteArray>(envelope(h, payload)));
    }
}

TEST(Seal, KeyThenNonceFromTheRandomSource) {
    FixedRandom fixed;
    const QByteArray sealed = seal(fixed.config(), "abc");
    // seal asks the source for exactly two draws, 32 bytes and then 12, in that order.
    ASSERT_EQ(*fixed.asked, (QList<int>{32, 12}));
    // First draw: the private key (0x11…, clamped); second: the nonce (0x21…).
    EXPECT_EQ(sealed.mid(12, 32), x25519Public(QByteArray(32, '\x11')));
    EXPECT_EQ(sealed.mid(44, 12), QByteArray(12, '\x21'));
    EXPECT_EQ(openSealed(sealed), std::optional<QByteArray>("abc"));
    // Fixed randomness gives the same file again.
    FixedRandom again;
    // A second FixedRandom starts its own count, so it hands out the same bytes. A byte-identical
    // file shows nothing else random enters the output.
    EXPECT_EQ(seal(again.config(), "abc"), sealed);
}

TEST(Seal, AnyChangedByteAndTheWrongKeyFailToOpen) {
    const QByteArray sealed = sealEnvelope(config(), {{"kind", QString("x")}}, "payload");
    ASSERT_TRUE(openSealed(sealed));
    // Flipping the low bit of any single byte, from the magic through the tag, must make opening
    // fail.
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray changed = sealed;
        changed[i] = char(changed[i] ^ 0x01);
        EXPECT_FALSE(openSealed(changed)) << "byte " << i << " changed";
    }
    QByteArray otherMagic = sealed;
    otherMagic.replace(0, 12, "QUORELPROBE2");
    EXPECT_FALSE(openSealed(otherMagic));
    EXPECT_FALSE(openSealed(sealed.left(sealed.size() - 1)));
    // A different 32-byte private key must not open the file.
    EXPECT_FALSE(openSealed(sealed, QByteArray(32, '\x42')));
}

TEST(Seal, MakerKeyThatIsNot32BytesIsAStateError) {
    const QList<QString> keys = {
        "",
        QString::fromLatin1(QByteArray(31, 'k').toBase64()),
        QString::fromLatin1(QByteArray(33, 'k').toBase64()),
        "not base64 at all!!",
        testPublicKey().chopped(1) + "*",
    };
    for (const QString& key : keys) {
        SCOPED_TRACE(key.toStdString());
        Config c = config();
        c.makerPublicKey = key;
        // The key length is checked before any random draw, so a rejected key uses no randomness.
        // Both seal and sealEnvelope are tried for each bad key.
        bool randomUsed = false;
        c.randomBytes = [&randomUsed](int n) {
            randomUsed = true;
            return QByteArray(n, '\1');
        };
        for (int which = 0; which < 2; ++which) {
            try {
                which == 0 ? seal(c, "x") : sealEnvelope(c, {}, "x");
                ADD_FAILURE() << "sealed with a bad key";
            } catch (const StateError& e) {
                EXPECT_TRUE(e.description().startsWith("Bad state: ")) << e.description().toStdString();
                EXPECT_TRUE(e.text().contains("32 bytes")) << e.text().toStdString();
            }
        }
        EXPECT_FALSE(randomUsed);
    }
}

TEST(Seal, AShortRandomSourceFails) {
    Config c = config();
    // The source returns 3 bytes where 32 are asked for, and seal must throw PlainError rather
    // than go on with the short draw.
    c.randomBytes = [](int) { return QByteArray(3, '\1'); };
    EXPECT_THROW(seal(c, "x"), PlainError);
}

// An implementation outside this code base (Python's cryptography package)
// opens what the engine seals.
TEST(Seal, OpensWithAnIndependentImplementation) {
    QTemporaryDir dir;
    const QString script = QStringLiteral(ZERAFIN_TEST_SOURCE_DIR "/python/open_sealed.py");
    const QString key = QString::fromLatin1(testPrivateKey().toBase64());
    QByteArray payload(70000, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char(i ^ (i >> 8));
    const Header h = {{"name", QString::fromUtf8("王小明")}, {"note", QString("a \"quoted\"\tnote\n")},
                      {"camera", std::nullopt}, {"kind", QString("failed_camera_probe_context")}};

    struct Case {
        const char* name;
        QByteArray sealed;
        std::optional<QByteArray> expected;
    };
    const QByteArray good = sealEnvelope(config(), h, payload);
    QByteArray tampered = good;
    // Offset 100 lies inside the ciphertext, which starts at 56, so the outside implementation
    // must reject the file on its tag.
    tampered[100] = char(tampered[100] ^ 0x80);
    const QList<Case> cases = {
        {"envelope with payload", good, envelope(h, payload)},
        {"empty plain text", seal(config(), {}), QByteArray()},
        {"a changed byte", tampered, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(c.name);
        writeFile(file, c.sealed);
        QProcess python;
        // The script gets the sealed file's path and the base64 private key. It prints the opened
        // bytes on standard output.
        python.start(QStringLiteral("python3"), {script, file, key});
        ASSERT_TRUE(python.waitForFinished(-1)) << python.errorString().toStdString();
        const QByteArray err = python.readAllStandardError();
        if (c.expected) {
            ASSERT_EQ(python.exitCode(), 0) << err.toStdString();
            EXPECT_EQ(python.readAllStandardOutput(), *c.expected);
        } else {
            // Exit code 1 is the script's refusal to open; any other code fails this case.
            EXPECT_EQ(python.exitCode(), 1) << err.toStdString();
        }
    }
}
