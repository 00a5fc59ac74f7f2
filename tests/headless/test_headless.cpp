// The unattended run end to end: the driver runs as a child process against
// fake probe tools, a HOME of its own and the fake catalogue server, which
// answers from this process while the test waits for the child.
#include "support/fake_catalogue.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcoroprocess.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace zerafin;
using namespace zerafin::test;

namespace {

struct DriverRun {
    int status = -1;
    QStringList lines;  // standard output, one entry per line
    QByteArray out;
    QByteArray err;
};

QCoro::Task<DriverRun> runChild(QString program, QProcessEnvironment env, QString workingFolder,
                                QStringList arguments = {}) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    co_await qCoro(process).waitForFinished(std::chrono::minutes(3));
    DriverRun run;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    QString text = QString::fromUtf8(run.out);
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    if (!text.isEmpty()) run.lines = text.split(QLatin1Char('\n'));
    co_return run;
}

// Three cameras: a ZWO camera the catalogue knows, a QHY camera it does not
// know, and one whose lookup fails.
const QByteArray kThreeCameras = R"({"cameras":[
 {"maker":"ZWO","product_name":"ASI120MM Mini","vendor":"03C3","product":"120A","answers":true,"usb":2},
 {"maker":"QHYCCD","product_name":"","vendor":"1618","product":"C184","answers":false,"usb":3},
 {"maker":"Odd","product_name":"Cam","vendor":"ABCD","product":"0001","answers":true}
]})";

const QStringList kThreeCameraLines{
    "scan: 3 camera(s)",
    "  ZWO ASI120MM Mini  known=ASI120MM  answers=true  usb2",
    "  QHYCCD 1618:C184  known=-  answers=false  usb3",
    "  Odd Cam  known=-  answers=true  usb0",
};

// A launcher that prints progress with one dump and leaves an archive.
const QByteArray kGoodLauncher = R"(#!/bin/bash
echo "probe: starting $PROBE_VENDOR"
echo "==== register dump"
echo "reg 1 = 2"
echo "Done. dumped"
printf 'archive of %s' "$PROBE_VENDOR" > "$PROBE_OUT/probe-$PROBE_VENDOR.tar.gz"
exit 0
)";

std::unique_ptr<FakeCatalogue> makeServer() {
#ifdef ZERAFIN_BUILT_IN_PORT
    // The program under test talks to the catalogue address built into it. Another
    // run of these tests on the same machine may hold the port for a while: wait.
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<FakeCatalogue>(FakeCatalogue::Mode::Plain, quint16(ZERAFIN_BUILT_IN_PORT));
        } catch (const std::runtime_error&) {
            if (attempt >= 600) throw;
            QThread::msleep(200);
        }
    }
#else
    return std::make_unique<FakeCatalogue>();
#endif
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        tools.setScanner(kThreeCameras);
        tools.addScript("build/asi_probe", "#!/bin/sh\nexit 0\n");
        tools.addScript("build/qhy_probe", "#!/bin/sh\nexit 0\n");
        tools.addScript("probe_camera.sh", kGoodLauncher);
        server.handler = [this](const SeenRequest& request) {
            if (request.target.startsWith("/classes/AstroCamera")) {
                if (request.target.contains("%22vendor%22%3A963%2C")) return Reply{200, R"({"results":[{"model":"ASI120MM"}]})"};
                if (request.target.contains("%22vendor%22%3A5656%2C")) return Reply{200, R"({"results":[]})"};
                return Reply{.drop = true};
            }
            if (request.target.startsWith("/files/")) {
                return Reply{201, R"({"name":"stored.sealed","url":"https://files.example/stored.sealed"})"};
            }
            return reportReply;
        };
    }

    QProcessEnvironment environment(const QList<std::pair<QString, QString>>& extra = {}) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& name : env.keys()) {
            if (name.startsWith(QStringLiteral("QUOREL_PROBE_"))) env.remove(name);
        }
        env.insert("QUOREL_PROBE_AUTORUN", "1");
        env.insert("HOME", home.path());
        env.insert("QUOREL_PROBE_TOOLS", tools.path());
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("ZERAFIN_TEST_SERVER", server.baseUrl());
        for (const auto& [name, value] : extra) env.insert(name, value);
        return env;
    }

    DriverRun runDriver(const QList<std::pair<QString, QString>>& extra = {},
                        const QString& program = QStringLiteral(ZERAFIN_HEADLESS_DRIVER),
                        const QString& workingFolder = QString()) {
        DriverRun run = QCoro::waitFor(runChild(program, environment(extra), workingFolder));
        EXPECT_EQ(run.err, QByteArray()) << "nothing goes to standard error";
        return run;
    }

    QString workspace() const { return home.path() + "/Library/Application Support/QuorelCameraProbe"; }

    QList<SeenRequest> requestsTo(const QByteArray& prefix) const {
        QList<SeenRequest> found;
        for (const SeenRequest& r : server.requests) {
            if (r.target.startsWith(prefix)) found.append(r);
        }
        return found;
    }

    ToolsFolder tools;
    QTemporaryDir home;
    std::unique_ptr<FakeCatalogue> serverHolder = makeServer();
    FakeCatalogue& server = *serverHolder;
    Reply reportReply{200, R"({"result":{"objectId":"abc123"}})"};
};

TEST_F(Headless, NoCameraWritesOnlyTheCountAndFails) {
    tools.setScanner(R"({"cameras":[]})");
    const DriverRun run = runDriver();
    EXPECT_EQ(run.lines, QStringList{"scan: 0 camera(s)"});
    EXPECT_EQ(run.status, 1);
}

// A number too large for a double is told like any other bad JSON, naming
// the scanner's answer.
TEST_F(Headless, ANumberOutOfRangeFromTheScannerFailsInPlainWords) {
    tools.setScanner(R"({"cameras":[{"maker":"ZWO","usb":1e400}]})");
    const DriverRun run = runDriver();
    EXPECT_EQ(run.lines,
              QStringList{"FAILED: FormatException: the USB scanner's answer (the number 1e400 is too large)"});
    EXPECT_EQ(run.status, 1);
}

// A long line goes out whole, written in pieces: characters of two UTF-16
// units, behind an odd start, straddle the pieces' ends.
TEST_F(Headless, ALongLineIsWrittenWhole) {
    tools.addScript("probe_camera.sh", "#!/bin/bash\ns=$(printf '\\xf0\\x9d\\x84\\x9e%.0s' {1..40000})\n"
                                       "echo \"a$s\"\nprintf archive > \"$PROBE_OUT/probe.tar.gz\"\nexit 0\n");
    const DriverRun run = runDriver();
    QString expected = QStringLiteral("    a");
    for (int i = 0; i < 40000; ++i) expected += QString::fromUtf8("\xf0\x9d\x84\x9e");
    ASSERT_GE(run.lines.size(), 6) << run.out.left(2000).toStdString();
    EXPECT_TRUE(run.lines[5] == expected) << run.lines[5].left(100).toStdString();
    EXPECT_EQ(run.status, 0);
}

TEST_F(Headless, MissingToolsFailBeforeTheEventLoopRuns) {
    // A copy of the driver far from any tools folder of the build tree; the
    // scan then fails before anything has waited.
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.path() + "/driver";
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZERAFIN_HEADLESS_DRIVER), copy));
    const DriverRun run = runDriver({{"QUOREL_PROBE_TOOLS", elsewhere.path() + "/none"}}, copy);
    EXPECT_EQ(run.lines, QStringList{"FAILED: Exception: the probe tools are missing from this app"});
    EXPECT_EQ(run.status, 1);
}

TEST_F(Headless, PicksTheFirstCameraOfTheAskedVendorElseTheFirst) {
    struct Case {
        const char* name;
        std::optional<QString> pick;
        QString swept;
    };
    const QList<Case> cases{
        {"unset", std::nullopt, "ZWO ASI120MM Mini"},
        {"zwo", QStringLiteral("zwo"), "ZWO ASI120MM Mini"},
        {"qhy is second", QStringLiteral("qhy"), "QHYCCD 1618:C184"},
        {"tags are lower case", QStringLiteral("QHY"), "ZWO ASI120MM Mini"},
        {"no such camera", QStringLiteral("touptek"), "ZWO ASI120MM Mini"},
        {"empty", QString(), "ZWO ASI120MM Mini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<std::pair<QString, QString>> extra;
        if (c.pick) extra.append({"QUOREL_PROBE_PICK", *c.pick});
        const DriverRun run = runDriver(extra);
        ASSERT_GE(run.lines.size(), 5) << run.out.toStdString();
        EXPECT_EQ(run.lines.mid(0, 4), kThreeCameraLines);
        EXPECT_EQ(run.lines[4], "sweeping " + c.swept);
        EXPECT_EQ(run.status, 0) << run.out.toStdString();
    }
}

TEST_F(Headless, SweepWithoutSendingWritesEveryLine) {
    // Only "1" sends.
    for (const std::optional<QString>& send : {std::optional<QString>(), std::optional<QString>("true")}) {
        SCOPED_TRACE(send.value_or("unset").toStdString());
        // A fresh workspace, so the bundle gets its plain name again.
        QDir(workspace()).removeRecursively();
        QList<std::pair<QString, QString>> extra;
        if (send) extra.append({"QUOREL_PROBE_SEND", *send});
        const DriverRun run = runDriver(extra);
        const QString bundle = workspace() + "/probe-zwo.tar.gz.sealed";
        ASSERT_TRUE(QFileInfo(bundle).isFile());
        QStringList expected = kThreeCameraLines;
        expected << "sweeping ZWO ASI120MM Mini"
                 << "    probe: starting zwo"
                 // The dump notice begins with two blanks of its own.
                 << "      worked out what the camera does; kept inside the bundle"
                 << "    Done. dumped"
                 << "bundle: " + bundle + " (" + QString::number(QFileInfo(bundle).size()) + " bytes)"
                 << "not sent (set QUOREL_PROBE_SEND=1 to send)";
        EXPECT_EQ(run.lines, expected);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(requestsTo("/files/").isEmpty());
        EXPECT_TRUE(requestsTo("/functions/").isEmpty());
    }
}

TEST_F(Headless, SendsTheReportAndWritesItsId) {
    struct Case {
        const char* name;
        std::optional<QString> email;
        QByteArray bodyStart;
    };
    const QList<Case> cases{
        {"with an e-mail address", QStringLiteral("tester@example.com"), R"({"name":"","email":"tester@example.com",)"},
        {"without one", std::nullopt, R"({"name":"","email":"",)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.requests.clear();
        QDir(workspace()).removeRecursively();
        QList<std::pair<QString, QString>> extra{{"QUOREL_PROBE_SEND", "1"}};
        if (c.email) extra.append({"QUOREL_PROBE_EMAIL", *c.email});
        const DriverRun run = runDriver(extra);
        ASSERT_FALSE(run.lines.isEmpty());
        EXPECT_EQ(run.lines.last(), "sent: CardIdeas abc123");
        EXPECT_EQ(run.lines[run.lines.size() - 2].left(8), "bundle: ");
        EXPECT_EQ(run.status, 0);
        const QList<SeenRequest> uploads = requestsTo("/files/");
        ASSERT_EQ(uploads.size(), 1);
        EXPECT_EQ(uploads[0].target, "/files/probe-zwo.tar.gz.sealed");
        const QList<SeenRequest> reports = requestsTo("/functions/submitFeedbackEntry");
        ASSERT_EQ(reports.size(), 1);
        EXPECT_TRUE(reports[0].body.startsWith(c.bodyStart)) << reports[0].body.toStdString();
    }
}

// Two runs with one HOME whose probes leave archives of one name: the second
// run's sealed file is numbered before the extensions, its upload is named
// after it, and the first run's file stays as it was.
TEST_F(Headless, ASecondRunOfTheSameArchiveNameSendsItUnderItsNumberedName) {
    ASSERT_EQ(runDriver().status, 0);
    const QString first = workspace() + "/probe-zwo.tar.gz.sealed";
    const QByteArray firstBytes = readFile(first);
    ASSERT_FALSE(firstBytes.isEmpty());

    const DriverRun run = runDriver({{"QUOREL_PROBE_SEND", "1"}});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    ASSERT_GE(run.lines.size(), 2);
    const QString second = workspace() + "/probe-zwo-2.tar.gz.sealed";
    EXPECT_TRUE(run.lines[run.lines.size() - 2].startsWith("bundle: " + second + " (")) << run.out.toStdString();
    const QList<SeenRequest> uploads = requestsTo("/files/");
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0].target, "/files/probe-zwo-2.tar.gz.sealed");
    EXPECT_EQ(readFile(first), firstBytes);
}

// Relative TMPDIR and tools folder are taken against the program's working
// folder: the launcher, which runs in its scan folder, gets absolute paths
// and leaves its archive where the program finds it.
TEST_F(Headless, RelativeFoldersReachTheLauncherAbsolute) {
    tools.addScript("probe_camera.sh", R"(#!/bin/bash
for p in "$PROBE_OUT" "$0"; do
  case "$p" in /*) ;; *) echo "relative: $p"; exit 9;; esac
done
printf archive > "$PROBE_OUT/probe.tar.gz"
)");
    QTemporaryDir work;
    QDir().mkpath(work.path() + "/tmp");
    const QString relativeTools = QDir(work.path()).relativeFilePath(tools.path());
    struct Case {
        const char* tmpdir;
        QString tools;
    };
    const QList<Case> cases{{"tmp", tools.path()}, {"./tmp/", tools.path()}, {"tmp", relativeTools}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tmpdir) + " " + c.tools.toStdString());
        // A fresh workspace, so the bundle gets its plain name again.
        QDir(workspace()).removeRecursively();
        const DriverRun run =
            runDriver({{"TMPDIR", c.tmpdir}, {"QUOREL_PROBE_TOOLS", c.tools}}, QStringLiteral(ZERAFIN_HEADLESS_DRIVER), work.path());
        ASSERT_GE(run.lines.size(), 2) << run.out.toStdString();
        EXPECT_TRUE(run.lines[run.lines.size() - 2].startsWith("bundle: " + workspace() + "/probe.tar.gz.sealed ("))
            << run.out.toStdString();
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(QDir(work.path() + "/tmp").isEmpty()) << "the scan folder is gone";
    }
}

// The run where it really runs: a reader that quits after the first line, no
// display and no runtime folder, no locale variable. Each ends with its own
// status, writes nothing to standard error, leaves nothing in TMPDIR and no
// readable file behind; the launcher gets the default SIGPIPE disposition.
TEST_F(Headless, BareSurroundingsEndWithTheRunsOwnStatus) {
    tools.addScript("probe_camera.sh", R"(#!/bin/bash
ignored=$(awk '/^SigIgn/{print $2}' /proc/$$/status)
if (( 0x$ignored & 0x1000 )); then echo "SIGPIPE ignored"; exit 3; fi
mkdir -p "$PROBE_OUT/probe-out"
for i in 1 2 3 4 5 6; do echo "progress $i"; sleep 0.05; done
echo readable > "$PROBE_OUT/probe-out/notes.txt"
printf archive > "$PROBE_OUT/probe-out/probe.tar.gz"
)");
    // A product id that is not hexadecimal asks the catalogue nothing: no
    // socket of the toolkit's has changed the process's SIGPIPE disposition.
    tools.setScanner(R"({"cameras":[{"maker":"ZWO","product_name":"ASI","vendor":"03C3","product":"zzzz"}]})");
    const QStringList bare{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE"};
    const QStringList noLocale{"LC_ALL", "LC_MESSAGES", "LANG"};
    struct Case {
        const char* name;
        bool readerQuits;  // standard output is a pipe whose reader quits after one line
        QStringList unset;
        QByteArray locale;  // of the report, when sent
    };
    const QList<Case> cases{
        {"reader quits", true, {}, {}},
        {"reader quits, sending", true, {}, "C.UTF-8"},
        {"no display, no runtime folder", false, bare, {}},
        {"no display, reader quits", true, bare, {}},
        {"no locale variable", false, noLocale, "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.requests.clear();
        QDir(workspace()).removeRecursively();
        QTemporaryDir tmp;
        QProcessEnvironment env = environment({{"TMPDIR", tmp.path()}});
        for (const QString& name : c.unset) env.remove(name);
        if (!c.locale.isEmpty()) env.insert("QUOREL_PROBE_SEND", "1");
        if (c.locale == "C.UTF-8") env.insert("LC_ALL", "C.UTF-8");
        const QString program = QStringLiteral(ZERAFIN_HEADLESS_DRIVER);
        const DriverRun run =
            c.readerQuits
                ? QCoro::waitFor(runChild("/bin/bash", env, {},
                                          {"-c", R"("$0" | head -n 1 >/dev/null; exit "${PIPESTATUS[0]}")", program}))
                : QCoro::waitFor(runChild(program, env, {}));
        EXPECT_EQ(run.err, QByteArray()) << "nothing goes to standard error";
        EXPECT_EQ(run.status, 0) << run.out.toStdString();
        if (!c.readerQuits) {
            EXPECT_EQ(run.lines.value(0), "scan: 1 camera(s)");
        }
        EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        EXPECT_EQ(QDir(workspace()).entryList(QDir::Files), QStringList{"probe.tar.gz.sealed"});
        if (!c.locale.isEmpty()) {
            const QList<SeenRequest> reports = requestsTo("/functions/submitFeedbackEntry");
            ASSERT_EQ(reports.size(), 1);
            const QByteArray locale = c.locale == "C.UTF-8" ? QByteArray("C") : c.locale;
            EXPECT_TRUE(reports[0].body.contains(R"("locale":")" + locale + R"(",)")) << reports[0].body.toStdString();
        }
    }
}

TEST_F(Headless, FailuresEndWithTheirDescriptionAndStatusOne) {
    struct Case {
        const char* name;
        QByteArray launcher;
        std::optional<Reply> report;
        QString lastLineStart;
    };
    const QList<Case> cases{
        {"failed sweep", "#!/bin/bash\necho \"probe: giving up\"\nexit 3\n", std::nullopt,
         "FAILED: Bad state: Camera scan failed (3). Sealed diagnostics: " + workspace() + "/quorel-camera-probe-scan-"},
        {"no bundle", "#!/bin/bash\necho \"probe: nothing\"\nexit 0\n", std::nullopt, "FAILED: no bundle was produced"},
        {"failed send", kGoodLauncher, Reply{500, "oops"}, "FAILED: Exception: report 500: oops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools.addScript("probe_camera.sh", c.launcher);
        if (c.report) reportReply = *c.report;
        const DriverRun run = runDriver({{"QUOREL_PROBE_SEND", "1"}});
        ASSERT_GE(run.lines.size(), 6) << run.out.toStdString();
        EXPECT_EQ(run.lines.mid(0, 5), kThreeCameraLines + QStringList{"sweeping ZWO ASI120MM Mini"});
        EXPECT_TRUE(run.lines.last().startsWith(c.lastLineStart)) << run.lines.last().toStdString();
        EXPECT_EQ(run.status, 1);
    }
    // The report that was refused leaves its bundle sealed on disk.
    EXPECT_TRUE(QFileInfo(workspace() + "/probe-zwo.tar.gz.sealed").isFile());
}

}  // namespace
