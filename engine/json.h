#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace zerafin {

using Json = nlohmann::ordered_json;

// Bytes decoded as UTF-8; any invalid sequence fails with a FormatError.
QString decodeUtf8Strict(const QByteArray& bytes, const QString& what);

// Text parsed as JSON (FormatError when it is not JSON).
Json parseJson(const QString& text, const QString& what);
// Text parsed as a JSON object (FormatError when not JSON, TypeError when not an object).
Json parseJsonObject(const QString& text, const QString& what);

// The text form of a JSON value: a string unchanged, numbers and booleans
// written out, null as "null", other values as compact JSON.
QString jsonText(const Json& value);

// The JSON type's name, for type failures.
QString jsonTypeName(const Json& value);

QString fromStd(const std::string& s);
std::string toStd(const QString& s);

}  // namespace zerafin
