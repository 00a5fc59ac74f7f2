#include "engine/texts.h"

#include <QByteArray>
#include <QLocale>
#include <QRegularExpression>

#include <cstdlib>

namespace zerafin {

QString localeName() {
    // Read the live environment each time, so a change takes effect with the next text.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            QString locale = QString::fromLocal8Bit(value);
            // Compiled once: the sweep asks for a text per dump of a probe's output.
            static const QRegularExpression codesetOrModifier(QStringLiteral("[.@]"));
            const qsizetype cut = locale.indexOf(codesetOrModifier);
            return cut >= 0 ? locale.left(cut) : locale;
        }
    }
    // None names one: the platform's own (its default, "C" on a bare system).
    return QLocale::system().name();
}

bool _zh() { return localeName().toLower().startsWith(QStringLiteral("zh")); }

QString _t(const QString& english, const QString& chinese) { return _zh() ? chinese : english; }

}  // namespace zerafin
