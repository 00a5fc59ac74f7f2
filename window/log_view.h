#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QRectF>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QTextLayout;

namespace zerafin::window {

// The log: a lazily laid out, never trimmed list of wrapping lines over the
// page's own list. A line is held as pieces of at most about a thousand
// characters, each wrapped on its own (the end of a piece is a row break, put
// where wrapping may break), so that a line of any length costs only its
// pieces near the view. A piece's row count is estimated from its width in
// character cells and replaced by an exact layout only when the piece comes
// near the view, so neither an append nor a width change lays out more than
// what is near the view (a width change re-estimates the rest by arithmetic).
// Row counts sit in a Fenwick tree: finding the piece at a scroll offset and
// correcting one piece's count are logarithmic.
class LogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit LogView(const QStringList* lines, QWidget* parent = nullptr);
    ~LogView() override;
    // Takes in lines added at the end of the list (or a list emptied).
    void sync();
    // Scrolls to the end of the scrollable extent, without animation.
    void jumpToEnd();
    qreal rowHeight() const { return m_rowHeight; }
    bool atEnd() const;
    // Wrapped rows of the whole log as the view now counts them: exact for
    // every piece that has been near the view at this width, estimated for the rest.
    qint64 totalRows() const { return prefix(m_rows.size()); }
    // The line at the top edge of the view.
    qsizetype firstVisibleLine() const;
    // Where line `i` stands in the viewport, by the view's current count of its rows.
    QRectF lineRect(qsizetype i) const;
    // Rows of `line` when wrapped to `width` in the log font, as drawn.
    static int layoutRows(const QString& line, const QFont& font, qreal width);

    // A row as the view draws it: its line, where its text starts in that
    // line, the text, and its top edge in the viewport.
    struct DrawnRow {
        qsizetype line;
        qsizetype start;
        QString text;
        qreal top;
    };
    // The rows that a paint of the view now draws, top to bottom.
    std::vector<DrawnRow> drawnRows();
    // Characters laid out since the view was made: its work, whatever the machine's speed.
    qint64 charactersLaidOut() const { return m_laidOut; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Where the view stands, by piece: kept across corrections of row counts.
    struct Anchor {
        size_t piece = 0;
        qreal offset = 0;  // from the piece's top edge down to the view's top edge
        bool atEnd = true;
    };
    Anchor anchor() const;
    // Measures the pieces in and around the view and scrolls so that the
    // anchor stays where it is on screen.
    void settle(Anchor a);
    // Counts piece `i`'s rows exactly if they are not yet.
    void measure(size_t i);
    // Piece `i` laid out at the view's width, its rows counted exactly: the
    // one layout that measuring and painting share.
    const QTextLayout& laidOut(size_t i);
    // Piece `i` laid out at `width`.
    std::unique_ptr<QTextLayout> layOut(size_t i, qreal width);
    // Makes `rows` piece `i`'s exact count.
    void record(size_t i, int rows);
    // Each piece that stands in the view, laid out, with its top edge, top
    // to bottom. Pieces are stacked by their laid out rows, so what is drawn
    // is whole even before a count that was off has been settled.
    void forEachInView(const std::function<void(size_t, const QTextLayout&, qreal)>& each);
    QString pieceText(size_t i) const;
    size_t firstPiece(size_t line) const;
    int estimate(size_t i) const;
    void reestimate();
    void updateRange();
    void setValueQuietly(int value);
    qreal availableWidth() const;

    // Fenwick tree over m_rows.
    qint64 prefix(size_t count) const;  // rows of the first `count` pieces
    void add(size_t i, int delta);
    void pushRows(int rows);
    size_t pieceAtRow(qint64 row) const;  // the piece holding `row`
    qint64 rowAt(qreal value) const;      // the row at a scroll value

    const QStringList* m_lines;
    QFont m_font;
    qreal m_rowHeight;
    qreal m_advance;                  // one character cell of the log font
    std::int32_t m_perRow = 1;        // cells in one row at this width
    size_t m_lineCount = 0;           // lines taken in from the list
    // Per piece, in order: its line, where it starts in the line, its width
    // in character cells, flags (exact at this width, plain ASCII) and its
    // wrapped rows, exact or estimated.
    std::vector<std::int32_t> m_line;
    std::vector<std::int32_t> m_start;
    std::vector<std::int32_t> m_cells;
    std::vector<std::uint8_t> m_flags;
    std::vector<std::int32_t> m_rows;
    std::vector<qint64> m_tree;        // Fenwick sums of m_rows, 1-based
    // Layouts of the pieces near the view at this width, kept for the paint
    // that follows the measuring and for scrolling by less than a page.
    std::map<size_t, std::unique_ptr<QTextLayout>> m_layouts;
    qint64 m_laidOut = 0;
    int m_measuredWidth = -1;
    bool m_settling = false;
    bool m_settlePending = false;
};

}  // namespace zerafin::window
