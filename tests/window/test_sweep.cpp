// Sweeps, stops, leftovers at start-up, the page going away mid-sweep, and
// the page's texts under a Chinese locale.

#include "window_fixture.h"

#include "window/widgets.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

#include <gtest/gtest.h>

#include <ctime>
#include <utime.h>

using namespace zerafin;
using namespace zerafin::test;
using window::Stage;

namespace {

// The line the dump filter writes in place of the launcher's dump output. It is indented two
// spaces, as it appears in the log.
const QString dumpNotice = QStringLiteral("  worked out what the camera does; kept inside the bundle");

// Sets a file's or folder's modification time `seconds` into the past.
void age(const QString& path, int seconds) {
    // Both the access and modification times are set to now minus seconds. Because ASSERT_EQ sits
    // in a void function, a failure only returns from age, not from the test.
    const time_t then = time(nullptr) - seconds;
    struct utimbuf times {then, then};
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0);
}

using Sweep = PageTest;
using Stop = PageTest;
using ScanDuringSweep = PageTest;
using Leftovers = PageTest;
using PageGone = PageTest;
using Watch = PageTest;

}  // namespace

TEST_F(Sweep, CompletedSweepClearsTheLogAndGetsReady) {
    // A single known-maker camera and the default launch give a full sweep that ends ready.
    openPage({A});
    run(s->_sweep());
    EXPECT_EQ(s->stage(), Stage::ready);
    ASSERT_TRUE(s->target().has_value());
    EXPECT_EQ(s->target()->vendor(), "03C3");
    EXPECT_TRUE(s->newToCatalogue());  // the catalogue does not know it
    // The start-up lines are gone; the launcher's lines came through the dump filter.
    EXPECT_EQ(s->log(), QStringList({"stand-in probe for zwo 03C3:120A", dumpNotice, "Done. dump over"}));
    EXPECT_TRUE(s->problem().isEmpty());
    EXPECT_TRUE(s->probe().bundle().has_value());
}

TEST_F(Sweep, KnownCameraIsNotNewAndAFailedLookupIsNotNewEither) {
    // With the camera's key in the catalogue, the ready result is not new.
    world.catalogue.insert("03C3:120A", "ZWO ASI120MM Mini");
    openPage({A});
    run(s->_sweep());
    EXPECT_EQ(s->stage(), Stage::ready);
    EXPECT_FALSE(s->newToCatalogue());

    // The catalogue stops answering: the lookup fails, which never counts as new.
    world.server.handler = [](const SeenRequest&) { return Reply{500, "<html>down</html>", "text/html"}; };
    run(s->_sweep());
    EXPECT_EQ(s->stage(), Stage::ready);
    EXPECT_FALSE(s->newToCatalogue());
}

TEST_F(Sweep, NothingToSendFailsWithItsTextAndAnOldProblemStaysThroughTheNextSweep) {
    // Launch::nothing makes the sweep end with nothing to send. It still records one failure
    // context.
    openPage({A}, Launch::nothing);
    run(s->_sweep());
    EXPECT_EQ(s->stage(), Stage::failed);
    EXPECT_EQ(s->problem(), "The sweep produced nothing to send.");
    EXPECT_EQ(s->probe().failureContexts().size(), 1);

    // The next sweep keeps the old problem visible while it runs and once ready.
    world.setLaunch(Launch::wait);
    auto sweep = s->_sweep();
    // Waits for the first log line, then settles so the rebuilt page shows the old problem text
    // during the sweep.
    ASSERT_TRUE(waitUntil([&] { return !s->log().isEmpty(); }));
    settle();
    EXPECT_EQ(s->stage(), Stage::sweeping);
    ASSERT_NE(rig->page()->problemText(), nullptr);
    EXPECT_EQ(rig->page()->problemText()->plainText(), "The sweep produced nothing to send.");
    // Releasing the launcher lets the sweep reach ready, and the earlier problem text is still
    // kept.
    world.releaseLauncher();
    run(std::move(sweep));
    EXPECT_EQ(s->stage(), Stage::ready);
    EXPECT_EQ(s->problem(), "The sweep produced nothing to send.");
}

TEST_F(Sweep, FailedRunShowsTheFailureAndKeepsItsLines) {
    openPage({A}, Launch::fail);
    run(s->_sweep());
    EXPECT_EQ(s->stage(), Stage::failed);
    ASSERT_EQ(s->probe().failureContexts().size(), 1);
    // The problem text ends with the path of the one stored failure context.
    EXPECT_EQ(s->problem(), "Bad state: Camera scan failed (3). Sealed diagnostics: " + s->probe().failureContexts().first());
    // The failed run's own output stays in the log instead of being cleared.
    EXPECT_TRUE(s->log().contains("it went wrong"));
}

TEST_F(Sweep, UnknownMakerFailsBeforeAnythingRuns) {
    // A maker the probe does not handle fails with its own text, before any launch.
    openPage({BusCamera{"Acme", "Cam", "1234", "0001"}});
    run(s->_sweep());
    EXPECT_EQ(s->stage(), Stage::failed);
    EXPECT_EQ(s->problem(),
              "Bad state: This camera needs a vendor probe before it can be scanned on macOS.");
}

TEST_F(Stop, PressedTwiceMakesOneRequestAndOneLine) {
    openPage({A}, Launch::wait);
    auto sweep = s->_sweep();
    ASSERT_TRUE(waitUntil([&] { return !s->log().isEmpty(); }));

    auto first = s->_stopSweep();
    auto second = s->_stopSweep();  // ignored while the first is in progress
    settle();
    EXPECT_TRUE(s->stopping());
    auto* stop = rig->page()->findChild<QPushButton*>("stopButton");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), "Stopping…");
    EXPECT_FALSE(stop->isEnabled());
    // The second stop is run first. It returns without adding a request or a log line, as the
    // single "Stopping…" line below shows.
    run(std::move(second));
    run(std::move(first));
    run(std::move(sweep));
    EXPECT_EQ(s->log().count("Stopping the scan and protecting its partial recording…"), 1);
    EXPECT_FALSE(s->stopping());
    EXPECT_EQ(s->stage(), Stage::failed);
    ASSERT_EQ(s->probe().failureContexts().size(), 1);
    // A stopped sweep ends failed with one sealed context, the same as a failed one but with the
    // stopped text.
    EXPECT_EQ(s->problem(), "Bad state: Camera scan stopped. Sealed diagnostics: " + s->probe().failureContexts().first());
}

TEST_F(ScanDuringSweep, AQuietScanInFlightWhenASweepStartsIsDropped) {
    openPage({A});

    world.holdScanner({A, B});
    // A quiet scan is held in flight with two cameras on the bus while a sweep starts. Once
    // released, its result is dropped: found keeps one camera, no ding sounds, and no two-camera
    // log line appears.
    auto quiet = s->_scan(true);
    ASSERT_TRUE(s->scanning());
    auto sweep = s->_sweep();
    EXPECT_EQ(s->stage(), Stage::sweeping);
    world.releaseScanner();
    run(std::move(quiet));
    EXPECT_EQ(s->found().size(), 1);
    EXPECT_EQ(rig->dings, 0);
    EXPECT_FALSE(s->log().contains("2 cameras on the USB bus:"));
    run(std::move(sweep));
    EXPECT_EQ(s->stage(), Stage::ready);
}

TEST_F(ScanDuringSweep, LookAgainInReadyAndSentKeepsTheStage) {
    openPage({A});
    run(s->_sweep());
    ASSERT_EQ(s->stage(), Stage::ready);
    s->setDialogProvider([](window::SendDialogSettings) -> QCoro::Task<std::optional<window::Sender>> {
        co_return window::Sender{};
    });
    // The first pass checks ready. The second sends first to reach sent, then checks that stage.
    for (Stage keep : {Stage::ready, Stage::sent}) {
        SCOPED_TRACE(window::stageName(keep).toStdString());
        if (keep == Stage::sent) {
            run(s->_send());
            ASSERT_EQ(s->stage(), Stage::sent);
        }
        // The bus is made different from the swept one, adding B or keeping only B, to show that
        // look again leaves the stage and the target alone.
        world.setBus(keep == Stage::ready ? QList<BusCamera>{A, B} : QList<BusCamera>{B});
        const qsizetype lines = s->log().size();
        rig->lookAgain();
        EXPECT_EQ(s->stage(), keep);
        EXPECT_FALSE(s->log().mid(lines).contains("Looking for a camera on the USB bus…"));
        // Look again adds one heading line plus one line per camera found, and not the "Looking
        // for" line a normal scan writes.
        EXPECT_EQ(s->log().size(), lines + 1 + s->found().size());
        EXPECT_TRUE(s->problem().isEmpty());
        // The camera that will be sent stays the swept one.
        EXPECT_EQ(s->target()->vendor(), "03C3");
    }
}

TEST_F(Leftovers, StartUpSealsOldWorkAndOffersRecoveredFiles) {
    const QString ws = world.workspace();
    // An unsealed work folder aged three hours is to be sealed at start-up. A sealed file with an
    // empty .unsent marker beside it is to be offered for sending.
    QDir().mkpath(ws + "/scan-7");
    writeFile(ws + "/scan-7/trace.txt", "old trace");
    age(ws + "/scan-7", 3 * 3600);
    writeFile(ws + "/earlier.tar.gz.sealed", QByteArray(2048, 's'));
    writeFile(ws + "/earlier.tar.gz.sealed.unsent", "");

    openPage({A});
    EXPECT_TRUE(s->log().contains("Protected 1 older camera recording(s) on this computer."));
    EXPECT_TRUE(s->log().contains("Recovered scan diagnostics are ready to send."));
    EXPECT_EQ(s->stage(), Stage::idle);
    // Sending is offered at once, before any sweep.
    settle();
    auto* send = rig->page()->findChild<QPushButton*>("sendButton");
    ASSERT_NE(send, nullptr);
    EXPECT_TRUE(send->isEnabled());
    ASSERT_NE(rig->page()->sendPanel(), nullptr);
    EXPECT_TRUE(rig->page()->sendPanel()->plainText().startsWith("Partial scan diagnostics are sealed and ready to send: "));
}

TEST_F(Leftovers, AFailedProtectionIsOneLogLine) {
    // The workspace cannot be made: a file stands where its folder would be.
    writeFile(world.home.path() + "/Library/Application Support/QuorelCameraProbe", "in the way");
    openPage({A});
    // filter matches anywhere in a line. The next check confirms the text is the line's prefix.
    const QStringList failures = s->log().filter("Could not protect an older recording: ");
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.first().startsWith("Could not protect an older recording: "));
    EXPECT_EQ(s->stage(), Stage::idle);
    EXPECT_TRUE(s->problem().isEmpty());
}

TEST_F(PageGone, ClosedDuringASweepTheSweepEndsWithoutThePage) {
    openPage({A}, Launch::wait);
    auto sweep = s->_sweep();
    ASSERT_TRUE(waitUntil([&] { return !s->log().isEmpty(); }));
    // A weak pointer watches the engine's lifetime without keeping it alive.
    std::weak_ptr<Probe> engine = s->probeShared();

    rig->close();  // the window goes away mid-sweep
    world.releaseLauncher();
    // The sweep runs to its end and the engine goes once nothing uses it.
    EXPECT_TRUE(waitUntil([&] { return engine.expired(); }));
    // The sweep still writes its sealed bundle to the workspace after the page has closed.
    QStringList sealed = QDir(world.workspace()).entryList({"probe-1.tar.gz.sealed"});
    EXPECT_EQ(sealed.size(), 1);
    // Lets queued events left over from the closed page run before the fixture is torn down.
    settle(100);
}

TEST_F(PageGone, ClosedDuringAScanAndAStop) {
    openPage({A}, Launch::wait);
    auto sweep = s->_sweep();
    ASSERT_TRUE(waitUntil([&] { return !s->log().isEmpty(); }));
    auto stop = s->_stopSweep();
    // Both the sweep and a stop are in flight when the window closes, and the engine must still be
    // released.
    std::weak_ptr<Probe> engine = s->probeShared();
    rig->close();
    EXPECT_TRUE(waitUntil([&] { return engine.expired(); }));
    settle(100);
}

TEST(Chinese, PageTextsFollowTheLocale) {
    // Saves LC_ALL, sets a Chinese locale, and keeps world and rig inside a block so both are
    // destroyed before the variable is restored.
    const QByteArray before = qgetenv("LC_ALL");
    qputenv("LC_ALL", "zh_CN.UTF-8");
    {
        WindowWorld world;
        world.catalogue.insert("03C3:120A", "ASI120");
        BusCamera a = A;
        // A on USB 2 and a silent B produce the half-speed and no-answer status lines.
        a.usb = 2;
        BusCamera b = B;
        b.answers = false;
        world.setBus({a, b});
        // Nothing to send makes the sweep below fail with its translated problem text and a send
        // panel.
        world.setLaunch(Launch::nothing);
        PageRig rig(world);
        rig.waitStarted();
        auto* s = rig.state();
        auto* page = rig.page();
        EXPECT_EQ(rig.app()->windowTitle(), QString::fromUtf8("澜驿星图版 泽拉芬"));
        EXPECT_EQ(page->heading()->plainText(), QString::fromUtf8("泽拉芬"));
        EXPECT_EQ(page->subtitle()->plainText(),
                  QString::fromUtf8("插上相机,点扫描。在你按发送之前,什么都不会离开这台电脑。"));
        EXPECT_EQ(s->log(), QStringList({QString::fromUtf8("正在 USB 上找相机…"), QString::fromUtf8("在 USB 上找到 2 台相机:"),
                                         QString::fromUtf8("  ZWO ASI120MM  03C3:120A  已经支持:ASI120"),
                                         QString::fromUtf8("  QHY QHY5III  1618:0921  我们还没见过它  —— 但它没有应答")}));
        const auto rows = page->findChildren<window::CameraRow*>();
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0]->status(), QString::fromUtf8("已经支持。  插在 USB 2 口上,读取速度会减半。"));
        EXPECT_EQ(rows[1]->status(), QString::fromUtf8("找到了,但它没有应答。换一根线或另一个口试试。"));
        EXPECT_EQ(page->findChild<QPushButton*>("lookAgain")->text(), QString::fromUtf8("再找一次"));
        EXPECT_EQ(page->findChild<QPushButton*>("scanButton")->text(), QString::fromUtf8("扫描相机"));

        run(s->_sweep());
        settle();
        EXPECT_EQ(s->problem(), QString::fromUtf8("扫描没有产出可发送的文件。"));
        EXPECT_EQ(page->findChild<QPushButton*>("sendButton")->text(), QString::fromUtf8("发送给澜驿"));
        EXPECT_TRUE(page->sendPanel()->plainText().startsWith(QString::fromUtf8("部分扫描诊断记录已加密，可以发送：")));

        // An empty bus writes the no-device log line and shows the empty-bus title.
        world.setBus({});
        rig.quietScan();
        EXPECT_EQ(s->log().last(), QString::fromUtf8("USB 上没有发现设备。"));
        EXPECT_EQ(page->findChild<window::TextLabel*>("emptyBusTitle")->plainText(), QString::fromUtf8("USB 上还没有设备。"));

        world.setBus({a});
        rig.quietScan();
        EXPECT_EQ(s->log().mid(s->log().size() - 2),
                  QStringList({QString::fromUtf8("在 USB 上找到 1 台相机:"), QString::fromUtf8("  ZWO ASI120MM  03C3:120A  已经支持:ASI120")}));

        // A waiting launcher keeps the sweep running, so both stop-button texts can be read. Both
        // tasks are then run to their end.
        world.setLaunch(Launch::wait);
        auto sweep = s->_sweep();
        ASSERT_TRUE(waitUntil([&] { return !s->log().isEmpty(); }));
        settle();
        EXPECT_EQ(page->findChild<QPushButton*>("stopButton")->text(), QString::fromUtf8("停止扫描"));
        auto stop = s->_stopSweep();
        settle();
        EXPECT_EQ(page->findChild<QPushButton*>("stopButton")->text(), QString::fromUtf8("正在停止…"));
        EXPECT_TRUE(s->log().contains(QString::fromUtf8("正在停止扫描并加密已有记录…")));
        run(std::move(stop));
        run(std::move(sweep));
    }
    // Restores the LC_ALL value saved at the start once the page is gone.
    qputenv("LC_ALL", before);
}

TEST_F(Watch, TicksScanOnlyInTheWatchStages) {
    // With the launcher waiting, a tick's quiet scan can be seen while the sweep itself is held.
    openPage({A}, Launch::wait);
    s->tick();  // idle: a quiet scan starts
    EXPECT_TRUE(s->scanning());
    ASSERT_TRUE(waitUntil([&] { return !s->scanning(); }));

    auto sweep = s->_sweep();
    s->tick();  // sweeping: nothing
    EXPECT_FALSE(s->scanning());
    world.releaseLauncher();
    run(std::move(sweep));
    ASSERT_EQ(s->stage(), Stage::ready);
    s->tick();  // ready: a quiet scan again, which leaves the stage alone
    EXPECT_TRUE(s->scanning());
    ASSERT_TRUE(waitUntil([&] { return !s->scanning(); }));
    EXPECT_EQ(s->stage(), Stage::ready);
}
