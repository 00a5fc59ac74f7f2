// The window as a user meets it: the page in the program's own main window,
// at the interface file's size and at the window's minimum size, in English
// and in Chinese, driven by clicks at points of the window and by keys.

#include "window_fixture.h"

#include "window/send_dialog.h"
#include "window/widgets.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::test;
using window::Role;
using window::Stage;

namespace {

const BusCamera known{QStringLiteral("ZWO"), QStringLiteral("ASI585MC"), QStringLiteral("03C3"), QStringLiteral("585A"), true, 2};
const BusCamera fresh{QStringLiteral("QHY"), QStringLiteral("QHY5III462C"), QStringLiteral("1618"), QStringLiteral("0462"), true, 3};

const QSize full(800, 600);
const QSize smallest(480, 360);

// The texts' language for one case; restored afterwards.
class Language {
public:
    explicit Language(const char* tag) : m_before(qgetenv("LC_ALL")) {
        qputenv("LC_ALL", QByteArray(tag) == "zh" ? "zh_CN.UTF-8" : "C.UTF-8");
    }
    ~Language() { qputenv("LC_ALL", m_before); }

private:
    QByteArray m_before;
};

double distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The colour of the pixel farthest from `ground` inside `r`: a text's ink.
QColor ink(const QImage& img, const QRect& r, const QColor& ground) {
    QColor best = ground;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (distance(c, ground) > distance(best, ground)) best = c;
        }
    }
    return best;
}

#define EXPECT_COLOUR(got, want, tolerance, what)                                                        \
    EXPECT_LE(distance((got), (want)), (tolerance))                                                      \
        << (what) << ": " << (got).name().toStdString() << " instead of " << (want).name().toStdString()

// Whether every shown text is as tall as its lines need.
bool textsFit(QWidget* window) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || !label->wordWrap()) continue;
        if (label->height() < label->heightForWidth(label->width()) - 1) return false;
    }
    for (auto* text : window->findChildren<window::TextLabel*>()) {
        if (text->isVisible() && text->height() < text->heightForWidth(text->width())) return false;
    }
    return true;
}

// Nothing that a user reads or presses is cut, outside the window or under
// something else.
void expectLaidOutWhole(shell::MainFlutterWindow* window, const std::string& where) {
    SCOPED_TRACE(where);
    // Layouts settle through posted requests; on a loaded machine that takes
    // a few turns of the event loop. A text that never fits fails below.
    waitUntil([window] { return textsFit(window); }, 5000);
    const QRect frame = window->rect();
    QList<QWidget*> parts;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->width() == 0) continue;
        if (qobject_cast<QLabel*>(w) || qobject_cast<window::TextLabel*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QLineEdit*>(w) ||
            qobject_cast<QPlainTextEdit*>(w) || qobject_cast<window::GlyphView*>(w) || qobject_cast<window::Spinner*>(w) ||
            w->objectName() == "logBox" || w->objectName() == "cameraTile") {
            parts << w;
        }
    }
    for (QWidget* w : parts) {
        const std::string name = (w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName()).toStdString();
        // A wrapping text is as tall as its lines need, and at least one line.
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_GE(label->height(), needed - 1) << name << " is cut";
            EXPECT_GE(label->height(), label->fontMetrics().height() - 1) << name << " is lower than one line";
        }
        if (auto* text = qobject_cast<window::TextLabel*>(w); text && !text->plainText().isEmpty()) {
            EXPECT_GE(text->height(), text->heightForWidth(text->width())) << name << " is cut";
            EXPECT_GE(text->height(), text->lineHeight()) << name << " is lower than one line";
        }
        // Inside the window, or inside the page or dialog that scrolls to it.
        QWidget* content = nullptr;
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                content = area->widget();
                EXPECT_LE(content->width(), area->viewport()->width()) << name << ": its page is wider than the window";
                break;
            }
        }
        const QRect r = content ? QRect(w->mapTo(content, QPoint(0, 0)), w->size()) : inWindow(w);
        const QRect bounds = content ? content->rect() : frame;
        EXPECT_TRUE(bounds.contains(r)) << name << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height()
                                        << " outside " << bounds.width() << "x" << bounds.height();
    }
    // The page scrolls only once the log is down to its few lines.
    if (auto* page = window->findChild<window::ProbePage*>()) {
        const int fewLines = page->logBox()->minimumSizeHint().height();
        EXPECT_GE(page->logBox()->height(), fewLines);
        if (page->pageScroll()->verticalScrollBar()->isVisible()) {
            EXPECT_EQ(page->logBox()->height(), fewLines);
        }
        // The column keeps its inset of 24 on both sides, scroll bar or not.
        EXPECT_EQ(inWindow(page->logBox()).left() - inWindow(page).left(), 24);
        EXPECT_EQ(inWindow(page).right() - inWindow(page->logBox()).right(), 24);
    }
    // No two parts overlap, unless one holds the other.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
            QWidget* a = parts[i];
            QWidget* b = parts[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
            // The dialog lies over the page on purpose.
            const bool aDialog = a->parentWidget() && a->window()->findChild<window::SendDialog*>() &&
                                 a->window()->findChild<window::SendDialog*>()->isAncestorOf(a);
            const bool bDialog = b->window()->findChild<window::SendDialog*>() &&
                                 b->window()->findChild<window::SendDialog*>()->isAncestorOf(b);
            if (aDialog != bDialog) continue;
            EXPECT_FALSE(shownInWindow(a).intersects(shownInWindow(b)))
                << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
        }
    }
}

// The colours of the page and the host window's menu bar are the theme's.
// A button's fill: the theme's, with the focus overlay while it has the focus.
QColor fillOf(QPushButton* b) {
    if (!b->isEnabled()) return window::colour(Role::inputFill);
    if (!b->property("focusRing").toBool()) return window::colour(Role::accent);
    QColor focusOverlay = window::colour(Role::onAccent);
    focusOverlay.setAlphaF(0.1f);
    return over(focusOverlay, window::colour(Role::accent));
}

// Scrolls the page, as a user would, so that `w` is in view.
void bringIntoView(window::ProbePage* page, QWidget* w) {
    page->pageScroll()->ensureWidgetVisible(w, 0, 0);
    settle();
}

void expectThemed(shell::MainFlutterWindow* window, window::ProbePage* page, const std::string& where) {
    SCOPED_TRACE(where);
    settle(50);
    page->pageScroll()->verticalScrollBar()->setValue(0);
    QImage img = window->grab().toImage();
    QMenuBar* bar = window->menuBar();
    EXPECT_COLOUR(img.pixelColor(bar->width() - 4, bar->height() / 2), window::colour(Role::surface), 6, "menu bar");
    const QRect body = inWindow(page);
    EXPECT_COLOUR(img.pixelColor(body.left() + 6, body.top() + 6), window::colour(Role::background), 6, "screen");
    auto* scan = page->findChild<QPushButton*>("scanButton");
    ASSERT_NE(scan, nullptr);
    bringIntoView(page, scan);
    img = window->grab().toImage();
    const QRect button = inWindow(scan);
    EXPECT_COLOUR(img.pixelColor(button.left() + 3, button.center().y()), fillOf(scan), 8, "scan button");
    bringIntoView(page, page->logBox());
    img = window->grab().toImage();
    const QRect log = inWindow(page->logBox());
    EXPECT_COLOUR(img.pixelColor(log.left() + 4, log.center().y()), window::colour(Role::inputFill), 6, "log box");
    // The log's scroll bar, when it shows, is drawn dark: no pixel of it is
    // lighter than the muted thumb.
    QScrollBar* scroll = page->logView()->verticalScrollBar();
    if (scroll->isVisible()) {
        const QRect r = inWindow(scroll);
        int lightest = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) lightest = std::max(lightest, img.pixelColor(x, y).value());
        }
        EXPECT_LE(lightest, window::colour(Role::muted).value() + 8) << "a light scroll bar";
    }
}

// The stages of the table, each reached the real way.
enum class Case { idleTwoCameras, failedSweep, ready, sending, failedRecoveredSend, sent };
const char* caseName(Case c) {
    switch (c) {
    case Case::idleTwoCameras: return "idle-two-cameras";
    case Case::failedSweep: return "failed-sweep";
    case Case::ready: return "ready";
    case Case::sending: return "sending";
    case Case::failedRecoveredSend: return "failed-send-of-recovered-files";
    case Case::sent: return "sent";
    }
    return "?";
}

window::Sender someone() {
    return {QStringLiteral("Ann"), QStringLiteral("ann@example.org"), QString(), QString(), QString()};
}

void answerDialog(PageRig& rig) {
    rig.state()->setDialogProvider([](window::SendDialogSettings) -> QCoro::Task<std::optional<window::Sender>> {
        co_return someone();
    });
}

// The page opens the real dialog; what it returns is kept in `returned` for the check.
void keepWhatTheDialogReturns(PageRig& rig, std::optional<window::Sender>& returned) {
    QPointer<QWidget> host(rig.page());
    rig.state()->setDialogProvider(
        [host, &returned](window::SendDialogSettings settings) -> QCoro::Task<std::optional<window::Sender>> {
            returned = co_await window::showSendDialog(host, std::move(settings));
            co_return std::optional<window::Sender>(returned);  // a copy: QCoro moves from an lvalue it is given
        });
}

// Two cameras on the bus, the first known to the catalogue.
void catalogueKnowsOneOfTwo(WindowWorld& world) {
    world.catalogue.insert("03C3:585A", "ZWO ASI585MC");
    world.setBus({known, fresh});
}

// Reaches the case's stage and runs `check` in it, with the world it runs on.
void reach(Case c, QSize size, const std::function<void(PageRig&, WindowWorld&)>& check) {
    WindowWorld world;
    catalogueKnowsOneOfTwo(world);
    auto rig = std::make_unique<PageRig>(world, true, size);
    activate(rig->window());
    rig->waitStarted();
    auto* s = rig->state();
    switch (c) {
    case Case::idleTwoCameras: break;
    case Case::failedSweep:
        world.setLaunch(Launch::fail);
        s->pick(1);
        run(s->_sweep());
        break;
    case Case::ready:
        s->pick(1);
        run(s->_sweep());
        break;
    case Case::sending: {
        s->pick(1);
        run(s->_sweep());
        answerDialog(*rig);
        bool checked = false;
        world.onRequest = [&](const SeenRequest& r) {
            if (checked || !r.target.startsWith("/files/")) return;
            checked = true;
            rig->page()->build();
            settle();
            waitUntil([&] { return textsFit(rig->window()); }, 5000);
            check(*rig, world);
        };
        run(s->_send());
        world.onRequest = nullptr;
        EXPECT_TRUE(checked);
        return;
    }
    case Case::failedRecoveredSend:
        // A failed sweep in an earlier run leaves sealed files, found again at this start.
        world.setLaunch(Launch::fail);
        s->pick(1);
        run(s->_sweep());
        rig.reset();
        rig = std::make_unique<PageRig>(world, true, size);
        activate(rig->window());
        rig->waitStarted();
        answerDialog(*rig);
        world.uploadStatus = 500;
        run(rig->state()->_send());
        EXPECT_EQ(rig->state()->stage(), Stage::failed);
        break;
    case Case::sent:
        s->pick(1);
        run(s->_sweep());
        answerDialog(*rig);
        run(s->_send());
        EXPECT_EQ(s->stage(), Stage::sent);
        break;
    }
    // A log long enough to scroll, so that its scroll bar shows.
    for (int i = 0; i < 60; ++i) rig->state()->_say(QStringLiteral("probe line %1").arg(i));
    rig->page()->build();
    settle(60);
    waitUntil([&] { return textsFit(rig->window()); }, 5000);
    check(*rig, world);
}

void reach(Case c, QSize size, const std::function<void(PageRig&)>& check) {
    reach(c, size, [&](PageRig& rig, WindowWorld&) { check(rig); });
}

}  // namespace

TEST(HostedWindow, EveryStageAtBothSizesInBothLanguagesIsWholeAndThemed) {
    for (const char* lang : {"en", "zh"}) {
        Language language(lang);
        for (QSize size : {full, smallest}) {
            for (Case c : {Case::idleTwoCameras, Case::failedSweep, Case::ready, Case::sending, Case::failedRecoveredSend,
                           Case::sent}) {
                const std::string where = std::string(lang) + " " + std::to_string(size.width()) + "x" +
                                          std::to_string(size.height()) + " " + caseName(c);
                reach(c, size, [&](PageRig& rig) {
                    EXPECT_EQ(rig.window()->size(), size) << where;
                    expectLaidOutWhole(rig.window(), where);
                    // At the window's own size every stage with two cameras fits without
                    // scrolling, but for a failed send of recovered files: its problem
                    // text and panel both list the sealed files.
                    if (size == full && c != Case::failedRecoveredSend) {
                        EXPECT_FALSE(rig.page()->pageScroll()->verticalScrollBar()->isVisible()) << where;
                    }
                    expectThemed(rig.window(), rig.page(), where);
                });
            }
        }
    }
}

TEST(HostedWindow, TheLogTakesTheRoomThatIsLeftAndThePageScrollsOnlyWhenThereIsNone) {
    reach(Case::idleTwoCameras, full, [](PageRig& rig) {
        // At the full size everything fits: the page does not scroll, the log has more than a few lines.
        EXPECT_FALSE(rig.page()->pageScroll()->verticalScrollBar()->isVisible());
        EXPECT_GT(rig.page()->logBox()->height(), 2 * rig.page()->logBox()->minimumSizeHint().height());
    });
    reach(Case::failedSweep, full, [](PageRig& rig) {
        // The problem text is followed by the gap of 16, then the log; the send panel does not push them apart.
        auto* problem = rig.page()->problemText();
        ASSERT_NE(problem, nullptr);
        ASSERT_NE(rig.page()->sendPanel(), nullptr);
        EXPECT_EQ(inWindow(rig.page()->logBox()).top() - inWindow(problem).bottom() - 1, 16);
    });
    reach(Case::failedRecoveredSend, smallest, [](PageRig& rig) {
        // Too small for all of it: the page scrolls, and the problem text with
        // the files to e-mail is there in full.
        EXPECT_TRUE(rig.page()->pageScroll()->verticalScrollBar()->isVisible());
        auto* problem = rig.page()->problemText();
        ASSERT_NE(problem, nullptr);
        EXPECT_GE(problem->height(), problem->heightForWidth(problem->width()) - 1);
        EXPECT_TRUE(problem->plainText().contains(".sealed"));
    });
}

TEST(HostedWindow, AClickOnACamerasNameOrStatusPicksThatCamera) {
    reach(Case::idleTwoCameras, full, [](PageRig& rig) {
        auto rows = rig.page()->findChildren<window::CameraRow*>();
        ASSERT_EQ(rows.size(), 2);
        ASSERT_EQ(rig.state()->picked(), 0);
        // The keyboard first: a row has the focus, marked.
        key(rig.window(), Qt::Key_Tab);
        ASSERT_TRUE(QApplication::focusWidget()->property("focusRing").toBool());
        for (const char* part : {"cameraTitle", "cameraStatus"}) {
            const int target = rig.state()->picked() == 0 ? 1 : 0;
            rows = rig.page()->findChildren<window::CameraRow*>();
            auto* text = rows[target]->findChild<QWidget*>(part);
            clickOn(text, QPoint(10, text->height() / 2));
            EXPECT_EQ(rig.state()->picked(), target) << part;
            // A click draws no keyboard focus ring on any row.
            for (auto* tile : rig.page()->findChildren<QWidget*>("cameraTile")) {
                EXPECT_FALSE(tile->property("focusRing").toBool()) << part;
            }
        }
    });
}

TEST(HostedWindow, TheKeyboardReachesEveryControlAndKeepsItsPlace) {
    WindowWorld world;
    catalogueKnowsOneOfTwo(world);
    world.setLaunch(Launch::wait);
    PageRig rig(world, true, full);
    activate(rig.window());
    rig.waitStarted();
    QWidget* w = rig.window();

    // Tab goes down the page, from the first camera, and Shift+Tab back up.
    key(w, Qt::Key_Tab);
    QStringList forward{focusName()};
    for (int i = 0; i < 4; ++i) {
        key(w, Qt::Key_Tab);
        forward << focusName();
    }
    EXPECT_EQ(forward, QStringList({"cameraTile#0", "cameraTile#1", "lookAgain", "scanButton", "logView"}));
    for (int i = 0; i < 4; ++i) key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), "cameraTile#0");
    // Moved by the keyboard, the focus is marked.
    EXPECT_TRUE(QApplication::focusWidget()->property("focusRing").toBool());

    // Arrows move to the next camera and pick it; Space picks the focused one.
    key(w, Qt::Key_Down);
    EXPECT_EQ(rig.state()->picked(), 1);
    EXPECT_EQ(focusName(), "cameraTile#1");
    key(w, Qt::Key_Up);
    EXPECT_EQ(rig.state()->picked(), 0);
    EXPECT_EQ(focusName(), "cameraTile#0");
    key(w, Qt::Key_Tab);
    key(w, Qt::Key_Space);
    EXPECT_EQ(rig.state()->picked(), 1);
    EXPECT_EQ(focusName(), "cameraTile#1");

    // Space on "Scan the camera": the sweep starts; the focus waits on the log,
    // where a second press stops nothing, and "Stop scan" is one Shift+Tab away.
    key(w, Qt::Key_Tab);
    key(w, Qt::Key_Tab);
    EXPECT_EQ(focusName(), "scanButton");
    key(w, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sweeping; }));
    settle(50);
    EXPECT_EQ(focusName(), "logView");
    key(w, Qt::Key_Space);
    EXPECT_EQ(rig.state()->stage(), Stage::sweeping);
    key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), "stopButton");
    // Keypad Enter on "Stop scan" stops; the focus waits on the log and stays
    // there once the sweep has ended, so pressing Enter again starts nothing.
    QTest::keyClick(w->windowHandle(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::failed; }));
    settle(50);
    EXPECT_EQ(focusName(), "logView");
    QTest::keyClick(w->windowHandle(), Qt::Key_Enter, Qt::KeypadModifier);
    settle(50);
    EXPECT_EQ(rig.state()->stage(), Stage::failed);
    // Shift+Tab goes on up the page from there: the problem, then "Send to Quorel".
    key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), "problem");
    key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), "sendButton");

    // Enter on "Send to Quorel" opens the dialog with the focus in the name field.
    key(w, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() != nullptr; }));
    settle(50);
    EXPECT_EQ(focusName(), "nameField");
    // Shift+Tab from the first field reaches Send, Tab from Send comes back.
    key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), "dialogSendButton");
    key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusName(), "cancelButton");
    key(w, Qt::Key_Tab);
    key(w, Qt::Key_Tab);
    EXPECT_EQ(focusName(), "nameField");
    // Escape cancels: nothing is sent, and the focus returns to the page.
    key(w, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() == nullptr; }));
    EXPECT_EQ(rig.state()->stage(), Stage::failed);
    EXPECT_TRUE(world.requestsTo("/files/").isEmpty());
}

TEST(HostedWindow, TheNewCameraDialogSendsWhatWasTypedAtBothSizesInBothLanguages) {
    for (const char* lang : {"en", "zh"}) {
        Language language(lang);
        for (QSize size : {full, smallest}) {
            const std::string where = std::string(lang) + " " + std::to_string(size.width()) + "x" + std::to_string(size.height());
            SCOPED_TRACE(where);
            WindowWorld world;
            world.setBus({fresh});
            PageRig rig(world, true, size);
            activate(rig.window());
            rig.waitStarted();
            run(rig.state()->_sweep());
            settle();
            ASSERT_EQ(rig.state()->stage(), Stage::ready);
            std::optional<window::Sender> returned;
            keepWhatTheDialogReturns(rig, returned);
            clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
            settle(50);
            ASSERT_EQ(rig.window()->findChildren<window::SendDialog*>().size(), 1);
            auto* dialog = rig.window()->findChild<window::SendDialog*>();
            ASSERT_NE(dialog->accountField(), nullptr);
            expectLaidOutWhole(rig.window(), where + " dialog");

            // Its colours are the theme's: the card, a field's fill, its label, the Send button.
            const QImage img = rig.window()->grab().toImage();
            const QRect card = inWindow(dialog->card());
            EXPECT_COLOUR(img.pixelColor(card.center().x(), card.top() + 6), window::colour(Role::surface), 6, "dialog card");
            const QRect name = inWindow(dialog->nameField());
            EXPECT_COLOUR(img.pixelColor(name.left() + 4, name.center().y()), window::colour(Role::inputFill), 6, "field fill");
            const QRect send = inWindow(dialog->sendButton());
            EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(send)) << "Send is outside the window";
            EXPECT_COLOUR(img.pixelColor(send.left() + 3, send.center().y()), window::colour(Role::accent), 8, "Send fill");
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                if (label->property("kind").toString() != "fieldLabel" || !label->isVisible()) continue;
                EXPECT_COLOUR(ink(img, inWindow(label), window::colour(Role::surface)), window::colour(Role::muted), 60,
                              "field label");
                break;
            }

            // Typed as a user types: the name has the focus; Tab goes on.
            EXPECT_EQ(focusName(), "nameField");
            dialog->nameField()->selectAll();
            QTest::keyClicks(QApplication::focusWidget(), " Bea ");
            key(rig.window(), Qt::Key_Tab);
            dialog->emailField()->selectAll();
            QTest::keyClicks(QApplication::focusWidget(), "bea@example.org");
            key(rig.window(), Qt::Key_Tab);
            QTest::keyClicks(QApplication::focusWidget(), "a note");
            key(rig.window(), Qt::Key_Tab);
            EXPECT_EQ(focusName(), "accountField");
            dialog->accountField()->selectAll();
            QTest::keyClicks(QApplication::focusWidget(), "bea");
            key(rig.window(), Qt::Key_Tab);
            QTest::keyClicks(QApplication::focusWidget(), " s3cret ");
            EXPECT_EQ(dialog->passwordField()->displayText(), QString(8, QChar(0x2022)));
            // The password field sits low in the dialog: in the small window the content scrolled to it.
            EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(inWindow(dialog->passwordField()).center()));
            EXPECT_EQ(dialog->nameField()->text(), " Bea ");
            clickOn(dialog->sendButton());
            ASSERT_TRUE(waitUntil([&] { return returned.has_value(); }, 5000));
            EXPECT_EQ(returned->name, "Bea");
            EXPECT_EQ(returned->email, "bea@example.org");
            EXPECT_EQ(returned->note, "a note");
            EXPECT_EQ(returned->account, "bea");
            EXPECT_EQ(returned->password, " s3cret ");
            ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sent; }));
        }
    }
}

TEST(HostedWindow, EnterInAOneLineFieldSendsTheDialog) {
    reach(Case::ready, smallest, [](PageRig& rig) {
        std::optional<window::Sender> returned;
        keepWhatTheDialogReturns(rig, returned);
        clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
        ASSERT_NE(rig.window()->findChild<window::SendDialog*>(), nullptr);
        key(rig.window(), Qt::Key_Tab);
        EXPECT_EQ(focusName(), "emailField");
        beforeAFreshPress();
        key(rig.window(), Qt::Key_Enter);
        ASSERT_TRUE(waitUntil([&] { return returned.has_value(); }, 5000));
        ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sent; }));
    });
}

TEST(HostedWindow, TheSendArrowPointsTheWayTheTextRuns) {
    reach(Case::ready, full, [](PageRig& rig) {
        auto* button = rig.page()->findChild<QPushButton*>("sendButton");
        ASSERT_NE(button, nullptr);
        const QImage ltr = button->icon().pixmap(18, 18).toImage();
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        QPushButton probe;
        probe.setProperty("kind", "filled");
        window::setButtonGlyph(&probe, window::Glyph::send, 18);
        const QImage rtl = probe.icon().pixmap(18, 18).toImage();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        EXPECT_EQ(rtl, ltr.mirrored(true, false));
    });
}

namespace {

// The window as a real window system leaves it on opening: active, with the
// keyboard's focus on the first control of the page.
void openedAsOnTheDesktop(PageRig& rig) {
    activate(rig.window());
    if (auto rows = rig.page()->findChildren<window::CameraRow*>(); !rows.isEmpty()) {
        rows[0]->tile()->setFocus(Qt::ActiveWindowFocusReason);
    }
    settle();
}

}  // namespace

TEST(HostedWindow, LongTextsFromOutsideWrapInsideTheColumnAndAreKeptWhole) {
    const QString longName = QStringLiteral("QHY5III462C_EXTRAORDINARILY_LONG_PRODUCT_IDENTIFIER_WITHOUT_SPACES");
    const QByteArray serverWords = "{\"error\":\"" + QByteArray(180, 'x') + "_refused_by_the_catalogue_server\"}";
    const QString logLine = QStringLiteral("dump:") + QString(400, QLatin1Char('F'));
    for (const char* lang : {"en", "zh"}) {
        Language language(lang);
        for (QSize size : {full, smallest}) {
            const std::string where = std::string(lang) + " " + std::to_string(size.width()) + "x" + std::to_string(size.height());
            WindowWorld world;
            BusCamera named = fresh;
            named.name = longName;
            world.setBus({named, known});
            world.uploadStatus = 500;
            world.uploadRefusal = serverWords;
            PageRig rig(world, true, size);
            activate(rig.window());
            rig.waitStarted();
            run(rig.state()->_sweep());
            answerDialog(rig);
            run(rig.state()->_send());
            ASSERT_EQ(rig.state()->stage(), Stage::ready) << where;
            rig.state()->_say(logLine);
            rig.page()->build();
            settle(60);
            expectLaidOutWhole(rig.window(), where);
            // Nothing is wider than the column, and every text is there whole.
            const int columnRight = inWindow(rig.page()).right() - 24;
            for (auto* text : rig.page()->findChildren<window::TextLabel*>()) {
                if (!text->isVisible()) continue;
                EXPECT_LE(inWindow(text).right(), columnRight) << where << " " << text->objectName().toStdString();
            }
            EXPECT_LE(inWindow(rig.page()->findChild<QPushButton*>("lookAgain")).right(), columnRight) << where;
            EXPECT_EQ(rig.page()->findChildren<window::CameraRow*>()[0]->title(), "QHY " + longName);
            EXPECT_TRUE(rig.page()->problemText()->plainText().contains(QString::fromLatin1(serverWords))) << where;
            EXPECT_EQ(rig.state()->log().last(), logLine);
        }
    }
}

TEST(HostedWindow, AScrolledPageStaysWhereTheUserLeftItAndTheKeyboardStillBringsTheFocusIntoView) {
    WindowWorld world;
    catalogueKnowsOneOfTwo(world);
    world.setLaunch(Launch::wait);
    PageRig rig(world, true, smallest);
    rig.waitStarted();
    openedAsOnTheDesktop(rig);
    ASSERT_EQ(focusName(), "cameraTile#0");
    QScrollBar* bar = rig.page()->pageScroll()->verticalScrollBar();
    const auto scrolledDown = [&] {
        bar->setValue(bar->maximum());
        settle();
        return bar->value();
    };

    // A click on the second camera picks it; the page does not jump back to the first.
    int at = scrolledDown();
    ASSERT_GT(at, 0);
    auto* second = rig.page()->findChildren<window::CameraRow*>()[1]->tile();
    ASSERT_EQ(shownInWindow(second).height(), second->height()) << "the second camera is in view";
    clickAt(rig.window(), inWindow(second).center());
    ASSERT_EQ(rig.state()->picked(), 1);
    settle(50);
    EXPECT_EQ(bar->value(), at) << "after a click on a camera";

    // The end of a sweep and the end of a stop leave the page where it was.
    clickOn(rig.page()->findChild<QPushButton*>("scanButton"));
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sweeping; }));
    settle(50);
    at = bar->value();
    world.releaseLauncher();
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::ready; }));
    settle(50);
    EXPECT_EQ(bar->value(), at) << "after the end of a sweep";

    world.setLaunch(Launch::wait);
    at = scrolledDown();
    clickOn(rig.page()->findChild<QPushButton*>("scanButton"));
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sweeping; }));
    settle(50);
    clickOn(rig.page()->findChild<QPushButton*>("stopButton"));
    at = bar->value();
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::failed; }));
    settle(50);
    EXPECT_EQ(bar->value(), at) << "after the end of a stop";

    // The keyboard moves the focus to a control out of view: the page follows it.
    rig.page()->findChildren<window::CameraRow*>()[0]->tile()->setFocus(Qt::OtherFocusReason);
    scrolledDown();
    ASSERT_LT(shownInWindow(rig.page()->findChildren<window::CameraRow*>()[0]->tile()).height(),
              rig.page()->findChildren<window::CameraRow*>()[0]->tile()->height());
    key(rig.window(), Qt::Key_Tab);
    ASSERT_EQ(focusName(), "cameraTile#1");
    QWidget* focused = QApplication::focusWidget();
    EXPECT_EQ(shownInWindow(focused), inWindow(focused)) << "the focused camera is in view";
}

TEST(HostedWindow, StopAndTheLogShowTheFocusMarkWhenTheKeyboardPutsTheFocusThere) {
    WindowWorld world;
    world.setBus({fresh});
    world.setLaunch(Launch::wait);
    PageRig rig(world, true, full);
    rig.waitStarted();
    openedAsOnTheDesktop(rig);
    QWidget* w = rig.window();
    const QRect box = inWindow(rig.page()->logBox());
    const QColor border = rig.window()->grab().toImage().pixelColor(box.left(), box.center().y());
    EXPECT_COLOUR(border, window::colour(Role::outline), 8, "the log box's border at rest");

    rig.page()->findChild<QPushButton*>("scanButton")->setFocus(Qt::TabFocusReason);
    key(w, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sweeping; }));
    settle(50);
    ASSERT_EQ(focusName(), "logView");
    QImage img = rig.window()->grab().toImage();
    EXPECT_COLOUR(img.pixelColor(box.left(), box.center().y()), over(window::colour(Role::focusRing), window::colour(Role::outline)),
                  30, "the log box's focus ring");

    key(w, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focusName(), "stopButton");
    auto* stop = rig.page()->findChild<QPushButton*>("stopButton");
    EXPECT_TRUE(stop->property("focusRing").toBool());
    img = rig.window()->grab().toImage();
    const QRect r = inWindow(stop);
    QColor focusOverlay = window::colour(Role::accent);
    focusOverlay.setAlphaF(0.1f);
    EXPECT_COLOUR(img.pixelColor(r.left() + 6, r.center().y()), over(focusOverlay, window::colour(Role::background)), 4,
                  "Stop's focus overlay");
    // The log, left by the keyboard, loses its mark.
    EXPECT_COLOUR(img.pixelColor(box.left(), box.center().y()), window::colour(Role::outline), 8, "the log box's border");
    world.releaseLauncher();
    ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::ready; }));
}

TEST(HostedWindow, TheDialogSitsOverThePageAndGivesTheFocusBackToSend) {
    for (QSize size : {full, smallest}) {
        const std::string where = std::to_string(size.width()) + "x" + std::to_string(size.height());
        reach(Case::ready, size, [&](PageRig& rig) {
            struct Close {
                const char* how;
                std::function<void(window::SendDialog*)> act;
            };
            const QList<Close> closings{
                {"Escape", [&](window::SendDialog*) { key(rig.window(), Qt::Key_Escape); }},
                {"Cancel", [&](window::SendDialog* d) { clickOn(d->cancelButton()); }},
                {"a click outside", [&](window::SendDialog* d) {
                     clickAt(rig.window(), QPoint(inWindow(d->card()).left() / 2, inWindow(d->card()).center().y()));
                 }},
            };
            for (const Close& close : closings) {
                SCOPED_TRACE(where + " " + close.how);
                clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
                ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() != nullptr; }));
                settle(50);
                auto* dialog = rig.window()->findChild<window::SendDialog*>();
                const QRect card = inWindow(dialog->card());
                const QRect page = inWindow(rig.page());
                EXPECT_GE(card.top(), rig.window()->menuBar()->height() + 16) << "the card covers the menu bar";
                EXPECT_LE(std::abs(card.center().x() - page.center().x()), 1);
                EXPECT_LE(std::abs(card.center().y() - page.center().y()), 1);
                close.act(dialog);
                ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() == nullptr; }));
                EXPECT_EQ(focusName(), "sendButton");
                EXPECT_EQ(rig.state()->stage(), Stage::ready);
            }
        });
    }
}

TEST(HostedWindow, ThePickedRowsTintReachesTheCardsBorder) {
    reach(Case::idleTwoCameras, full, [](PageRig& rig) {
        auto* tile = rig.page()->findChildren<window::CameraRow*>()[0]->tile();
        ASSERT_TRUE(tile->property("selected").toBool());
        const QImage img = rig.window()->grab().toImage();
        const QRect r = inWindow(tile);
        const QColor tint = over(window::colour(Role::selectionTint), window::colour(Role::surface));
        // Evenly, from the row's edge inwards: no ring of surface, nor of a doubled tint.
        for (int in = 0; in < 4; ++in) {
            EXPECT_COLOUR(img.pixelColor(r.left() + in, r.center().y()), tint, 4, "the tint at the row's edge");
            EXPECT_COLOUR(img.pixelColor(r.center().x(), r.top() + in), tint, 4, "the tint at the row's top");
        }
    });
}

TEST(HostedWindow, AWindowOpenedDuringTheStartUpScanGivesTheFocusToTheFirstCamera) {
    WindowWorld world;
    world.setBus({fresh, known});
    world.holdScanner({fresh, known});
    PageRig rig(world, true, full);
    activate(rig.window());
    settle(50);
    // Only the log can take the focus while the first scan runs.
    EXPECT_EQ(rig.state()->stage(), Stage::scanning);
    world.releaseScanner();
    rig.waitStarted();
    settle(50);
    EXPECT_EQ(focusName(), "cameraTile#0");
    // The window given the focus once more keeps it where it is.
    key(rig.window(), Qt::Key_Tab);
    key(rig.window(), Qt::Key_Tab);
    ASSERT_EQ(focusName(), "cameraTile#1");
    QWidget other;
    other.show();
    activate(&other);
    activate(rig.window());
    rig.quietScan();
    settle(50);
    EXPECT_EQ(focusName(), "cameraTile#1");
}

TEST(HostedWindow, TheFocusFindsSendAgainWhenAQuietScanMadeItAnewWhileTheDialogWasOpen) {
    reach(Case::ready, full, [](PageRig& rig) {
        clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
        ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() != nullptr; }));
        QPointer<QPushButton> opener = rig.page()->findChild<QPushButton*>("sendButton");
        // No camera is picked any more, as when a quiet scan finds it gone:
        // the action row is made anew.
        rig.page()->state()->pick(5);
        rig.page()->build();
        settle();
        ASSERT_TRUE(opener.isNull());
        key(rig.window(), Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() == nullptr; }));
        EXPECT_EQ(focusName(), "sendButton");
    });
}

// Return pressed twice to confirm the send dialog, as a hasty user or a key
// that bounces gives it: once before the page has drawn again, and once
// after the report has gone. One dialog, one report, no sweep; the page stays
// sent with its line, and the focus waits where a key starts nothing.
TEST(HostedWindow, TheSendDialogConfirmedWithReturnTwiceSendsOneReportAndStartsNothingElse) {
    struct Row {
        const char* name;
        bool byKeyboard;   // the dialog opened by Return on Send, else by a click on it
        bool afterTheSend; // the second Return once the page shows the report sent
    };
    const QList<Row> rows{
        {"opened by keyboard, pressed at once", true, false},
        {"opened by keyboard, pressed after the send", true, true},
        {"opened by a click, pressed at once", false, false},
        {"opened by a click, pressed after the send", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reach(Case::ready, full, [&](PageRig& rig, WindowWorld& world) {
            QWidget* w = rig.window();
            int sweeps = 0;
            int dialogs = 0;
            QObject::connect(rig.state(), &window::ProbePageState::logCleared, w, [&] { ++sweeps; });
            if (row.byKeyboard) {
                for (int i = 0; i < 8 && focusName() != "sendButton"; ++i) key(w, Qt::Key_Tab);
                ASSERT_EQ(focusName(), "sendButton");
                key(w, Qt::Key_Return);
            } else {
                clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
            }
            ASSERT_TRUE(waitUntil([&] { return w->findChild<window::SendDialog*>() != nullptr; }));
            beforeAFreshPress();
            ASSERT_EQ(focusName(), "nameField");
            // Every dialog that opens from here on is counted.
            QObject::connect(qApp, &QApplication::focusChanged, w, [&](QWidget*, QWidget* now) {
                if (now && now->objectName() == "nameField") ++dialogs;
            });

            if (row.afterTheSend) {
                key(w, Qt::Key_Return);
                ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sent; }));
                settle(50);
                key(w, Qt::Key_Return);
            } else {
                keysAtOnce(w, Qt::Key_Return, 2);
            }
            ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sent; }));
            // Long enough for a stray sweep or dialog to show.
            settle(300);

            EXPECT_EQ(dialogs, 0) << "a second send dialog opened";
            EXPECT_EQ(w->findChild<window::SendDialog*>(), nullptr);
            EXPECT_EQ(sweeps, 0) << "a sweep started";
            EXPECT_EQ(world.requestsTo("/functions/submitFeedbackEntry").size(), 1);
            EXPECT_EQ(rig.state()->stage(), Stage::sent);
            EXPECT_NE(rig.page()->sentLine(), nullptr);
            EXPECT_EQ(rig.state()->problem(), QString());
            // The focus waits on the log; Shift+Tab goes on up the page from there.
            EXPECT_EQ(focusName(), "logView");
            key(w, Qt::Key_Backtab, Qt::ShiftModifier);
            EXPECT_EQ(focusName(), "scanButton");
            EXPECT_EQ(sweeps, 0);
        });
    }
}

// Return pressed twice, or held, on "Send to Quorel": the first press opens
// the dialog with the focus in a field where Return sends, and the second
// must not send what the user has not seen. A fresh press then sends.
TEST(HostedWindow, ReturnTwiceOnSendOpensTheDialogAndSendsNothingUntilReturnIsPressedAgain) {
    struct Row {
        const char* name;
        std::function<void(QWidget*)> press;
    };
    const QList<Row> rows{
        {"at once", [](QWidget* w) { keysAtOnce(w, Qt::Key_Return, 2); }},
        {"150 ms apart", [](QWidget* w) {
             key(w, Qt::Key_Return);
             settle(150);
             key(w, Qt::Key_Return);
         }},
        {"held down", [](QWidget* w) {
             key(w, Qt::Key_Return);
             settle(600);
             for (int i = 0; i < 3; ++i) {
                 qt_handleKeyEvent(w->windowHandle(), QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
                 settle(40);
             }
             qt_handleKeyEvent(w->windowHandle(), QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r");
             settle();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reach(Case::ready, full, [&](PageRig& rig, WindowWorld& world) {
            QWidget* w = rig.window();
            for (int i = 0; i < 8 && focusName() != "sendButton"; ++i) key(w, Qt::Key_Tab);
            ASSERT_EQ(focusName(), "sendButton");
            row.press(w);
            settle(100);
            EXPECT_NE(w->findChild<window::SendDialog*>(), nullptr) << "the dialog is gone";
            EXPECT_TRUE(world.requestsTo("/files/").isEmpty()) << "sent before the user saw the dialog";
            EXPECT_EQ(rig.state()->stage(), Stage::ready);
            EXPECT_EQ(focusName(), "nameField");
            beforeAFreshPress();
            key(w, Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sent; }));
            EXPECT_EQ(world.requestsTo("/functions/submitFeedbackEntry").size(), 1);
        });
    }
}

// Return pressed twice at once on a button that starts work: the work
// starts once, and the focus, whose button went grey, waits on the log and
// stays there when the work has ended, so the second press starts nothing,
// also when the work ended before the page was drawn again.
TEST(HostedWindow, ReturnTwiceOnAButtonThatStartsWorkStartsItOnceAndLeavesTheFocusOnTheLog) {
    // A camera of no vendor with a probe: its sweep fails at once.
    const BusCamera unknownVendor{QStringLiteral("Acme"), QStringLiteral("Cam"), QStringLiteral("1234"), QStringLiteral("0001")};
    struct Row {
        QString button;
        Launch launch;
        Stage end;          // the stage the work ends in
        QString started;    // the log line that each start writes, if any
        QList<BusCamera> bus;
    };
    const QList<Row> rows{
        {"scanButton", Launch::archive, Stage::ready, "stand-in probe for", {known, fresh}},
        {"scanButton", Launch::archive, Stage::failed, "", {unknownVendor}},
        {"lookAgain", Launch::archive, Stage::idle, "Looking for a camera on the USB bus…", {known, fresh}},
        {"stopButton", Launch::wait, Stage::failed, "Stopping the scan and protecting its partial recording…", {known, fresh}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button.toStdString() + " with " + std::to_string(row.bus.size()) + " camera(s)");
        WindowWorld world;
        world.catalogue.insert("03C3:585A", "ZWO ASI585MC");
        world.setBus(row.bus);
        world.setLaunch(row.launch);
        PageRig rig(world, true, full);
        activate(rig.window());
        rig.waitStarted();
        QWidget* w = rig.window();
        int sweeps = 0;
        QObject::connect(rig.state(), &window::ProbePageState::logCleared, w, [&] { ++sweeps; });
        if (row.button == "stopButton") {
            for (int i = 0; i < 8 && focusName() != "scanButton"; ++i) key(w, Qt::Key_Tab);
            key(w, Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == Stage::sweeping; }));
            settle(50);
            key(w, Qt::Key_Backtab, Qt::ShiftModifier);
        } else {
            for (int i = 0; i < 8 && focusName() != row.button; ++i) key(w, Qt::Key_Tab);
        }
        ASSERT_EQ(focusName(), row.button);
        const qsizetype before = rig.state()->log().size();
        const int sweepsBefore = sweeps;

        keysAtOnce(w, Qt::Key_Return, 2);
        ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == row.end && !rig.state()->scanning() && !rig.state()->stopping(); }));
        // Long enough for a second start to show.
        settle(300);

        const QStringList log = rig.state()->log();
        const qsizetype from = sweeps > sweepsBefore ? 0 : before;
        if (!row.started.isEmpty()) {
            const auto starts = std::count_if(log.begin() + from, log.end(), [&](const QString& l) { return l.startsWith(row.started); });
            EXPECT_EQ(starts, 1) << log.join('\n').toStdString();
        }
        EXPECT_EQ(sweeps - sweepsBefore, row.button == "scanButton" ? 1 : 0);
        EXPECT_EQ(rig.state()->stage(), row.end);
        EXPECT_EQ(focusName(), "logView");
    }
}

// In a window too low for the page, what says how a send ended comes into
// view when it ends, from the top of the page: the sent line, or the text
// that says why it failed and which files to e-mail, from its beginning.
TEST(HostedWindow, HowASendEndedComesIntoView) {
    for (const bool refused : {false, true}) {
        for (QSize size : {full, smallest}) {
            SCOPED_TRACE(std::string(refused ? "refused" : "sent") + " at " + std::to_string(size.width()) + "x" +
                         std::to_string(size.height()));
            reach(Case::ready, size, [&](PageRig& rig, WindowWorld& world) {
                if (refused) world.uploadStatus = 500;
                rig.page()->pageScroll()->verticalScrollBar()->setValue(0);
                settle();
                clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
                ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() != nullptr; }));
                beforeAFreshPress();
                key(rig.window(), Qt::Key_Return);
                const Stage end = refused ? Stage::ready : Stage::sent;
                ASSERT_TRUE(waitUntil([&] { return rig.state()->stage() == end; }));
                settle(50);
                QWidget* outcome = refused ? static_cast<QWidget*>(rig.page()->problemText()) : rig.page()->sentLine();
                ASSERT_NE(outcome, nullptr);
                const QRect shown = shownInWindow(outcome);
                EXPECT_EQ(shown.top(), inWindow(outcome).top()) << "its beginning is out of view";
                EXPECT_GE(shown.height(), std::min(outcome->height(), 3 * 16)) << "too little of it is in view";
            });
        }
    }
}

namespace {

// The keyboard's focus ring on the widget at `r` (in the window): its straight
// edges are the focus ring colour over `below`, and nowhere along the edge
// (the 2-wide band and the corners) is it laid on more strongly than that, as a
// translucent ring painted twice where its corners meet its edges would be.
void expectEvenRing(const QImage& img, const QRect& r, qreal radius, const QColor& below, const std::string& what) {
    SCOPED_TRACE(what);
    const QColor edge = over(window::colour(Role::focusRing), below);
    const QPoint mid = r.center();
    for (QPoint p : {QPoint(r.left(), mid.y()), QPoint(r.left() + 1, mid.y()), QPoint(r.right(), mid.y()),
                     QPoint(r.right() - 1, mid.y()), QPoint(mid.x(), r.top()), QPoint(mid.x(), r.top() + 1),
                     QPoint(mid.x(), r.bottom()), QPoint(mid.x(), r.bottom() - 1)}) {
        EXPECT_COLOUR(img.pixelColor(p), edge, 6, "the ring's edge at " + std::to_string(p.x()) + "," + std::to_string(p.y()));
    }
    const int corner = int(std::ceil(radius)) + 2;
    const double strongest = distance(edge, below);
    int stronger = 0;
    QPoint first;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const int fromX = std::min(x - r.left(), r.right() - x);
            const int fromY = std::min(y - r.top(), r.bottom() - y);
            const bool onRing = fromX < 2 || fromY < 2 || (fromX < corner && fromY < corner);
            if (onRing && distance(img.pixelColor(x, y), below) > strongest + 6) {
                if (stronger++ == 0) first = QPoint(x, y);
            }
        }
    }
    EXPECT_EQ(stronger, 0) << "pixels brighter than the ring, the first at " << first.x() - r.left() << ","
                           << first.y() - r.top() << ": " << img.pixelColor(first).name().toStdString() << " against "
                           << edge.name().toStdString();
}

// Scrolls the dialog, as a user would with the wheel, until the whole field
// is in view (scrolling to a field brings only its text cursor into view),
// and clicks on it.
void clickOnWhole(window::SendDialog* dialog, QWidget* field) {
    QScrollBar* bar = dialog->contentScroll()->verticalScrollBar();
    const QRect view = inWindow(dialog->contentScroll()->viewport());
    bar->setValue(bar->value() + std::min(inWindow(field).top() - view.top(), std::max(0, inWindow(field).bottom() - view.bottom())));
    settle();
    ASSERT_EQ(shownInWindow(field), inWindow(field)) << field->objectName().toStdString() << " is not in view";
    clickAt(field->window(), inWindow(field).center());
}

}  // namespace

TEST(HostedWindow, TheFirstTabAfterOpeningMarksTheFirstControlOfThePage) {
    struct Row {
        QList<BusCamera> bus;
        QString first;
        QString second;
    };
    const QList<Row> rows{
        {{}, "lookAgain", "logView"},
        {{fresh}, "cameraTile#0", "lookAgain"},
        {{known, fresh}, "cameraTile#0", "cameraTile#1"},
        {{known, fresh, C}, "cameraTile#0", "cameraTile#1"},
    };
    for (const Row& row : rows) {
        for (QSize size : {full, smallest}) {
            const std::string where = std::to_string(row.bus.size()) + " cameras at " + std::to_string(size.width()) + "x" +
                                      std::to_string(size.height());
            SCOPED_TRACE(where);
            WindowWorld world;
            world.setBus(row.bus);
            PageRig rig(world, true, size);
            activate(rig.window());
            rig.waitStarted();
            settle(50);
            key(rig.window(), Qt::Key_Tab);
            ASSERT_EQ(focusName(), row.first);
            EXPECT_TRUE(QApplication::focusWidget()->property("focusRing").toBool()) << "the focus is not marked";
            if (row.first == "cameraTile#0") {
                // The first camera is the picked one: its ring lies over the selection tint.
                QWidget* tile = QApplication::focusWidget();
                EXPECT_EQ(shownInWindow(tile), inWindow(tile)) << "the first camera is not in view";
                expectEvenRing(rig.window()->grab().toImage(), inWindow(tile), window::rowRadius,
                               over(window::colour(Role::selectionTint), window::colour(Role::surface)), "the first camera");
            }
            key(rig.window(), Qt::Key_Tab);
            EXPECT_EQ(focusName(), row.second);
        }
    }
}

TEST(HostedWindow, TheFocusRingOfTheDialogsFieldsIsOneEvenRing) {
    reach(Case::ready, full, [](PageRig& rig) {
        clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
        ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() != nullptr; }));
        settle(50);
        auto* dialog = rig.window()->findChild<window::SendDialog*>();
        for (QWidget* field : std::initializer_list<QWidget*>{dialog->nameField(), dialog->emailField(), dialog->noteField(),
                                                              dialog->accountField(), dialog->passwordField()}) {
            ASSERT_NE(field, nullptr);
            clickOnWhole(dialog, field);
            ASSERT_EQ(QApplication::focusWidget(), field);
            // The ring lies over the field's own fill.
            expectEvenRing(rig.window()->grab().toImage(), inWindow(field), window::fieldRadius, window::colour(Role::inputFill),
                           field->objectName().toStdString());
        }
        key(rig.window(), Qt::Key_Escape);
    });
}

TEST(HostedWindow, TheNoteFieldShowsOneToFourLinesWholeAndScrollsFromTheFifth) {
    const QStringList english{"line one", "line two", "line three", "line four", "line five"};
    const QStringList chinese{QString::fromUtf8("第一行"), QString::fromUtf8("第二行"), QString::fromUtf8("第三行"),
                              QString::fromUtf8("第四行"), QString::fromUtf8("第五行")};
    for (const char* lang : {"en", "zh"}) {
        Language language(lang);
        const QStringList& lines = std::string(lang) == "zh" ? chinese : english;
        for (QSize size : {full, smallest}) {
            reach(Case::ready, size, [&](PageRig& rig) {
                // A line break within the text (Shift+Return) and a new paragraph (Return).
                for (Qt::KeyboardModifiers newLine : {Qt::KeyboardModifiers(Qt::ShiftModifier), Qt::KeyboardModifiers()}) {
                    const std::string where = std::string(lang) + " " + std::to_string(size.width()) + "x" +
                                              std::to_string(size.height()) + (newLine ? " Shift+Return" : " Return");
                    SCOPED_TRACE(where);
                    clickOn(rig.page()->findChild<QPushButton*>("sendButton"));
                    ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() != nullptr; }));
                    settle(50);
                    auto* dialog = rig.window()->findChild<window::SendDialog*>();
                    QPlainTextEdit* note = dialog->noteField();
                    clickOnWhole(dialog, note);
                    ASSERT_EQ(focusName(), "noteField");
                    // Two lines of the font it is drawn in, and the document's margins above and below them.
                    const int line = note->fontMetrics().lineSpacing();
                    const int twoLines = 2 * line + 2 * int(note->document()->documentMargin());
                    EXPECT_GE(note->viewport()->height(), twoLines) << "empty";
                    const int empty = note->height();
                    QScrollBar* bar = note->verticalScrollBar();
                    int atFour = 0;
                    for (int n = 1; n <= 5; ++n) {
                        SCOPED_TRACE(std::to_string(n) + " lines");
                        if (n > 1) key(rig.window(), Qt::Key_Return, newLine);
                        type(lines[n - 1]);
                        settle(30);
                        EXPECT_GE(note->viewport()->height(), twoLines);
                        // The line being typed is in view, also where the dialog scrolls.
                        const QRect caret(note->viewport()->mapTo(rig.window(), note->cursorRect().topLeft()),
                                          note->cursorRect().size());
                        EXPECT_TRUE(inWindow(dialog->contentScroll()->viewport()).contains(caret));
                        if (n <= 2) {
                            EXPECT_EQ(note->height(), empty);
                        }
                        if (n <= 4) {
                            // Whole: from the first line at the top to the last, under the cursor.
                            EXPECT_FALSE(bar->isVisible());
                            EXPECT_EQ(bar->value(), 0);
                            EXPECT_LE(note->cursorRect().bottom(), note->viewport()->height());
                            EXPECT_EQ(note->document()->size().height(), n);
                        }
                        if (n == 4) atFour = note->height();
                        if (n == 5) {
                            EXPECT_EQ(note->height(), atFour) << "it grew past four lines";
                            EXPECT_TRUE(bar->isVisible());
                            EXPECT_GT(bar->maximum(), 0);
                        }
                    }
                    EXPECT_GT(atFour, empty);
                    key(rig.window(), Qt::Key_Escape);
                    ASSERT_TRUE(waitUntil([&] { return rig.window()->findChild<window::SendDialog*>() == nullptr; }));
                }
            });
        }
    }
}
