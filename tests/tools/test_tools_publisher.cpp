// The stand-in publisher and the marker script, run with Python 3 as the
// program runs them.

#include "tools_support.h"

#include "support/fixtures.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zerafin::test;

namespace {

// Throws rather than failing an expectation, so on a machine without python3 each test that needs
// it ends in an error instead of passing with nothing run.
QString python() {
    QString p = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (p.isEmpty()) throw std::runtime_error("python3 is not on the search path");
    return p;
}

// Feeds `input` to publish_camera.py on standard input, by default with the flag for reading a tar
// stream from there. The session token is searched for in the output later. PROBE_UPLOADER holds
// the forbidden word "created", so echoing the uploader value would fail the tests.
ToolRun publish(const QByteArray& input, const QStringList& args = {QStringLiteral("--from-tar-stdin")}) {
    QProcessEnvironment env = toolEnvironment();
    env.insert(QStringLiteral("B4A_SESSION_TOKEN"), QStringLiteral("r:secret-session-token"));
    env.insert(QStringLiteral("PROBE_UPLOADER"), QStringLiteral("Ann created"));
    return runTool(python(), QStringList{toolsDir() + "/publish_camera.py"} + args, env, input);
}

// A gzip tar archive like the launcher's, made by the system's tar.
QByteArray makeArchive(QTemporaryDir& dir) {
    // Using -C with the folder name makes each member path start with probe-out/.
    writeFile(dir.path() + "/probe-out/capabilities.json", "{\"stand_in\": true}\n");
    writeFile(dir.path() + "/probe-out/usb-trace.txt", QByteArray(4000, 'x'));
    ToolRun r = runTool(QStringLiteral("tar"),
                        {QStringLiteral("-czf"), dir.path() + "/a.tar.gz", QStringLiteral("-C"), dir.path(),
                         QStringLiteral("probe-out")},
                        QProcessEnvironment::systemEnvironment());
    if (r.status != 0) throw std::runtime_error("tar failed");
    return readFile(dir.path() + "/a.tar.gz");
}

QByteArray gzipped(const QByteArray& data) {
    return runTool(QStringLiteral("gzip"), {QStringLiteral("-c")}, QProcessEnvironment::systemEnvironment(), data).out;
}

}  // namespace

TEST(Publisher, AValidArchiveIsAcceptedWithoutClaimingACatalogueEntry) {
    QTemporaryDir dir;
    const QByteArray archive = makeArchive(dir);
    ToolRun r = publish(archive);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    const QByteArray all = r.out + r.err;
    EXPECT_TRUE(all.contains("stand-in")) << all.toStdString();
    EXPECT_TRUE(all.contains("maker's own tools")) << all.toStdString();
    // The expected text is the archive's exact byte count followed by " bytes", so the script must
    // report the size of what it read from standard input.
    EXPECT_TRUE(all.contains(QByteArray::number(archive.size()) + " bytes")) << all.toStdString();
    // The program reads "created" as a catalogue row made: it must never appear.
    EXPECT_FALSE(all.toLower().contains("created")) << all.toStdString();
    // The session token placed in the environment must not be echoed anywhere.
    EXPECT_FALSE(all.contains("secret-session-token"));
}

TEST(Publisher, AnythingButAWholeGzipTarFails) {
    QTemporaryDir dir;
    const QByteArray archive = makeArchive(dir);
    // The damaged case zeroes the archive's last 8 bytes, which in a gzip stream are the trailer's
    // CRC-32 and length. The cut case keeps half the bytes, for example 250 of 500.
    const struct {
        const char* what;
        QByteArray input;
    } cases[] = {
        {"nothing", {}},
        {"plain text", "this is not an archive\n"},
        {"gzip of text that is no tar", gzipped(QByteArray(2048, 'a'))},
        {"an archive cut short", archive.left(archive.size() / 2)},
        {"an archive with a damaged checksum", archive.left(archive.size() - 8) + QByteArray(8, '\0')},
    };
    for (const auto& c : cases) {
        // Labels any failure below with the case's name.
        SCOPED_TRACE(c.what);
        ToolRun r = publish(c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains("Nothing was published")) << r.err.toStdString();
        EXPECT_FALSE((r.out + r.err).toLower().contains("created"));
    }
}

TEST(Publisher, RefusesToRunWithoutItsArgument) {
    QTemporaryDir dir;
    // An empty argument list replaces the default flag. Status 2 is expected, distinct from the
    // status 1 given for bad input, and nothing may reach standard output.
    ToolRun r = publish(makeArchive(dir), {});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.isEmpty());
}

TEST(Marker, ExplainsItselfAndConvertsNothing) {
    // With no argument the marker script only explains itself and exits 0. Given a capture file
    // name, it must exit non-zero and say that nothing was converted.
    ToolRun plain = runTool(python(), {toolsDir() + "/pcap_to_trace.py"}, toolEnvironment());
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.out.contains("stand-in")) << plain.out.toStdString();
    ToolRun convert = runTool(python(), {toolsDir() + "/pcap_to_trace.py", QStringLiteral("capture.pcap")},
                              toolEnvironment());
    EXPECT_NE(convert.status, 0);
    EXPECT_TRUE(convert.err.contains("nothing was converted"));
}
