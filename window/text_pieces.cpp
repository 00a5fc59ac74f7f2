#include "window/text_pieces.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace zerafin::window {

namespace {

// Past about a thousand characters a text layout costs more than its length
// says; a thousand characters are still several rows of the widest log.
constexpr qsizetype pieceLength = 1024;
// How far short of that length a piece may end, so that it ends where
// wrapping could end a row, or at least between two graphemes.
constexpr qsizetype pieceReach = 128;

}  // namespace

qsizetype pieceEnd(QStringView line, qsizetype start) {
    const qsizetype target = start + pieceLength;
    if (line.size() <= target) return line.size();
    const qsizetype from = target - pieceReach;
    // Between letters and digits wrapping never breaks and every place is
    // between two graphemes: a dump ends its pieces at their full length.
    const QStringView reach = line.sliced(from, pieceReach + 1);
    if (std::all_of(reach.begin(), reach.end(), [](QChar c) { return c.unicode() < 0x80 && c.isLetterOrNumber(); }))
        return target;
    // The last place in reach where wrapping may break a row; the character
    // at the target is looked at too, so that a break right there counts.
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, reach);
    breaks.setPosition(pieceReach);
    if (!breaks.isAtBoundary()) breaks.toPreviousBoundary();
    if (breaks.position() > 0) return from + breaks.position();
    // Otherwise the last grapheme boundary: a surrogate pair, or a letter and
    // its marks, stay in one piece.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, line.sliced(from, std::min(2 * pieceReach, line.size() - from)));
    graphemes.setPosition(pieceReach);
    if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
    if (graphemes.position() > 0) return from + graphemes.position();
    // One grapheme longer than the reach: at least no pair is split.
    return QChar::isLowSurrogate(line[target].unicode()) ? target - 1 : target;
}

}  // namespace zerafin::window
