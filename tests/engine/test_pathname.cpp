// Names as bytes: every name the system can hold reaches it again unchanged,
// and what is shown of it is its UTF-8 decoding.

#include "engine/pathname.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>

using namespace zerafin;

namespace {

struct NameCase {
    const char* label;
    QByteArray bytes;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class PathName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PathName, ComesBackAsItsBytesAndIsShownAsUtf8) {
    const QByteArray& bytes = GetParam().bytes;
    const QString path = pathFromNative(bytes);
    EXPECT_EQ(nativePath(path), bytes);
    EXPECT_EQ(shownPath(path), QString::fromUtf8(bytes));
    // Text that is UTF-8 travels as itself.
    if (QString::fromUtf8(bytes).toUtf8() == bytes) {
        EXPECT_EQ(path, QString::fromUtf8(bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PathName,
    ::testing::Values(NameCase{"Ascii", "/tmp/scan-7"}, NameCase{"Empty", ""},
                      NameCase{"TwoAndThreeBytes", "/tmp/caf\xc3\xa9-\xe6\x89\xab\xe6\x8f\x8f"},
                      NameCase{"FourBytes", "scan-\xf0\x9f\x93\xb7"},
                      NameCase{"LoneByte", "scan-\xff"},
                      NameCase{"Latin1", "caf\xe9.tar.gz"},
                      NameCase{"CutShort", "a\xe2\x82"},
                      NameCase{"CutShortBeforeAscii", "a\xe2\x82z"},
                      NameCase{"EncodedSurrogate", "a\xed\xa0\x80z"},
                      NameCase{"EncodedEscape", "a\xed\xb3\xbf"},
                      NameCase{"Overlong", "a\xc0\xaf"},
                      NameCase{"BeyondUnicode", "a\xf4\x90\x80\x80"},
                      NameCase{"ContinuationAlone", "\x80\xbf"},
                      NameCase{"EveryHighByte", [] {
                                   QByteArray all;
                                   for (int b = 0x80; b <= 0xff; ++b) all.append(char(b));
                                   return all;
                               }()}),
    [](const auto& info) { return std::string(info.param.label); });

// Two names that differ only in bytes that are not UTF-8 stay two names.
TEST(PathNames, DifferentBytesStayDifferentPaths) {
    EXPECT_NE(pathFromNative("scan-\xff"), pathFromNative("scan-\xfe"));
    EXPECT_NE(pathFromNative("scan-\xff"), pathFromNative("scan-\xef\xbf\xbd"));
    EXPECT_EQ(shownPath(pathFromNative("scan-\xff")), shownPath(pathFromNative("scan-\xef\xbf\xbd")));
}

}  // namespace
