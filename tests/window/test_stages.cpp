// What the page shows in each stage, each stage reached the real way.

#include "window_fixture.h"

#include "window/widgets.h"

#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zerafin;
using namespace zerafin::test;
using window::Stage;

namespace {

// How the send button appears: absent when the page has no child named sendButton, otherwise
// enabled or disabled.
enum class Send { absent, enabled, disabled };

// What one build of the page shows, by the columns of the stage table.
struct Shown {
    // True only when the lookAgain button exists and is enabled and every CameraRow is tappable.
    // With no rows, the rows part holds by itself.
    bool listActive = false;  // "Look again" enabled and rows take taps
    bool scanEnabled = false;
    // Holds the stop button's text, so a test can tell "Stop scan" from "Stopping…".
    QString stop;  // empty when absent
    bool stopEnabled = false;
    Send send = Send::absent;
    bool spinner = false;
    bool panel = false;
    bool sentLine = false;
    // The defaulted comparison covers all eight fields, so each expectation checks a whole row of
    // the stage table at once.
    bool operator==(const Shown&) const = default;
};

// Lets gtest print both sides of a failed comparison of Shown values. send prints as its
// enumerator index: absent 0, enabled 1, disabled 2.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "{list " << s.listActive << ", scan " << s.scanEnabled << ", stop '" << s.stop.toStdString() << "' "
              << s.stopEnabled << ", send " << int(s.send) << ", spinner " << s.spinner << ", panel " << s.panel
              << ", sent " << s.sentLine << "}";
}

// Builds the page first so the widgets match the current state, then reads each column from
// children found by object name. Optional widgets that are missing leave their fields at the
// defaults. The scan button is dereferenced directly, so every build is expected to have one.
Shown shown(window::ProbePage* page) {
    page->build();
    Shown s;
    auto* lookAgain = page->findChild<QPushButton*>("lookAgain");
    bool rowsTappable = true;
    // Starts true and ANDs in each row, so one untappable row makes the whole list inactive.
    for (auto* row : page->findChildren<window::CameraRow*>()) rowsTappable = rowsTappable && row->tappable();
    s.listActive = lookAgain && lookAgain->isEnabled() && rowsTappable;
    s.scanEnabled = page->findChild<QPushButton*>("scanButton")->isEnabled();
    if (auto* stop = page->findChild<QPushButton*>("stopButton")) {
        s.stop = stop->text();
        s.stopEnabled = stop->isEnabled();
    }
    if (auto* send = page->findChild<QPushButton*>("sendButton")) s.send = send->isEnabled() ? Send::enabled : Send::disabled;
    // The last three columns record only whether the widget exists.
    s.spinner = page->findChild<window::Spinner*>("spinner") != nullptr;
    s.panel = page->sendPanel() != nullptr;
    s.sentLine = page->sentLine() != nullptr;
    return s;
}

// Gives the file size in KB rounded to the nearest whole number, as the send panel prints it. For
// example, 1536 bytes is 1.5, which qRound makes 2, and 2048 bytes gives 2.
QString kb(const QString& file) { return QString::number(qRound(QFileInfo(file).size() / 1024.0)); }

// Opens the page with cameras A and B on the bus and keeps the page pointer. The state s, the rig
// and the world come from PageTest.
class Stages : public PageTest {
protected:
    Stages() {
        openPage({A, B});
        page = rig->page();
    }
    window::ProbePage* page = nullptr;
};

}  // namespace

// With two cameras and nothing run yet, only the list and the scan button are live.
TEST_F(Stages, Idle) {
    EXPECT_EQ(s->stage(), Stage::idle);
    EXPECT_EQ(shown(page), (Shown{true, true, "", false, Send::absent, false, false, false}));
}

// holdScanner keeps the scan from finishing, so the scanning stage can be read mid-scan. After the
// release the task is run to its end so it does not outlive the test.
TEST_F(Stages, Scanning) {
    world.holdScanner({A, B});
    auto scan = s->_scan();
    settle();
    EXPECT_EQ(s->stage(), Stage::scanning);
    EXPECT_EQ(shown(page), (Shown{false, false, "", false, Send::absent, true, false, false}));
    world.releaseScanner();
    run(std::move(scan));
}

TEST_F(Stages, SweepingThenStopping) {
    // With the launcher waiting, the sweep stays in sweeping. The page is read once two log lines
    // have arrived.
    world.setLaunch(Launch::wait);
    auto sweep = s->_sweep();
    ASSERT_TRUE(waitUntil([&] { return s->log().size() >= 2; }));
    EXPECT_EQ(s->stage(), Stage::sweeping);
    EXPECT_EQ(shown(page), (Shown{false, false, "Stop scan", true, Send::absent, true, false, false}));

    // The stop task is started but not run, so after a settle the button shows its in-progress
    // text and is disabled.
    auto stop = s->_stopSweep();
    settle();
    EXPECT_EQ(shown(page), (Shown{false, false, "Stopping…", false, Send::absent, true, false, false}));
    // Stop is run to its end first, then the sweep, so neither task outlives the fixture.
    run(std::move(stop));
    run(std::move(sweep));
    // The stopped run left one sealed file waiting: failed, with sending offered.
    EXPECT_EQ(s->stage(), Stage::failed);
    EXPECT_TRUE(s->problem().startsWith("Bad state: Camera scan stopped. Sealed diagnostics: "));
    EXPECT_EQ(shown(page), (Shown{true, true, "", false, Send::enabled, false, true, false}));
}

TEST_F(Stages, ReadySendingSent) {
    run(s->_sweep());
    ASSERT_EQ(s->stage(), Stage::ready);
    EXPECT_EQ(shown(page), (Shown{true, true, "", false, Send::enabled, false, true, false}));
    const QString bundle = *s->probe().bundle();
    // The panel names the bundle's file name and its rounded size from kb.
    EXPECT_EQ(page->sendPanel()->plainText(),
              "Ready to send: " + QFileInfo(bundle).fileName() + " (" + kb(bundle) +
                  " KB). The serial number has been removed; nothing else about this Mac is in it. Send before closing "
                  "this window; only Quorel can reopen the sealed file.");

    // Captured once, on the first request whose target starts with /files/. That samples the page
    // in the middle of the send rather than before or after it.
    std::optional<Shown> whileSending;
    world.onRequest = [&](const SeenRequest& r) {
        if (!whileSending && r.target.startsWith("/files/")) whileSending = shown(page);
    };
    // Returns a default Sender at once, so _send goes ahead without showing a dialog.
    s->setDialogProvider([](window::SendDialogSettings) -> QCoro::Task<std::optional<window::Sender>> {
        co_return window::Sender{};
    });
    run(s->_send());
    ASSERT_TRUE(whileSending.has_value());
    // While the send is under way, the button stays but is disabled, the spinner shows, and the
    // panel stays up.
    EXPECT_EQ(*whileSending, (Shown{false, false, "", false, Send::disabled, true, true, false}));
    EXPECT_EQ(s->stage(), Stage::sent);
    EXPECT_EQ(shown(page), (Shown{true, true, "", false, Send::absent, false, false, true}));
    EXPECT_EQ(page->sentLine()->plainText(), "Sent. Thank you — we will reply to you in the app.");
    EXPECT_EQ(page->sentTick()->colourRole(), window::Role::success);
}

TEST_F(Stages, FailedWithoutAndWithWaitingFiles) {
    // The replaced scanner tool makes the quiet scan end in the failed stage. With no cameras
    // found and nothing waiting, only the list stays live.
    world.tools.setScanner("", 1, "gone");
    rig->quietScan();
    ASSERT_EQ(s->stage(), Stage::failed);
    // No camera is left to pick, nothing waits to be sent.
    EXPECT_EQ(shown(page), (Shown{true, false, "", false, Send::absent, false, false, false}));

    // Now one camera is on the bus and the launch fails, so the sweep leaves one failure context
    // behind to offer.
    world.setBus({A});
    rig->quietScan();
    world.setLaunch(Launch::fail);
    run(s->_sweep());
    ASSERT_EQ(s->stage(), Stage::failed);
    EXPECT_EQ(shown(page), (Shown{true, true, "", false, Send::enabled, false, true, false}));
    // QList::value(0) yields an empty string if no context was stored, and then the text
    // comparison below fails.
    const QString file = s->probe().failureContexts().value(0);
    EXPECT_EQ(page->sendPanel()->plainText(),
              "Partial scan diagnostics are sealed and ready to send: " + QFileInfo(file).fileName() + " (" + kb(file) +
                  " KB). They may include raw USB traffic and the camera serial number. Only Quorel can open them.");

    // A changed bus brings the page back to idle; the waiting file is still offered.
    world.setBus({A, B});
    // A different bus returns the stage to idle, but the waiting file keeps the send button and
    // panel.
    rig->quietScan();
    ASSERT_EQ(s->stage(), Stage::idle);
    EXPECT_EQ(shown(page), (Shown{true, true, "", false, Send::enabled, false, true, false}));
}

TEST_F(Stages, PickingARowMovesTheRadioAndTheTint) {
    // On opening, the first row is picked: radio on in the accent colour. The second row is off
    // and muted.
    auto rows = page->findChildren<window::CameraRow*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->leading()->glyph(), window::Glyph::radioOn);
    EXPECT_EQ(rows[0]->leading()->colourRole(), window::Role::accent);
    EXPECT_EQ(rows[1]->leading()->glyph(), window::Glyph::radioOff);
    EXPECT_EQ(rows[1]->leading()->colourRole(), window::Role::muted);
    auto* tile = rows[1]->findChild<QWidget*>("cameraTile");
    clickOn(tile);
    // The pick rebuilds the page through a queued update; under load that can
    // take longer than one short settle.
    for (int i = 0; i < 200 && s->picked() != 1; ++i) settle(10);
    EXPECT_EQ(s->picked(), 1);
    QTest::mouseMove(rig->app(), QPoint(1, 1));  // no hover over the row being measured
    settle();
    rows = page->findChildren<window::CameraRow*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_FALSE(rows[0]->selected());
    EXPECT_TRUE(rows[1]->selected());
    EXPECT_EQ(rows[1]->leading()->glyph(), window::Glyph::radioOn);
    // The selected row is drawn on the selection tint over the card.
    QColor tint = window::colour(window::Role::selectionTint);
    const QColor card = window::colour(window::Role::surface);
    const qreal a = tint.alphaF();
    const QColor expected = QColor::fromRgbF(float(tint.redF() * a + card.redF() * (1 - a)),
                                             float(tint.greenF() * a + card.greenF() * (1 - a)),
                                             float(tint.blueF() * a + card.blueF() * (1 - a)));
    // Finds the second row afresh each time, because the page rebuilds. It grabs the whole window
    // and samples 6 px in from the tile's right edge at half its height.
    const auto pixel = [&] {
        auto* picked = page->findChildren<window::CameraRow*>().value(1)->findChild<QWidget*>("cameraTile");
        const QImage img = rig->app()->grab().toImage();
        return img.pixelColor(picked->mapTo(rig->app(), QPoint(picked->width() - 6, picked->height() / 2)));
    };
    QColor got = pixel();
    // Retries on the green channel only, up to 100 times, while the repaint catches up. The final
    // checks then cover all three channels.
    for (int i = 0; i < 100 && std::abs(got.green() - expected.green()) > 2; ++i) {
        settle(20);
        got = pixel();
    }
    EXPECT_NEAR(got.red(), expected.red(), 2);
    EXPECT_NEAR(got.green(), expected.green(), 2);
    EXPECT_NEAR(got.blue(), expected.blue(), 2);
}

// Each case gives whether the camera answers, its catalogue name if known, its USB version, and
// the expected status line.
TEST(CameraRowStatus, StatusLineRules) {
    struct Case {
        bool answers;
        std::optional<QString> known;
        int usb;
        QString status;
    };
    const QString supported = "Already supported.";
    const QString fresh = "New to us. A scan is what makes it supportable.";
    const QString half = "On a USB 2 port, so it will read at half speed.";
    const QString mute = "Found, but it did not answer. Try another cable or port.";
    // Across these cases a silent camera always gets the mute text, whatever else holds. A known
    // camera gets the supported text, otherwise the fresh one. Only usb 2 adds the half-speed
    // sentence after two spaces; 0, 1 and 3 add nothing.
    for (const Case& c : {Case{true, QString("M"), 2, supported + "  " + half}, Case{true, QString("M"), 3, supported},
                          Case{true, QString("M"), 0, supported}, Case{true, std::nullopt, 2, fresh + "  " + half},
                          Case{true, std::nullopt, 1, fresh}, Case{false, QString("M"), 2, mute},
                          Case{false, std::nullopt, 3, mute}}) {
        const Attached camera("ZWO", "X", "03C3", "0001", c.answers, c.usb, c.known);
        EXPECT_EQ(window::CameraRow::statusLine(camera), c.status);
    }
}
