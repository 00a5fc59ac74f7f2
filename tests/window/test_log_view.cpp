// The log view over long logs: where it stands across width changes, its
// scroll range against an exact layout, and the wheel.

#include "window_fixture.h"

#include "window/log_view.h"
#include "window/theme.h"

#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace zerafin;
using namespace zerafin::window;

namespace {

// Lines of every kind the view must wrap: short, long with spaces, long
// without, full-width CJK, surrogate pairs, tabs, empty.
QString mixedLine(int i) {
    if (i % 19 == 0) return QString();
    if (i % 11 == 0) return QStringLiteral("第%1行：").arg(i) + QStringLiteral("相机扫描完成，数据已加密。").repeated(i % 4 + 1);
    if (i % 13 == 0) return QString(150 + i % 40, QLatin1Char('x'));
    if (i % 7 == 0) return QStringLiteral("[%1] ").arg(i) + QStringLiteral("read register ok ").repeated(i % 9 + 2);
    if (i % 17 == 0) return QStringLiteral("[%1]\tcolumn\tcolumn\tend").arg(i);
    if (i % 23 == 0) return QStringLiteral("[%1] done \U0001F600 \u00e9t\u00e9 \u00fc").arg(i);
    return QStringLiteral("[%1] probe: read register 0x%2").arg(i).arg(i % 4096, 4, 16, QLatin1Char('0'));
}

QString shortLine(int i) { return QStringLiteral("[%1] probe: ok").arg(i); }

// Rows of a line laid out exactly, as the view draws it.
int exactRows(const QString& line, qreal width) { return window::LogView::layoutRows(line, window::logFont(), width); }

struct Rig {
    explicit Rig(int count, QString (*make)(int) = mixedLine) {
        for (int i = 0; i < count; ++i) lines << make(i);
        view = std::make_unique<LogView>(&lines);
        view->resize(420, 300);
        view->show();
        view->sync();
        view->jumpToEnd();
        test::settle();
    }
    void resizeWidth(int width) {
        view->resize(width, view->height());
        test::settle();
    }
    void scrollTo(int value) {
        bar()->setValue(value);
        test::settle(5);
    }
    // Scrolls so that the top of `line` is the view's top edge.
    void putAtTop(qsizetype line) {
        scrollTo(int(std::ceil(bar()->value() + view->lineRect(line).top() - 1e-3)));
    }
    QScrollBar* bar() const { return view->verticalScrollBar(); }
    qint64 exactTotal() const {
        qint64 total = 0;
        for (const QString& l : lines) total += exactRows(l, view->viewport()->width());
        return total;
    }

    QStringList lines;
    std::unique_ptr<LogView> view;
};

TEST(LogView, AtItsEndStaysAtItsEndAcrossWidthChangesWithTheLastLineWhole) {
    Rig rig(30000);
    // The last line wraps, so a wrong count of its rows shows.
    rig.lines << QStringLiteral("last line: ") + QStringLiteral("相机 scan ok ").repeated(12);
    rig.view->sync();
    rig.view->jumpToEnd();
    test::settle();
    const qsizetype last = rig.lines.size() - 1;
    for (int width : {420, 260, 610, 180, 333}) {
        SCOPED_TRACE(width);
        rig.resizeWidth(width);
        EXPECT_TRUE(rig.view->atEnd());
        const QRectF r = rig.view->lineRect(last);
        const qreal height = rig.view->viewport()->height();
        EXPECT_EQ(r.height(), exactRows(rig.lines.at(last), rig.view->viewport()->width()) * rig.view->rowHeight());
        EXPECT_GE(r.top(), 0);
        EXPECT_NEAR(r.bottom(), height, 1.0);
    }
}

TEST(LogView, TheLineAtTheTopStaysThereAcrossWidthChanges) {
    struct Case {
        qsizetype line;
        int rowsInto;  // how far into the line the view's top is
        int width;
    };
    // Line 4803 is short, 4809 and 4886 long with spaces, 4823 long without
    // spaces, 4851 full-width and 4853 holds a surrogate pair.
    const Case cases[] = {
        {4803, 0, 250}, {4803, 0, 640}, {4809, 0, 200}, {4886, 2, 300}, {4823, 1, 610},
        {4851, 1, 170}, {4853, 0, 150}, {20, 0, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " +" << c.rowsInto << " rows, width " << c.width);
        Rig rig(30000);
        rig.resizeWidth(400);
        rig.putAtTop(c.line);
        rig.scrollTo(rig.bar()->value() + int(std::lround(c.rowsInto * rig.view->rowHeight())));
        ASSERT_EQ(rig.view->firstVisibleLine(), c.line);
        rig.resizeWidth(c.width);
        EXPECT_EQ(rig.view->firstVisibleLine(), c.line);
        // The top of the line is where the rows above the reading point put it.
        const QRectF r = rig.view->lineRect(c.line);
        EXPECT_LE(r.top(), 0.5);
        EXPECT_GT(r.bottom(), 0);
        if (c.rowsInto == 0) {
            EXPECT_NEAR(r.top(), 0, rig.view->rowHeight());
        }
    }
}

TEST(LogView, ScrollRangeMatchesAnExactLayoutOnceEveryLineWasInView) {
    for (int width : {180, 333}) {
        SCOPED_TRACE(width);
        Rig rig(4000);
        rig.resizeWidth(width);
        rig.scrollTo(0);
        for (int guard = 0; !rig.view->atEnd() && guard < 100000; ++guard)
            rig.scrollTo(rig.bar()->value() + rig.bar()->pageStep());
        const qint64 exact = rig.exactTotal();
        EXPECT_EQ(rig.view->totalRows(), exact);
        const int height = rig.view->viewport()->height();
        EXPECT_EQ(rig.bar()->maximum(), int(std::ceil(exact * rig.view->rowHeight())) - height);
        EXPECT_TRUE(rig.view->atEnd());
    }
}

TEST(LogView, OneWheelNotchMovesThePlatformsRows) {
    Rig rig(2000, shortLine);
    rig.putAtTop(1000);
    for (int notch : {-120, 120}) {
        SCOPED_TRACE(notch);
        const int before = rig.bar()->value();
        const QPointF at(50, 50);
        QWheelEvent wheel(at, rig.view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(rig.view->viewport(), &wheel);
        test::settle(5);
        const int moved = std::abs(rig.bar()->value() - before);
        EXPECT_NEAR(moved, QApplication::wheelScrollLines() * rig.view->rowHeight(), QApplication::wheelScrollLines());
    }
}

}  // namespace
