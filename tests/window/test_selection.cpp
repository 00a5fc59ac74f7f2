// Taking text out of the problem line as a user does: after a failed send it
// lists the sealed files to e-mail, and their paths hold a space (the
// workspace is under ".../Library/Application Support/..."). Double and triple
// clicks by position on the hosted window, then Ctrl+C.

#include "window_fixture.h"

#include "window/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollArea>
#include <QStyleHints>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <functional>

using namespace zerafin;
using namespace zerafin::test;
using window::Stage;
using window::TextLabel;

namespace {

const QSize full(800, 600);
const QSize smallest(480, 360);

// `times` presses and releases at `p` of the window, 100 ms apart by the
// events' clock, as the platform delivers a double or triple click. With
// `wobble`, the last press moves the pointer by that much before its release.
void clicksAt(QWidget* window, QPoint p, int times, QPoint wobble = {}) {
    QWindow* w = window->window()->windowHandle();
    // Well after any click before, so that none joins it.
    int t = QTest::lastMouseTimestamp + QTest::mouseDoubleClickInterval;
    for (int i = 0; i < times; ++i) {
        t += 100;
        qt_handleMouseEvent(w, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, Qt::NoModifier, t);
        QPoint at = p;
        if (i == times - 1 && !wobble.isNull()) {
            at += wobble;
            qt_handleMouseEvent(w, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, QEvent::MouseMove, Qt::NoModifier, t + 5);
        }
        qt_handleMouseEvent(w, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, Qt::NoModifier, t + 10);
        qApp->processEvents();
    }
    QTest::lastMouseTimestamp = t + QTest::mouseDoubleClickInterval;
    settle();
}

// Where a character of the text stands in the window: paragraph `paragraph`,
// at `offset` characters into the first occurrence of `within` (or its start),
// on the line the text wraps it to at the label's width; `along` of the way
// across the character (its middle unless said).
QPoint pointOf(const TextLabel* label, int paragraph, const QString& within = {}, int offset = 0, qreal along = 0.5) {
    const QStringList paragraphs = label->plainText().split(QLatin1Char('\n'));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    int row = 0;
    QPoint found;
    for (int i = 0; i <= paragraph; ++i) {
        QTextLayout layout(paragraphs[i], label->font());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(label->width());
        layout.endLayout();
        if (i < paragraph) {
            row += layout.lineCount();
            continue;
        }
        const int at = int(paragraphs[i].indexOf(within)) + offset;
        const QTextLine line = layout.lineForTextPosition(at);
        const qreal x = line.cursorToX(at) + along * (line.cursorToX(at + 1) - line.cursorToX(at));
        found = QPoint(qRound(x), (row + line.lineNumber()) * label->lineHeight() + label->lineHeight() / 2);
    }
    return label->mapTo(label->window(), found);
}

// The page, hosted at `size`, after a send of two recovered sealed files failed.
struct FailedSend {
    explicit FailedSend(QSize size) {
        const QString ws = world.workspace();
        for (const char* name : {"probe-03C3-120A-20240501-221530.tar.gz.sealed", "probe-03C3-120A-20240502-093012.tar.gz.sealed"}) {
            writeFile(ws + "/" + name, QByteArray(700, 's'));
            writeFile(ws + "/" + name + ".unsent", "");
        }
        world.setBus({A});
        world.setLaunch(Launch::archive);
        rig = std::make_unique<PageRig>(world, true, size);
        activate(rig->window());
        rig->waitStarted();
        rig->state()->setDialogProvider([](window::SendDialogSettings) -> QCoro::Task<std::optional<window::Sender>> {
            co_return window::Sender{QStringLiteral("Ann"), QString(), QString(), QString(), QString()};
        });
        world.uploadStatus = 500;
        run(rig->state()->_send());
        settle(60);
        waitUntil([this] { return problem() && problem()->height() >= problem()->heightForWidth(problem()->width()); }, 5000);
    }
    TextLabel* problem() const { return rig->page()->problemText(); }
    // The problem text, all of it scrolled into view.
    TextLabel* shownProblem() const;

    WindowWorld world;
    std::unique_ptr<PageRig> rig;
};

// Scrolls the page so that all of the problem text shows.
void bringIntoView(TextLabel* label) {
    for (QWidget* p = label->parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(label, 0, 0);
    }
    settle();
}

TextLabel* FailedSend::shownProblem() const {
    TextLabel* label = problem();
    if (label) bringIntoView(label);
    return label;
}

// The failed send at 800x600, its problem text in view.
class SelectionAtFullSize : public ::testing::Test {
protected:
    void SetUp() override {
        problem = page.shownProblem();
        ASSERT_NE(problem, nullptr);
        paragraphs = problem->plainText().split(QLatin1Char('\n'));
    }
    FailedSend page{full};
    QWidget* window = page.rig->window();
    TextLabel* problem = nullptr;
    QStringList paragraphs;
};

struct Row {
    const char* what;
    int clicks;
    std::function<QPoint(const TextLabel*)> where;
    std::function<QString(const QStringList& paragraphs)> selects;
};

}  // namespace

TEST(Selection, DoubleAndTripleClicksOnTheProblemTakeAPathOrALineWhole) {
    const QList<Row> rows = {
        {"double-click at the start of a path", 2, [](const TextLabel* l) { return pointOf(l, 2); },
         [](const QStringList& p) { return p[2]; }},
        {"double-click in the middle of a path", 2, [](const TextLabel* l) { return pointOf(l, 2, "/Library/", 3); },
         [](const QStringList& p) { return p[2]; }},
        {"double-click on the part of a path after its space", 2,
         [](const TextLabel* l) { return pointOf(l, 3, " Support/", 4); }, [](const QStringList& p) { return p[3]; }},
        {"double-click on the file name of a path", 2, [](const TextLabel* l) { return pointOf(l, 3, ".sealed", 2); },
         [](const QStringList& p) { return p[3]; }},
        {"double-click on an ordinary word", 2, [](const TextLabel* l) { return pointOf(l, 1, "sealed", 2); },
         [](const QStringList&) { return QStringLiteral("sealed"); }},
        {"triple-click on the \"Could not send\" line", 3, [](const TextLabel* l) { return pointOf(l, 0, "send", 1); },
         [](const QStringList& p) { return p[0]; }},
        {"triple-click on a path", 3, [](const TextLabel* l) { return pointOf(l, 3, "/Library/", 3); },
         [](const QStringList& p) { return p[3]; }},
    };
    for (QSize size : {full, smallest}) {
        const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
        SCOPED_TRACE(at);
        FailedSend page(size);
        ASSERT_EQ(page.rig->state()->stage(), Stage::failed);
        TextLabel* problem = page.problem();
        ASSERT_NE(problem, nullptr);
        const QStringList paragraphs = problem->plainText().split(QLatin1Char('\n'));
        ASSERT_EQ(paragraphs.size(), 4) << problem->plainText().toStdString();
        ASSERT_TRUE(paragraphs[0].startsWith("Could not send: "));
        for (const QString& path : {paragraphs[2], paragraphs[3]}) {
            ASSERT_TRUE(path.startsWith('/') && path.contains("/Library/Application Support/")) << path.toStdString();
        }
        bringIntoView(problem);
        QWidget* window = page.rig->window();
        ASSERT_TRUE(shownInWindow(problem).contains(inWindow(problem)));

        QList<Row> table = rows;
        // At the small size a path takes more than one line: a click on its
        // continuation still takes the whole path.
        if (size == smallest) {
            table.append({"double-click on the wrapped continuation of a path", 2,
                          [](const TextLabel* l) { return pointOf(l, 2, ".sealed", 2); },
                          [](const QStringList& p) { return p[2]; }});
            ASSERT_GT(pointOf(problem, 2, ".sealed").y(), pointOf(problem, 2).y()) << "the path does not wrap";
        }
        for (const Row& row : table) {
            SCOPED_TRACE(row.what);
            QGuiApplication::clipboard()->clear();
            clicksAt(window, row.where(problem), row.clicks);
            const QString want = row.selects(paragraphs);
            EXPECT_EQ(problem->selectedText(), want);
            if (QGuiApplication::clipboard()->supportsSelection()) {
                EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), want);
            }
            key(window, Qt::Key_C, Qt::ControlModifier);
            EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), want);
        }
    }
}

TEST_F(SelectionAtFullSize, ATripleClickedLineStaysThroughAWobbleALateClickIsNoTripleAndADragStillSelects) {
    // A hand that moves by a pixel while releasing the third press keeps the line.
    clicksAt(window, pointOf(problem, 0, "send", 1), 3, QPoint(1, 1));
    EXPECT_EQ(problem->selectedText(), paragraphs[0]);

    // A press that comes after the double-click's time is a new click: it selects nothing.
    clicksAt(window, pointOf(problem, 0, "send", 1), 2);
    clickAt(window, pointOf(problem, 0, "send", 1));
    EXPECT_EQ(problem->selectedText(), QString());

    // A drag over a path selects what it crosses, as before.
    const QPoint from = pointOf(problem, 2, "Application", 0, 0.1);
    const QPoint to = pointOf(problem, 2, "Support", int(QStringLiteral("Support").size()) - 1, 0.9);
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(window->windowHandle(), to);
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, to);
    settle();
    EXPECT_EQ(problem->selectedText(), "Application Support");
    key(window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Application Support");
}

// Shift+Tab onto the problem selects all of it, to show the focus and for
// Ctrl+C; when the focus moves on, that selection goes with it, so that two
// things do not look focused. A selection the user made stays.
TEST_F(SelectionAtFullSize, TheWholeTextSelectedByTabGoesWithTheFocusAndTheUsersOwnStays) {
    for (int i = 0; i < 12 && focusName() != "problem"; ++i) key(window, Qt::Key_Tab);
    ASSERT_EQ(focusName(), "problem");
    EXPECT_EQ(problem->selectedText(), problem->plainText());
    key(window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), problem->plainText());
    key(window, Qt::Key_Tab);
    EXPECT_NE(focusName(), "problem");
    EXPECT_EQ(problem->selectedText(), QString());

    // Back by Shift+Tab, a line picked by the user, then Tab away: the line stays.
    key(window, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focusName(), "problem");
    clicksAt(window, pointOf(problem, 2, "Support", 1), 2);
    ASSERT_EQ(problem->selectedText(), paragraphs[2]);
    key(window, Qt::Key_Tab);
    EXPECT_EQ(problem->selectedText(), paragraphs[2]);
}
