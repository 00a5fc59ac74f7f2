// The sweep and the stop, driven through real child processes: each case
// writes its own fake launcher (probe_camera.sh, optionally ProbeTools) and
// vendor probe files into a temporary tools folder.

#include "engine/failure.h"
#include "engine/probe.h"
#include "engine/process.h"
#include "support/failure_of.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

using namespace zerafin;
using namespace zerafin::test;

namespace {

const QString kNotice = QStringLiteral("  worked out what the camera does; kept inside the bundle");
const QString kWorkspaceTail = QStringLiteral("/Library/Application Support/QuorelCameraProbe");

Attached camera(const QString& vendor, const QString& name = QStringLiteral("Cam 1"), const QString& product = QStringLiteral("620A")) {
    return Attached(QStringLiteral("Maker"), name, vendor, product, true, 3);
}

struct Outcome {
    std::optional<QString> result;
    std::optional<QString> failure;  // the failure's description
    bool processFailure = false;
};

// One probe with its own tools folder, temporary folder, home and a record
// folder where fake launchers leave what they saw.
class Rig {
public:
    explicit Rig(QList<std::pair<QString, QString>> extraEnv = {}) {
        QDir().mkpath(tmp());
        QDir().mkpath(home());
        QDir().mkpath(record());
        Config config = testConfig(QStringLiteral("http://127.0.0.1:9"), tools.path(), home());
        QProcessEnvironment env = *config.environment;
        env.insert(QStringLiteral("TMPDIR"), tmp());
        env.insert(QStringLiteral("TEST_RECORD"), record());
        env.remove(QStringLiteral("PROBE_NAME"));
        for (const auto& [k, v] : extraEnv) env.insert(k, v);
        config.environment = env;
        // No tools beside a made-up executable: only the environment finds them.
        config.executablePath = m_root.path() + QStringLiteral("/app/bin/zerafin");
        probe = std::make_unique<Probe>([this](const QString& line) { onLine(line); }, config);
        for (const char* vendorProbe : {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}) {
            writeFile(tools.path() + "/build/" + vendorProbe, "vendor probe stand-in\n");
        }
    }

    QString tmp() const { return m_root.path() + QStringLiteral("/tmp"); }
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString record() const { return m_root.path() + QStringLiteral("/record"); }
    QString workspace() const { return home() + kWorkspaceTail; }

    void launcher(const QByteArray& body) { tools.addScript("probe_camera.sh", "#!/bin/bash\n" + body); }

    Outcome sweep(const Attached& cam) { return finish(probe->sweep(cam)); }

    static Outcome finish(QCoro::Task<std::optional<QString>>&& task) {
        Outcome o;
        try {
            o.result = run(std::move(task));
        } catch (const ProcessError& e) {
            o.failure = describeFailure(e);
            o.processFailure = true;
        } catch (...) {
            o.failure = describeFailure(std::current_exception());
        }
        return o;
    }

    // Scan folders still lying in the temporary folder.
    QStringList scanFolders() const {
        return QDir(tmp()).entryList({QStringLiteral("quorel-camera-probe-scan-*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString recorded(const QString& name) const { return QString::fromUtf8(readFile(record() + "/" + name)); }

    ToolsFolder tools;
    std::unique_ptr<Probe> probe;
    QStringList log;
    std::function<void(const QString&)> onLog;

private:
    void onLine(const QString& line) {
        log.append(line);
        if (onLog) onLog(line);
    }

    QTemporaryDir m_root;
};

QString stateError(const QString& text) { return QStringLiteral("Bad state: ") + text; }

// Alive means running: gone and zombie processes both count as ended.
bool processRuns(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

// Whether the process still runs after a while: a process sent SIGKILL takes
// a moment to end on a busy machine, and nothing can wait for it but its parent.
bool processOutlives(qint64 pid) {
    QDeadlineTimer patience(10000);
    while (processRuns(pid)) {
        if (patience.hasExpired()) return true;
        QThread::msleep(10);
    }
    return false;
}

void setTime(const QString& path, qint64 seconds, long nanoseconds = 0) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0) << path.toStdString();
}

}  // namespace

// ---------------------------------------------------------------- output

struct OutputCase {
    const char* name;
    QByteArray script;       // the launcher's body; exits 0 after it
    QStringList out;         // log lines from standard output, in order
    QStringList err;         // log lines from standard error ("E:" lines), in order
    bool archive = false;    // leaves an archive, so the sweep completes with a bundle
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class SweepOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SweepOutput, LinesReachTheLogAsTheFilterDecides) {
    const OutputCase& c = GetParam();
    Rig rig;
    rig.launcher(c.script + (c.archive ? "\nprintf arch > result.tar.gz\n" : "\n") + "exit 0\n");
    const Outcome o = rig.sweep(camera(QStringLiteral("03C3")));
    ASSERT_FALSE(o.failure) << o.failure->toStdString();
    EXPECT_EQ(o.result.has_value(), c.archive);

    QStringList out, err;
    for (const QString& line : rig.log) (line.startsWith(QLatin1String("E:")) ? err : out).append(line);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(rig.scanFolders().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepOutput,
    ::testing::Values(
        OutputCase{"SevenLineDump",
                   "printf 'plain one\\n==== dump A\\nhidden\\n==== again\\nDone. dump over\\nplain two\\n==== dump B\\n'",
                   {"plain one", kNotice, "Done. dump over", "plain two", kNotice},
                   {}},
        OutputCase{"DoneOutsideADumpAndASpacedMarker",
                   "printf 'Done. early\\n ==== spaced\\nplain\\n====x\\nin\\nDone.\\nafter\\n'",
                   {"Done. early", " ==== spaced", "plain", kNotice, "Done.", "after"},
                   {}},
        OutputCase{"UnterminatedDumpHidesToTheEnd", "printf 'a\\n====\\nb\\nDone\\nc'", {"a", kNotice}, {}},
        OutputCase{"StandardErrorIsNeverHidden",
                   "printf '====\\n'; sleep 0.1; printf 'E:err in dump\\n' >&2; sleep 0.1; printf 'hidden\\nDone.\\n'",
                   {kNotice, "Done."},
                   {"E:err in dump"}},
        OutputCase{"LineEnds",
                   "printf 'cr\\rcrlf\\r\\nlf\\n\\n\\r\\rlast'; printf 'E:x\\r\\nE:y\\rE:z' >&2",
                   {"cr", "crlf", "lf", "", "", "", "last"},
                   {"E:x", "E:y", "E:z"}},
        OutputCase{"EndsAndCharactersCutBetweenChunks",
                   "printf 'split\\r'; sleep 0.2; printf '\\nnext\\rp\\r'; sleep 0.2; printf 'q\\n\\xe4\\xb8'; sleep 0.2; "
                   "printf '\\xad\\xe6\\x96\\x87\\n'",
                   {"split", "next", "p", "q", QString::fromUtf8("中文")},
                   {}},
        OutputCase{"InvalidUtf8EndsTheStreamNotTheRun",
                   "printf 'good\\n\\xff\\xfe bad\\nafter\\n'; head -c 300000 /dev/zero | tr '\\0' 'x'; "
                   "printf 'E:still\\n' >&2",
                   {"good"},
                   {"E:still"},
                   true},
        OutputCase{"SequenceCutByTheLineEnd", "printf 'ok\\n\\xe4\\xb8\\nnope\\n'", {"ok"}, {}, true},
        OutputCase{"SequenceCutByTheStreamEnd", "printf 'ok\\n\\xe4\\xb8'", {"ok"}, {}, true},
        // Several reads' worth of three-byte characters: reads end inside them.
        OutputCase{"LongLinesAcrossReads",
                   "s=$(printf '\xe4\xb8\xad%.0s' {1..100000}); printf '%s\\n%s' \"$s\" \"$s\"",
                   {QString(100000, QChar(0x4E2D)), QString(100000, QChar(0x4E2D))},
                   {}}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// A process below the launcher may write after the launcher has ended.
TEST(Sweep, LinesWrittenAfterTheExitStillReachTheLog) {
    Rig rig;
    rig.launcher("( sleep 0.3; printf '====\\nhidden\\nDone. late\\nunterminated'; printf 'E:late' >&2 ) &\necho early\nexit 0\n");
    const Outcome o = rig.sweep(camera("03C3"));
    ASSERT_FALSE(o.failure) << o.failure->toStdString();
    // Waits for the lines, not for a time: the cap only keeps a broken build from hanging.
    auto complete = [&] { return rig.log.contains("unterminated") && rig.log.contains("E:late"); };
    if (!complete()) {
        QEventLoop loop;
        QTimer::singleShot(20'000, &loop, &QEventLoop::quit);
        rig.onLog = [&](const QString&) {
            if (complete()) loop.quit();
        };
        loop.exec();
    }
    QStringList out = rig.log;
    out.removeAll("E:late");
    EXPECT_EQ(out, (QStringList{"early", kNotice, "Done. late", "unterminated"})) << rig.log.join('|').toStdString();
    EXPECT_EQ(rig.log.count("E:late"), 1);
}

// A process below the launcher that never stops writing must not keep the
// sweep (and with it the event loop) from ending once the launcher has.
TEST(Sweep, AWriterBelowTheLauncherDoesNotHoldUpTheSweep) {
    Rig rig;
    rig.launcher(R"sh(
r="$TEST_RECORD"
( yes & w=$!; (sleep 30; kill $w) >/dev/null 2>&1 & echo $w > "$r/writer.new"; mv "$r/writer.new" "$r/writer"; wait $w; echo writer-gone ) &
while [ ! -e "$r/writer" ]; do sleep 0.01; done
printf x > r.tar.gz
exit 0
)sh");
    bool gone = false;
    QEventLoop loop;
    rig.onLog = [&](const QString& line) {
        if (line == QLatin1String("y")) rig.log.removeLast();  // keeps the record small
        if (line == QLatin1String("writer-gone")) {
            gone = true;
            loop.quit();
        }
    };
    const Outcome o = rig.sweep(camera("03C3"));
    ASSERT_FALSE(o.failure) << o.failure->toStdString();
    EXPECT_TRUE(o.result);
    const qint64 writer = rig.recorded("writer").trimmed().toLongLong();
    ASSERT_GT(writer, 1);
    EXPECT_TRUE(processRuns(writer)) << "the sweep waited for the writer to end";
    ::kill(pid_t(writer), SIGTERM);
    // Its last line still arrives; the cap only keeps a broken build from hanging.
    if (!gone) {
        QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    EXPECT_TRUE(gone);
}

TEST(Sweep, DumpNoticeFollowsTheLocale) {
    Rig rig;
    const QByteArray saved = qgetenv("LC_ALL");
    qputenv("LC_ALL", "zh_CN.UTF-8");
    auto filter = rig.probe->_progressOnly();
    filter(QStringLiteral("==== x"));
    qputenv("LC_ALL", "en_US.UTF-8");
    filter(QStringLiteral("Done."));
    filter(QStringLiteral("===="));
    if (saved.isNull()) qunsetenv("LC_ALL"); else qputenv("LC_ALL", saved);
    EXPECT_EQ(rig.log, (QStringList{QString::fromUtf8("  已算出相机的工作方式;内容保存在采集包内"), "Done.", kNotice}));
}

// ---------------------------------------------------------------- outcomes

TEST(Sweep, TheNewestDirectArchiveIsSealedAndTheFolderDeleted) {
    Rig rig;
    rig.launcher(R"sh(
mkdir -p probe-out/deeper probe-out/x.tar.gz
printf old > old.tar.gz; touch -d '2020-01-01' old.tar.gz
printf new > probe-out/new.tar.gz; touch -d '2021-01-01' probe-out/new.tar.gz
printf caps > probe-out/CAPS.TAR.GZ; touch -d '2030-01-01' probe-out/CAPS.TAR.GZ
printf deep > probe-out/deeper/deep.tar.gz; touch -d '2030-01-01' probe-out/deeper/deep.tar.gz
touch -d '2030-01-01' probe-out/x.tar.gz
echo finished
exit 0
)sh");
    const Outcome o = rig.sweep(camera(QStringLiteral("03C3")));
    ASSERT_FALSE(o.failure) << o.failure->toStdString();
    const QString sealed = rig.workspace() + QStringLiteral("/new.tar.gz.sealed");
    EXPECT_EQ(o.result, sealed);
    EXPECT_EQ(rig.probe->bundle(), sealed);
    EXPECT_TRUE(QFileInfo(sealed).isFile());
    ASSERT_TRUE(rig.probe->unsealedBundle());
    EXPECT_EQ(*rig.probe->unsealedBundle(), QByteArray("new"));
    EXPECT_TRUE(rig.probe->failureContexts().isEmpty());
    EXPECT_TRUE(rig.scanFolders().isEmpty());
    EXPECT_FALSE(rig.probe->scanWork());
    EXPECT_FALSE(rig.probe->sweepRunning());
    EXPECT_EQ(rig.log, QStringList{"finished"});
}

// Archive names are bytes: one that is not UTF-8 is still the result, and
// what is named after it (the sealed file, the envelope's "bundle") is made
// from the name as shown.
struct ArchiveNameCase {
    const char* label;
    QByteArray relative;  // where the launcher leaves its archive, in the scan folder
    QString shown;        // its file name as shown
};

void PrintTo(const ArchiveNameCase& c, std::ostream* os) { *os << c.label; }

class SweepArchiveName : public ::testing::TestWithParam<ArchiveNameCase> {};

TEST_P(SweepArchiveName, IsSealedAsTheReport) {
    const ArchiveNameCase& c = GetParam();
    Rig rig;
    // The name goes through a file, so that the script holds no such bytes.
    writeFileNative(QFile::encodeName(rig.record()) + "/archive-name", c.relative);
    rig.launcher("mkdir -p probe-out\nprintf report > \"$(cat \"$TEST_RECORD/archive-name\")\"\nexit 0\n");
    const Outcome o = rig.sweep(camera(QStringLiteral("03C3")));
    ASSERT_FALSE(o.failure) << o.failure->toStdString();
    const QString sealed = rig.workspace() + QLatin1Char('/') + c.shown + QStringLiteral(".sealed");
    EXPECT_EQ(o.result, sealed);
    EXPECT_EQ(rig.probe->bundle(), sealed);
    EXPECT_TRUE(rig.probe->failureContexts().isEmpty());
    const OpenedEnvelope envelope = openSealedFile(sealed);
    EXPECT_EQ(envelope.header, QStringLiteral(R"({"kind":"local_camera_probe","bundle":"%1"})").arg(c.shown));
    EXPECT_EQ(envelope.payload, "report");
    ASSERT_TRUE(rig.probe->unsealedBundle());
    EXPECT_EQ(*rig.probe->unsealedBundle(), QByteArray("report"));
    EXPECT_TRUE(rig.scanFolders().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepArchiveName,
    ::testing::Values(ArchiveNameCase{"NotUtf8InProbeOut", "probe-out/\xffrun.tar.gz", QStringLiteral("\uFFFDrun.tar.gz")},
                      ArchiveNameCase{"Latin1InTheScanFolder", "caf\xe9.tar.gz", QStringLiteral("caf\uFFFD.tar.gz")}),
    [](const ::testing::TestParamInfo<ArchiveNameCase>& info) { return std::string(info.param.label); });

TEST(Sweep, ExitZeroWithoutAnArchiveSealsTheFolderAndCompletesWithNone) {
    Rig rig;
    rig.launcher(R"sh(
mkdir -p probe-out/deeper probe-out/x.tar.gz
printf caps > CAPS.TAR.GZ
printf deep > probe-out/deeper/deep.tar.gz
exit 0
)sh");
    const Outcome o = rig.sweep(camera(QStringLiteral("A0A0")));
    ASSERT_FALSE(o.failure) << o.failure->toStdString();
    EXPECT_FALSE(o.result);
    EXPECT_FALSE(rig.probe->bundle());
    ASSERT_EQ(rig.probe->failureContexts().size(), 1);
    EXPECT_TRUE(QFileInfo(rig.probe->failureContexts().at(0)).isFile());
    EXPECT_TRUE(rig.scanFolders().isEmpty());
}

struct FailedRunCase {
    const char* name;
    QByteArray script;
    QString head;    // text up to ". Sealed diagnostics: "
    bool sealed;     // a sealed file is named (else "none")
};

void PrintTo(const FailedRunCase& c, std::ostream* os) { *os << c.name; }

class SweepFailedRun : public ::testing::TestWithParam<FailedRunCase> {};

TEST_P(SweepFailedRun, EndsWithTheStatusAndTheSealedDiagnostics) {
    const FailedRunCase& c = GetParam();
    Rig rig;
    rig.launcher(c.script);
    const Outcome o = rig.sweep(camera(QStringLiteral("1618")));
    ASSERT_TRUE(o.failure);
    EXPECT_FALSE(rig.probe->bundle());
    EXPECT_TRUE(rig.scanFolders().isEmpty());
    EXPECT_FALSE(rig.probe->scanWork());
    EXPECT_FALSE(rig.probe->sweepRunning());
    if (c.sealed) {
        ASSERT_EQ(rig.probe->failureContexts().size(), 1);
        const QString file = rig.probe->failureContexts().at(0);
        EXPECT_EQ(*o.failure, stateError(c.head + ". Sealed diagnostics: " + file));
        EXPECT_TRUE(QFileInfo(file).isFile());
        EXPECT_TRUE(QFileInfo(file + ".unsent").isFile());
    } else {
        EXPECT_EQ(*o.failure, stateError(c.head + ". Sealed diagnostics: none"));
        EXPECT_TRUE(rig.probe->failureContexts().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepFailedRun,
    ::testing::Values(FailedRunCase{"ExitThree", "printf x > kept.tar.gz\nexit 3\n", "Camera scan failed (3)", true},
                      FailedRunCase{"KilledBySignal", "kill -KILL $$\n", "Camera scan failed (-9)", true},
                      FailedRunCase{"DeletesItsOwnFolder",
                                    // Once its marker is written: the sweep's own writing into the folder is not the case.
                                    "while [ ! -e .probe-pid ]; do sleep 0.01; done\nrm -rf \"$PROBE_OUT\"\nexit 1\n",
                                    "Camera scan failed (1)", false}),
    [](const ::testing::TestParamInfo<FailedRunCase>& info) { return std::string(info.param.name); });

// What the launcher sees: program, argument, folder, markers and environment.
struct LaunchCase {
    const char* name;
    Attached cam;
    bool probeTools;
    QStringList vendorProbes;                         // files in build/ (all four when empty)
    QList<std::pair<QString, QString>> inherited;     // environment of the application
    QStringList expectedEnv;                          // the five names, as recorded
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class SweepLaunch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(SweepLaunch, LauncherGetsItsCommandFolderMarkersAndEnvironment) {
    const LaunchCase& c = GetParam();
    Rig rig(c.inherited);
    if (!c.vendorProbes.isEmpty()) {
        for (const char* p : {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}) QFile::remove(rig.tools.path() + "/build/" + p);
        for (const QString& p : c.vendorProbes) writeFile(rig.tools.path() + "/build/" + p, "probe\n");
    }
    if (c.probeTools) {
        rig.tools.addScript("ProbeTools", R"sh(#!/bin/bash
printf '%s\n' "$#" "$@" > "$TEST_RECORD/probetools"
exec /bin/bash "$(dirname "$0")/$1"
)sh");
    }
    rig.launcher(R"sh(
r="$TEST_RECORD"
while [ ! -e .probe-pid ]; do sleep 0.01; done
printf '%s\n' "$0" "$#" > "$r/argv"
pwd > "$r/pwd"
echo "$$" > "$r/pid"
ls -A > "$r/listing"
cp .owner-pid .probe-pid "$r/"
for v in PROBE_VENDOR PROBE_PRODUCT PROBE_USB_VENDOR PROBE_NAME PROBE_OUT; do
  if [ -n "${!v+set}" ]; then printf '%s=%s\n' "$v" "${!v}"; else printf '%s unset\n' "$v"; fi
done > "$r/env"
exit 0
)sh");
    const Outcome o = rig.sweep(c.cam);
    ASSERT_FALSE(o.failure) << o.failure->toStdString();

    const QString script = rig.tools.path() + "/probe_camera.sh";
    EXPECT_EQ(rig.recorded("argv"), script + "\n0\n");  // the script by its full path, no arguments
    if (c.probeTools) {
        EXPECT_EQ(rig.recorded("probetools"), "1\nprobe_camera.sh\n");
    }
    const QString folder = rig.recorded("pwd").trimmed();
    EXPECT_TRUE(folder.startsWith(rig.tmp() + "/quorel-camera-probe-scan-")) << folder.toStdString();
    EXPECT_EQ(rig.recorded("listing"), ".owner-pid\n.probe-pid\n");
    EXPECT_EQ(rig.recorded(".owner-pid"), QString::number(::getpid()));
    EXPECT_EQ(rig.recorded(".probe-pid"), rig.recorded("pid").trimmed());

    QStringList expected = c.expectedEnv;
    expected.replaceInStrings("<out>", folder);
    EXPECT_EQ(rig.recorded("env"), expected.join('\n') + '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepLaunch,
    ::testing::Values(
        LaunchCase{"ZwoThroughBash",
                   camera("03C3", "ASI120MM"),
                   false,
                   {},
                   {{"PROBE_VENDOR", "stale"}},
                   {"PROBE_VENDOR=zwo", "PROBE_PRODUCT=620A", "PROBE_USB_VENDOR=03C3", "PROBE_NAME=ASI120MM", "PROBE_OUT=<out>"}},
        LaunchCase{"ZwoWithoutANameThroughProbeTools",
                   camera("03C3", ""),
                   true,
                   {"asi_probe"},
                   {{"PROBE_NAME", "inherited"}},
                   {"PROBE_VENDOR=zwo", "PROBE_PRODUCT=620A", "PROBE_USB_VENDOR=03C3", "PROBE_NAME=", "PROBE_OUT=<out>"}},
        LaunchCase{"ToupTekWithOnlyTheQhyProbeKeepsAnInheritedName",
                   camera("0547", "Toup", "11B4"),
                   false,
                   {"qhy_probe"},
                   {{"PROBE_NAME", "inherited"}},
                   {"PROBE_VENDOR=touptek", "PROBE_PRODUCT=11B4", "PROBE_USB_VENDOR=0547", "PROBE_NAME=inherited", "PROBE_OUT=<out>"}},
        LaunchCase{"PlayerOneGetsNoName",
                   camera("A0A0", "Neptune"),
                   true,
                   {"p1_probe"},
                   {},
                   {"PROBE_VENDOR=playerone", "PROBE_PRODUCT=620A", "PROBE_USB_VENDOR=A0A0", "PROBE_NAME unset", "PROBE_OUT=<out>"}}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

TEST(Sweep, ALauncherThatCannotStartLeavesItsFolderSealed) {
    Rig rig;
    writeFile(rig.tools.path() + "/ProbeTools", "#!/bin/bash\nexit 0\n", false);  // present, not executable
    rig.launcher("exit 0\n");
    const Outcome o = rig.sweep(camera("03C3"));
    ASSERT_TRUE(o.failure);
    EXPECT_TRUE(o.processFailure) << o.failure->toStdString();
    EXPECT_TRUE(o.failure->contains(rig.tools.path() + "/ProbeTools")) << o.failure->toStdString();
    EXPECT_EQ(rig.probe->failureContexts().size(), 1);
    EXPECT_TRUE(rig.scanFolders().isEmpty());
    EXPECT_FALSE(rig.probe->scanWork());
}

// The stop's process listing and the sealing run their programs this way: a
// program that cannot be started must fail, not wait forever.
TEST(Sweep, AProgramThatCannotStartFails) {
    QTemporaryDir dir;
    writeFile(dir.path() + "/not-executable", "#!/bin/sh\n", false);
    for (const QString& program : {dir.path() + "/not-executable", dir.path() + "/missing"}) {
        ProcessSpec spec;
        spec.program = program;
        spec.environment = QProcessEnvironment::systemEnvironment();
        const std::exception_ptr error = failureOf(runProcess(spec));
        ASSERT_TRUE(error) << program.toStdString();
        EXPECT_TRUE(describeFailure(error).contains(program)) << describeFailure(error).toStdString();
    }
}

// ---------------------------------------------------------------- vendor checks

TEST(Sweep, VendorChecksStartNothing) {
    struct Case {
        Attached cam;
        QStringList vendorProbes;
        QString text;
    };
    const QString needs = QStringLiteral("This camera needs a vendor probe before it can be scanned on macOS.");
    const QString missing = QStringLiteral("The vendor probe for this camera is not included in this app.");
    const std::vector<Case> cases{
        {camera("1234"), {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}, needs},
        {camera("03c3"), {"asi_probe"}, needs},
        {camera("a0a0"), {"p1_probe"}, needs},
        {camera("A0A0"), {"asi_probe", "qhy_probe", "toup_probe"}, missing},
        {camera("1618"), {"toup_probe"}, missing},
        {camera("0547"), {}, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cam.vendor().toStdString() + " with " + c.vendorProbes.join(',').toStdString());
        Rig rig;
        // A probe that is missing lies there as a folder of its name, which does not count.
        for (const char* p : {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}) {
            QFile::remove(rig.tools.path() + "/build/" + p);
            if (!c.vendorProbes.contains(p)) QDir().mkpath(rig.tools.path() + "/build/" + p);
        }
        for (const QString& p : c.vendorProbes) writeFile(rig.tools.path() + "/build/" + p, "probe\n");
        rig.launcher("touch \"$TEST_RECORD/ran\"\nexit 0\n");
        const Outcome o = rig.sweep(c.cam);
        EXPECT_EQ(o.failure, stateError(c.text));
        EXPECT_TRUE(rig.scanFolders().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(rig.record() + "/ran"));
        EXPECT_FALSE(rig.probe->scanWork());
        EXPECT_FALSE(QFileInfo::exists(rig.workspace()));
    }
}

TEST(Sweep, ANewSweepForgetsTheLastBeforeItsChecksButNotWithoutTools) {
    Rig rig;
    rig.launcher("printf abc > r.tar.gz\nexit 0\n");
    const Outcome first = rig.sweep(camera("03C3"));
    ASSERT_TRUE(first.result);
    const std::shared_ptr<const QByteArray> held = rig.probe->unsealedBundle();
    ASSERT_TRUE(held);

    // Fails its checks, yet the last sweep's result is gone and its bytes wiped.
    const Outcome second = rig.sweep(camera("9999"));
    ASSERT_TRUE(second.failure);
    EXPECT_FALSE(rig.probe->bundle());
    EXPECT_FALSE(rig.probe->unsealedBundle());
    EXPECT_EQ(*held, QByteArray(3, '\0'));
    EXPECT_TRUE(QFileInfo(*first.result).isFile());

    // A failed run, a stop request, then no tools: nothing at all changes.
    rig.launcher("exit 5\n");
    ASSERT_TRUE(rig.sweep(camera("03C3")).failure);
    ASSERT_EQ(rig.probe->failureContexts().size(), 1);
    const QStringList contexts = rig.probe->failureContexts();
    ASSERT_FALSE(failureOf(rig.probe->stopActiveScan()));
    ASSERT_TRUE(rig.probe->stopRequested());
    ASSERT_TRUE(QDir().rename(rig.tools.path(), rig.tools.path() + ".away"));
    const Outcome none = rig.sweep(camera("03C3"));
    ASSERT_TRUE(QDir().rename(rig.tools.path() + ".away", rig.tools.path()));
    EXPECT_FALSE(none.failure);
    EXPECT_FALSE(none.result);
    EXPECT_EQ(rig.probe->failureContexts(), contexts);
    EXPECT_TRUE(rig.probe->stopRequested());
    EXPECT_TRUE(rig.scanFolders().isEmpty());
}

// ---------------------------------------------------------------- _newest

TEST(Sweep, NewestArchive) {
    QTemporaryDir dir;
    const QString scan = dir.path() + "/scan";
    const QString out = scan + "/probe-out";
    const QString outside = dir.path() + "/outside";
    Probe probe([](const QString&) {}, testConfig());
    auto newest = [&] {
        std::optional<QString> value;
        EXPECT_NO_THROW(value = run(probe._newest(scan)));
        return value;
    };
    constexpr qint64 t = 1'600'000'000;

    EXPECT_FALSE(newest()) << "no folder";
    QDir().mkpath(scan);
    QDir().mkpath(outside + "/dir.tar.gz");
    EXPECT_FALSE(newest()) << "empty folder, no probe-out";

    // Equal times keep the order found: the scan folder first, then probe-out.
    writeFile(out + "/a.tar.gz", "a");
    writeFile(scan + "/b.tar.gz", "b");
    setTime(out + "/a.tar.gz", t);
    setTime(scan + "/b.tar.gz", t);
    EXPECT_EQ(newest(), scan + "/b.tar.gz");

    // Times are compared in milliseconds: 0.4 ms apart is a tie, 1 ms is not.
    setTime(out + "/a.tar.gz", t, 400'000);
    EXPECT_EQ(newest(), scan + "/b.tar.gz");
    setTime(out + "/a.tar.gz", t, 1'000'000);
    EXPECT_EQ(newest(), out + "/a.tar.gz");

    // Links are followed: the target's time counts, and a link to a folder is no archive.
    writeFile(outside + "/old", "old");
    setTime(outside + "/old", t - 100);
    ASSERT_TRUE(QFile::link(outside + "/old", scan + "/link-old.tar.gz"));
    ASSERT_TRUE(QFile::link(outside + "/dir.tar.gz", scan + "/link-dir.tar.gz"));
    ASSERT_TRUE(QFile::link(outside + "/missing", scan + "/broken.tar.gz"));
    setTime(outside + "/dir.tar.gz", t + 100);
    EXPECT_EQ(newest(), out + "/a.tar.gz");
    writeFile(outside + "/new", "new");
    setTime(outside + "/new", t + 50);
    ASSERT_TRUE(QFile::link(outside + "/new", out + "/link-new.tar.gz"));
    setTime(out + "/link-new.tar.gz", t - 500);  // the link's own time does not count
    EXPECT_EQ(newest(), out + "/link-new.tar.gz");
}

// ---------------------------------------------------------------- stop

namespace {

// Children of the launcher: three trap SIGTERM and note each one they get,
// one (with its own child) ignores it, so only the kill pass ends them, and
// the clocked child (below) notes when the terminate pass reached it.
const QByteArray kStubbornTree = R"sh(
r="$TEST_RECORD"
trap 'exit 0' TERM
for i in 1 2 3; do
  ( trap 'echo TERM >> "$r/term.$BASHPID"' TERM; echo $BASHPID >> "$r/pids"; while :; do sleep 0.1; done ) </dev/null >/dev/null 2>&1 &
done
( trap '' TERM; ( echo $BASHPID >> "$r/pids"; exec sleep 1000 ) & echo $BASHPID >> "$r/pids"; wait ) </dev/null >/dev/null 2>&1 &
"$TEST_PYTHON" "$r/clocked.py" "$r" </dev/null >/dev/null 2>&1 &
while [ "$(cat "$r/pids" 2>/dev/null | wc -l)" -lt 5 ] || [ ! -e "$r/clocked" ]; do sleep 0.01; done
echo ready
while :; do sleep 0.1; done
)sh";

// Blocks SIGTERM, and once it has one notes a moment of the monotonic clock
// (in nanoseconds) from before it came: the start of the last wait that ended
// without it. It stays until SIGKILL ends it.
const QByteArray kClockedChild = R"py(
import os, signal, sys, time
record = sys.argv[1]
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
def note(name, text):
    with open(os.path.join(record, name + ".new"), "w") as f:
        f.write(text)
    os.rename(os.path.join(record, name + ".new"), os.path.join(record, name))
clear = time.monotonic_ns()
note("clocked", str(os.getpid()))
while True:
    started = time.monotonic_ns()
    if signal.sigtimedwait({signal.SIGTERM}, 0.002) is not None:
        break
    clear = started
note("before-term", str(clear))
while True:
    time.sleep(60)
)py";

// The interpreter that "python3" starts, looked up once so that the launchers
// start it directly: a version manager's stand-in for it may take a second to
// start on a busy machine.
QString pythonInterpreter() {
    static const QString path = [] {
        QProcess python;
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")});
        python.waitForFinished(-1);
        return QString::fromLocal8Bit(python.readAllStandardOutput()).trimmed();
    }();
    return path;
}

// When a process that is not ours ends, by the monotonic clock: its pidfd
// becomes readable then.
class EndWatch {
public:
    explicit EndWatch(qint64 pid) : m_fd(int(::syscall(SYS_pidfd_open, pid_t(pid), 0))) {
        if (m_fd < 0) return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            m_notifier->setEnabled(false);
            if (!m_endedAt) m_endedAt = std::chrono::steady_clock::now();
        });
    }
    ~EndWatch() {
        m_notifier.reset();
        if (m_fd >= 0) ::close(m_fd);
    }
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

    bool watching() const { return m_fd >= 0; }
    // Waits for the end; the cap only keeps a broken build from hanging.
    std::optional<std::chrono::steady_clock::time_point> endedAt() {
        QDeadlineTimer patience(20000);
        while (watching() && !m_endedAt && !patience.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return m_endedAt;
    }

private:
    int m_fd;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::optional<std::chrono::steady_clock::time_point> m_endedAt;
};

QList<qint64> recordedPids(const Rig& rig) {
    QList<qint64> pids;
    for (const QString& line : rig.recorded("pids").split('\n', Qt::SkipEmptyParts)) pids.append(line.toLongLong());
    return pids;
}

void expectStopped(const Rig& rig, const Outcome& o) {
    ASSERT_TRUE(o.failure);
    ASSERT_EQ(rig.probe->failureContexts().size(), 1);
    const QString file = rig.probe->failureContexts().at(0);
    EXPECT_EQ(*o.failure, stateError("Camera scan stopped. Sealed diagnostics: " + file));
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_TRUE(rig.scanFolders().isEmpty());
    EXPECT_FALSE(rig.probe->sweepRunning());
    EXPECT_FALSE(rig.probe->scanWork());
}

}  // namespace

// Several sweeps stopped side by side. Between a process's SIGTERM and its
// SIGKILL lie at least 2 seconds: measured from a moment before the SIGTERM
// reached it to a moment after it ended, which can only make the span look
// longer than it was, never shorter.
TEST(Stop, PressedTwiceWhileRunningEndsTheWholeTreeWithOnePassOfEachSignal) {
    constexpr int kSweeps = 5;
    struct Stopped {
        explicit Stopped(const QString& python) : rig({{QStringLiteral("TEST_PYTHON"), python}}) {}
        Rig rig;
        std::vector<QCoro::Task<void>> stops;
        std::unique_ptr<EndWatch> clockedEnd;
    };
    std::vector<std::unique_ptr<Stopped>> all;
    std::vector<QCoro::Task<std::optional<QString>>> sweeps;
    const QString python = pythonInterpreter();
    ASSERT_FALSE(python.isEmpty()) << "python3 is needed";
    for (int i = 0; i < kSweeps; ++i) {
        auto& s = *all.emplace_back(std::make_unique<Stopped>(python));
        s.rig.launcher(kStubbornTree);
        writeFile(s.rig.record() + "/clocked.py", kClockedChild);
        // How early a coarse timer fires depends on when it starts: the
        // presses are spread over most of a second.
        s.rig.onLog = [&s, i](const QString& line) {
            if (line != "ready") return;
            s.clockedEnd = std::make_unique<EndWatch>(s.rig.recorded("clocked").toLongLong());
            QTimer::singleShot(i * 170, [&s] {
                s.stops.push_back(s.rig.probe->stopActiveScan());
                // The second press comes while the first stop waits between its passes:
                // a second pass of SIGTERM would reach the children that survived the first.
                QTimer::singleShot(300, [&s] { s.stops.push_back(s.rig.probe->stopActiveScan()); });
            });
        };
        sweeps.push_back(s.rig.probe->sweep(camera("03C3")));
    }
    // All end before any is looked at, so that no check holds up the others' waits.
    std::vector<Outcome> outcomes;
    for (auto& sweep : sweeps) outcomes.push_back(Rig::finish(std::move(sweep)));
    for (int i = 0; i < kSweeps; ++i) {
        SCOPED_TRACE(i);
        Stopped& s = *all[i];
        // The launcher itself exits with 0 on SIGTERM: a stopped run all the same.
        expectStopped(s.rig, outcomes[i]);
        ASSERT_EQ(s.stops.size(), 2u);
        for (auto& stop : s.stops) {
            EXPECT_TRUE(stop.isReady());
            EXPECT_FALSE(failureOf(std::move(stop)));
        }

        const QList<qint64> pids = recordedPids(s.rig);
        ASSERT_EQ(pids.size(), 5);
        for (const qint64 pid : pids) EXPECT_FALSE(processOutlives(pid)) << pid;
        // One SIGTERM pass: each trapping child noted exactly one.
        int noted = 0;
        for (const qint64 pid : pids) {
            const QString file = s.rig.record() + "/term." + QString::number(pid);
            if (!QFileInfo::exists(file)) continue;
            ++noted;
            EXPECT_EQ(s.rig.recorded("term." + QString::number(pid)), "TERM\n") << pid;
        }
        EXPECT_EQ(noted, 3);

        ASSERT_TRUE(s.clockedEnd && s.clockedEnd->watching());
        const std::optional<std::chrono::steady_clock::time_point> ended = s.clockedEnd->endedAt();
        ASSERT_TRUE(ended) << "the clocked child outlived the stop";
        const std::chrono::nanoseconds beforeTerm(s.rig.recorded("before-term").toLongLong());
        ASSERT_GT(beforeTerm.count(), 0) << "the terminate pass never reached the clocked child";
        EXPECT_GE(ended->time_since_epoch() - beforeTerm, std::chrono::seconds(2));
    }
}

TEST(Stop, BeforeTheLauncherStartedStopsItRightAfterTheStart) {
    Rig rig;
    rig.launcher("echo started\nwhile :; do sleep 0.1; done\n");
    auto sweep = rig.probe->sweep(camera("03C3"));
    // The launcher is still starting; the scan folder is there.
    ASSERT_FALSE(rig.probe->sweepRunning());
    ASSERT_TRUE(rig.probe->scanWork());
    auto stop = rig.probe->stopActiveScan();
    EXPECT_TRUE(stop.isReady()) << "only the flag is set";
    EXPECT_FALSE(failureOf(std::move(stop)));
    expectStopped(rig, Rig::finish(std::move(sweep)));
}

TEST(Stop, AfterTheExitOnlyTheFlagIsSet) {
    // During the sealing of a failed run: the run reports the stop.
    {
        Rig rig;
        rig.launcher("echo hello\nexit 3\n");
        bool seen = false, stopped = false;
        rig.onLog = [&](const QString&) { seen = true; };
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (stopped || !seen || rig.probe->sweepRunning() || !rig.probe->scanWork()) return;
            auto stop = rig.probe->stopActiveScan();
            EXPECT_TRUE(stop.isReady());
            stopped = true;
        });
        poll.start(1);
        const Outcome o = rig.sweep(camera("03C3"));
        poll.stop();
        ASSERT_TRUE(stopped) << "the sealing ended before the poll saw it";
        expectStopped(rig, o);
    }
    // After the sweep, and with no sweep at all: completes at once, and the
    // next sweep clears the flag.
    {
        Rig rig;
        auto stop = rig.probe->stopActiveScan();
        EXPECT_TRUE(stop.isReady());
        EXPECT_FALSE(failureOf(std::move(stop)));
        EXPECT_TRUE(rig.probe->stopRequested());
        EXPECT_FALSE(rig.probe->bundle());
        EXPECT_TRUE(rig.probe->failureContexts().isEmpty());

        rig.launcher("printf abc > r.tar.gz\nexit 0\n");
        const Outcome o = rig.sweep(camera("03C3"));
        ASSERT_TRUE(o.result) << (o.failure ? o.failure->toStdString() : "");
        EXPECT_FALSE(rig.probe->stopRequested());

        stop = rig.probe->stopActiveScan();
        EXPECT_TRUE(stop.isReady());
        EXPECT_FALSE(failureOf(std::move(stop)));
        EXPECT_EQ(rig.probe->bundle(), o.result);
        EXPECT_TRUE(QFileInfo(*o.result).isFile());
    }
}
