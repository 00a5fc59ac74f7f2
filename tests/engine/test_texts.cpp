// The bilingual text helper reads the locale from the environment at every call.

#include "engine/texts.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace zerafin;

namespace {

const char* const kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the three variables for one case and puts the old values back after it.
class LocaleEnv {
public:
    LocaleEnv() {
        for (int i = 0; i < 3; ++i) {
            if (const char* v = std::getenv(kVars[i])) m_saved[i] = v;
        }
    }
    ~LocaleEnv() {
        for (int i = 0; i < 3; ++i) set(kVars[i], m_saved[i] ? m_saved[i]->c_str() : nullptr);
    }
    static void set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

private:
    std::optional<std::string> m_saved[3];
};

const QString kEnglish = QStringLiteral("Scan the camera");
const QString kChinese = QStringLiteral(u"扫描相机");

TEST(Texts, LocaleNamesChooseTheLanguage) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        bool chinese;
    };
    const Case cases[] = {
        {nullptr, nullptr, "ZH_TW", true},
        {nullptr, nullptr, "zh_Hant_TW", true},
        {nullptr, nullptr, "zh_CN.UTF-8", true},
        {nullptr, nullptr, "zh_Hans_CN", true},
        {nullptr, nullptr, "zh", true},
        {nullptr, nullptr, "zh_CN@pinyin", true},
        {nullptr, nullptr, "en_US", false},
        {nullptr, nullptr, "en_US.UTF-8", false},
        {nullptr, nullptr, "", false},
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "C", false},
        {nullptr, nullptr, "z", false},
        {nullptr, nullptr, "yue_HK", false},
        // LC_ALL beats the others; an empty one is skipped.
        {"en_US", nullptr, "zh_CN", false},
        {"zh_CN", nullptr, "en_US", true},
        {"", nullptr, "zh_CN", true},
        {"", "", "zh_TW", true},
        {"", "", "", false},
        // LC_MESSAGES comes between them.
        {nullptr, "zh_CN", "en_US", true},
        {nullptr, "en_US", "zh_CN", false},
        {"en_GB", "zh_CN", "zh_CN", false},
        {nullptr, "", "zh_CN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "(unset)") + " LC_MESSAGES=" +
                     (c.lcMessages ? c.lcMessages : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
        LocaleEnv env;
        LocaleEnv::set("LC_ALL", c.lcAll);
        LocaleEnv::set("LC_MESSAGES", c.lcMessages);
        LocaleEnv::set("LANG", c.lang);
        EXPECT_EQ(_zh(), c.chinese);
        EXPECT_EQ(_t(kEnglish, kChinese), c.chinese ? kChinese : kEnglish);
    }
}

TEST(Texts, LocaleNameDropsCodesetAndModifier) {
    LocaleEnv env;
    LocaleEnv::set("LC_ALL", nullptr);
    LocaleEnv::set("LC_MESSAGES", nullptr);
    LocaleEnv::set("LANG", "zh_CN.UTF-8@stroke");
    EXPECT_EQ(localeName(), "zh_CN");
    // With no variable the platform still names one.
    LocaleEnv::set("LANG", nullptr);
    EXPECT_EQ(localeName(), QLocale::system().name());
    EXPECT_FALSE(localeName().isEmpty());
}

// A change while the program runs takes effect with the next text; a text
// already made keeps its language.
TEST(Texts, ChangeTakesEffectWithTheNextText) {
    LocaleEnv env;
    LocaleEnv::set("LC_ALL", nullptr);
    LocaleEnv::set("LC_MESSAGES", nullptr);
    LocaleEnv::set("LANG", "en_US");
    const QString before = _t(kEnglish, kChinese);
    LocaleEnv::set("LANG", "zh_CN");
    const QString after = _t(kEnglish, kChinese);
    LocaleEnv::set("LC_ALL", "en_US");
    const QString third = _t(kEnglish, kChinese);
    EXPECT_EQ(before, kEnglish);
    EXPECT_EQ(after, kChinese);
    EXPECT_EQ(third, kEnglish);
}

}  // namespace
