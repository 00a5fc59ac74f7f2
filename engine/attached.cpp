/*
 * Builds camera records from the scanner's JSON entries and derives display text from them.
 * fromJson reads four text fields, the "answers" flag and the "usb" number through two helpers, so
 * missing or null fields become empty text or 0 instead of failing. title and vendorTag only read
 * the stored fields, and withCatalogue returns a changed copy, leaving the original record as it
 * was.
 */
#include "engine/attached.h"

#include "engine/failure.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace zerafin {

Attached::Attached(QString maker, QString productName, QString vendor, QString product, bool answers, qint64 usb,
                   std::optional<QString> known)
    : m_maker(std::move(maker)),
      m_productName(std::move(productName)),
      m_vendor(std::move(vendor)),
      m_product(std::move(product)),
      m_known(std::move(known)),
      m_answers(answers),
      m_usb(usb) {}

namespace {

// A missing key and an explicit null both give empty text; any other value is handed to jsonText.
QString textField(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    return jsonText(*it);
}

qint64 usbField(const Json& entry) {
    auto it = entry.find("usb");
    if (it == entry.end() || it->is_null()) return 0;
    // Only a non-number that is not null is rejected, and the message names the field.
    if (!it->is_number()) throw TypeError(QStringLiteral("a number"), jsonTypeName(*it), QStringLiteral("\"usb\""));
    // Whole numbers exactly as written, kept inside 64 bits.
    if (it->is_number_unsigned()) return qint64(std::min<quint64>(it->get<quint64>(), quint64(LLONG_MAX)));
    if (it->is_number_integer()) return it->get<qint64>();
    const double value = it->get<double>();
    // NaN and the infinities give 0 rather than a clamped value.
    if (!std::isfinite(value)) return 0;
    // Truncated toward zero; 2^63 is the first double beyond the range.
    const double whole = std::trunc(value);
    // Truncation first, so 3.9 gives 3 and -3.9 gives -3; 1e19 is at or above 2^63 and becomes
    // LLONG_MAX.
    if (whole >= 9223372036854775808.0) return LLONG_MAX;
    if (whole <= -9223372036854775808.0) return LLONG_MIN;
    return qint64(whole);
}

}  // namespace

Attached Attached::fromJson(const Json& entry) {
    if (!entry.is_object()) {
        throw TypeError(QStringLiteral("a JSON object"), jsonTypeName(entry), QStringLiteral("a camera entry"));
    }
    // True only for a boolean true; a string "true" or the number 1 counts as false.
    auto answers = entry.find("answers");
    // The catalogue name is never taken from the entry, so it starts empty until withCatalogue
    // sets it.
    return Attached(textField(entry, "maker"), textField(entry, "product_name"), textField(entry, "vendor"),
                    textField(entry, "product"), answers != entry.end() && answers->is_boolean() && answers->get<bool>(),
                    usbField(entry));
}

QString Attached::title() const {
    if (!m_productName.isEmpty()) return m_maker + QLatin1Char(' ') + m_productName;
    return m_maker + QLatin1Char(' ') + m_vendor + QLatin1Char(':') + m_product;
}

std::optional<QString> Attached::vendorTag() const {
    if (m_vendor == QLatin1String("03C3")) return QStringLiteral("zwo");
    if (m_vendor == QLatin1String("A0A0")) return QStringLiteral("playerone");
    if (m_vendor == QLatin1String("1618")) return QStringLiteral("qhy");
    if (m_vendor == QLatin1String("0547")) return QStringLiteral("touptek");
    return std::nullopt;
}

Attached Attached::withCatalogue(const std::optional<QString>& answer) const {
    Attached copy = *this;
    // An empty answer clears the name just as no answer does, so known() never holds empty text.
    copy.m_known = (answer && !answer->isEmpty()) ? answer : std::nullopt;
    return copy;
}

}  // namespace zerafin
