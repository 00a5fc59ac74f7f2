// A sweep by the engine through this build's launcher and stand-in probe,
// against a fake system device folder: the probe's archive is sealed.

#include "tools_support.h"

#include "engine/failure.h"
#include "engine/probe.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zerafin;
using namespace zerafin::test;

namespace {

const QString kNotice = QStringLiteral("  worked out what the camera does; kept inside the bundle");

struct Bench {
    FakeSysfs sys;
    QTemporaryDir home;
    QStringList logged;
    // Declared last, so it is built after sys, home and logged, which config() and the log
    // callback in its constructor use.
    Probe probe;

    Bench()
        : probe([this](const QString& line) { logged << line; }, config()) {}

    Config config() {
        Config c = testConfig(QStringLiteral("http://127.0.0.1:9"), toolsDir(), home.path());
        // The environment testConfig built is replaced here, so the tools folder and HOME are set
        // again on top of the tool environment; LANG makes the tools use UTF-8.
        QProcessEnvironment env = toolEnvironment(sys.root());
        env.insert(QStringLiteral("QUOREL_PROBE_TOOLS"), toolsDir());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        c.environment = env;
        return c;
    }
};

// Its ids, 03C3:620A, match the device the first test adds at 1-1; with nothing added, the sweep
// finds no camera.
Attached camera() { return Attached("Maker A", "Cam 620", "03C3", "620A", true, 3); }

}  // namespace

TEST(EngineSweep, SealsTheArchiveOfTheStandInProbe) {
    Bench b;
    b.sys.add({.name = "1-1", .idVendor = "03c3", .idProduct = "620a", .manufacturer = "Maker A",
               .product = "Cam 620", .serial = "SERIAL-7Q2X9", .speed = "5000",
               .descriptors = cameraDescriptors(0x03C3, 0x620A, 0x0300)});

    // run waits for the sweep on the event loop and rethrows any failure, which would end the test
    // here.
    const std::optional<QString> sealed = run(b.probe.sweep(camera()));
    ASSERT_TRUE(sealed.has_value()) << b.logged.join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(*sealed).isFile());
    EXPECT_EQ(b.probe.bundle(), sealed);
    EXPECT_TRUE(b.probe.failureContexts().isEmpty());
    EXPECT_FALSE(b.probe.scanWork().has_value());

    // The dump is folded into the notice; the progress around it is shown.
    EXPECT_EQ(b.logged.count(kNotice), 1) << b.logged.join('\n').toStdString();
    EXPECT_TRUE(b.logged.filter(QStringLiteral("stand-in probe")).size() == 1);
    EXPECT_FALSE(b.logged.filter(QStringLiteral("Done.")).isEmpty());
    EXPECT_TRUE(b.logged.filter(QStringLiteral("Maker: ")).isEmpty());

    // What was sealed is the launcher's archive, kept in memory for sending.
    auto archive = b.probe.unsealedBundle();
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->startsWith("\x1f\x8b"));
    QTemporaryDir dir;
    writeFile(dir.path() + "/bundle.tar.gz", *archive);
    const QStringList members = archiveMembers(dir.path() + "/bundle.tar.gz");
    EXPECT_TRUE(members.contains("probe-out/capabilities.json")) << members.join(' ').toStdString();
    // The serial given to the fake device must not reach the archive, not even inside its tar
    // data.
    EXPECT_FALSE(archiveTarBytes(dir.path() + "/bundle.tar.gz").contains("SERIAL-7Q2X9"));
    // The sealed file opens, for the maker, to that same archive.
    const auto opened = openSealed(readFile(*sealed));
    ASSERT_TRUE(opened.has_value());
    const OpenedEnvelope envelope = splitEnvelope(*opened);
    EXPECT_TRUE(envelope.header.contains("local_camera_probe")) << envelope.header.toStdString();
    // The header and the archive travel together in one envelope sealed to the test key.
    EXPECT_EQ(envelope.payload, *archive);
#if ZERAFIN_HAVE_USBTAP
    EXPECT_TRUE(archiveMember(dir.path() + "/bundle.tar.gz", "probe-out/usb-trace.txt")
                    .contains("CTRL IN  type=80 req=06 val=0100 idx=0000 len=18 -> 18 12 01"));
#endif
}

TEST(EngineSweep, AProbeThatFindsNoCameraFailsTheSweepWithSealedDiagnostics) {
    Bench b;  // nothing attached
    try {
        // The sweep must throw StateError; any other exception escapes the catch and fails the
        // test.
        run(b.probe.sweep(camera()));
        FAIL() << "the sweep succeeded without a camera";
    } catch (const StateError& e) {
        const QString text = describeFailure(std::current_exception());
        EXPECT_TRUE(text.startsWith("Bad state: Camera scan failed (1). Sealed diagnostics: ")) << text.toStdString();
    }
    EXPECT_FALSE(b.probe.bundle().has_value());
    // Even when the sweep fails, exactly one sealed diagnostics file is kept and its path
    // recorded.
    ASSERT_EQ(b.probe.failureContexts().size(), 1);
    EXPECT_TRUE(QFileInfo(b.probe.failureContexts()[0]).isFile());
    EXPECT_FALSE(b.logged.filter(QStringLiteral("no USB device 03C3:620A is attached")).isEmpty())
        << b.logged.join('\n').toStdString();
}
