#pragma once

#include <QStringView>

namespace zerafin::window {

// A long text is laid out in pieces of at most about a thousand characters,
// each wrapped on its own, so that laying out a text costs its length and no
// more. A piece ends where wrapping may break a row, or at least between two
// graphemes.

// Where the piece of `line` that starts at `start` ends.
qsizetype pieceEnd(QStringView line, qsizetype start);

// Calls `each(start, end)` for the pieces of `line` in order; an empty line
// is one empty piece.
template <class Each>
void forEachPiece(QStringView line, Each each) {
    qsizetype start = 0;
    do {
        const qsizetype end = pieceEnd(line, start);
        each(start, end);
        start = end;
    } while (start < line.size());
}

}  // namespace zerafin::window
