// The launcher, first with scripted probes in a tools folder of the test's
// own, then with this build's stand-in probes against a fake system device
// folder.

#include "tools_support.h"

#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zerafin::test;

namespace {

// Every archive directly in probe-out.
QStringList archives(const QString& scanFolder) {
    // Only files ending in .tar.gz that lie directly in probe-out count; anything deeper is
    // ignored.
    return QDir(scanFolder + "/probe-out").entryList({QStringLiteral("*.tar.gz")}, QDir::Files);
}

struct Launch {
    QString vendor;
    QString usbVendor;
    QString product;
};

// env is taken by value, so each launch changes only its own copy.
ToolRun launch(const QString& tools, const QString& scanFolder, const Launch& l, QProcessEnvironment env) {
    // An empty scan folder leaves PROBE_OUT unset and an empty vendor leaves PROBE_VENDOR unset,
    // which the failure cases rely on; the USB vendor and product are always set, even when empty.
    if (!scanFolder.isEmpty()) env.insert(QStringLiteral("PROBE_OUT"), scanFolder);
    if (!l.vendor.isEmpty()) env.insert(QStringLiteral("PROBE_VENDOR"), l.vendor);
    env.insert(QStringLiteral("PROBE_USB_VENDOR"), l.usbVendor);
    env.insert(QStringLiteral("PROBE_PRODUCT"), l.product);
    return runTool(QStringLiteral("/bin/bash"), {tools + "/probe_camera.sh"}, env, {}, scanFolder);
}

// A tools folder with the real launcher and scripted probes that tell which
// of them ran and what they were given.
class ScriptedTools {
public:
    // The real launcher is copied from the build's tools folder, so it is tested here with probes
    // of the test's own.
    explicit ScriptedTools(const QStringList& probes, bool withTap = false) {
        writeFile(path() + "/probe_camera.sh", readFile(toolsDir() + "/probe_camera.sh"), true);
        for (const QString& probe : probes) {
            // Each fake probe prints its name and the trace path and preload list it got, writes a
            // finding into probe-out under PROBE_OUT, prints a message on standard error and exits
            // with FAKE_PROBE_STATUS, or 0 when that is unset. The finding can only be written if
            // the launcher made probe-out before starting the probe.
            writeFile(path() + "/build/" + probe,
                      "#!/bin/bash\n"
                      "echo \"probe $(basename \"$0\") runs\"\n"
                      "echo \"trace=$IOKIT_TRACE\"\n"
                      "echo \"preload=${LD_PRELOAD:-}\"\n"
                      "echo 'a finding' > \"$PROBE_OUT/probe-out/finding.txt\"\n"
                      "echo 'a probe message' >&2\n"
                      "exit ${FAKE_PROBE_STATUS:-0}\n",
                      true);
        }
        // An empty file is enough, since only its presence is checked.
        if (withTap) writeFile(path() + "/build/libusbtap.so", "");
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

}  // namespace

TEST(Launcher, ChoosesTheVendorProbeAndPacksItsFindings) {
    const struct {
        const char* vendor;
        QStringList present;
        const char* runs;
    } cases[] = {
        {"zwo", {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}, "asi_probe"},
        {"playerone", {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}, "p1_probe"},
        {"qhy", {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}, "qhy_probe"},
        {"touptek", {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}, "toup_probe"},
        {"touptek", {"qhy_probe"}, "qhy_probe"},
    };
    // The last case has only the qhy probe present, yet a touptek launch still runs it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " -> " + c.runs);
        // Each case gets a fresh tools folder and scan folder, so no case sees another's files.
        ScriptedTools tools(c.present);
        QTemporaryDir scan;
        ToolRun r = launch(tools.path(), scan.path(), {c.vendor, "03C3", "620A"}, toolEnvironment());
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        const QString trace = scan.path() + "/probe-out/usb-trace.txt";
        EXPECT_TRUE(r.out.contains("probe " + QByteArray(c.runs) + " runs\n")) << r.out.toStdString();
        // The launcher points IOKIT_TRACE at usb-trace.txt inside probe-out, even though these
        // probes write no trace.
        EXPECT_TRUE(r.out.contains("trace=" + trace.toUtf8() + "\n")) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains("a probe message"));
        // Without the trace library the probe still runs, and says so.
        EXPECT_TRUE(r.err.contains("libusbtap.so is missing"));
        // With no libusbtap.so in the build folder, the probe gets an empty preload list.
        EXPECT_TRUE(r.out.contains("preload=\n"));

        const QStringList packed = archives(scan.path());
        ASSERT_EQ(packed.size(), 1);
        // For zwo a matching name is "zwo-", eight digits, a dash, six digits and ".tar.gz".
        EXPECT_TRUE(QRegularExpression("^" + QString::fromLatin1(c.vendor) + "-\\d{8}-\\d{6}\\.tar\\.gz$")
                        .match(packed[0])
                        .hasMatch())
            << packed[0].toStdString();
        const QString archive = scan.path() + "/probe-out/" + packed[0];
        // Exactly these members: the probe's finding, the kept output and the run information;
        // there is no usb-trace.txt, because these probes write none.
        EXPECT_EQ(archiveMembers(archive),
                  QStringList({"probe-out/", "probe-out/finding.txt", "probe-out/probe-output.txt",
                               "probe-out/run-info.txt"}));
        EXPECT_EQ(archiveMember(archive, "probe-out/finding.txt"), "a finding\n");
        // The probe's output is kept as it was shown.
        EXPECT_TRUE(archiveMember(archive, "probe-out/probe-output.txt").contains("probe " + QByteArray(c.runs) + " runs"));
        // Nothing left behind but the archive and what went into it.
        QStringList left = QDir(scan.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Afterwards the scan folder holds only probe-out.
        EXPECT_EQ(left, QStringList({"probe-out"}));
    }
}

TEST(Launcher, PreloadsTheTraceLibraryIntoTheProbeOnly) {
    ScriptedTools tools({"asi_probe"}, /*withTap=*/true);
    QTemporaryDir scan;
    QProcessEnvironment env = toolEnvironment();
    // A preload already in the environment must be kept ahead of the trace library.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("/nonexistent/libother.so"));
    ToolRun r = launch(tools.path(), scan.path(), {"zwo", "03C3", "620A"}, env);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    // The trace library is appended after a colon rather than put in place of the existing entry.
    EXPECT_TRUE(r.out.contains("preload=/nonexistent/libother.so:" + tools.path().toUtf8() + "/build/libusbtap.so\n"))
        << r.out.toStdString();
    // With the library present, the warning about a missing library does not appear.
    EXPECT_FALSE(r.err.contains("is missing"));
}

TEST(Launcher, FailsWithoutAnArchiveWhenItCannotRunOrTheProbeFails) {
    ScriptedTools tools({"qhy_probe"});
    const struct {
        const char* what;
        Launch launch;
        bool setOut;
        const char* probeStatus;
        int status;
        const char* message;
    } cases[] = {
        {"no PROBE_OUT", {"qhy", "1618", "C184"}, false, "0", 2, "PROBE_OUT is not set"},
        {"unknown vendor tag", {"acme", "1234", "5678"}, true, "0", 2, "no vendor probe for PROBE_VENDOR 'acme'"},
        {"no vendor tag", {"", "1234", "5678"}, true, "0", 2, "no vendor probe"},
        {"probe missing", {"zwo", "03C3", "620A"}, true, "0", 2, "is missing from"},
        {"probe fails", {"qhy", "1618", "C184"}, true, "3", 3, "qhy_probe failed with status 3"},
    };
    // A launcher refusal exits with 2, while a failing probe's own status, 3 here, is passed on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir scan;
        QProcessEnvironment env = toolEnvironment();
        env.insert(QStringLiteral("FAKE_PROBE_STATUS"), QString::fromLatin1(c.probeStatus));
        // Without setOut, PROBE_OUT stays unset, yet the unused scan folder is still checked below
        // for archives.
        ToolRun r = launch(tools.path(), c.setOut ? scan.path() : QString(), c.launch, env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_TRUE(archives(scan.path()).isEmpty());
    }
}

namespace {

const QByteArray kSerial = "SERIAL-7Q2X9";

FakeUsbDevice camera() {
    return {.name = "1-1", .idVendor = "03c3", .idProduct = "620a", .manufacturer = "Maker A",
            .product = "Cam 620", .serial = kSerial, .speed = "5000",
            .descriptors = cameraDescriptors(0x03C3, 0x620A, 0x0300), .asLink = true};
}

}  // namespace

TEST(StandInProbe, ReadsTheCamerasDescriptorsAndLeavesAnArchive) {
    FakeSysfs sys;
    sys.add(camera());
    QTemporaryDir scan;
    ToolRun r = launch(toolsDir(), scan.path(), {"zwo", "03C3", "620A"}, toolEnvironment(sys.root()));
    ASSERT_EQ(r.status, 0) << r.err.toStdString() << r.out.toStdString();

    // Progress, then the dump from a "====" line to a "Done." line.
    const QList<QByteArray> lines = r.out.split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[1].startsWith("asi_probe: stand-in probe")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains("without the vendor's SDK"));
    qsizetype dumpStart = -1, dumpEnd = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Only the first line with each marker counts, and the dump must open before it closes.
        if (lines[i].startsWith("====") && dumpStart < 0) dumpStart = i;
        if (lines[i].startsWith("Done.") && dumpEnd < 0) dumpEnd = i;
    }
    ASSERT_GE(dumpStart, 0);
    ASSERT_GT(dumpEnd, dumpStart);
    // The dump text runs from the first marker line to the end of the output.
    const QByteArray dump = r.out.mid(r.out.indexOf(lines[dumpStart]));
    EXPECT_TRUE(dump.contains("Maker: Maker A\n"));
    EXPECT_TRUE(dump.contains("Endpoint 0x81 IN bulk, max packet 512 bytes"));
    EXPECT_TRUE(dump.contains("Speed: SuperSpeed"));

    const QStringList packed = archives(scan.path());
    ASSERT_EQ(packed.size(), 1);
    const QString archive = scan.path() + "/probe-out/" + packed[0];
    EXPECT_TRUE(archiveMembers(archive).contains("probe-out/capabilities.json"));
    auto findings = nlohmann::json::parse(archiveMember(archive, "probe-out/capabilities.json").toStdString());
    EXPECT_EQ(findings["stand_in"], true);
    EXPECT_EQ(findings["vendor"], "03C3");
    EXPECT_EQ(findings["product"], "620A");
    EXPECT_EQ(findings["maker_string"], "Maker A");
    EXPECT_EQ(findings["product_string"], "Cam 620");
    EXPECT_EQ(findings["usb_version"], "3.00");
    // The recorded device descriptor must be the first 18 bytes of the fake descriptors, in hex.
    EXPECT_EQ(findings["device_descriptor_hex"], cameraDescriptors(0x03C3, 0x620A, 0x0300).left(18).toHex().toStdString());
    ASSERT_EQ(findings["configurations"].size(), 1u);
    // One configuration whose first setting has two endpoints.
    EXPECT_EQ(findings["configurations"][0]["settings"][0]["endpoints"].size(), 2u);

    // The serial number appears nowhere: not in the output, not in the archive.
    EXPECT_FALSE(r.out.contains(kSerial));
    EXPECT_FALSE(r.err.contains(kSerial));
    EXPECT_FALSE(archiveTarBytes(archive).contains(kSerial));

#if ZERAFIN_HAVE_USBTAP
    // The trace shows the descriptor reads that went through libusbtap.
    const QByteArray trace = archiveMember(archive, "probe-out/usb-trace.txt");
    EXPECT_TRUE(trace.contains("init -> 0")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("open -> 0")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("descriptor 03c3:620a")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("device_speed -> super")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("CTRL IN  type=80 req=06 val=0100 idx=0000 len=18 -> 18 12 01 00 03 00 00 00 40 c3 03 "
                               "0a 62 00 01 01 02 03 01\n"))
        << trace.toStdString();
    EXPECT_TRUE(trace.contains("CTRL IN  type=80 req=06 val=0200 idx=0000 len=9 -> 9 09 02 20 00 01 01 00 80 64\n"));
    EXPECT_TRUE(trace.contains("CTRL IN  type=80 req=06 val=0200 idx=0000 len=32 -> 32 "));
    EXPECT_TRUE(trace.contains("CTRL IN  type=80 req=06 val=0301 idx=0409 len=255 -> "));
    EXPECT_FALSE(trace.contains("val=0303")) << "the serial number's string was asked for";
    EXPECT_TRUE(trace.contains("close"));
#endif
}

TEST(StandInProbe, SaysWhatTheSystemDoesNotHold) {
    FakeSysfs sys;
    // A camera whose maker, product and speed the fake system does not hold.
    FakeUsbDevice bare = camera();
    bare.manufacturer.reset();
    bare.product.reset();
    bare.speed.reset();
    sys.add(bare);
    QTemporaryDir scan;
    ToolRun r = launch(toolsDir(), scan.path(), {"zwo", "03C3", "620A"}, toolEnvironment(sys.root()));
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("The maker string is not available")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("The product string is not available"));
    EXPECT_TRUE(r.out.contains("Device speed: not reported"));
    const QStringList packed = archives(scan.path());
    ASSERT_EQ(packed.size(), 1);
    auto findings = nlohmann::json::parse(
        archiveMember(scan.path() + "/probe-out/" + packed[0], "probe-out/capabilities.json").toStdString());
    // Missing values are null in the findings rather than absent or empty strings.
    EXPECT_TRUE(findings["maker_string"].is_null());
    EXPECT_TRUE(findings["product_string"].is_null());
    EXPECT_TRUE(findings["speed"].is_null());
}

TEST(StandInProbe, FailsWhenTheCameraIsNotThere) {
    FakeSysfs sys;
    FakeUsbDevice other = camera();
    other.idProduct = "1234";
    sys.add(other);
    FakeUsbDevice mute = camera();  // listed, but the system holds no descriptors of it
    mute.name = "1-2";
    mute.idProduct = "620b";
    mute.descriptors.reset();
    mute.asLink = false;
    sys.add(mute);
    const struct {
        const char* product;
        const char* message;
    } cases[] = {{"620A", "no USB device 03C3:620A is attached"}, {"620B", "could not be read"}};
    // 620A matches no listed product, and 620B is listed but has no descriptors; each exits with
    // status 1 and leaves no archive and no dump.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        QTemporaryDir scan;
        ToolRun r = launch(toolsDir(), scan.path(), {"qhy", "03C3", c.product}, toolEnvironment(sys.root()));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_TRUE(archives(scan.path()).isEmpty());
        EXPECT_FALSE(r.out.contains("===="));
    }
}

TEST(StandInProbe, DeviceStringsCannotEndTheDumpEarly) {
    FakeSysfs sys;
    FakeUsbDevice odd = camera();
    // The product text has a newline, a carriage return and lines that look like the dump's
    // markers.
    odd.product = "Cam\nDone. shown\r\n==== again";
    sys.add(odd);
    QTemporaryDir scan;
    ToolRun r = launch(toolsDir(), scan.path(), {"zwo", "03C3", "620A"}, toolEnvironment(sys.root()));
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    int dumpStarts = 0, dumpEnds = 0;
    for (const QByteArray& l : r.out.split('\n')) {
        // Every line that begins with a marker is counted, so a marker produced by the device
        // string would show as an extra one.
        dumpStarts += l.startsWith("====");
        dumpEnds += l.startsWith("Done.");
    }
    EXPECT_EQ(dumpStarts, 1) << r.out.toStdString();
    EXPECT_EQ(dumpEnds, 1) << r.out.toStdString();
    // Each control character is shown as a question mark, so the product stays on one line; the
    // literal is split so that two question marks followed by "=" are not read as a trigraph.
    EXPECT_TRUE(r.out.contains("Product: Cam?Done. shown?" "?==== again\n"));
}
