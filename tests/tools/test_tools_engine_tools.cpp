// The engine with the tools folder this build lays out: found by its walk-up
// search, and scanning the (fake) bus through the real scanner.

#include "tools_support.h"

#include "engine/probe.h"
#include "support/fake_catalogue.h"
#include "support/fixtures.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::test;

TEST(EngineWithTools, FindsTheBuildTreesToolsFolderFromTheProgramsFolder) {
    Config config = testConfig();
    // The program is placed in the build tree's shell folder, so the search walks up from there to
    // the tools folder.
    config.executablePath = QStringLiteral(ZERAFIN_BUILD_DIR) + "/shell/Zerafin";
    Probe probe([](const QString&) {}, config);
    const auto found = probe.tools();
    ASSERT_TRUE(found.has_value());
    // Canonical paths are compared so that links or ".." parts in either path do not matter.
    EXPECT_EQ(QFileInfo(*found).canonicalFilePath(), QFileInfo(toolsDir()).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(*found + "/build/pa_scan").isExecutable());
}

TEST(EngineWithTools, ScansTheBusThroughTheScanner) {
    FakeSysfs sys;
    sys.add({.name = "1-1", .idVendor = "03c3", .idProduct = "620a", .manufacturer = "Maker A",
             .product = "Cam 620", .speed = "480", .descriptors = cameraDescriptors(0x03C3, 0x620A, 0x0300)});
    sys.add({.name = "1-2", .idVendor = "046d", .idProduct = "c52b", .manufacturer = "Other", .product = "Mouse",
             .speed = "12", .descriptors = cameraDescriptors(0x046D, 0xC52B, 0x0200)});
    // A device with no maker, product or descriptors; its title is made from its ids alone.
    sys.add({.name = "2-1", .idVendor = "1618", .idProduct = "c184", .speed = "5000"});

    FakeCatalogue catalogue;
    catalogue.handler = [](const SeenRequest& r) {
        // 0x620A is 25098: the one camera the catalogue knows.
        if (r.target.contains("25098")) return Reply{200, R"({"results":[{"model":"Model 620"}]})"};
        return Reply{200, R"({"results":[]})"};
    };
    Config config = testConfig(catalogue.baseUrl(), toolsDir());
    // testConfig always fills in the environment, which is copied here and extended with the fake
    // device folder.
    QProcessEnvironment env = *config.environment;
    env.insert(QStringLiteral("ZERAFIN_USB_SYSFS"), sys.root());
    config.environment = env;
    Probe probe([](const QString&) {}, config);

    const QList<Attached> cameras = run(probe.scan());
    // The scan reports two of the three devices; the mouse at 1-2 is left out.
    ASSERT_EQ(cameras.size(), 2);
    EXPECT_EQ(cameras[0].title(), "Maker A Cam 620");
    EXPECT_EQ(cameras[0].vendorTag(), std::optional<QString>("zwo"));
    EXPECT_EQ(cameras[0].usb(), 2);
    EXPECT_TRUE(cameras[0].answers());
    EXPECT_EQ(cameras[0].known(), std::optional<QString>("Model 620"));
    EXPECT_EQ(cameras[1].title(), " 1618:C184");
    EXPECT_EQ(cameras[1].usb(), 3);
    EXPECT_FALSE(cameras[1].answers());
    EXPECT_EQ(cameras[1].known(), std::nullopt);
    // Two catalogue requests, as many as the cameras reported.
    EXPECT_EQ(catalogue.requests.size(), 2);
}
