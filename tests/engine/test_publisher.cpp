// The catalogue publisher run and the Python discovery, with fake
// interpreters and fake publisher scripts that are real processes.
//
// The discovery happens once per process. This program settles it at its
// start with a fake interpreter (the application's resources launcher) for
// the publisher tests; each discovery scenario runs in a fresh child process
// of this same program, so that it meets a discovery that has not run yet.

#include "engine/failure.h"
#include "engine/probe.h"
#include "support/failure_of.h"
#include "support/fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using namespace zerafin;
using zerafin::test::Caught;
using zerafin::test::describe;
using zerafin::test::failureOf;
using zerafin::test::readFile;
using zerafin::test::run;
using zerafin::test::writeFile;

namespace {

const char kScenarioVariable[] = "ZERAFIN_DISCOVERY_SCENARIO";
const QString kLogVariable = QStringLiteral("FAKE_PYTHON_LOG");

bool inScenario() { return qEnvironmentVariableIsSet(kScenarioVariable); }

// What a publication printed; a failure fails the test instead of hanging it.
QString published(QCoro::Task<QString>&& task) {
    QString text;
    auto guarded = [](QCoro::Task<QString> inner, QString& out) -> QCoro::Task<Caught> {
        try {
            out = co_await std::move(inner);
        } catch (...) {
            co_return Caught{std::current_exception()};
        }
        co_return Caught{};
    };
    if (const std::exception_ptr error = QCoro::waitFor(guarded(std::move(task), text)).error) {
        ADD_FAILURE() << "publishRow failed: " << qPrintable(describeFailure(error));
    }
    return text;
}

// A stand-in interpreter: answers the version check with `answer` and runs a
// script given to it with /bin/sh. Each use is logged to $FAKE_PYTHON_LOG.
QByteArray fakeInterpreter(const QByteArray& answer) {
    return "#!/bin/sh\n"
           "name=$(basename \"$0\")\n"
           "if [ \"$1\" = \"-c\" ]; then\n"
           "  [ -n \"$FAKE_PYTHON_LOG\" ] && echo \"check $name $2\" >> \"$FAKE_PYTHON_LOG\"\n"
           "  printf '" +
           answer +
           "'\n"
           "  echo 'not for the check' >&2\n"
           "  exit 7\n"
           "fi\n"
           "[ -n \"$FAKE_PYTHON_LOG\" ] && echo \"run $name\" >> \"$FAKE_PYTHON_LOG\"\n"
           "exec /bin/sh \"$@\"\n";
}

// An application laid out as on the Mac: <root>/MacOS/Zerafin, with the
// resources launcher at <root>/Resources/tools/ProbeTools when asked for.
class FakeApp {
public:
    QString executable() const { return m_dir.path() + QStringLiteral("/App/MacOS/Zerafin"); }
    QString launcher() const { return m_dir.path() + QStringLiteral("/App/Resources/tools/ProbeTools"); }
    QString bin() const { return m_dir.path() + QStringLiteral("/bin"); }
    QString log() const { return m_dir.path() + QStringLiteral("/python.log"); }
    QString path() const { return m_dir.path(); }

    FakeApp() {
        writeFile(executable(), "#!/bin/sh\n", true);
        QDir().mkpath(bin());
        // The search path holds only this folder: the tools the fake scripts
        // use, and no Python but the fakes a test puts there.
        for (const char* tool : {"basename", "dirname", "cat", "sleep", "head", "tr", "wc"}) {
            const QString found = QStandardPaths::findExecutable(QString::fromLatin1(tool));
            if (!found.isEmpty()) QFile::link(found, bin() + QLatin1Char('/') + QString::fromLatin1(tool));
        }
    }
    void addLauncher(const QByteArray& answer) { writeFile(launcher(), fakeInterpreter(answer), true); }
    void addOnPath(const QString& name, const QByteArray& answer) {
        writeFile(bin() + QLatin1Char('/') + name, fakeInterpreter(answer), true);
    }
    QStringList logLines() const {
        if (!QFileInfo::exists(log())) return {};
        return QString::fromUtf8(readFile(log())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The application's settings: this layout, the given tools folder, and a
    // search path holding only this app's own "bin".
    Config config(const QString& tools, const QString& home) const {
        Config c = test::testConfig(QStringLiteral("http://127.0.0.1:9"), tools, home);
        c.executablePath = executable();
        c.pythonDownloadUrl = QStringLiteral("https://python.test/download");
        c.environment->insert(QStringLiteral("PATH"), bin());
        c.environment->insert(kLogVariable, log());
        return c;
    }

private:
    QTemporaryDir m_dir;
};

// The app whose launcher this process's discovery found.
FakeApp& sharedApp() {
    static FakeApp app;
    return app;
}

class SettleDiscovery : public ::testing::Environment {
public:
    void SetUp() override {
        if (inScenario()) return;
        sharedApp().addLauncher("3\\n");
        QTemporaryDir home;
        const std::optional<QStringList> python = _python(sharedApp().config({}, home.path()));
        ASSERT_EQ(python, QStringList{sharedApp().launcher()});
    }
};

[[maybe_unused]] ::testing::Environment* const settleDiscovery =
    ::testing::AddGlobalTestEnvironment(new SettleDiscovery);

// A Probe over a fake app and a tools folder, with a completed sweep at hand.
class Publishing {
public:
    explicit Publishing(const FakeApp& app) : m_config(app.config(m_tools.path(), m_home.path())) {
        m_probe = std::make_unique<Probe>([](const QString&) {}, m_config);
    }

    Probe& probe() { return *m_probe; }
    const Config& config() const { return m_config; }
    const test::ToolsFolder& tools() const { return m_tools; }
    QString home() const { return m_home.path(); }

    // Seals a completed sweep whose archive holds `archive`.
    void completeSweep(const QByteArray& archive) {
        const QString folder = m_home.path() + QStringLiteral("/quorel-camera-probe-scan-t");
        const QString file = folder + QStringLiteral("/camera.tar.gz");
        writeFile(file, archive);
        run(m_probe->protectCompletedBundle(file, folder));
    }

    // The publisher script, run by the interpreter (here: by /bin/sh).
    void setPublisher(const QByteArray& body) { m_tools.addScript(QStringLiteral("publish_camera.py"), "#!/bin/sh\n" + body); }

private:
    test::ToolsFolder m_tools;
    QTemporaryDir m_home;
    Config m_config;
    std::unique_ptr<Probe> m_probe;
};

// ---------------------------------------------------------------------------
// The publisher run (discovery settled at start)

class Publisher : public ::testing::Test, public Publishing {
protected:
    Publisher() : Publishing(sharedApp()) {}
};

struct OutputCase {
    const char* label;
    QByteArray out;
    QByteArray err;
    int status;
    bool fails;
    const char* text;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

class PublisherOutput : public Publisher, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(PublisherOutput, IsStandardOutputThenStandardErrorTrimmed) {
    const OutputCase& c = GetParam();
    writeFile(tools().path() + "/out.txt", c.out);
    writeFile(tools().path() + "/err.txt", c.err);
    // Error output first: the order of the result does not come from timing.
    setPublisher("d=$(dirname \"$0\")\ncat > /dev/null\ncat \"$d/err.txt\" >&2\nsleep 0.1\ncat \"$d/out.txt\"\nexit " +
                 QByteArray::number(c.status) + "\n");
    completeSweep("archive");
    if (!c.fails) {
        EXPECT_EQ(published(probe().publishRow("token", "Ann")), QString::fromUtf8(c.text));
        return;
    }
    const auto [kind, description] = describe(failureOf(probe().publishRow("token", "Ann")));
    EXPECT_EQ(kind, Failure::Kind::State);
    EXPECT_EQ(description, QStringLiteral("Bad state: ") + QString::fromUtf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublisherOutput,
    ::testing::Values(OutputCase{"ab", "a", "b", 0, false, "ab"},
                      OutputCase{"trimmedAtBothEndsOnly", " \na\n", "b\n\n", 0, false, "a\nb"},
                      OutputCase{"onlyBlankLines", "\n\n", " \n", 0, false, ""},
                      OutputCase{"silentFailure", "", "", 1, true, ""},
                      OutputCase{"failureText", "row refused\n", "HTTP 403\n", 2, true, "row refused\nHTTP 403"},
                      OutputCase{"utf8", "caméra ", "相机", 0, false, "caméra 相机"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Publisher, GetsTheScriptTheTokenTheUploaderAndTheArchive) {
    QByteArray archive;
    for (int i = 0; i < 300000; ++i) archive.append(char(i * 7 % 251));
    const QString seen = home() + "/seen";
    setPublisher("{ echo \"$0\"; echo \"$#\"; echo \"$1\"; echo \"token=$B4A_SESSION_TOKEN\";\n"
                 "  echo \"uploader=${PROBE_UPLOADER-unset}\"; pwd; } > '" +
                 seen.toUtf8() + "'\ncat > '" + seen.toUtf8() + ".in'\necho published\n");
    // A token from outside is replaced, not kept.
    Config c = config();
    c.environment->insert("B4A_SESSION_TOKEN", "stale");
    c.environment->remove("PROBE_UPLOADER");
    Probe probe([](const QString&) {}, c);
    const QString folder = home() + "/quorel-camera-probe-scan-u";
    writeFile(folder + "/camera.tar.gz", archive);
    run(probe.protectCompletedBundle(folder + "/camera.tar.gz", folder));

    EXPECT_EQ(published(probe.publishRow("r:session", "")), "published");
    const QStringList lines = QString::fromUtf8(readFile(seen)).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, (QStringList{tools().path() + "/publish_camera.py", "1", "--from-tar-stdin", "token=r:session",
                                  "uploader=", QDir::currentPath()}));
    EXPECT_EQ(readFile(seen + ".in"), archive);
}

TEST_F(Publisher, KeepsReadingBothOutputsWhileItWritesTheArchive) {
    // Both output pipes fill up before the script reads a byte of its input.
    setPublisher("head -c 2000000 /dev/zero | tr '\\0' o\nhead -c 2000000 /dev/zero | tr '\\0' e >&2\n"
                 "n=$(wc -c | tr -d ' ')\nprintf ' read %s' \"$n\"\n");
    completeSweep(QByteArray(8 * 1024 * 1024, 'x'));
    const QString text = published(probe().publishRow("token", "Ann"));
    EXPECT_EQ(text.size(), 4000000 + QStringLiteral(" read 8388608").size());
    EXPECT_TRUE(text.startsWith(QStringLiteral("oooo")));
    EXPECT_TRUE(text.contains(QStringLiteral("o read 8388608e")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("eeee")));
}

TEST_F(Publisher, ScriptThatExitsWithoutReadingTheArchiveFailsAsAWrite) {
    setPublisher("echo 'gave up'\nexit 0\n");
    completeSweep(QByteArray(8 * 1024 * 1024, 'x'));
    const auto [kind, description] = describe(failureOf(probe().publishRow("token", "Ann")));
    EXPECT_EQ(kind, Failure::Kind::Process);
    EXPECT_TRUE(description.contains("standard input")) << qPrintable(description);
    // The engine is still there and can run the next publication.
    setPublisher("cat > /dev/null\necho ok\n");
    EXPECT_EQ(published(probe().publishRow("token", "Ann")), "ok");
}

TEST_F(Publisher, AnInterpreterThatCannotStartFailsAtOnce) {
    // Found by the discovery, no longer runnable now: the start fails rather
    // than waiting for a start that never comes.
    setPublisher("cat > /dev/null\necho ok\n");
    completeSweep("archive");
    QFile launcher(sharedApp().launcher());
    const QFileDevice::Permissions mode = launcher.permissions();
    ASSERT_TRUE(launcher.setPermissions(QFileDevice::ReadOwner));
    const auto [kind, description] = describe(failureOf(probe().publishRow("token", "Ann")));
    ASSERT_TRUE(launcher.setPermissions(mode));
    EXPECT_EQ(kind, Failure::Kind::Process);
    EXPECT_TRUE(description.contains(sharedApp().launcher())) << qPrintable(description);
    EXPECT_EQ(published(probe().publishRow("token", "Ann")), "ok");
}

TEST_F(Publisher, OutputThatIsNotUtf8Fails) {
    setPublisher("cat > /dev/null\nprintf 'ok \\377'\n");
    completeSweep("archive");
    EXPECT_EQ(describe(failureOf(probe().publishRow("token", "Ann"))).first, Failure::Kind::Format);
}

TEST_F(Publisher, NeedsACompletedSweepStillOpen) {
    setPublisher("cat > /dev/null\necho ran > \"$(dirname \"$0\")/ran\"\n");
    EXPECT_EQ(describe(failureOf(probe().publishRow("token", "Ann"))).second,
              "Bad state: No completed scan to publish");
    completeSweep("archive");
    probe().forgetUnsealedBundle();
    EXPECT_EQ(describe(failureOf(probe().publishRow("token", "Ann"))).second,
              "Bad state: The completed scan is not open in this session");
    EXPECT_FALSE(QFileInfo::exists(tools().path() + "/ran"));
}

TEST_F(Publisher, WithoutTheToolsFolderSaysWhatIsMissing) {
    // An application with no tools anywhere around it.
    QTemporaryDir bare;
    writeFile(bare.path() + "/App/MacOS/Zerafin", "", true);
    Config c = test::testConfig(QStringLiteral("http://127.0.0.1:9"), {}, home());
    c.executablePath = bare.path() + "/App/MacOS/Zerafin";
    Probe probe([](const QString&) {}, c);
    const QString folder = home() + "/quorel-camera-probe-scan-v";
    writeFile(folder + "/camera.tar.gz", "archive");
    run(probe.protectCompletedBundle(folder + "/camera.tar.gz", folder));
    ASSERT_EQ(probe.tools(), std::nullopt);

    const auto [kind, description] = describe(failureOf(probe.publishRow("token", "Ann")));
    EXPECT_EQ(kind, Failure::Kind::State);
    EXPECT_EQ(description, "Bad state: The probe tools folder was not found in this app, so the catalogue publisher "
                           "(publish_camera.py) cannot be run");
}

// ---------------------------------------------------------------------------
// Discovery scenarios, each in a fresh process (see the top of the file)

bool canHideSystemPython() {
    QProcess p;
    p.start(QStringLiteral("unshare"),
            {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"), QStringLiteral("/bin/true")});
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs one scenario of this program in a child process. With `withoutSystemPython`
// the child sees an unusable /usr/bin/python3 (a private mount namespace with an
// empty, non-executable file bound over it), so that the later candidates are reached.
void runScenario(const QString& scenario, bool withoutSystemPython) {
    const QString self = QCoreApplication::applicationFilePath();
    QStringList arguments{QStringLiteral("--gtest_also_run_disabled_tests"),
                          QStringLiteral("--gtest_filter=DiscoveryScenario.DISABLED_") + scenario};
    QString program = self;
    QTemporaryDir scratch;
    if (withoutSystemPython && QFileInfo::exists(QStringLiteral("/usr/bin/python3"))) {
        if (!canHideSystemPython()) GTEST_SKIP() << "needs a private mount namespace to hide /usr/bin/python3";
        const QString blank = scratch.path() + QStringLiteral("/blank");
        writeFile(blank, "");
        program = QStringLiteral("unshare");
        arguments = QStringList{QStringLiteral("--user"),
                                QStringLiteral("--map-root-user"),
                                QStringLiteral("--mount"),
                                QStringLiteral("/bin/sh"),
                                QStringLiteral("-c"),
                                QStringLiteral("mount --bind \"$1\" /usr/bin/python3 && shift && exec \"$@\""),
                                QStringLiteral("sh"),
                                blank,
                                self} +
                    arguments;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kScenarioVariable), scenario);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    ASSERT_TRUE(child.waitForFinished(-1));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << qPrintable(output);
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(output);
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << qPrintable(output);
}

TEST(Discovery, RunsOnceAfterTheChecksAndPrefersTheResourcesLauncher) {
    runScenario(QStringLiteral("RunsOnceAfterTheChecksAndPrefersTheResourcesLauncher"), false);
}
TEST(Discovery, PassesOverTwoAndAcceptsThreeWithBlanks) {
    runScenario(QStringLiteral("PassesOverTwoAndAcceptsThreeWithBlanks"), true);
}
TEST(Discovery, WithoutPythonFailsAndFailsAgainAtOnce) {
    runScenario(QStringLiteral("WithoutPythonFailsAndFailsAgainAtOnce"), true);
}

// The scenarios themselves: disabled in a normal run, run one per child.

TEST(DiscoveryScenario, DISABLED_RunsOnceAfterTheChecksAndPrefersTheResourcesLauncher) {
    ASSERT_TRUE(inScenario());
    FakeApp app;
    app.addLauncher("3\\n");
    app.addOnPath("python3", "3\\n");
    app.addOnPath("python", "3\\n");

    Publishing first(app);
    first.setPublisher("cat > /dev/null\necho first\n");
    // The checks before the discovery do not start it.
    EXPECT_EQ(describe(failureOf(first.probe().publishRow("token", "Ann"))).second,
              "Bad state: No completed scan to publish");
    EXPECT_TRUE(app.logLines().isEmpty());

    first.completeSweep("archive");
    EXPECT_EQ(published(first.probe().publishRow("token", "Ann")), "first");
    EXPECT_EQ(published(first.probe().publishRow("token", "Ann")), "first");
    // Another Probe shares the result.
    Publishing second(app);
    second.setPublisher("cat > /dev/null\necho second\n");
    second.completeSweep("archive");
    EXPECT_EQ(published(second.probe().publishRow("token", "Ann")), "second");

    EXPECT_EQ(app.logLines(), (QStringList{"check ProbeTools import sys;print(sys.version_info[0])", "run ProbeTools",
                                           "run ProbeTools", "run ProbeTools"}));
    EXPECT_EQ(_python(first.config()), QStringList{app.launcher()});
}

TEST(DiscoveryScenario, DISABLED_PassesOverTwoAndAcceptsThreeWithBlanks) {
    ASSERT_TRUE(inScenario());
    FakeApp app;  // no resources launcher
    app.addOnPath("python3", "2\\n");
    app.addOnPath("python", " 3\\n");
    Publishing publishing(app);
    publishing.setPublisher("cat > /dev/null\necho done\n");
    publishing.completeSweep("archive");

    EXPECT_EQ(published(publishing.probe().publishRow("token", "Ann")), "done");
    EXPECT_EQ(_python(publishing.config()), QStringList{app.bin() + "/python"});
    EXPECT_EQ(app.logLines(), (QStringList{"check python3 import sys;print(sys.version_info[0])",
                                           "check python import sys;print(sys.version_info[0])", "run python"}));
}

TEST(DiscoveryScenario, DISABLED_WithoutPythonFailsAndFailsAgainAtOnce) {
    ASSERT_TRUE(inScenario());
    FakeApp app;
    Publishing publishing(app);
    publishing.setPublisher("cat > /dev/null\necho done\n");
    publishing.completeSweep("archive");
    const QString missing = QStringLiteral(
        "Bad state: Python 3 is not installed on this PC. Everything that reads a recording is written in it. Get it "
        "from https://python.test/download (tick \"Add python.exe to PATH\") and try again.");
    EXPECT_EQ(describe(failureOf(publishing.probe().publishRow("token", "Ann"))).second, missing);

    // Python 3 arrives meanwhile: this run of the application does not look again.
    app.addLauncher("3\\n");
    app.addOnPath("python3", "3\\n");
    EXPECT_EQ(describe(failureOf(publishing.probe().publishRow("token", "Ann"))).second, missing);
    EXPECT_TRUE(app.logLines().isEmpty());
    EXPECT_EQ(_python(publishing.config()), std::nullopt);
}

}  // namespace
