#pragma once

#include "engine/json.h"

#include <QString>

#include <optional>

namespace zerafin {

// One camera on the USB bus, as the scanner reported it. Immutable.
class Attached {
public:
    Attached() = default;
    Attached(QString maker, QString productName, QString vendor, QString product, bool answers, qint64 usb,
             std::optional<QString> known = std::nullopt);

    // One entry of the scanner's "cameras" array; a TypeError when the entry
    // is not an object or its "usb" is neither a number nor null.
    static Attached fromJson(const Json& entry);

    const QString& maker() const { return m_maker; }
    const QString& productName() const { return m_productName; }
    const QString& vendor() const { return m_vendor; }    // four upper-case hex digits
    const QString& product() const { return m_product; }  // four hex digits
    const std::optional<QString>& known() const { return m_known; }
    bool answers() const { return m_answers; }
    qint64 usb() const { return m_usb; }

    // "maker productName", or "maker vendor:product" when the name is empty.
    QString title() const;
    // "zwo", "playerone", "qhy" or "touptek" by exact vendor id; none otherwise.
    std::optional<QString> vendorTag() const;
    // A copy whose model name is the catalogue's answer when that is non-empty.
    Attached withCatalogue(const std::optional<QString>& answer) const;

    bool operator==(const Attached&) const = default;

private:
    QString m_maker;
    QString m_productName;
    QString m_vendor;
    QString m_product;
    std::optional<QString> m_known;
    bool m_answers = false;
    qint64 m_usb = 0;
};

}  // namespace zerafin
