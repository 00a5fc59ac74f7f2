// The log view over long logs and long lines: where it stands across width
// changes, its scroll range against an exact layout, the wheel, every
// character of a long line drawn in order with work only near the view, and
// rows cut at the box's inset.

#include "window_fixture.h"

#include "window/log_view.h"
#include "window/text_pieces.h"
#include "window/theme.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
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

// One line of hex digits without a break, as a probe prints a dump.
QString hexDump(int length) {
    QString s;
    s.reserve(length);
    for (int i = 0; i < length; ++i) s += QLatin1Char("0123456789abcdef"[(i * 7 + i / 16) % 16]);
    return s;
}

QStringList makeLines(int count, QString (*make)(int)) {
    QStringList lines;
    for (int i = 0; i < count; ++i) lines << make(i);
    return lines;
}

struct Rig {
    explicit Rig(int count, QString (*make)(int) = mixedLine) : Rig(makeLines(count, make)) {}
    explicit Rig(QStringList given) : lines(std::move(given)) {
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

// Short lines, then `line`, then short lines again.
Rig rigAround(const QString& line) {
    QStringList lines = makeLines(40, shortLine);
    lines << line << makeLines(40, shortLine);
    return Rig(std::move(lines));
}
constexpr qsizetype around = 40;  // where rigAround puts its line

// The rows in view show the characters of their lines that they say they
// start at, each row going on where the row above it ended.
void expectWholeAndInOrder(const std::vector<LogView::DrawnRow>& rows, const QStringList& lines, qreal rowHeight) {
    for (size_t k = 0; k < rows.size(); ++k) {
        const LogView::DrawnRow& row = rows[k];
        SCOPED_TRACE(testing::Message() << "line " << row.line << " from " << row.start);
        ASSERT_LT(row.line, lines.size());
        EXPECT_EQ(row.text, lines.at(row.line).mid(row.start, row.text.size()));
        // No row begins inside a grapheme: not at the low half of a pair, not at a mark.
        if (!row.text.isEmpty()) {
            EXPECT_FALSE(row.text.front().isLowSurrogate());
            EXPECT_FALSE(row.text.front().isMark());
        }
        if (k == 0) continue;
        const LogView::DrawnRow& above = rows[k - 1];
        EXPECT_NEAR(row.top, above.top + rowHeight, 1e-6);
        if (row.line == above.line) {
            EXPECT_EQ(row.start, above.start + above.text.size());
        } else {
            EXPECT_EQ(row.line, above.line + 1);
            EXPECT_EQ(above.start + above.text.size(), lines.at(above.line).size());
            EXPECT_EQ(row.start, 0);
        }
    }
}

// Scrolls through `line` a page at a time, from its top down or from its
// end up, and puts together what the rows of that line showed on the way.
QString readThrough(Rig& rig, qsizetype line, bool up) {
    rig.putAtTop(line);
    if (up) rig.scrollTo(rig.bar()->value() + int(std::ceil(rig.view->lineRect(line).height())) - rig.bar()->pageStep());
    std::map<qsizetype, QString> shown;  // by where each row starts in the line
    for (int guard = 0; guard < 100000; ++guard) {
        const std::vector<LogView::DrawnRow> rows = rig.view->drawnRows();
        expectWholeAndInOrder(rows, rig.lines, rig.view->rowHeight());
        if (rows.empty()) break;
        for (const LogView::DrawnRow& row : rows) {
            if (row.line != line) continue;
            // A row met again shows what it showed before.
            const auto [at, added] = shown.try_emplace(row.start, row.text);
            if (!added) {
                EXPECT_EQ(at->second, row.text);
            }
        }
        const bool past = up ? rows.front().line < line || rig.bar()->value() == 0
                             : rows.back().line > line || rig.view->atEnd();
        if (past) break;
        rig.scrollTo(rig.bar()->value() + (up ? -1 : 1) * rig.bar()->pageStep());
    }
    QString seen;
    for (const auto& [start, text] : shown) {
        if (start != seen.size()) {
            ADD_FAILURE() << "characters " << seen.size() << " to " << start << " were never in view";
            break;
        }
        seen += text;
    }
    return seen;
}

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

// Lines wrapped in pieces: where a piece ends, for lines of every kind, and
// every character of such lines drawn in order.
struct LongLine {
    const char* kind;
    QString line;
    qsizetype firstPieceEnd;  // where the first piece ends
};

QString after(const QString& head, const QString& unit, int times) { return head + unit.repeated(times); }

const LongLine longLines[] = {
    // No break anywhere: the piece ends at its full length.
    {"hex dump", hexDump(200000), 1024},
    // Words: after the last space in reach (every seventh character).
    {"words", QStringLiteral("abcdef ").repeated(4000), 1022},
    // Pairs with no break between them, the full length in the middle of one.
    {"surrogate pairs", after(QStringLiteral("x"), QStringLiteral("𝐀"), 3000), 1023},
    // A letter and its combining mark, the full length between the two.
    {"combining marks", after(QStringLiteral("x"), QStringLiteral("é"), 3000), 1023},
    // Pairs between which wrapping may break.
    {"emoji", after(QStringLiteral("x"), QStringLiteral("😀"), 3000), 1023},
    // Ideographs: wrapping may break between any two.
    {"ideographs", QStringLiteral("相机扫描").repeated(1500), 1024},
};

TEST(LogView, ALongLineEndsItsPiecesWhereWrappingMayBreakAndNeverInsideAGrapheme) {
    for (const LongLine& c : longLines) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(pieceEnd(c.line, 0), c.firstPieceEnd);
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, c.line);
        for (qsizetype start = 0, end = 0; start < c.line.size(); start = end) {
            end = pieceEnd(c.line, start);
            ASSERT_GT(end, start);
            ASSERT_LE(end - start, 1024);
            graphemes.setPosition(end);
            EXPECT_TRUE(graphemes.isAtBoundary()) << "piece " << start << " to " << end;
        }
    }
}

TEST(LogView, EveryCharacterOfALongLineIsDrawnInOrder) {
    for (const LongLine& c : longLines) {
        for (bool up : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.kind << (up ? ", read upwards" : ", read downwards"));
            Rig rig = rigAround(c.line);
            rig.resizeWidth(333);
            EXPECT_EQ(readThrough(rig, around, up), c.line);
        }
    }
}

TEST(LogView, ALongLineAppendedLastIsShownToItsLastCharacter) {
    Rig rig(300, shortLine);
    const QString dump = hexDump(200000);
    rig.lines << dump;
    rig.view->sync();
    rig.view->jumpToEnd();
    test::settle();
    const std::vector<LogView::DrawnRow> rows = rig.view->drawnRows();
    expectWholeAndInOrder(rows, rig.lines, rig.view->rowHeight());
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rig.view->atEnd());
    EXPECT_EQ(rows.back().line, 300);
    EXPECT_EQ(rows.back().start + rows.back().text.size(), dump.size());
    EXPECT_NEAR(rows.back().top + rig.view->rowHeight(), rig.view->viewport()->height(), 1.0);
}

TEST(LogView, TheCharacterAtTheTopOfALongLineStaysThereAcrossWidthChanges) {
    Rig rig = rigAround(hexDump(200000));
    rig.putAtTop(around);
    // Into the middle of the line, where no row has been counted exactly yet.
    const qsizetype perRow = rig.view->drawnRows().front().text.size();
    rig.scrollTo(rig.bar()->value() + int(std::lround(100000 / perRow * rig.view->rowHeight())));
    ASSERT_EQ(rig.view->drawnRows().front().line, around);
    ASSERT_GT(rig.view->drawnRows().front().start, 50000);
    for (int width : {260, 610, 333, 420}) {
        SCOPED_TRACE(width);
        // The first character of the top row stays in the top row.
        const qsizetype character = rig.view->drawnRows().front().start;
        rig.resizeWidth(width);
        EXPECT_EQ(rig.view->firstVisibleLine(), around);
        const std::vector<LogView::DrawnRow> rows = rig.view->drawnRows();
        expectWholeAndInOrder(rows, rig.lines, rig.view->rowHeight());
        ASSERT_FALSE(rows.empty());
        EXPECT_LE(rows.front().start, character);
        EXPECT_GT(rows.front().start + rows.front().text.size(), character);
    }
}

TEST(LogView, ALongLineCostsOnlyWhatIsNearTheView) {
    Rig rig(1000, shortLine);
    const QString dump = hexDump(200000);
    // What one step may lay out: a tenth of the line, where the whole line is
    // what laying it out at once would cost.
    const qint64 bound = dump.size() / 10;
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"append and jump to the end",
         [&] {
             rig.lines << dump << shortLine(1);
             rig.view->sync();
             rig.view->jumpToEnd();
             test::settle();
         }},
        {"narrower", [&] { rig.resizeWidth(300); }},
        {"wider", [&] { rig.resizeWidth(560); }},
        {"to the top of the line", [&] { rig.putAtTop(1000); }},
        {"into its middle", [&] { rig.scrollTo(rig.bar()->value() + int(rig.view->lineRect(1000).height() / 2)); }},
        {"narrower in its middle", [&] { rig.resizeWidth(380); }},
        {"a page down", [&] { rig.scrollTo(rig.bar()->value() + rig.bar()->pageStep()); }},
        {"repaint", [&] { rig.view->viewport()->repaint(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const qint64 before = rig.view->charactersLaidOut();
        step.act();
        EXPECT_LE(rig.view->charactersLaidOut() - before, bound);
        expectWholeAndInOrder(rig.view->drawnRows(), rig.lines, rig.view->rowHeight());
    }
}

// The log as the page shows it: the box's 12 inset stays the box's fill
// where a row is cut by the edge of the view.
class LogInset : public test::PageTest {};

TEST_F(LogInset, RowsPartlyScrolledOutAreCutAtTheInset) {
    openPage({});
    for (int i = 0; i < 200; ++i) s->_say(shortLine(i) + QString(60, QLatin1Char('#')));
    test::settle();
    auto* view = rig->app()->findChild<LogView*>(QStringLiteral("logView"));
    ASSERT_NE(view, nullptr);
    QWidget* box = view->parentWidget();
    const qreal rowHeight = view->rowHeight();
    const QColor fill = colour(Role::inputFill);
    const int inset = 1 + 12;  // the border, then the inset
    // The top row cut at a quarter, half and three quarters of its height.
    for (double cut : {0.25, 0.5, 0.75}) {
        SCOPED_TRACE(cut);
        view->verticalScrollBar()->setValue(int(std::lround((100 + cut) * rowHeight)));
        test::settle();
        const QImage shot = box->grab().toImage();
        ASSERT_EQ(view->mapTo(box, QPoint(0, 0)), QPoint(inset, inset));
        const auto clear = [&](int fromY, int toY) {
            int marked = 0;
            for (int y = fromY; y < toY; ++y)
                for (int x = inset; x < shot.width() - inset; ++x) marked += shot.pixelColor(x, y) != fill;
            return marked;
        };
        EXPECT_EQ(clear(1, inset), 0) << "top inset";
        EXPECT_EQ(clear(shot.height() - inset, shot.height() - 1), 0) << "bottom inset";
        // The cut row is drawn right up to the inset.
        EXPECT_GT(clear(inset, inset + 3), 0);
    }
}

}  // namespace
