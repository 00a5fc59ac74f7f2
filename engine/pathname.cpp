/*
 * Converts between path text and the bytes the system uses, so that names which are not valid
 * UTF-8 survive the round trip. pathFromNative decodes each valid sequence that validSequence
 * finds and turns every other byte into one escape code point. nativePath reverses this, writing
 * each escape back as its byte and everything else as UTF-8. shownPath relies on both for display
 * text.
 */
#include "engine/pathname.h"

namespace zerafin {

namespace {

// A stray byte b becomes kEscapeBase + b, e.g. a lone 0xE9 becomes U+DCE9; bytes below 0x80 always
// decode, so only U+DC80..U+DCFF occur.
constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kFirstEscape = 0xDC80;
constexpr char16_t kLastEscape = 0xDCFF;

bool isEscape(char16_t u) { return u >= kFirstEscape && u <= kLastEscape; }

// Expects cp at most U+10FFFF; the length follows from the range, e.g. U+00E9 gives C3 A9.
void appendUtf8(QByteArray& out, char32_t cp) {
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0
// when there is none: no overlong forms, no surrogates, nothing past U+10FFFF.
int validSequence(const unsigned char* p, qsizetype left, char32_t& cp) {
    const unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // The lead byte gives the length, its payload bits and the least code
    // point that needs that length.
    struct Lead {
        unsigned char first, last, mask;
        int length;
        char32_t min;
    };
    // Leads 0xC0, 0xC1 and 0xF5 up are absent: they could only give overlong forms or code points
    // past U+10FFFF.
    static constexpr Lead kLeads[] = {{0xC2, 0xDF, 0x1F, 2, 0x80}, {0xE0, 0xEF, 0x0F, 3, 0x800}, {0xF0, 0xF4, 0x07, 4, 0x10000}};
    const Lead* lead = nullptr;
    for (const Lead& l : kLeads) {
        if (b >= l.first && b <= l.last) lead = &l;
    }
    if (!lead) return 0;
    const int length = lead->length;
    const char32_t min = lead->min;
    cp = b & lead->mask;
    if (left < length) return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 yields cp 0, below 0x800, so that overlong form is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

QByteArray nativePath(QStringView path) {
    QByteArray out;
    out.reserve(path.size() * 3);
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t u = path[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < path.size() && QChar::isLowSurrogate(path[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, path[i + 1].unicode()));
            ++i;
        } else if (isEscape(u)) {
            // U+DCE9 - 0xDC00 gives back the byte 0xE9.
            out.append(char(u - kEscapeBase));
        } else if (QChar::isSurrogate(u)) {
            // A surrogate outside the escape range, such as U+DC10, does not round-trip.
            appendUtf8(out, QChar::ReplacementCharacter);  // no byte stands behind it
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

QString pathFromNative(QByteArrayView native) {
    QString out;
    out.reserve(native.size());
    const auto* p = reinterpret_cast<const unsigned char*>(native.data());
    const qsizetype size = native.size();
    for (qsizetype i = 0; i < size;) {
        char32_t cp = 0;
        const int length = validSequence(p + i, size - i, cp);
        if (length == 0) {
            // Only the first byte is escaped and decoding resumes right after it, so C3 28 gives
            // U+DCC3 then '('.
            out.append(QChar(char16_t(kEscapeBase + p[i])));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(cp)) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += length;
    }
    return out;
}

QString shownPath(const QString& path) {
    for (const QChar c : path) {
        // Without a surrogate there is no escape, so the text is returned as it is.
        if (c.isSurrogate()) return QString::fromUtf8(nativePath(path));
    }
    return path;
}

}  // namespace zerafin
