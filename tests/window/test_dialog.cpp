// The send dialog on its own: what it shows for each kind of send, how it
// closes, and the Sender it returns.

#include "window_fixture.h"

#include "window/app/app_view.h"
#include "window/send_dialog.h"
#include "window/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::test;
using namespace zerafin::window;

namespace {

// The program's own main window at its own size, holding a themed screen in
// place of the page: the dialog is laid over that window as over the page.
class Host {
public:
    // The entry callback builds the themed screen and hands it to runApp. It has to run while the
    // main window is being constructed, because `screen` is used right after this constructor
    // returns. The entry is cleared at once, since the callback captures `this` and no later
    // window should reuse it.
    Host() {
        app::AppView::setEntry([this] {
            screen = new QWidget;
            applyTheme(screen, probeTheme());
            screen->setObjectName("screen");
            screen->setAttribute(Qt::WA_StyledBackground);
            runApp(screen);
        });
        window = std::make_unique<shell::MainFlutterWindow>();
        app::AppView::setEntry({});
        window->show();
        // The window is activated so that the focus checks in the tests see a window that can hold
        // the keyboard focus.
        activate(window.get());
    }
    std::unique_ptr<shell::MainFlutterWindow> window;
    // Set by the entry callback and still null if that callback never ran. Dialogs in the tests
    // take it as their parent.
    QWidget* screen = nullptr;
};

// Writes exactly `bytes` bytes of 'x', so the file's size on disk is the value under test.
QString file(const QTemporaryDir& dir, const QString& name, int bytes) {
    const QString path = dir.path() + "/" + name;
    writeFile(path, QByteArray(bytes, 'x'));
    return path;
}

// Holds a remembered name and e-mail plus the given files. The other settings keep their defaults,
// which the tests then change one at a time.
SendDialogSettings completed(const QStringList& files) {
    SendDialogSettings s;
    s.sender = {{"name", "Ann"}, {"email", "ann@example.org"}};
    s.files = files;
    return s;
}

}  // namespace

// Each case pairs file sizes in bytes with the expected whole KB. 1535/1024 ≈ 1.499 gives 1, while
// 1536/1024 = 1.5 rounds up to 2. In the same way 511 gives 0 and 512 gives 1. The pair 700+900 =
// 1600 is about 1.56, which gives 2. A missing file adds nothing, so 700, missing, 900 still gives
// 2.
TEST(SendDialog, SizeLineRoundsHalvesAwayFromZeroAndCountsMissingFilesAsZero) {
    QTemporaryDir dir;
    struct Case {
        QList<int> sizes;  // -1: a file that does not exist
        qint64 kb;
    };
    for (const Case& c : {Case{{1535}, 1}, Case{{1536}, 2}, Case{{0}, 0}, Case{{-1}, 0}, Case{{700, 900}, 2},
                          Case{{700, -1, 900}, 2}, Case{{511}, 0}, Case{{512}, 1}}) {
        QStringList files;
        int i = 0;
        for (int size : c.sizes) {
            const QString name = QStringLiteral("f%1.sealed").arg(i++);
            // A missing file is a "gone-" path in the temporary folder that is never written.
            files << (size < 0 ? dir.path() + "/gone-" + name : file(dir, name, size));
        }
        // The helper is checked directly, and then through the text the dialog shows. A fresh Host
        // is used per case.
        EXPECT_EQ(kilobytesOf(files), c.kb) << c.sizes.size();
        Host host;
        SendDialog dialog(completed(files), host.screen);
        EXPECT_TRUE(dialog.sizeLine()->plainText().startsWith(QString::number(c.kb) + " KB of recordings."))
            << dialog.sizeLine()->plainText().toStdString();
    }
}

// Each row sets partial, new-to-catalogue and the catalogue name, then expects a size line and
// whether the catalogue sentence and the sign-in fields appear. The bundle of 3000 bytes is about
// 2.93 KB, which shows as 3 KB. The catalogue sentence follows a catalogue name, partial or not.
// Only the new-camera row brings the sign-in sentence, account and password.
TEST(SendDialog, WhatEachKindOfSendShows) {
    QTemporaryDir dir;
    const QString bundle = file(dir, "probe-1.tar.gz.sealed", 3000);
    struct Case {
        const char* name;
        bool partial;
        bool isNew;
        std::optional<QString> model;
        QString size;
        bool catalogue, signIn;
    };
    const QString completedSize =
        "3 KB of recordings. The serial number has been removed; nothing else about this Mac is in it.";
    const QString partialSize = "3 KB of sealed partial scan diagnostics. They may contain raw USB traffic and the camera "
                                "serial number. Only Quorel can decrypt them.";
    for (const Case& c : {Case{"known", false, false, QString("ZWO ASI585MC"), completedSize, true, false},
                          Case{"new", false, true, std::nullopt, completedSize, false, true},
                          Case{"noTarget", false, false, std::nullopt, completedSize, false, false},
                          Case{"partialKnown", true, false, QString("ZWO ASI585MC"), partialSize, true, false},
                          Case{"partial", true, false, std::nullopt, partialSize, false, false}}) {
        SCOPED_TRACE(c.name);
        SendDialogSettings s = completed({bundle});
        s.partial = c.partial;
        s.newToCatalogue = c.isNew;
        s.catalogueName = c.model;
        Host host;
        // The dialog is declared after the Host, so it is destroyed first, before its parent
        // screen goes.
        SendDialog dialog(s, host.screen);
        dialog.open();
        settle();
        EXPECT_EQ(dialog.title()->plainText(), "Send to Quorel");
        EXPECT_EQ(dialog.sizeLine()->plainText(), c.size);
        EXPECT_EQ(dialog.labelOf(dialog.nameField()), "Name (Optional)");
        EXPECT_EQ(dialog.labelOf(dialog.emailField()), "Email (Optional)");
        EXPECT_EQ(dialog.helpOf(dialog.emailField()), "So we can tell you when your camera works.");
        EXPECT_EQ(dialog.labelOf(dialog.noteField()), "Anything to add (Optional)");
        EXPECT_EQ(dialog.nameField()->text(), "Ann");
        EXPECT_EQ(dialog.emailField()->text(), "ann@example.org");
        EXPECT_TRUE(dialog.noteField()->toPlainText().isEmpty());
        EXPECT_EQ(dialog.catalogueSentence() != nullptr, c.catalogue);
        if (c.catalogue) {
            EXPECT_EQ(dialog.catalogueSentence()->plainText(),
                      "This camera is already in the catalogue as ZWO ASI585MC — your phone can drive it now, and there "
                      "is nothing to sign in for. The recording is still worth having: it is what a second opinion is "
                      "checked against.");
            EXPECT_EQ(dialog.catalogueSentence()->colourRole(), Role::muted);
        }
        EXPECT_EQ(dialog.newCameraSentence() != nullptr, c.signIn);
        EXPECT_EQ(dialog.accountField() != nullptr, c.signIn);
        EXPECT_EQ(dialog.passwordField() != nullptr, c.signIn);
        if (c.signIn) {
            EXPECT_EQ(dialog.newCameraSentence()->colourRole(), Role::accent);
            EXPECT_EQ(dialog.newCameraSentence()->plainText(),
                      "Nobody has this camera yet. Sign in and sending will add it — then plug it into your phone and "
                      "it works, straight away. No waiting for us, and no app update.");
            EXPECT_EQ(dialog.labelOf(dialog.accountField()), "Quorel account");
            EXPECT_EQ(dialog.accountField()->text(), "ann@example.org");  // the remembered e-mail
            EXPECT_EQ(dialog.labelOf(dialog.passwordField()), "Password");
            EXPECT_EQ(dialog.helpOf(dialog.passwordField()), "Used for this one sign-in and not kept.");
            EXPECT_EQ(dialog.passwordField()->echoMode(), QLineEdit::Password);
            // Three typed characters must show as three bullets, not as the letters typed.
            QTest::keyClicks(dialog.passwordField(), "abc");
            EXPECT_EQ(dialog.passwordField()->displayText(), QString::fromUtf8("•••"));
        }
        EXPECT_EQ(dialog.footer()->plainText(),
                  "Your name and address are kept on this Mac for next time. The note is not.");
        EXPECT_EQ(dialog.cancelButton()->text(), "Cancel");
        EXPECT_EQ(dialog.sendButton()->text(), "Send");
        EXPECT_EQ(dialog.sendButton()->iconSize(), QSize(18, 18));
        EXPECT_TRUE(dialog.sendButton()->isEnabled());
        // The name field has the keyboard focus.
        EXPECT_TRUE(dialog.nameField()->hasFocus());
        dialog.cancel();
    }
}

// No files are given, so the size line reads 0 KB. The card's colour is sampled 8 px below its
// top, in the middle.
TEST(SendDialog, StylesAndSizes) {
    Host host;
    SendDialog dialog(completed({}), host.screen);
    dialog.open();
    settle();
    // The content column is 420 wide; the card is surface-coloured.
    EXPECT_EQ(dialog.sizeLine()->parentWidget()->width(), 420);
    const QImage card = dialog.card()->grab().toImage();
    EXPECT_EQ(card.pixelColor(card.width() / 2, 8).rgb(), colour(Role::surface).rgb());
    // Muted small texts at 12, help text at 11.
    EXPECT_EQ(dialog.sizeLine()->font().pixelSize(), 12);
    EXPECT_EQ(dialog.footer()->font().pixelSize(), 12);
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->property("kind").toString() == "fieldHelp") {
            EXPECT_EQ(label->font().pixelSize(), 11);
        }
    }
    // The note field is two lines high, grows with its text, and stops at four.
    EXPECT_EQ(dialog.noteField()->height(), dialog.noteMinimumHeight());
    dialog.noteField()->setPlainText("one\ntwo\nthree");
    EXPECT_GT(dialog.noteField()->height(), dialog.noteMinimumHeight());
    EXPECT_LT(dialog.noteField()->height(), dialog.noteMaximumHeight());
    dialog.noteField()->setPlainText("1\n2\n3\n4\n5\n6\n7\n8");
    EXPECT_EQ(dialog.noteField()->height(), dialog.noteMaximumHeight());
}

TEST(SendDialog, TheNoteFieldKeepsToTwoToFourLinesAfterAThemeOrFontChangeWhileOpen) {
    struct Change {
        const char* what;
        bool changesLines;
        std::function<void()> make;
    };
    const ProbeTheme theme = probeTheme();
    // Host and dialog live outside the loop so the change lambdas can reach the current dialog by
    // reference. The dialog is reset at the end of each pass, so no dialog outlives the Host it
    // was laid on.
    std::unique_ptr<Host> host;
    std::unique_ptr<SendDialog> dialog;
    const QList<Change> changes{
        {"as the theme has it", false, [] {}},
        {"a theme with larger type", true, [&] { qApp->setStyleSheet(theme.styleSheet + "QPlainTextEdit { font-size: 26px; }"); }},
        {"a theme with smaller type", true, [&] { qApp->setStyleSheet(theme.styleSheet + "QPlainTextEdit { font-size: 12px; }"); }},
        {"a theme with another family", true,
         [&] { qApp->setStyleSheet(theme.styleSheet + "QPlainTextEdit { font-family: 'DejaVu Serif'; }"); }},
        {"another font for the field", true, [&] { dialog->noteField()->setFont(QFont("DejaVu Serif")); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        host = std::make_unique<Host>();
        dialog = std::make_unique<SendDialog>(completed({}), host->screen);
        dialog->open();
        settle();
        QPlainTextEdit* note = dialog->noteField();
        // Comparing the line spacing before and after the change shows whether the change really
        // altered the font. The unchanged row must keep it the same, so the row cannot pass
        // without a change.
        const int before = note->fontMetrics().lineSpacing();
        change.make();
        settle();
        const int line = note->fontMetrics().lineSpacing();
        EXPECT_EQ(line != before, change.changesLines);
        // The document margin counts once above and once below the text. For example, with a line
        // spacing of 20 and a margin of 4, the empty viewport must be at least 48 and under 68.
        const int margins = 2 * int(note->document()->documentMargin());
        QStringList lines;
        int atFour = 0;
        EXPECT_GE(note->viewport()->height(), 2 * line + margins) << "empty";
        EXPECT_LT(note->viewport()->height(), 3 * line + margins) << "empty";
        // Up to four lines, no scroll bar shows and every line fits. The fifth line must leave the
        // height as it was at four and bring the scroll bar.
        for (int n = 1; n <= 5; ++n) {
            SCOPED_TRACE(std::to_string(n) + " lines");
            lines << QStringLiteral("line %1").arg(n);
            note->setPlainText(lines.join('\n'));
            settle();
            QScrollBar* bar = note->verticalScrollBar();
            EXPECT_GE(note->viewport()->height(), 2 * line + margins);
            if (n <= 4) {
                EXPECT_FALSE(bar->isVisible());
                EXPECT_GE(note->viewport()->height(), n * line + margins);
            }
            if (n == 4) atFour = note->height();
            if (n == 5) {
                EXPECT_EQ(note->height(), atFour);
                EXPECT_TRUE(bar->isVisible());
            }
        }
        // The dialog made room for the note: the footer under it is neither covered nor cut.
        QWidget* content = dialog->contentScroll()->widget();
        const QRect footer(dialog->footer()->mapTo(content, QPoint(0, 0)), dialog->footer()->size());
        EXPECT_GT(footer.top(), note->mapTo(content, QPoint(0, note->height())).y());
        EXPECT_TRUE(content->rect().contains(footer));
        dialog.reset();
        // The theme's own style sheet is restored so the next change starts from it.
        qApp->setStyleSheet(theme.styleSheet);
        settle();
    }
}

TEST(SendDialog, CancelEscapeAndAClickOutsideCloseWithNothing) {
    // The same check runs for four ways of closing: the Cancel button, Escape, Escape while the
    // note has the focus, and a click on a button lying behind the dialog.
    for (const char* how : {"cancel", "escape", "escapeInNote", "outside"}) {
        SCOPED_TRACE(how);
        Host host;
        auto* behind = new QPushButton("behind", host.screen);
        behind->setGeometry(0, 0, 100, 30);
        behind->show();
        QSignalSpy behindClicks(behind, &QPushButton::clicked);
        // A QPointer is used so the dialog can be deleted explicitly at the end of the pass while
        // its parent screen is still alive.
        QPointer<SendDialog> dialog = new SendDialog(completed({}), host.screen);
        QSignalSpy closed(dialog.data(), &SendDialog::closed);
        dialog->open();
        settle();
        QTest::keyClicks(dialog->nameField(), "typed");
        // Modal: the focus cannot go behind the dialog, so keys never reach what is there.
        behind->setFocus();
        settle();
        EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()));
        key(host.window.get(), Qt::Key_Space);
        EXPECT_EQ(behindClicks.count(), 0);
        EXPECT_FALSE(dialog->isClosed());

        const std::string h = how;
        if (h == "cancel") clickOn(dialog->cancelButton());
        if (h == "escape") key(host.window.get(), Qt::Key_Escape);
        if (h == "escapeInNote") {
            // Two Tabs go from the name field through the e-mail field to the note. Escape must
            // still close the dialog from the multi-line field.
            key(host.window.get(), Qt::Key_Tab);
            key(host.window.get(), Qt::Key_Tab);
            EXPECT_EQ(focusName(), "noteField");
            key(host.window.get(), Qt::Key_Escape);
        }
        // A click on what lies behind the dialog only dismisses the dialog.
        if (h == "outside") clickOn(behind);
        // The dialog must close exactly once, with no Sender, even though text was typed.
        ASSERT_EQ(closed.count(), 1);
        EXPECT_EQ(behindClicks.count(), 0);
        EXPECT_FALSE(dialog->result().has_value());
        EXPECT_FALSE(dialog->isVisible());
        delete dialog.data();
    }
}

TEST(SendDialog, AClickInsideTheCardKeepsItOpen) {
    Host host;
    SendDialog dialog(completed({}), host.screen);
    dialog.open();
    settle();
    // A point 10 px inside the card's corner counts as inside the card.
    clickOn(dialog.card(), QPoint(10, 10));
    EXPECT_FALSE(dialog.isClosed());
}

TEST(SendDialog, SendTrimsAllButThePassword) {
    // The sign-in fields are tested both present and absent. Name, e-mail, note and account are
    // trimmed, while the password is kept as typed, spaces included. Without the sign-in fields,
    // account and password come back empty.
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        Host host;
        SendDialogSettings s = completed({});
        // The sender is cleared so each field starts empty and holds only what is typed.
        s.sender = {};
        s.newToCatalogue = offered;
        SendDialog dialog(s, host.screen);
        dialog.open();
        settle();
        QTest::keyClicks(dialog.nameField(), "  Ann Example \t");
        QTest::keyClicks(dialog.emailField(), " ann@example.org ");
        dialog.noteField()->setPlainText("\n  a note  \n");
        if (offered) {
            QTest::keyClicks(dialog.accountField(), "  ann  ");
            QTest::keyClicks(dialog.passwordField(), "  p w  ");
        }
        clickOn(dialog.sendButton());
        ASSERT_TRUE(dialog.isClosed());
        ASSERT_TRUE(dialog.result().has_value());
        const Sender& r = *dialog.result();
        EXPECT_EQ(r.name, "Ann Example");
        EXPECT_EQ(r.email, "ann@example.org");
        EXPECT_EQ(r.note, "a note");
        EXPECT_EQ(r.account, offered ? "ann" : "");
        EXPECT_EQ(r.password, offered ? "  p w  " : "");
    }
}

// Default settings with sign-in fields shown, accepted without typing anything, must give a Sender
// equal to a default one.
TEST(SendDialog, EmptyFieldsGiveEmptyTexts) {
    Host host;
    SendDialogSettings s;
    s.newToCatalogue = true;
    SendDialog dialog(s, host.screen);
    dialog.open();
    dialog.accept();
    ASSERT_TRUE(dialog.result().has_value());
    EXPECT_EQ(*dialog.result(), Sender{});
}

// The dialog is found under the window, because it is parented to the screen inside it. Accepting
// it completes the task with the remembered name.
TEST(SendDialog, ShowSendDialogCompletesWithTheResultAndWithNothingWhenTheHostGoes) {
    {
        Host host;
        auto task = showSendDialog(host.screen, completed({}));
        settle();
        auto* dialog = host.window->findChild<SendDialog*>();
        ASSERT_NE(dialog, nullptr);
        dialog->accept();
        const std::optional<Sender> r = run(std::move(task));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->name, "Ann");
    }
    {
        auto host = std::make_unique<Host>();
        auto task = showSendDialog(host->screen, completed({}));
        settle();
        // Destroying the Host with the dialog open must complete the task with no value rather
        // than leave it waiting.
        host.reset();  // the window goes away with the dialog open
        EXPECT_FALSE(run(std::move(task)).has_value());
    }
}

TEST(SendDialog, ChineseTexts) {
    const QByteArray before = qgetenv("LC_ALL");
    // LC_ALL is switched to Chinese only for this test and restored at the end. Only EXPECT macros
    // are used in between, so the restore is always reached.
    qputenv("LC_ALL", "zh_CN.UTF-8");
    {
        Host host;
        SendDialogSettings s = completed({});
        s.newToCatalogue = true;
        SendDialog dialog(s, host.screen);
        EXPECT_EQ(dialog.title()->plainText(), QString::fromUtf8("发送给澜驿"));
        EXPECT_EQ(dialog.sizeLine()->plainText(), QString::fromUtf8("0 KB 的采集记录。序列号已移除，里面没有这台电脑的其他信息。"));
        EXPECT_EQ(dialog.labelOf(dialog.nameField()), QString::fromUtf8("姓名(可选)"));
        EXPECT_EQ(dialog.labelOf(dialog.emailField()), QString::fromUtf8("邮箱(可选)"));
        EXPECT_EQ(dialog.helpOf(dialog.emailField()), QString::fromUtf8("相机能用了我们好通知你。"));
        EXPECT_EQ(dialog.labelOf(dialog.noteField()), QString::fromUtf8("想说的话(可选)"));
        EXPECT_EQ(dialog.labelOf(dialog.accountField()), QString::fromUtf8("澜驿账号"));
        EXPECT_EQ(dialog.labelOf(dialog.passwordField()), QString::fromUtf8("密码"));
        EXPECT_EQ(dialog.helpOf(dialog.passwordField()), QString::fromUtf8("只用于这一次登录,不会保存。"));
        EXPECT_EQ(dialog.newCameraSentence()->plainText(),
                  QString::fromUtf8("目录里还没有这台相机。登录之后,发送的同时就把它加进目录——然后把相机插到手机上就能直接用了,"
                                    "不用等我们,也不用更新 app。"));
        EXPECT_EQ(dialog.footer()->plainText(), QString::fromUtf8("姓名和邮箱会留在这台电脑上,下次自动填。备注不会保留。"));
        EXPECT_EQ(dialog.cancelButton()->text(), QString::fromUtf8("取消"));
        EXPECT_EQ(dialog.sendButton()->text(), QString::fromUtf8("发送"));
    }
    {
        Host host;
        SendDialogSettings s = completed({});
        s.partial = true;
        // A short catalogue name shows where the name is placed in the Chinese catalogue sentence.
        s.catalogueName = "M1";
        SendDialog dialog(s, host.screen);
        EXPECT_EQ(dialog.sizeLine()->plainText(),
                  QString::fromUtf8("0 KB 的部分扫描诊断文件已加密。其中可能包含原始 USB 数据和相机序列号。只有澜驿能解密。"));
        EXPECT_EQ(dialog.catalogueSentence()->plainText(),
                  QString::fromUtf8("目录里已经有这台相机了(M1)——手机现在就能用它,不需要登录。这次采集仍然有用:它是核对已有数据的第二份依据。"));
    }
    qputenv("LC_ALL", before);
}
