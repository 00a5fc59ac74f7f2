#include "engine/json.h"

#include "engine/failure.h"

#include <QLocale>
#include <QStringDecoder>

#include <cmath>

namespace zerafin {

QString decodeUtf8Strict(const QByteArray& bytes, const QString& what) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatError(what, QStringLiteral("the bytes are not valid UTF-8"));
    return text;
}

namespace {

// The JSON reader's account of a refusal in plain words, without its own
// exception name ("[json.exception.parse_error.101] ").
QString readerReason(const Json::exception& e) {
    std::string text = e.what();
    if (text.rfind("[json.exception.", 0) == 0) {
        const size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    // A number beyond a double's range: "number overflow parsing '1e400'".
    const std::string overflow = "number overflow parsing '";
    if (e.id == 406 && text.rfind(overflow, 0) == 0 && text.size() > overflow.size() && text.back() == '\'') {
        return QStringLiteral("the number %1 is too large")
            .arg(fromStd(text.substr(overflow.size(), text.size() - overflow.size() - 1)));
    }
    return fromStd(text);
}

// Deeper values are refused: writing them out again (jsonText, dump) recurses
// once per level and would overflow the stack on hostile input.
constexpr int kMaxDepth = 512;

}  // namespace

Json parseJson(const QString& text, const QString& what) {
    // The parser stops quietly at a NUL byte; JSON allows none outside escapes.
    if (text.contains(QChar(0))) throw FormatError(what, QStringLiteral("a NUL character is not JSON"));
    const auto limitDepth = [&what](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) {
            throw FormatError(what, QStringLiteral("values are nested deeper than %1 levels").arg(kMaxDepth));
        }
        return true;
    };
    try {
        return Json::parse(text.toStdString(), limitDepth);
    } catch (const Json::exception& e) {
        // Every refusal of the reader, not only syntax: a number too large
        // for a double comes as out_of_range.
        throw FormatError(what, readerReason(e));
    }
}

Json parseJsonObject(const QString& text, const QString& what) {
    Json value = parseJson(text, what);
    if (!value.is_object()) throw TypeError(QStringLiteral("a JSON object"), jsonTypeName(value), what);
    return value;
}

QString jsonText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return fromStd(value.get<std::string>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // Whole numbers read as "3", not "3.0": the form a person typed.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case Json::value_t::null:
        return QStringLiteral("null");
    default:
        return fromStd(value.dump());
    }
}

QString jsonTypeName(const Json& value) { return QString::fromUtf8(value.type_name()); }

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

std::string toStd(const QString& s) { return s.toStdString(); }

}  // namespace zerafin
