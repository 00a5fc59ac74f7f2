#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QStringList>

#include <vector>

namespace zerafin::window {

// The log: a lazily laid out, never trimmed list of wrapping lines over the
// page's own list. Only the lines in view are laid out when painting; each
// appended line is measured once.
class LogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit LogView(const QStringList* lines, QWidget* parent = nullptr);
    // Takes in lines added at the end of the list (or a list emptied).
    void sync();
    // Scrolls to the end of the scrollable extent, without animation.
    void jumpToEnd();
    qreal rowHeight() const { return m_rowHeight; }
    qsizetype measuredLines() const { return qsizetype(m_rows.size()); }
    bool atEnd() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    int rowsOf(const QString& line) const;
    void remeasure();
    void updateRange();
    qreal availableWidth() const;

    const QStringList* m_lines;
    QFont m_font;
    qreal m_rowHeight;
    std::vector<int> m_rows;    // wrapped rows of each line
    std::vector<qint64> m_top;  // first row of each line
    qint64 m_totalRows = 0;
    int m_measuredWidth = -1;
};

}  // namespace zerafin::window
