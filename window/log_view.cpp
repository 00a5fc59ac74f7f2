#include "window/log_view.h"

#include "window/text_pieces.h"
#include "window/theme.h"

#include <QPaintEvent>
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

// A text's width in character cells, and whether that count is exact.
std::pair<std::int32_t, bool> cellsOf(QStringView text) {
    std::int32_t cells = 0;
    bool plain = true;
    for (const QChar ch : text) {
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

std::unique_ptr<QTextLayout> wrapped(const QString& text, const QFont& font, qreal width, qreal rowHeight) {
    auto layout = std::make_unique<QTextLayout>(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->beginLayout();
    int row = 0;
    for (QTextLine l = layout->createLine(); l.isValid(); l = layout->createLine()) {
        l.setLineWidth(width);
        l.setPosition(QPointF(0, row * rowHeight + (rowHeight - l.height()) / 2));
        ++row;
    }
    layout->endLayout();
    return layout;
}

int rowsOf(const QTextLayout& layout) { return std::max(1, layout.lineCount()); }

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

LogView::~LogView() = default;

qreal LogView::availableWidth() const { return std::max(1, viewport()->width()); }

int LogView::layoutRows(const QString& line, const QFont& font, qreal width) {
    int rows = 0;
    forEachPiece(line, [&](qsizetype start, qsizetype end) {
        rows += rowsOf(*wrapped(line.mid(start, end - start), font, width, 1));
    });
    return rows;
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
    // Node n covers the pieces (n - lowbit(n), n].
    m_tree.push_back(rows + prefix(n - 1) - prefix(n - (n & (~n + 1))));
}

size_t LogView::pieceAtRow(qint64 row) const {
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
    // The one pass over every piece that a new width costs: plain arithmetic,
    // no text layout.
    m_measuredWidth = viewport()->width();
    m_perRow = std::max<std::int32_t>(1, std::int32_t(availableWidth() / m_advance));
    m_layouts.clear();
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

void LogView::record(size_t i, int rows) {
    m_flags[i] |= exactFlag;
    if (rows != m_rows[i]) {
        add(i, rows - m_rows[i]);
        m_rows[i] = rows;
    }
}

void LogView::measure(size_t i) {
    if (m_flags[i] & exactFlag) return;
    // A plain piece clear of the edge is one row; anything else is laid out.
    if ((m_flags[i] & plainFlag) && (m_cells[i] + 1) * m_advance <= availableWidth()) {
        record(i, 1);
    } else {
        laidOut(i);
    }
}

QString LogView::pieceText(size_t i) const {
    const qsizetype line = m_line[i];
    if (line >= m_lines->size()) return {};
    const QString& text = m_lines->at(line);
    const qsizetype end = i + 1 < m_line.size() && m_line[i + 1] == line ? m_start[i + 1] : text.size();
    return text.mid(m_start[i], end - m_start[i]);
}

std::unique_ptr<QTextLayout> LogView::layOut(size_t i, qreal width) {
    const QString text = pieceText(i);
    m_laidOut += text.size();
    return wrapped(text, m_font, width, m_rowHeight);
}

const QTextLayout& LogView::laidOut(size_t i) {
    std::unique_ptr<QTextLayout>& layout = m_layouts[i];
    if (!layout) {
        layout = layOut(i, availableWidth());
        record(i, rowsOf(*layout));
    }
    return *layout;
}

size_t LogView::firstPiece(size_t line) const {
    return size_t(std::lower_bound(m_line.begin(), m_line.end(), std::int64_t(line),
                                   [](std::int32_t a, std::int64_t b) { return a < b; }) -
                  m_line.begin());
}

// ---- Position ----

LogView::Anchor LogView::anchor() const {
    const QScrollBar* bar = verticalScrollBar();
    Anchor a;
    a.atEnd = bar->value() >= bar->maximum();
    if (m_rows.empty()) return a;
    const qreal value = bar->value();
    a.piece = pieceAtRow(rowAt(value));
    a.offset = value - prefix(a.piece) * m_rowHeight;
    return a;
}

qsizetype LogView::firstVisibleLine() const { return m_rows.empty() ? 0 : m_line[anchor().piece]; }

QRectF LogView::lineRect(qsizetype i) const {
    if (i < 0 || size_t(i) >= m_lineCount) return {};
    const qint64 above = prefix(firstPiece(size_t(i)));
    const qreal top = above * m_rowHeight - verticalScrollBar()->value();
    return {0, top, qreal(viewport()->width()), (prefix(firstPiece(size_t(i) + 1)) - above) * m_rowHeight};
}

void LogView::settle(Anchor a) {
    const bool nested = m_settling;
    m_settling = true;
    const size_t n = m_rows.size();
    const qreal height = viewport()->height();
    // A page above and below the view is measured too, so that scrolling by
    // less than a page meets only exact pieces and nothing read moves.
    const qreal margin = height + m_rowHeight;
    size_t first = 0, end = 0;  // the pieces measured
    if (n > 0 && a.atEnd) {
        qreal covered = 0;
        for (first = n, end = n; first > 0 && covered < height + margin; --first) {
            measure(first - 1);
            covered += m_rows[first - 1] * m_rowHeight;
        }
        updateRange();
        setValueQuietly(verticalScrollBar()->maximum());
    } else if (n > 0) {
        const size_t piece = std::min(a.piece, n - 1);
        measure(piece);
        const qreal offset = std::clamp(a.offset, 0.0, std::max(0.0, m_rows[piece] * m_rowHeight - 1));
        qreal below = m_rows[piece] * m_rowHeight - offset;
        for (end = piece + 1; end < n && below < height + margin; ++end) {
            measure(end);
            below += m_rows[end] * m_rowHeight;
        }
        // Corrections above the anchor move it; the value follows so that the
        // anchor stays where it is on screen.
        qreal above = 0;
        for (first = piece; first > 0 && above < margin; --first) {
            measure(first - 1);
            above += m_rows[first - 1] * m_rowHeight;
        }
        updateRange();
        const qreal target = prefix(piece) * m_rowHeight + offset;
        int value = int(std::ceil(target - 1e-3));
        // Rows are a fractional number of pixels high: rounding up must not
        // carry the row at the top out of view.
        if (rowAt(value) != rowAt(target)) value = int(std::floor(target));
        setValueQuietly(value);
    } else {
        updateRange();
    }
    // Layouts of pieces that are no longer near the view go.
    m_layouts.erase(m_layouts.begin(), m_layouts.lower_bound(first));
    m_layouts.erase(m_layouts.lower_bound(end), m_layouts.end());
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
    if (m_lineCount > size_t(m_lines->size())) {
        m_lineCount = 0;
        m_line.clear();
        m_start.clear();
        m_cells.clear();
        m_flags.clear();
        m_rows.clear();
        m_tree.clear();
        m_layouts.clear();
    }
    if (viewport()->width() != m_measuredWidth) reestimate();
    Anchor a = anchor();
    // The page jumps to the end itself, after the next frame.
    a.atEnd = false;
    // New pieces are estimated; those that come near the view are laid out.
    for (; m_lineCount < size_t(m_lines->size()); ++m_lineCount) {
        const QString& text = m_lines->at(qsizetype(m_lineCount));
        forEachPiece(text, [&](qsizetype start, qsizetype end) {
            const auto [cells, plain] = cellsOf(QStringView(text).sliced(start, end - start));
            m_line.push_back(std::int32_t(m_lineCount));
            m_start.push_back(std::int32_t(start));
            m_cells.push_back(cells);
            m_flags.push_back(plain ? plainFlag : 0);
            pushRows(estimate(m_rows.size()));
        });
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
        // The piece at the top stays there, and so does the character at the
        // top of the view when that piece wraps.
        qsizetype character = -1;
        qreal within = a.offset;
        if (!a.atEnd && a.piece < m_rows.size() && m_rows[a.piece] > 1 && m_measuredWidth > 0) {
            const int row = int(a.offset / m_rowHeight);
            within = a.offset - row * m_rowHeight;
            const auto kept = m_layouts.find(a.piece);
            const std::unique_ptr<QTextLayout> old =
                kept != m_layouts.end() ? std::move(kept->second) : layOut(a.piece, m_measuredWidth);
            if (row < old->lineCount()) character = old->lineAt(row).textStart();
        }
        reestimate();
        if (character >= 0) {
            const QTextLine at = laidOut(a.piece).lineForTextPosition(int(character));
            a.offset = (at.isValid() ? at.lineNumber() : 0) * m_rowHeight + within;
        }
    }
    settle(a);
}

// ---- Painting ----

void LogView::forEachInView(const std::function<void(size_t, const QTextLayout&, qreal)>& each) {
    if (m_rows.empty()) return;
    const qreal value = verticalScrollBar()->value();
    const qreal height = viewport()->height();
    size_t i = pieceAtRow(rowAt(value));
    qreal top = prefix(i) * m_rowHeight - value;
    bool corrected = false;
    for (; i < m_rows.size() && top < height; ++i) {
        const int counted = m_rows[i];
        const QTextLayout& layout = laidOut(i);
        corrected = corrected || m_rows[i] != counted;
        each(i, layout, top);
        top += m_rows[i] * m_rowHeight;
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

void LogView::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    p.setFont(m_font);
    p.setPen(colour(Role::muted));
    // The rows of a piece partly in view that lie outside it are not drawn.
    const QRectF clip = event->rect();
    forEachInView([&](size_t, const QTextLayout& layout, qreal top) { layout.draw(&p, QPointF(0, top), {}, clip); });
}

std::vector<LogView::DrawnRow> LogView::drawnRows() {
    std::vector<DrawnRow> rows;
    const qreal height = viewport()->height();
    forEachInView([&](size_t i, const QTextLayout& layout, qreal top) {
        for (int r = 0; r < layout.lineCount(); ++r) {
            const QTextLine l = layout.lineAt(r);
            const qreal rowTop = top + r * m_rowHeight;
            if (rowTop + m_rowHeight <= 0 || rowTop >= height) continue;
            rows.push_back({m_line[i], m_start[i] + l.textStart(), layout.text().mid(l.textStart(), l.textLength()), rowTop});
        }
    });
    return rows;
}

}  // namespace zerafin::window
