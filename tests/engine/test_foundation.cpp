// Failures and their descriptions, strict JSON reading and the camera record.

#include "engine/attached.h"
#include "engine/failure.h"
#include "engine/json.h"
#include "engine/texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>

using namespace zerafin;

namespace {

// Runs the callable and returns the description of whatever it throws, of any type. If nothing is
// thrown it returns a marker text, so the comparison in the table fails visibly instead of
// matching by chance.
template <typename F>
QString descriptionOf(F&& raise) {
    try {
        raise();
    } catch (...) {
        // std::current_exception is only non-null inside a catch handler. A null pointer describes
        // as an empty string, as the last check of the next test shows.
        return describeFailure(std::current_exception());
    }
    return QStringLiteral("(nothing was raised)");
}

// Each Failure subclass contributes its own prefix and layout. Path, program and url are quoted
// and the cause goes in parentheses. A foreign std::exception yields its bare what() text. A
// thrown value that is no exception at all yields "unknown failure".
TEST(Failure, DescriptionsOfEveryKind) {
    const struct {
        QString description;
        QString expected;
    } cases[] = {
        {descriptionOf([] { throw StateError("USB scan failed: no bus"); }), "Bad state: USB scan failed: no bus"},
        {descriptionOf([] { throw PlainError("the probe tools are missing from this app"); }),
         "Exception: the probe tools are missing from this app"},
        {descriptionOf([] { throw FileError::fromErrno("open", "/nope/file", ENOENT); }),
         "FileSystemException: open, path = '/nope/file' (OS Error: No such file or directory, errno = 2)"},
        {descriptionOf([] { throw ProcessError("start", "/t/build/pa_scan", "execve: No such file or directory"); }),
         "ProcessException: start, program = '/t/build/pa_scan' (execve: No such file or directory)"},
        {descriptionOf([] { throw NetworkError("GET", "https://h/login?…", "Connection refused"); }),
         "NetworkException: GET, url = 'https://h/login?…' (Connection refused)"},
        {descriptionOf([] { throw FormatError("the answer", "bad"); }), "FormatException: the answer (bad)"},
        {descriptionOf([] { throw TypeError("a number", "string", "\"usb\""); }),
         "TypeError: expected a number, found string in \"usb\""},
        {descriptionOf([] { throw std::runtime_error("plain C++ failure"); }), "plain C++ failure"},
        {descriptionOf([] { throw 42; }), "unknown failure"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.description, c.expected);
    // An empty exception_ptr is not an error to describe; it gives the empty string.
    EXPECT_EQ(describeFailure(std::exception_ptr()), "");
}

// kind(), text() and what() carry only the raw message. The kind's prefix appears only in the full
// description.
TEST(Failure, KindAndTextStaySeparate) {
    const StateError e(QStringLiteral("x"));
    EXPECT_EQ(e.kind(), Failure::Kind::State);
    EXPECT_EQ(e.text(), "x");
    EXPECT_STREQ(e.what(), "x");
    // The reference is cast down to std::exception. The result shows that describeFailure still
    // finds the Failure behind a base reference and adds its prefix, rather than falling back to
    // what().
    EXPECT_EQ(describeFailure(static_cast<const std::exception&>(e)), "Bad state: x");
}

// Well-formed input, including empty input, decodes to the matching text. Each malformed sequence
// in the table raises FormatError rather than being repaired.
TEST(Json, StrictUtf8) {
    const struct {
        QByteArray bytes;
        std::optional<QString> text;
    } cases[] = {
        {"", QString()},
        {"plain", QStringLiteral("plain")},
        {"\xe5\x9e\x8b\xf0\x9f\x93\xb7", QStringLiteral(u"型📷")},
        {"a\xff", std::nullopt},
        {"\xc0\xaf", std::nullopt},          // overlong
        {"\xed\xa0\x80", std::nullopt},      // surrogate
        {"\xf4\x90\x80\x80", std::nullopt},  // beyond U+10FFFF
        {"ab\xe5\x9e", std::nullopt},        // cut short
        {"\x80", std::nullopt},              // lone continuation byte
    };
    for (const auto& c : cases) {
        // The input is traced as hex because raw invalid bytes may not print readably in the
        // failure output.
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        if (c.text) {
            EXPECT_EQ(decodeUtf8Strict(c.bytes, "t"), *c.text);
        } else {
            EXPECT_THROW(decodeUtf8Strict(c.bytes, "t"), FormatError);
        }
    }
}

// Text that cannot be read as exactly one JSON value raises FormatError. Unreadable means empty,
// unfinished, or followed by a second value as in "{} {}". A readable value that is not an object,
// such as an array, null or a string, raises TypeError instead.
TEST(Json, ObjectRequirement) {
    EXPECT_EQ(parseJsonObject(R"({"a":1})", "t")["a"], 1);
    EXPECT_THROW(parseJsonObject("", "t"), FormatError);
    EXPECT_THROW(parseJsonObject("{", "t"), FormatError);
    EXPECT_THROW(parseJsonObject("{} {}", "t"), FormatError);
    EXPECT_THROW(parseJsonObject("[]", "t"), TypeError);
    EXPECT_THROW(parseJsonObject("null", "t"), TypeError);
    EXPECT_THROW(parseJsonObject(R"("text")", "t"), TypeError);
}

// Whatever the JSON reader refuses is a format failure naming its input, in
// plain words (none of the reader's own exception names).
TEST(Json, EveryRefusalIsAFormatFailure) {
    // Each case holds input that the reader refuses, paired with the exact reason expected where
    // one is fixed.
    const struct {
        const char* text;
        const char* reason;  // empty: only the form is checked
    } cases[] = {
        {"1e400", "the number 1e400 is too large"},
        {R"({"a":[-1.5e999]})", "the number -1.5e999 is too large"},
        {"{", ""},
        {"[1,]", ""},
        {R"("\ud800")", ""},
        {"tru", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // parseJson is used rather than parseJsonObject, so the refusal comes from the reader
            // itself and not from the object check.
            parseJson(QString::fromUtf8(c.text), "the input");
            ADD_FAILURE() << "accepted";
        } catch (const Failure& f) {
            EXPECT_EQ(f.kind(), Failure::Kind::Format);
            const QString d = f.description();
            EXPECT_TRUE(d.startsWith("FormatException: the input (")) << d.toStdString();
            EXPECT_FALSE(d.contains("json.exception")) << d.toStdString();
            // Out-of-range numbers are refused with a reason that repeats the number as written,
            // nested ones included, e.g. -1.5e999 inside an array.
            if (*c.reason) {
                EXPECT_EQ(d, QStringLiteral("FormatException: the input (%1)").arg(c.reason));
            }
        }
    }
}

// Parses with Json::parse directly, skipping parseJsonObject's object requirement. Non-object
// inputs such as [] or 3 therefore reach Attached::fromJson, which must refuse them itself.
Json entry(const char* text) { return Json::parse(text); }

// A missing key and an explicit null both give the field's empty default: "" for text, false for
// answers, 0 for usb.
TEST(Attached, FieldsFromJson) {
    struct Case {
        const char* json;
        QString maker, productName, vendor, product;
        bool answers;
        qint64 usb;
    };
    // usb is truncated toward zero and then clamped to the qint64 range, e.g. 2.9 gives 2, -1.7
    // gives -1, and 1e300 gives LLONG_MAX.
    const Case cases[] = {
        {R"({"maker":"ZWO","product_name":"ASI120MM","vendor":"03C3","product":"120A","answers":true,"usb":3})",
         "ZWO", "ASI120MM", "03C3", "120A", true, 3},
        {R"({})", "", "", "", "", false, 0},
        {R"({"maker":null,"product_name":null,"vendor":null,"product":null,"answers":null,"usb":null})", "", "", "",
         "", false, 0},
        // Numbers and booleans in text fields keep their text form.
        {R"({"maker":12,"product_name":true,"vendor":1618,"product":false})", "12", "true", "1618", "false", false, 0},
        {R"({"maker":-7,"product_name":2.5})", "-7", "2.5", "", "", false, 0},
        // "answers" is true only for the literal true.
        {R"({"answers":"true"})", "", "", "", "", false, 0},
        {R"({"answers":1})", "", "", "", "", false, 0},
        {R"({"answers":false})", "", "", "", "", false, 0},
        // "usb" is truncated toward zero.
        {R"({"usb":3.0})", "", "", "", "", false, 3},
        {R"({"usb":2.9})", "", "", "", "", false, 2},
        {R"({"usb":-1.7})", "", "", "", "", false, -1},
        {R"({"usb":0})", "", "", "", "", false, 0},
        // Beyond 32 bits too; held at the edge of 64 bits only beyond them.
        {R"({"usb":4294967298.5})", "", "", "", "", false, 4294967298LL},
        {R"({"usb":4294967298})", "", "", "", "", false, 4294967298LL},
        {R"({"usb":-9223372036854775808})", "", "", "", "", false, LLONG_MIN},
        {R"({"usb":18446744073709551615})", "", "", "", "", false, LLONG_MAX},
        {R"({"usb":1e300})", "", "", "", "", false, LLONG_MAX},
        {R"({"usb":-1e300})", "", "", "", "", false, LLONG_MIN},
        {R"({"maker":"Ｑ相机","usb":2})", QStringLiteral(u"Ｑ相机"), "", "", "", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Attached a = Attached::fromJson(entry(c.json));
        EXPECT_EQ(a.maker(), c.maker);
        EXPECT_EQ(a.productName(), c.productName);
        EXPECT_EQ(a.vendor(), c.vendor);
        EXPECT_EQ(a.product(), c.product);
        EXPECT_EQ(a.answers(), c.answers);
        EXPECT_EQ(a.usb(), c.usb);
        // fromJson never fills the catalogue name; only withCatalogue sets it.
        EXPECT_EQ(a.known(), std::nullopt);
    }
}

// usb must be a JSON number; a string, boolean, array or object is a TypeError. This is stricter
// than the text fields, which accept numbers and booleans. Any top-level value other than an
// object is also a TypeError.
TEST(Attached, WrongTypesAreTypeFailures) {
    for (const char* text : {R"({"usb":"3"})", R"({"usb":true})", R"({"usb":[3]})", R"({"usb":{}})", R"([])",
                             R"("camera")", R"(3)", R"(null)"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Attached::fromJson(entry(text)), TypeError);
    }
}

// The title is the maker, a space, then the product name. When the product name is empty,
// "vendor:product" replaces it. An empty maker still leaves the leading space, e.g. "" and
// "Neptune" give " Neptune".
TEST(Attached, TitleAndVendorTag) {
    const struct {
        QString maker, productName, vendor, product, title;
        std::optional<QString> tag;
    } cases[] = {
        {"ZWO", "", "03C3", "620A", "ZWO 03C3:620A", QStringLiteral("zwo")},
        {"ZWO", "ASI585MC", "03C3", "585A", "ZWO ASI585MC", QStringLiteral("zwo")},
        {"", "Neptune", "A0A0", "1234", " Neptune", QStringLiteral("playerone")},
        {"", "", "1618", "C178", " 1618:C178", QStringLiteral("qhy")},
        {"Touptek", "G3M", "0547", "1001", "Touptek G3M", QStringLiteral("touptek")},
        {"ZWO", "x", "03c3", "620a", "ZWO x", std::nullopt},
        {"X", "y", "a0a0", "1", "X y", std::nullopt},
        {"X", "y", "03C3 ", "1", "X y", std::nullopt},
        {"X", "y", "", "", "X y", std::nullopt},
    };
    for (const auto& c : cases) {
        // answers and usb are held fixed; in these cases title and tag vary only with the four
        // strings.
        const Attached a(c.maker, c.productName, c.vendor, c.product, true, 2);
        EXPECT_EQ(a.title(), c.title);
        // Streams the vendor so that a failing row can be identified, since this loop has no
        // SCOPED_TRACE. A tag is found only for an exact match: lower case or a trailing space
        // gives nullopt.
        EXPECT_EQ(a.vendorTag(), c.tag) << c.vendor.toStdString();
    }
}

// withCatalogue returns a modified copy. Any non-empty name is kept verbatim, even "?". An empty
// QString and nullopt both leave known() unset.
TEST(Attached, WithCatalogue) {
    const Attached a("ZWO", "ASI120MM", "03C3", "120A", true, 2);
    EXPECT_EQ(a.withCatalogue(QStringLiteral("ASI120MM Mini")).known(), std::optional<QString>("ASI120MM Mini"));
    EXPECT_EQ(a.withCatalogue(QStringLiteral("?")).known(), std::optional<QString>("?"));
    EXPECT_EQ(a.withCatalogue(QString()).known(), std::nullopt);
    EXPECT_EQ(a.withCatalogue(std::nullopt).known(), std::nullopt);
    // A known model is dropped again by an empty answer; nothing else changes.
    const Attached known = a.withCatalogue(QStringLiteral("M"));
    // Equality with the original shows that clearing restores every compared field exactly, not
    // just known().
    EXPECT_EQ(known.withCatalogue(QString()), a);
    EXPECT_EQ(known.withCatalogue(std::nullopt), a);
    // The catalogue name never enters the title.
    EXPECT_EQ(known.withCatalogue(QStringLiteral("M")).title(), a.title());
}

}  // namespace
