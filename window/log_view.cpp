#include "window/log_view.h"

#include "window/theme.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <bit>
#include <cmath>

namespace zerafin::window {

namespace {

constexpr std::uint8_t exactFlag = 1;  // the row count is a layout at this width
constexpr std::uint8_t plainFlag = 2;  // printable ASCII only: one cell per character

// East Asian wide characters take two cells of a monospace font.
bool wide(char16_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6);
}

// A line's width in character cells, and whether that count is exact.
std::pair<std::int32_t, bool> cellsOf(const QString& line) {
    std::int32_t cells = 0;
    bool plain = true;
    for (const QChar ch : line) {
        const char16_t c = ch.unicode();
        if (c >= 0x20 && c < 0x7F) {
            ++cells;
            continue;
        }
        plain = false;
        if (c == u'\t') {
            cells += 8;
        } else if (QChar::isLowSurrogate(c) || (c >= 0x300 && c < 0x370)) {
            // the pair counts at its high half; combining marks take no cell
        } else if (QChar::isHighSurrogate(c) || wide(c)) {
            cells += 2;
        } else {
            ++cells;
        }
    }
    return {cells, plain};
}

void wrap(QTextLayout& layout, qreal width, qreal rowHeight) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int row = 0;
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
        l.setLineWidth(width);
        l.setPosition(QPointF(0, row * rowHeight + (rowHeight - l.height()) / 2));
        ++row;
    }
    layout.endLayout();
}

}  // namespace

LogView::LogView(const QStringList* lines, QWidget* parent)
    : QAbstractScrollArea(parent), m_lines(lines), m_font(logFont()), m_rowHeight(logFontSize * logLineHeight) {
    setObjectName(QStringLiteral("logView"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QAbstractScrollArea, QAbstractScrollArea > QWidget { background: transparent; border: none; }"));
    // One step is one row: a wheel notch then moves the platform's number of rows.
    verticalScrollBar()->setSingleStep(qRound(m_rowHeight));
    const QFontMetricsF fm(m_font);
    m_advance = fm.horizontalAdvance(QString(64, QLatin1Char('x'))) / 64;
}

qreal LogView::availableWidth() const { return std::max(1, viewport()->width()); }

int LogView::layoutRows(const QString& line, const QFont& font, qreal width) {
    QTextLayout layout(line, font);
    wrap(layout, width, 1);
    return std::max(1, layout.lineCount());
}

// ---- Row counts ----

qint64 LogView::prefix(size_t count) const {
    qint64 sum = 0;
    for (size_t i = count; i > 0; i &= i - 1) sum += m_tree[i];
    return sum;
}

void LogView::add(size_t i, int delta) {
    for (size_t j = i + 1; j < m_tree.size(); j += j & (~j + 1)) m_tree[j] += delta;
}

void LogView::pushRows(int rows) {
    m_rows.push_back(rows);
    const size_t n = m_rows.size();
    if (m_tree.empty()) m_tree.push_back(0);
    // Node n covers the lines (n - lowbit(n), n].
    m_tree.push_back(rows + prefix(n - 1) - prefix(n - (n & (~n + 1))));
}

size_t LogView::lineAtRow(qint64 row) const {
    const size_t n = m_rows.size();
    size_t pos = 0;
    for (size_t step = std::bit_floor(n); step > 0; step >>= 1) {
        if (pos + step <= n && m_tree[pos + step] <= row) {
            pos += step;
            row -= m_tree[pos];
        }
    }
    return std::min(pos, n - 1);
}

qint64 LogView::rowAt(qreal value) const {
    // Rows are a fractional number of pixels high; a top edge that rounding
    // put a hair below the value still counts as at the value.
    return qint64(std::floor((value + 1e-2) / m_rowHeight));
}

int LogView::estimate(size_t i) const {
    const std::int32_t cells = m_cells[i];
    return cells <= m_perRow ? 1 : (cells + m_perRow - 1) / m_perRow;
}

void LogView::reestimate() {
    // The one pass over every line that a new width costs: plain arithmetic,
    // no text layout.
    m_measuredWidth = viewport()->width();
    m_perRow = std::max<std::int32_t>(1, std::int32_t(availableWidth() / m_advance));
    const size_t n = m_rows.size();
    m_tree.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const int rows = estimate(i);
        m_rows[i] = rows;
        m_flags[i] &= std::uint8_t(~exactFlag);
        const size_t j = i + 1;
        m_tree[j] += rows;
        const size_t up = j + (j & (~j + 1));
        if (up <= n) m_tree[up] += m_tree[j];
    }
}

int LogView::measure(size_t i) {
    if ((m_flags[i] & exactFlag) || qsizetype(i) >= m_lines->size()) return 0;
    m_flags[i] |= exactFlag;
    const qreal width = availableWidth();
    // A plain line clear of the edge is one row; anything else is laid out.
    const bool fits = (m_flags[i] & plainFlag) && (m_cells[i] + 1) * m_advance <= width;
    const int rows = fits ? 1 : layoutRows(m_lines->at(qsizetype(i)), m_font, width);
    const int delta = rows - m_rows[i];
    if (delta != 0) {
        m_rows[i] = rows;
        add(i, delta);
    }
    return delta;
}

// ---- Position ----

LogView::Anchor LogView::anchor() const {
    const QScrollBar* bar = verticalScrollBar();
    Anchor a;
    a.atEnd = bar->value() >= bar->maximum();
    if (m_rows.empty()) return a;
    const qreal value = bar->value();
    a.line = lineAtRow(rowAt(value));
    a.offset = value - prefix(a.line) * m_rowHeight;
    return a;
}

qsizetype LogView::firstVisibleLine() const { return m_rows.empty() ? 0 : qsizetype(anchor().line); }

QRectF LogView::lineRect(qsizetype i) const {
    if (i < 0 || size_t(i) >= m_rows.size()) return {};
    const qreal top = prefix(size_t(i)) * m_rowHeight - verticalScrollBar()->value();
    return {0, top, qreal(viewport()->width()), m_rows[size_t(i)] * m_rowHeight};
}

void LogView::settle(Anchor a) {
    const bool nested = m_settling;
    m_settling = true;
    const size_t n = m_rows.size();
    const qreal height = viewport()->height();
    // A page above and below the view is measured too, so that scrolling by
    // less than a page meets only exact lines and nothing read moves.
    const qreal margin = height + m_rowHeight;
    if (n > 0 && a.atEnd) {
        qreal covered = 0;
        for (size_t i = n; i > 0 && covered < height + margin; --i) {
            measure(i - 1);
            covered += m_rows[i - 1] * m_rowHeight;
        }
        updateRange();
        setValueQuietly(verticalScrollBar()->maximum());
    } else if (n > 0) {
        const size_t line = std::min(a.line, n - 1);
        measure(line);
        const qreal offset = std::clamp(a.offset, 0.0, std::max(0.0, m_rows[line] * m_rowHeight - 1));
        qreal below = m_rows[line] * m_rowHeight - offset;
        for (size_t i = line + 1; i < n && below < height + margin; ++i) {
            measure(i);
            below += m_rows[i] * m_rowHeight;
        }
        // Corrections above the anchor move it; the value follows so that the
        // anchor stays where it is on screen.
        qreal above = 0;
        for (size_t i = line; i > 0 && above < margin; --i) {
            measure(i - 1);
            above += m_rows[i - 1] * m_rowHeight;
        }
        updateRange();
        setValueQuietly(int(std::ceil(prefix(line) * m_rowHeight + offset - 1e-3)));
    } else {
        updateRange();
    }
    m_settling = nested;
    viewport()->update();
}

void LogView::setValueQuietly(int value) {
    const bool nested = m_settling;
    m_settling = true;
    verticalScrollBar()->setValue(value);
    m_settling = nested;
}

void LogView::scrollContentsBy(int, int) {
    // Corrections can move the content and the value together; a blit of the
    // old pixels would then be wrong, so the view is drawn afresh.
    viewport()->update();
    if (!m_settling) settle(anchor());
}

// ---- Lines ----

void LogView::sync() {
    if (qsizetype(m_rows.size()) > m_lines->size()) {
        m_cells.clear();
        m_flags.clear();
        m_rows.clear();
        m_tree.clear();
    }
    if (viewport()->width() != m_measuredWidth) reestimate();
    Anchor a = anchor();
    // The page jumps to the end itself, after the next frame.
    a.atEnd = false;
    // New lines are estimated; those that come near the view are laid out.
    const size_t n = size_t(m_lines->size());
    for (size_t i = m_rows.size(); i < n; ++i) {
        const auto [cells, plain] = cellsOf(m_lines->at(qsizetype(i)));
        m_cells.push_back(cells);
        m_flags.push_back(plain ? plainFlag : 0);
        pushRows(estimate(i));
    }
    settle(a);
}

void LogView::updateRange() {
    const int total = int(std::ceil(totalRows() * m_rowHeight));
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, total - viewport()->height()));
    bar->setPageStep(viewport()->height());
}

void LogView::jumpToEnd() {
    Anchor a;
    a.atEnd = true;
    settle(a);
}

bool LogView::atEnd() const { return verticalScrollBar()->value() == verticalScrollBar()->maximum(); }

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    Anchor a = anchor();
    if (viewport()->width() != m_measuredWidth) {
        // The line at the top stays there, and so does the character at the
        // top of the view when that line wraps.
        const int oldWidth = m_measuredWidth;
        qsizetype character = -1;
        qreal within = a.offset;
        if (!a.atEnd && a.line < m_rows.size() && m_rows[a.line] > 1 && oldWidth > 0) {
            const int row = int(a.offset / m_rowHeight);
            within = a.offset - row * m_rowHeight;
            QTextLayout old(m_lines->at(qsizetype(a.line)), m_font);
            wrap(old, oldWidth, m_rowHeight);
            if (row < old.lineCount()) character = old.lineAt(row).textStart();
        }
        reestimate();
        if (character >= 0) {
            QTextLayout now(m_lines->at(qsizetype(a.line)), m_font);
            wrap(now, availableWidth(), m_rowHeight);
            const QTextLine at = now.lineForTextPosition(int(character));
            a.offset = (at.isValid() ? at.lineNumber() : 0) * m_rowHeight + within;
        }
    }
    settle(a);
}

void LogView::paintEvent(QPaintEvent*) {
    if (m_rows.empty()) return;
    QPainter p(viewport());
    p.setFont(m_font);
    p.setPen(colour(Role::muted));
    const qreal value = verticalScrollBar()->value();
    const qreal height = viewport()->height();
    const qreal width = availableWidth();
    size_t index = lineAtRow(rowAt(value));
    qreal top = prefix(index) * m_rowHeight - value;
    bool corrected = false;
    // Lines are stacked by their drawn rows, so what is drawn is whole even
    // before a count that was off has been corrected.
    for (; index < m_rows.size() && index < size_t(m_lines->size()) && top <= height; ++index) {
        QTextLayout layout(m_lines->at(qsizetype(index)), m_font);
        wrap(layout, width, m_rowHeight);
        const int rows = std::max(1, layout.lineCount());
        if (!(m_flags[index] & exactFlag) || rows != m_rows[index]) {
            m_flags[index] |= exactFlag;
            add(index, rows - m_rows[index]);
            m_rows[index] = rows;
            corrected = true;
        }
        layout.draw(&p, QPointF(0, top));
        top += rows * m_rowHeight;
    }
    if (corrected && !m_settlePending) {
        // The range follows outside of painting.
        m_settlePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_settlePending = false;
                settle(anchor());
            },
            Qt::QueuedConnection);
    }
}

}  // namespace zerafin::window
