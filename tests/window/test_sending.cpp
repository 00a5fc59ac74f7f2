// The sending flow through the page, with the dialog replaced by a chosen
// answer, against the fake catalogue server and a fake publisher script.

#include "window_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>

#include "window/send_dialog.h"

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::test;
using window::Sender;
using window::SendDialogSettings;
using window::Stage;

namespace {

// Stands in for the modal dialog: records what it was given, answers as told.
struct FakeDialog {
    // What respond hands back; nullopt stands for a cancelled dialog.
    std::optional<Sender> answer;
    // The settings of each opening, in order; its size is the number of times the dialog opened.
    QList<SendDialogSettings> opened;
    // The provider captures this, so the FakeDialog must outlive any send started on s.
    void install(window::ProbePageState* s) {
        s->setDialogProvider([this](SendDialogSettings settings) { return respond(this, std::move(settings)); });
    }
    static QCoro::Task<std::optional<Sender>> respond(FakeDialog* self, SendDialogSettings settings) {
        // The settings are recorded before answering, so a cancel still counts as an opening.
        self->opened.append(settings);
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        std::optional<Sender> answer = self->answer;
        co_return answer;
    }
};

class Sending : public PageTest {
protected:
    // known adds A's key to the catalogue under a name, which makes A a known camera. The page is
    // then opened over A, the fake dialog is installed, and a sweep is run, after which the tests
    // expect the ready stage.
    void start(bool known = false, Launch launch = Launch::archive) {
        if (known) world.catalogue.insert("03C3:120A", "ZWO ASI120MM Mini");
        openPage({A}, launch);
        dialog.install(s);
        run(s->_sweep());
    }
    // Parses the body of the last feedback request; with no request it returns an empty object, so
    // value() lookups give empty strings.
    QJsonObject reportBody() const {
        const auto reports = world.requestsTo("/functions/submitFeedbackEntry");
        return reports.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(reports.last().body).object();
    }
    FakeDialog dialog;
};

using SendingFailureFiles = PageTest;
using SendingRealDialog = PageTest;

}  // namespace

TEST_F(Sending, CancelChangesNothingAndCallsNothing) {
    start();
    ASSERT_EQ(s->stage(), Stage::ready);
    const QStringList log = s->log();
    const qsizetype requests = world.server.requests.size();
    dialog.answer = std::nullopt;
    // A nullopt answer cancels: no request reaches the server, the log is unchanged and the
    // unsealed bundle is kept.
    run(s->_send());
    EXPECT_EQ(dialog.opened.size(), 1);
    EXPECT_EQ(s->stage(), Stage::ready);
    EXPECT_TRUE(s->problem().isEmpty());
    EXPECT_EQ(s->log(), log);
    EXPECT_EQ(world.server.requests.size(), requests);
    EXPECT_TRUE(s->probe().senderDetails().isEmpty());  // saveSender was not called
    EXPECT_NE(s->probe().unsealedBundle(), nullptr);
}

TEST_F(Sending, KnownCameraSendsWithoutSignIn) {
    start(/*known=*/true);
    ASSERT_EQ(s->stage(), Stage::ready);
    dialog.answer = Sender{"Ann", "ann@example.org", "", "", "a note"};
    run(s->_send());
    ASSERT_EQ(dialog.opened.size(), 1);
    const SendDialogSettings& opened = dialog.opened.first();
    // A known camera opens the dialog as a full, not partial, report carrying its catalogue name
    // and the single bundle file.
    EXPECT_FALSE(opened.newToCatalogue);
    EXPECT_FALSE(opened.partial);
    EXPECT_EQ(opened.catalogueName, QString("ZWO ASI120MM Mini"));
    EXPECT_EQ(opened.files, QStringList({*s->probe().bundle()}));

    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_FALSE(s->published());
    // No sign-in request is made, although the report goes out.
    EXPECT_TRUE(world.requestsTo("/login").isEmpty());
    EXPECT_EQ(reportBody().value("name").toString(), "Ann");
    EXPECT_EQ(reportBody().value("email").toString(), "ann@example.org");
    // The name and address are kept for the next sweep of this run.
    EXPECT_EQ(senderValue(s->probe().senderDetails(), "name"), "Ann");
    EXPECT_EQ(senderValue(s->probe().senderDetails(), "email"), "ann@example.org");
    // The readable copy is gone after a send.
    EXPECT_EQ(s->probe().unsealedBundle(), nullptr);
    settle();
    EXPECT_EQ(rig->page()->sentLine()->plainText(), "Sent. Thank you — we will reply to you in the app.");

    // The next sweep's dialog is pre-filled with them.
    run(s->_sweep());
    EXPECT_EQ(senderValue(s->sender(), "name"), "Ann");
}

// An empty account field means no sign-in, and the publisher is never run because its seen file is
// absent.
TEST_F(Sending, NewCameraWithoutAnAccountIsSentNotPublished) {
    start();
    dialog.answer = Sender{"Ann", "", "", "", ""};
    run(s->_send());
    EXPECT_TRUE(dialog.opened.first().newToCatalogue);
    EXPECT_FALSE(dialog.opened.first().catalogueName.has_value());
    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_FALSE(s->published());
    EXPECT_TRUE(world.requestsTo("/login").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(world.tools.path() + "/publisher.seen"));
}

TEST_F(Sending, NewCameraWithAnAccountIsPublished) {
    start();
    // The publisher's output includes a blank line and a line with outer spaces, which the log
    // check below expects to be dropped and kept as they are, respectively.
    world.setPublisher("row created\n\n  spaced word  \nlast line");
    const QStringList before = s->log();
    dialog.answer = Sender{"Ann", "ann@example.org", "ann", "  p w  ", ""};
    run(s->_send());
    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_TRUE(s->published());
    // The password reached sign-in exactly as typed.
    const auto logins = world.requestsTo("/login");
    ASSERT_EQ(logins.size(), 1);
    // Form encoding turns each space into '+', so "  p w  " arriving as "++p+w++" shows the
    // password was not trimmed.
    EXPECT_EQ(logins.first().target, "/login?username=ann&password=++p+w++");
    // The publisher got the token, the name and the archive.
    EXPECT_TRUE(readFile(world.tools.path() + "/publisher.seen").startsWith("r:token Ann 3000"));
    // Its non-empty lines reach the log unchanged, in order.
    EXPECT_EQ(s->log().mid(before.size()), QStringList({"row created", "  spaced word  ", "last line"}));
    settle();
    EXPECT_EQ(rig->page()->sentLine()->plainText(),
              "Sent, and this camera is in the catalogue. Its derived capabilities are available for testing on your phone.");
}

TEST_F(Sending, OnlyALowerCaseCreatedCountsAsPublished) {
    start();
    // "Created" with a capital C is not the word that counts as published, but the line is still
    // logged.
    world.setPublisher("Created a row\n");
    dialog.answer = Sender{"Ann", "", "ann", "pw", ""};
    run(s->_send());
    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_FALSE(s->published());
    EXPECT_EQ(s->log().last(), "Created a row");
}

TEST_F(Sending, RefusedSignInStillEndsSent) {
    start();
    // With no token the fake server refuses sign-in. The report was already sent, so the stage is
    // still sent, the problem reports the publication failure, and the unsealed copy is gone.
    world.token = std::nullopt;
    dialog.answer = Sender{"Ann", "", "ann", "wrong", ""};
    run(s->_send());
    const QString text = "Report sent. Catalogue publication failed: Exception: could not sign in: Invalid username/password.";
    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_EQ(s->problem(), text);
    EXPECT_EQ(s->log().last(), text);
    EXPECT_FALSE(s->published());
    EXPECT_EQ(s->probe().unsealedBundle(), nullptr);
}

TEST_F(Sending, FailedSendOfACompletedScanCanBeRepeated) {
    start();
    const QString bundle = *s->probe().bundle();
    // An upload status of 500 makes the upload fail: the stage returns to ready, with the error,
    // the e-mail line and the bundle path in the problem.
    world.uploadStatus = 500;
    dialog.answer = Sender{"Ann", "", "", "", ""};
    const QStringList log = s->log();
    run(s->_send());
    EXPECT_EQ(s->stage(), Stage::ready);
    EXPECT_EQ(s->problem(), "Could not send: Exception: file upload 500: {\"code\":130,\"error\":\"upload refused\"}\n"
                            "Email the sealed file(s) to help@zerafin.example instead:\n" +
                                bundle);
    EXPECT_EQ(s->log(), log);  // nothing logged
    // The unsealed copy is kept, so the same send can be repeated; the second try with status 200
    // ends sent and clears the problem.
    EXPECT_NE(s->probe().unsealedBundle(), nullptr);
    settle();
    ASSERT_NE(rig->page()->problemText(), nullptr);
    EXPECT_NE(rig->page()->sendPanel(), nullptr);

    world.uploadStatus = 200;
    run(s->_send());
    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_TRUE(s->problem().isEmpty());
}

TEST_F(SendingFailureFiles, TwoRecoveredFilesAreListedOnePerLine) {
    const QString ws = world.workspace();
    // Leftover sealed files with .unsent markers in the workspace are picked up as failure
    // contexts when the page opens.
    for (const char* name : {"one.tar.gz.sealed", "two.tar.gz.sealed"}) {
        writeFile(ws + "/" + name, QByteArray(700, 's'));
        writeFile(ws + "/" + name + ".unsent", "");
    }
    openPage({A});
    ASSERT_EQ(s->stage(), Stage::idle);
    const QStringList files = s->probe().failureContexts();
    ASSERT_EQ(files.size(), 2);

    FakeDialog dialog;
    dialog.install(s);
    // An all-empty sender is still an answer, so the send goes ahead.
    dialog.answer = Sender{};
    world.uploadStatus = 500;
    run(s->_send());
    ASSERT_EQ(dialog.opened.size(), 1);
    // With only recovered files the dialog is partial and not for a new camera. With no completed
    // scan, the failed send ends in the failed stage rather than ready.
    EXPECT_TRUE(dialog.opened.first().partial);
    EXPECT_FALSE(dialog.opened.first().newToCatalogue);
    EXPECT_EQ(dialog.opened.first().files, files);
    EXPECT_EQ(s->stage(), Stage::failed);
    // The recovered files follow "instead:", one per line, in the order of failureContexts().
    EXPECT_TRUE(s->problem().endsWith(" instead:\n" + files[0] + "\n" + files[1])) << s->problem().toStdString();

    world.uploadStatus = 200;
    run(s->_send());
    EXPECT_EQ(s->stage(), Stage::sent);
    // The markers are gone after a confirmed send.
    EXPECT_FALSE(QFileInfo::exists(files[0] + ".unsent"));
}

TEST_F(SendingFailureFiles, PartialDialogAfterAFailedSweepOfAKnownCamera) {
    world.catalogue.insert("03C3:120A", "ZWO ASI120MM Mini");
    // Launch::fail makes the sweep fail; the dialog for the known camera is still partial and
    // still names it.
    openPage({A}, Launch::fail);
    run(s->_sweep());
    ASSERT_EQ(s->stage(), Stage::failed);
    FakeDialog dialog;
    dialog.install(s);
    run(s->_send());
    ASSERT_EQ(dialog.opened.size(), 1);
    EXPECT_TRUE(dialog.opened.first().partial);
    EXPECT_FALSE(dialog.opened.first().newToCatalogue);
    EXPECT_EQ(dialog.opened.first().catalogueName, QString("ZWO ASI120MM Mini"));
}

TEST(SendingChinese, FallbackAndPublicationTextsInChinese) {
    const QByteArray before = qgetenv("LC_ALL");
    // The locale is set before the page is built so its texts come out in Chinese. The inner block
    // destroys the world and rig before LC_ALL is restored.
    qputenv("LC_ALL", "zh_CN.UTF-8");
    {
        WindowWorld world;
        world.setBus({A});
        PageRig rig(world);
        rig.waitStarted();
        auto* s = rig.state();
        run(s->_sweep());
        FakeDialog dialog;
        dialog.install(s);
        dialog.answer = Sender{"Ann", "", "ann", "pw", ""};
        world.uploadStatus = 500;
        run(s->_send());
        EXPECT_TRUE(s->problem().startsWith(QString::fromUtf8("发送失败：Exception: file upload 500: ")));
        EXPECT_TRUE(s->problem().contains(QString::fromUtf8("\n请改用邮件将以下加密文件发送至 help@zerafin.example：\n")));
        world.uploadStatus = 200;
        // The second send uploads, but sign-in is refused, giving the translated publication
        // failure.
        world.token = std::nullopt;
        run(s->_send());
        EXPECT_EQ(s->stage(), Stage::sent);
        EXPECT_EQ(world.requestsTo("/login").size(), 1);
        EXPECT_EQ(s->problem(),
                  QString::fromUtf8("报告已发送。相机目录发布失败: Exception: 登录失败: Invalid username/password."));
        settle();
        EXPECT_EQ(rig.page()->sentLine()->plainText(), QString::fromUtf8("已发送。谢谢——我们会在应用里回复你。"));
    }
    qputenv("LC_ALL", before);
}

TEST_F(SendingRealDialog, TheSendButtonOpensTheModalDialogAndItsSendGoesOn) {
    openPage({A});
    run(s->_sweep());
    settle();
    auto* send = rig->page()->findChild<QPushButton*>("sendButton");
    ASSERT_NE(send, nullptr);
    clickOn(send);
    settle();
    auto* dialog = rig->window()->findChild<window::SendDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // The account field exists because the camera is new and its scan completed.
    EXPECT_NE(dialog->accountField(), nullptr);  // a new camera with a completed scan
    // The name is typed with spaces around it and saved as "Bo", so it is trimmed.
    QTest::keyClicks(dialog->nameField(), " Bo ");
    clickOn(dialog->sendButton());
    // The send runs from the dialog, not from a task the test holds, so the test waits for the
    // stage.
    EXPECT_TRUE(waitUntil([&] { return s->stage() == Stage::sent; }));
    EXPECT_EQ(senderValue(s->probe().senderDetails(), "name"), "Bo");
    // The account field held the remembered (empty) address: no sign-in.
    EXPECT_TRUE(world.requestsTo("/login").isEmpty());
}

TEST_F(SendingRealDialog, EscapeLeavesThePageAsItWas) {
    openPage({A});
    run(s->_sweep());
    settle();
    const QStringList log = s->log();
    clickOn(rig->page()->findChild<QPushButton*>("sendButton"));
    settle();
    auto* dialog = rig->window()->findChild<window::SendDialog*>();
    ASSERT_NE(dialog, nullptr);
    // Escape closes the dialog as a cancel: the stage and log are unchanged, no sender is saved
    // and the dialog is gone.
    key(rig->window(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(s->stage(), Stage::ready);
    EXPECT_EQ(s->log(), log);
    EXPECT_TRUE(s->probe().senderDetails().isEmpty());
    EXPECT_EQ(rig->window()->findChild<window::SendDialog*>(), nullptr);
}
