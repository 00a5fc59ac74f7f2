#include "window/log_view.h"

#include "window/theme.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace zerafin::window {

LogView::LogView(const QStringList* lines, QWidget* parent)
    : QAbstractScrollArea(parent), m_lines(lines), m_font(logFont()), m_rowHeight(logFontSize * logLineHeight) {
    setObjectName(QStringLiteral("logView"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QAbstractScrollArea, QAbstractScrollArea > QWidget { background: transparent; border: none; }"));
    verticalScrollBar()->setSingleStep(int(m_rowHeight * 3));
}

qreal LogView::availableWidth() const { return std::max(1, viewport()->width()); }

int LogView::rowsOf(const QString& line) const {
    if (line.isEmpty()) return 1;
    const qreal width = availableWidth();
    const QFontMetricsF fm(m_font);
    if (fm.horizontalAdvance(line) <= width) return 1;
    QTextLayout layout(line, m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int rows = 0;
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
        l.setLineWidth(width);
        ++rows;
    }
    layout.endLayout();
    return std::max(1, rows);
}

void LogView::remeasure() {
    m_rows.clear();
    m_top.clear();
    m_totalRows = 0;
    m_measuredWidth = viewport()->width();
    sync();
}

void LogView::sync() {
    if (qsizetype(m_rows.size()) > m_lines->size()) {
        m_rows.clear();
        m_top.clear();
        m_totalRows = 0;
    }
    // Lines are measured once, when they arrive; the lines in view are laid
    // out again only when painted.
    m_rows.reserve(size_t(m_lines->size()));
    m_top.reserve(size_t(m_lines->size()));
    for (qsizetype i = qsizetype(m_rows.size()); i < m_lines->size(); ++i) {
        const int rows = rowsOf(m_lines->at(i));
        m_top.push_back(m_totalRows);
        m_rows.push_back(rows);
        m_totalRows += rows;
    }
    updateRange();
    viewport()->update();
}

void LogView::updateRange() {
    const int total = int(std::ceil(m_totalRows * m_rowHeight));
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, total - viewport()->height()));
    bar->setPageStep(viewport()->height());
}

void LogView::jumpToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

bool LogView::atEnd() const { return verticalScrollBar()->value() == verticalScrollBar()->maximum(); }

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const bool wasAtEnd = atEnd();
    if (viewport()->width() != m_measuredWidth) {
        remeasure();
    } else {
        updateRange();
    }
    if (wasAtEnd) jumpToEnd();
}

void LogView::paintEvent(QPaintEvent*) {
    if (m_rows.empty()) return;
    QPainter p(viewport());
    p.setFont(m_font);
    p.setPen(colour(Role::muted));
    const qreal offset = verticalScrollBar()->value();
    const qreal height = viewport()->height();
    const qreal width = availableWidth();
    const qint64 firstRow = qint64(offset / m_rowHeight);
    // The line holding the first visible row.
    auto it = std::upper_bound(m_top.begin(), m_top.end(), firstRow);
    size_t index = it == m_top.begin() ? 0 : size_t(std::distance(m_top.begin(), it) - 1);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (; index < m_rows.size() && index < size_t(m_lines->size()); ++index) {
        const qreal top = m_top[index] * m_rowHeight - offset;
        if (top > height) break;
        QTextLayout layout(m_lines->at(qsizetype(index)), m_font);
        layout.setTextOption(option);
        layout.beginLayout();
        int row = 0;
        for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
            l.setLineWidth(width);
            l.setPosition(QPointF(0, row * m_rowHeight + (m_rowHeight - l.height()) / 2));
            ++row;
        }
        layout.endLayout();
        layout.draw(&p, QPointF(0, top));
    }
}

}  // namespace zerafin::window
