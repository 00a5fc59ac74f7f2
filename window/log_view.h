#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QRectF>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zerafin::window {

// The log: a lazily laid out, never trimmed list of wrapping lines over the
// page's own list. A line's row count is estimated from its width in
// character cells and replaced by an exact layout only when the line comes
// near the view, so neither an append nor a width change lays out more than
// what is near the view (a width change re-estimates the rest by arithmetic).
// Row counts sit in a Fenwick tree: finding the line at a scroll offset and
// correcting one line's count are logarithmic.
class LogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit LogView(const QStringList* lines, QWidget* parent = nullptr);
    // Takes in lines added at the end of the list (or a list emptied).
    void sync();
    // Scrolls to the end of the scrollable extent, without animation.
    void jumpToEnd();
    qreal rowHeight() const { return m_rowHeight; }
    // Lines taken in from the list (each with an exact or estimated count).
    bool atEnd() const;
    // Wrapped rows of the whole log as the view now counts them: exact for
    // every line that has been near the view at this width, estimated for the rest.
    qint64 totalRows() const { return prefix(m_rows.size()); }
    // The line at the top edge of the view.
    qsizetype firstVisibleLine() const;
    // Where line `i` stands in the viewport, by the view's current count of its rows.
    QRectF lineRect(qsizetype i) const;
    // Rows of `line` when wrapped to `width` in the log font, as drawn.
    static int layoutRows(const QString& line, const QFont& font, qreal width);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // Where the view stands, by line: kept across corrections of row counts.
    struct Anchor {
        size_t line = 0;
        qreal offset = 0;  // from the line's top edge down to the view's top edge
        bool atEnd = true;
    };
    Anchor anchor() const;
    // Measures the lines in and around the view and scrolls so that the
    // anchor stays where it is on screen.
    void settle(Anchor a);
    // Lays out line `i` exactly if it is not yet; returns the change of its rows.
    int measure(size_t i);
    int estimate(size_t i) const;
    void reestimate();
    void updateRange();
    void setValueQuietly(int value);
    qreal availableWidth() const;

    // Fenwick tree over m_rows.
    qint64 prefix(size_t count) const;  // rows of the first `count` lines
    void add(size_t i, int delta);
    void pushRows(int rows);
    size_t lineAtRow(qint64 row) const;  // the line holding `row`
    qint64 rowAt(qreal value) const;     // the row at a scroll value

    const QStringList* m_lines;
    QFont m_font;
    qreal m_rowHeight;
    qreal m_advance;                  // one character cell of the log font
    std::int32_t m_perRow = 1;        // cells in one row at this width
    std::vector<std::int32_t> m_cells;  // width of each line in character cells
    std::vector<std::uint8_t> m_flags;  // per line: exact at this width, plain ASCII
    std::vector<std::int32_t> m_rows;   // wrapped rows of each line, exact or estimated
    std::vector<qint64> m_tree;        // Fenwick sums of m_rows, 1-based
    int m_measuredWidth = -1;
    bool m_settling = false;
    bool m_settlePending = false;
};

}  // namespace zerafin::window
