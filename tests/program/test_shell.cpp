// The program's window mode: the shell builds its window from its interface
// file, the App library fills it with the page, and closing the last window
// quits with status 0. The real executable shows the window for every value of
// QUOREL_PROBE_AUTORUN but "1".
#include "app_delegate.h"
#include "main_flutter_window.h"
#include "support/fixtures.h"
#include "window/app/app_view.h"
#include "window/probe_app.h"
#include "window/probe_page.h"

#include <QApplication>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace zerafin;

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools.setScanner(R"({"cameras":[]})");
        qputenv("HOME", home.path().toUtf8());
        qputenv("QUOREL_PROBE_TOOLS", tools.path().toUtf8());
        qunsetenv("QUOREL_PROBE_AUTORUN");
    }
    // Starts the real program off screen, with QUOREL_PROBE_AUTORUN set to
    // `autorun` or unset.
    void startProgram(QProcess& program, const std::optional<QString>& autorun) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QUOREL_PROBE_AUTORUN");
        if (autorun) env.insert("QUOREL_PROBE_AUTORUN", *autorun);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", home.path());
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(ZERAFIN_PROGRAM), {});
    }
    test::ToolsFolder tools;
    QTemporaryDir home;
};

TEST_F(ShellTest, WindowHostsThePageInTheFrameOfItsInterfaceFile) {
    shell::MainFlutterWindow window;
    auto* view = qobject_cast<app::AppView*>(window.centralWidget());
    ASSERT_NE(view, nullptr);
    auto* root = qobject_cast<window::ProbeApp*>(view->root());
    ASSERT_NE(root, nullptr) << "the window shows the page, not the notice";
    EXPECT_NE(root->page(), nullptr);
    EXPECT_EQ(window.geometry().size(), QSize(800, 600));
    EXPECT_FALSE(window.menuBar()->actions().isEmpty());
}

TEST_F(ShellTest, ClosingTheLastWindowQuitsWithStatusZero) {
    shell::AppDelegate delegate;
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());
    qApp->setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());
    auto* window = new shell::MainFlutterWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    QTimer::singleShot(300, window, &QWidget::close);
    bool quitInTime = true;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        quitInTime = false;
        qApp->exit(2);
    });
    guard.start(20000);
    EXPECT_EQ(qApp->exec(), 0);
    EXPECT_TRUE(quitInTime);
}

// Every value but exactly "1" starts the window: the program keeps running and
// writes none of the unattended run's lines.
TEST_F(ShellTest, OnlyAutorunOneStartsTheUnattendedRun) {
    const QList<std::optional<QString>> values{std::nullopt, QString(""), QString("0"), QString("true"),
                                               QString("yes"), QString(" 1")};
    for (const auto& value : values) {
        SCOPED_TRACE(value ? ("'" + value->toStdString() + "'") : std::string("unset"));
        QProcess program;
        startProgram(program, value);
        ASSERT_TRUE(program.waitForStarted(10000));
        EXPECT_FALSE(program.waitForFinished(2500)) << "the window keeps the program running";
        EXPECT_EQ(program.readAllStandardOutput(), QByteArray());
        program.kill();
        program.waitForFinished(10000);
    }
    // And "1" runs unattended: with an empty bus it writes its count and ends with 1.
    QProcess program;
    startProgram(program, QString("1"));
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.readAllStandardOutput(), QByteArray("scan: 0 camera(s)\n"));
    EXPECT_EQ(program.exitCode(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
