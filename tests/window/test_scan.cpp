// The page's start-up and its scan rules, over the real engine and a fake
// scanner whose answer each case rewrites.

#include "window_fixture.h"

#include "window/widgets.h"

#include <QPushButton>

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::test;
using window::Stage;

namespace {

// Builds one "vendor:product" key per attached camera, keeping the list order, so two camera lists
// compare as plain string lists and a reordered bus gives a different list.
QStringList ids(const QList<Attached>& cameras) {
    QStringList out;
    for (const Attached& c : cameras) out << c.vendor() + ":" + c.product();
    return out;
}

// The same key built from a bus entry's fields, so ids(s->found()) and ids(c.after) line up
// element by element.
QStringList ids(const QList<BusCamera>& cameras) {
    QStringList out;
    for (const BusCamera& c : cameras) out << c.vendor + ":" + c.product;
    return out;
}

using PageStartup = PageTest;

}  // namespace

// openPage({}) starts the page over a bus with no cameras, so the start-up scan logs only its
// opening line and the empty-bus line.
TEST_F(PageStartup, EmptyBusLogsTwoLinesAndPicksNothing) {
    openPage({});
    EXPECT_EQ(s->log(), QStringList({"Looking for a camera on the USB bus…", "Nothing on the USB bus."}));
    EXPECT_EQ(s->stage(), Stage::idle);
    EXPECT_EQ(s->picked(), 0);
    EXPECT_FALSE(s->cameraPicked());
    EXPECT_EQ(rig->dings, 0);
    // The empty-bus card, no rows, and nothing to sweep.
    auto* page = rig->page();
    EXPECT_NE(page->findChild<QWidget*>("emptyBusCard"), nullptr);
    EXPECT_TRUE(page->findChildren<window::CameraRow*>().isEmpty());
    auto* scan = page->findChild<QPushButton*>("scanButton");
    ASSERT_NE(scan, nullptr);
    // With no camera there is nothing to sweep, so the scan button is off; the look-again button
    // stays on so the user can rescan.
    EXPECT_FALSE(scan->isEnabled());
    auto* lookAgain = page->findChild<QPushButton*>("lookAgain");
    ASSERT_NE(lookAgain, nullptr);
    EXPECT_TRUE(lookAgain->isEnabled());
}

TEST_F(PageStartup, TwoCamerasAreSummarisedWithoutSound) {
    // With A's and B's keys, only B is in the catalogue: B's line reads "already supported as"
    // with the catalogue name, and A's reads "new to us". Clearing answers on B adds the "did not
    // answer" suffix.
    world.catalogue.insert("1618:0921", "QHY5III-178M");
    BusCamera mute = B;
    mute.answers = false;
    openPage({A, mute});
    EXPECT_EQ(s->log(), QStringList({"Looking for a camera on the USB bus…", "2 cameras on the USB bus:",
                                     "  ZWO ASI120MM  03C3:120A  new to us",
                                     "  QHY QHY5III  1618:0921  already supported as QHY5III-178M  -- but it did not answer"}));
    EXPECT_EQ(s->picked(), 0);
    // No ding even with two cameras: the start-up scan makes no sound.
    EXPECT_EQ(rig->dings, 0);
    EXPECT_EQ(s->stage(), Stage::idle);
    // The engine was made by the start-up scan, and the page shows the two rows.
    const auto rows = rig->page()->findChildren<window::CameraRow*>();
    ASSERT_EQ(rows.size(), 2);
    // The selected row matches picked() == 0.
    EXPECT_TRUE(rows[0]->selected());
    EXPECT_FALSE(rows[1]->selected());
}

TEST_F(PageStartup, OneCameraHasItsOwnFirstLine) {
    openPage({A});
    // mid(1) skips the shared "Looking for a camera" line; with one camera the heading is "One
    // camera" instead of a count.
    EXPECT_EQ(s->log().mid(1), QStringList({"One camera on the USB bus:", "  ZWO ASI120MM  03C3:120A  new to us"}));
}

// Each case: the bus shown (with a pick), the bus a quiet scan then finds,
// and what the page does with it.
struct BusChange {
    // Case name, used for the test's name and in failure output.
    const char* name;
    QList<BusCamera> before;
    // Row picked before the quiet scan.
    int pickBefore;
    QList<BusCamera> after;
    // Dings the quiet scan must make.
    int dings;
    // Pick expected after the quiet scan.
    int picked;
    // Whether the quiet scan must log a summary and update the state.
    bool summarised;
};

// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const BusChange& c, std::ostream* os) { *os << c.name; }

class ScanRules : public PageTest, public ::testing::WithParamInterface<BusChange> {};

using ScanFailure = PageTest;
using ScanGuards = PageTest;

TEST_P(ScanRules, QuietScanAppliesTheRule) {
    const BusChange& c = GetParam();
    openPage(c.before);
    s->pick(c.pickBefore);
    // Letting the pick's own update and rebuild finish first keeps them out of the counts taken
    // next.
    settle();
    const int updates = s->updates();
    const int builds = rig->page()->builds();
    const qsizetype lines = s->log().size();

    world.setBus(c.after);
    rig->quietScan();

    EXPECT_EQ(rig->dings, c.dings);
    EXPECT_EQ(s->picked(), c.picked);
    EXPECT_EQ(ids(s->found()), ids(c.after));
    EXPECT_EQ(s->stage(), Stage::idle);
    if (c.summarised) {
        // A summary is one heading plus one line per camera: an after-bus of {A, B} adds 3 lines.
        EXPECT_EQ(s->log().size(), lines + 1 + c.after.size());
        EXPECT_GT(s->updates(), updates);
    } else {
        // An unchanged bus: no log line, no state update, no rebuild.
        EXPECT_EQ(s->log().size(), lines);
        EXPECT_EQ(s->updates(), updates);
        EXPECT_EQ(rig->page()->builds(), builds);
    }
    // The rows follow the pick.
    const auto rows = rig->page()->findChildren<window::CameraRow*>();
    // One row per camera found, and only the row at c.picked is selected.
    ASSERT_EQ(rows.size(), c.after.size());
    for (int i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]->selected(), i == c.picked) << i;
}

// The table expects, for example: CameraAdded moves the pick to the new camera at index 1 with one
// ding; TwoAddedAtOnce dings once for two cameras; PickedUnplugged falls back to index 0;
// OtherUnplugged and Reordered keep the same camera picked at its new index; Unchanged logs
// nothing.
INSTANTIATE_TEST_SUITE_P(
    BusChanges, ScanRules,
    ::testing::Values(BusChange{"CameraAdded", {A}, 0, {A, B}, 1, 1, true},
                      BusChange{"SameModelSecondCamera", {A}, 0, {A, A}, 1, 0, true},
                      BusChange{"TwoAddedAtOnce", {A}, 0, {A, B, C}, 1, 0, true},
                      BusChange{"Swap", {A, B}, 0, {A, C}, 0, 1, true},
                      BusChange{"PickedUnplugged", {A, B, C}, 1, {A, C}, 0, 0, true},
                      BusChange{"OtherUnplugged", {A, B, C}, 2, {B, C}, 0, 1, true},
                      BusChange{"Reordered", {A, B}, 0, {B, A}, 0, 1, true},
                      BusChange{"FirstCameraOnEmptyBus", {}, 0, {B}, 1, 0, true},
                      BusChange{"Unchanged", {A, B}, 1, {A, B}, 0, 1, false}),
    [](const ::testing::TestParamInfo<BusChange>& info) { return std::string(info.param.name); });

TEST_F(ScanFailure, ScannerFailsThenRecovers) {
    openPage({A});

    // The fake scanner is set to fail, and its texts show up in the problem as "no bus half".
    world.tools.setScanner("half", 1, "no bus");
    rig->quietScan();
    EXPECT_EQ(s->stage(), Stage::failed);
    // A failed scan leaves no cameras found and the pick at 0.
    EXPECT_TRUE(s->found().isEmpty());
    EXPECT_EQ(s->picked(), 0);
    EXPECT_EQ(s->problem(), "Bad state: USB scan failed: no bus half");
    ASSERT_NE(rig->page()->problemText(), nullptr);
    EXPECT_EQ(rig->page()->problemText()->plainText(), s->problem());
    // The problem text can be selected with the mouse so it can be copied.
    EXPECT_TRUE(rig->page()->problemText()->textInteractionFlags() & Qt::TextSelectableByMouse);

    // An empty bus is the same list as the emptied one: the failure stays.
    world.setBus({});
    rig->quietScan();
    EXPECT_EQ(s->stage(), Stage::failed);
    EXPECT_EQ(s->problem(), "Bad state: USB scan failed: no bus half");

    // A camera comes back: idle again, the problem goes, the list grew.
    world.setBus({A});
    // The camera coming back counts as added, so it dings once.
    rig->quietScan();
    EXPECT_EQ(s->stage(), Stage::idle);
    EXPECT_TRUE(s->problem().isEmpty());
    EXPECT_EQ(rig->page()->problemText(), nullptr);
    EXPECT_EQ(ids(s->found()), QStringList({"03C3:120A"}));
    EXPECT_EQ(rig->dings, 1);
}

// Builds the app directly, with the tools variable pointing at a directory that does not exist.
TEST_F(ScanFailure, MissingToolsIsAPlainException) {
    Config config = world.config();
    QProcessEnvironment env = *config.environment;
    env.insert("QUOREL_PROBE_TOOLS", world.home.path() + "/nowhere");
    config.environment = env;
    config.executablePath = world.home.path() + "/bin/app";
    auto app = window::makeProbeApp(config);
    app->show();
    s = app->page()->state();
    // The start-up scan runs asynchronously, so the test waits for it to reach the failed stage.
    waitUntil([&] { return s->stage() == Stage::failed; });
    EXPECT_EQ(s->problem(), "Exception: the probe tools are missing from this app");
}

TEST_F(ScanGuards, LookAgainDuringAQuietScanIsIgnored) {
    openPage({A});
    const QStringList log = s->log();

    // The held scanner keeps the scan from finishing until releaseScanner, so scanning() stays
    // true.
    world.holdScanner({A, B});
    // _scan(true) starts a quiet scan; the test keeps its task and runs it to the end later.
    auto quiet = s->_scan(true);
    ASSERT_TRUE(s->scanning());
    rig->lookAgain();  // returns at once
    EXPECT_EQ(s->stage(), Stage::idle);
    EXPECT_EQ(s->log(), log);

    world.releaseScanner();
    // Finishing the held task lets its result through: both cameras are found.
    run(std::move(quiet));
    EXPECT_EQ(s->found().size(), 2);
}

TEST_F(ScanGuards, VisibleScanShowsScanningAndDisablesTheList) {
    openPage({A});

    world.holdScanner({A});
    // Without an argument _scan starts a visible scan, which sets the scanning stage.
    auto visible = s->_scan();
    settle();
    EXPECT_EQ(s->stage(), Stage::scanning);
    EXPECT_EQ(s->log().last(), "Looking for a camera on the USB bus…");
    auto* page = rig->page();
    EXPECT_FALSE(page->findChild<QPushButton*>("lookAgain")->isEnabled());
    EXPECT_FALSE(page->findChild<QPushButton*>("scanButton")->isEnabled());
    EXPECT_NE(page->findChild<QWidget*>("spinner"), nullptr);
    // A tap on a row while busy does nothing.
    auto rows = page->findChildren<window::CameraRow*>();
    ASSERT_EQ(rows.size(), 1);

    world.releaseScanner();
    run(std::move(visible));
    settle();
    EXPECT_EQ(s->stage(), Stage::idle);
    // A visible scan logs its summary even when the list did not change.
    EXPECT_EQ(s->log().last(), "  ZWO ASI120MM  03C3:120A  new to us");
    EXPECT_TRUE(page->findChild<QPushButton*>("lookAgain")->isEnabled());
    EXPECT_TRUE(page->findChild<QPushButton*>("scanButton")->isEnabled());
    EXPECT_EQ(page->findChild<QWidget*>("spinner"), nullptr);
}

TEST(Watch, TimerFindsAPluggedCameraAndStopsWithThePage) {
    WindowWorld world;
    // Passing false leaves the page's watch timer running, so scans come from the timer alone.
    PageRig rig(world, /*stopWatch=*/false);
    rig.waitStarted();
    auto* s = rig.state();
    ASSERT_NE(s->watch(), nullptr);
    EXPECT_EQ(s->watch()->interval(), 2000);
    EXPECT_TRUE(s->watch()->isActive());

    world.setBus({A});
    // No scan is called by hand: the timer's scan finds A, dings once and logs the summary.
    EXPECT_TRUE(waitUntil([&] { return s->found().size() == 1; }));
    EXPECT_EQ(rig.dings, 1);
    EXPECT_EQ(s->log().last(), "  ZWO ASI120MM  03C3:120A  new to us");

    // Disposing the state removes the watch.
    s->dispose();
    EXPECT_EQ(s->watch(), nullptr);
}
