#pragma once

#include <QString>

namespace zerafin {

// The user's locale name as the C library would take it (LC_ALL, then
// LC_MESSAGES, then LANG; the first that is set and not empty), read anew
// at every call. The codeset and modifier are dropped ("zh_CN.UTF-8" gives
// "zh_CN"); with none of them set, the platform's own locale name.
QString localeName();

// True when the locale name, lower-cased, begins with "zh".
bool _zh();

// The Chinese text under a Chinese locale, else the English one.
QString _t(const QString& english, const QString& chinese);

}  // namespace zerafin
