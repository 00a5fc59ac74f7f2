// The USB scan through a fake scanner, the search for the tools folder and
// the attention sound.

#include "engine/failure.h"
#include "engine/probe.h"
#include "support/fake_catalogue.h"
#include "support/fixtures.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

using namespace zerafin;
using namespace zerafin::test;

namespace {

// A scanner answer with every field filled and a null error; tests that need a non-empty camera
// list first use this, so a later empty or failed scan can be compared against it.
const QByteArray kOneCamera =
    R"({"cameras":[{"maker":"ZWO","product_name":"ASI120MM","vendor":"03C3","product":"120A","answers":true,"usb":3}],"error":null})";

// The model a test catalogue gives: built from the ids in the request.
QByteArray modelFor(const SeenRequest& r) {
    // Takes the raw target after its first '=', percent-decodes it and drops the first and last
    // characters. For example, {"vendor":963,"product":1} becomes "vendor":963,"product":1, and
    // after the quote swap the reply model is "model of 'vendor':963,'product':1". This lets each
    // test check which lookup a camera's model came from.
    const QByteArray where = QByteArray::fromPercentEncoding(r.target.mid(r.target.indexOf('=') + 1));
    return "{\"results\":[{\"model\":\"model of " + where.mid(1, where.size() - 2).replace('"', '\'') + "\"}]}";
}

// Each test gets a new tools folder, an empty temporary folder for the executable, a fake
// catalogue on a local port, and a config pointing at both.
class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        // By default every lookup is answered with an empty result list, so a camera's known model
        // stays unset unless a test installs its own handler.
        server.handler = [](const SeenRequest&) { return Reply{200, R"({"results":[]})"}; };
        config = testConfig(server.baseUrl(), tools.path());
        // An executable with no tools anywhere above it, so only the
        // environment's folder counts.
        config.executablePath = elsewhere.path() + "/bin/app";
        // The file is created with the executable flag; a missing or non-executable path would
        // change what the tools search and the scanner start do.
        writeFile(config.executablePath, "", true);
    }

    // The scan's failure, or none when it succeeded.
    std::optional<Failure::Kind> scanFails(Probe& probe, QString* description = nullptr) {
        try {
            run(probe.scan());
        } catch (const Failure& f) {
            if (description) *description = f.description();
            return f.kind();
        }
        return std::nullopt;
    }

    ToolsFolder tools;
    QTemporaryDir elsewhere;
    FakeCatalogue server;
    Config config;
};

TEST_F(Scan, CamerasAreReadAndAnnotated) {
    tools.setScanner(kOneCamera);
    server.handler = [](const SeenRequest&) { return Reply{200, R"({"results":[{"model":"ASI120MM Mini"}]})"}; };
    Probe probe([](const QString&) {}, config);
    // The scanner is looked up as build/pa_scan inside the environment's tools folder.
    EXPECT_EQ(probe._scanner(), tools.path() + "/build/pa_scan");
    const QList<Attached> found = run(probe.scan());
    ASSERT_EQ(found.size(), 1);
    // The last argument is the catalogue's model, so this checks both the scanner fields and the
    // annotation from the lookup.
    EXPECT_EQ(found[0], Attached("ZWO", "ASI120MM", "03C3", "120A", true, 3, QStringLiteral("ASI120MM Mini")));
    EXPECT_EQ(probe.cameras(), found);
}

TEST_F(Scan, AnswersWithoutCameras) {
    // Each of these outputs is a successful scan with no cameras: a missing or null cameras list,
    // an explicit null error, a warning on standard error, or whitespace around the object.
    const struct {
        const char* out;
        const char* err;
    } cases[] = {
        {R"({"cameras":[]})", ""},
        {R"({"cameras":[],"error":null})", ""},
        {R"({"error":null})", ""},
        {R"({"cameras":null})", ""},
        {"{}", "libusb: warning only\n"},
        {"  {}\n\n", ""},
    };
    Probe probe([](const QString&) {}, config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // Filling the list with one camera first shows that the empty answer replaces the previous
        // list rather than merely leaving an empty one in place.
        tools.setScanner(kOneCamera);
        ASSERT_EQ(run(probe.scan()).size(), 1);
        tools.setScanner(c.out, 0, c.err);
        EXPECT_TRUE(run(probe.scan()).isEmpty());
        EXPECT_TRUE(probe.cameras().isEmpty());
    }
}

TEST_F(Scan, FailuresLeaveTheCamerasUnchanged) {
    struct Case {
        const char* name;
        QByteArray out;
        int status;
        QByteArray err;
        Failure::Kind kind;
        QString description;  // empty: not checked
    };
    const QByteArray huge(6 * 1024 * 1024, 'x');
    // A non-zero exit fails as State even when the output is a valid answer, and its description
    // puts standard error before standard output. Any non-null error value, including a number or
    // false, fails as State and wins over a malformed cameras list. Broken JSON fails as Format. A
    // top level or entry of the wrong type fails as Type.
    const Case cases[] = {
        {"exit status", "partial output", 3, "cannot open the bus", Failure::Kind::State,
         "Bad state: USB scan failed: cannot open the bus partial output"},
        {"exit status, valid answer", kOneCamera, 1, "", Failure::Kind::State, ""},
        {"killed by a signal", "", -1, "", Failure::Kind::State, ""},
        {"error text", R"({"error":"no USB access","cameras":[]})", 0, "", Failure::Kind::State,
         "Bad state: USB scan failed: no USB access"},
        {"error number", R"({"error":12})", 0, "", Failure::Kind::State, "Bad state: USB scan failed: 12"},
        {"error false", R"({"error":false})", 0, "", Failure::Kind::State, "Bad state: USB scan failed: false"},
        {"error beats cameras", R"({"cameras":[{"usb":"bad"}],"error":"busy"})", 0, "", Failure::Kind::State,
         "Bad state: USB scan failed: busy"},
        {"not JSON", "cameras: none", 0, "", Failure::Kind::Format, ""},
        {"empty output", "", 0, "", Failure::Kind::Format, ""},
        {"two objects", "{}{}", 0, "", Failure::Kind::Format, ""},
        {"cut short", R"({"cameras":[{"maker":"ZWO")", 0, "", Failure::Kind::Format, ""},
        {"number out of range", R"({"cameras":[{"maker":"ZWO","usb":1e400}]})", 0, "", Failure::Kind::Format,
         "FormatException: the USB scanner's answer (the number 1e400 is too large)"},
        {"invalid UTF-8 outside strings", "\xff{}", 0, "", Failure::Kind::Format, ""},
        {"NUL byte", QByteArray("{}\0", 3), 0, "", Failure::Kind::Format, ""},
        {"several MB not JSON", huge, 0, "", Failure::Kind::Format, ""},
        {"array", "[]", 0, "", Failure::Kind::Type, ""},
        {"text", R"("cameras")", 0, "", Failure::Kind::Type, ""},
        {"null", "null", 0, "", Failure::Kind::Type, ""},
        {"cameras an object", R"({"cameras":{"maker":"ZWO"}})", 0, "", Failure::Kind::Type, ""},
        {"cameras a text", R"({"cameras":"none"})", 0, "", Failure::Kind::Type, ""},
        {"entry not an object", R"({"cameras":[{"maker":"A"},"B"]})", 0, "", Failure::Kind::Type, ""},
        {"entry null", R"({"cameras":[null]})", 0, "", Failure::Kind::Type, ""},
        {"usb a text", R"({"cameras":[{"maker":"A","usb":"3"}]})", 0, "", Failure::Kind::Type, ""},
        {"usb in a later entry", R"({"cameras":[{"usb":2},{"usb":true}]})", 0, "", Failure::Kind::Type, ""},
    };
    Probe probe([](const QString&) {}, config);
    tools.setScanner(kOneCamera);
    const QList<Attached> before = run(probe.scan());
    ASSERT_EQ(before.size(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A negative status stands for a scanner that kills itself with SIGKILL, so there is no
        // exit code to report.
        if (c.status < 0) {
            tools.addScript("build/pa_scan", "#!/bin/sh\nkill -9 $$\n");
        } else {
            tools.setScanner(c.out, c.status, c.err);
        }
        QString description;
        EXPECT_EQ(scanFails(probe, &description), std::optional<Failure::Kind>(c.kind)) << description.toStdString();
        if (!c.description.isEmpty()) {
            EXPECT_EQ(description, c.description);
        }
        // Every failure, checked or not, must carry some description.
        EXPECT_FALSE(description.isEmpty());
        // A failed scan never touches the list from the last successful one.
        EXPECT_EQ(probe.cameras(), before);
    }
}

// Big or deep answers are read without crashing.
TEST_F(Scan, LargeAndDeepAnswers) {
    Probe probe([](const QString&) {}, config);
    const QByteArray pad(3 * 1024 * 1024, 'p');
    // A 3 MB field the scanner does not define is read and ignored.
    tools.setScanner("{\"cameras\":[],\"pad\":\"" + pad + "\"}");
    EXPECT_TRUE(run(probe.scan()).isEmpty());

    tools.setScanner("{\"error\":\"" + pad + "\"}");
    QString description;
    EXPECT_EQ(scanFails(probe, &description), std::optional(Failure::Kind::State));
    // The error text is not shortened: 28 characters of prefix plus all 3145728 characters of the
    // padding.
    EXPECT_EQ(description.size(), QStringLiteral("Bad state: USB scan failed: ").size() + pad.size());

    // Deep nesting is refused as a format failure (writing such a value out
    // again would overflow the stack); ordinary depths are read.
    const auto nested = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    // Nesting 20000 deep is refused in any position, and so is an unterminated run of brackets.
    // Depth 600 under "error" is also refused, while depth 100 below is accepted, so the limit
    // lies between these depths.
    for (const QByteArray& out : {"{\"cameras\":" + nested(20000) + "}", "{\"error\":" + nested(20000) + "}",
                                  "{\"cameras\":[{\"maker\":" + nested(20000) + "}]}", QByteArray(20000, '['),
                                  "{\"error\":" + nested(600) + "}"}) {
        tools.setScanner(out);
        EXPECT_EQ(scanFails(probe), std::optional(Failure::Kind::Format));
    }
    tools.setScanner("{\"error\":" + nested(100) + "}");
    EXPECT_EQ(scanFails(probe, &description), std::optional(Failure::Kind::State));
    // An error value that is not a string is reported as its compact JSON text, in the same way 12
    // and false were above.
    EXPECT_EQ(description, "Bad state: USB scan failed: " + nested(100));
    tools.setScanner("{\"cameras\":[{\"maker\":" + nested(100) + "}]}");
    const QList<Attached> found = run(probe.scan());
    ASSERT_EQ(found.size(), 1);
    // A maker that is not a string becomes its JSON text instead of failing the scan.
    EXPECT_EQ(found[0].maker(), nested(100));
}

TEST_F(Scan, InvalidUtf8InsideTextIsReplaced) {
    // Bytes that are not UTF-8 inside a JSON string are accepted here, while the same byte outside
    // any string failed as Format above.
    tools.setScanner("{\"cameras\":[{\"maker\":\"A\xff\",\"product_name\":\"\xc0\xaf\",\"vendor\":\"03C3\"}]}");
    Probe probe([](const QString&) {}, config);
    const QList<Attached> found = run(probe.scan());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].maker(), QStringLiteral(u"A\uFFFD"));
    // The vendor tag still comes out while the text fields carry replacement characters.
    EXPECT_EQ(found[0].vendorTag(), std::optional<QString>("zwo"));
}

TEST_F(Scan, EntriesMakeCameraRecords) {
    // The entries mix types: string "true" and number 1 for answers, fractional and null usb
    // values, non-string maker and product, and an empty object.
    tools.setScanner(R"({"cameras":[
        {"maker":"ZWO","product_name":"","vendor":"03C3","product":"620A","answers":"true","usb":3.0},
        {"maker":"QHY","vendor":"1618","product":"C178","answers":true,"usb":2.7},
        {"maker":7,"product_name":false,"vendor":"03c3","product":1234,"answers":1,"usb":null},
        {}
    ]})");
    server.handler = [](const SeenRequest&) { return Reply{200, R"({"results":[]})"}; };
    Probe probe([](const QString&) {}, config);
    const QList<Attached> found = run(probe.scan());
    const QList<Attached> expected = {
        Attached("ZWO", "", "03C3", "620A", false, 3),
        Attached("QHY", "", "1618", "C178", true, 2),
        Attached("7", "false", "03c3", "1234", false, 0),
        Attached("", "", "", "", false, 0),
    };
    // Only the boolean true counts as answering. The usb number is cut toward zero (3.0 gives 3,
    // 2.7 gives 2), and null or absent gives 0. Missing texts are empty, and other JSON values
    // become their text.
    EXPECT_EQ(found, expected);
    // With no product name, the title is the maker followed by vendor:product.
    EXPECT_EQ(found[0].title(), "ZWO 03C3:620A");
    EXPECT_EQ(found[0].vendorTag(), std::optional<QString>("zwo"));
    // The lower-case vendor id gets no tag, yet it was still looked up: three of the four entries
    // sent a request, and only the empty one did not.
    EXPECT_EQ(found[2].vendorTag(), std::nullopt);
    // Ids that are not hexadecimal send no lookup.
    EXPECT_EQ(server.requests.size(), 3);
}

// One lookup after the other, in list order, each camera with its own answer;
// an empty answer and a failed lookup both leave the model out.
TEST_F(Scan, LookupsRunOneAfterTheOtherInListOrder) {
    // The hexadecimal ids become decimal in the query: 03C3 is 963, A0A0 is 41120, 1618 is 5656
    // and 0547 is 1351.
    tools.setScanner(R"({"cameras":[
        {"maker":"A","vendor":"03C3","product":"0001"},
        {"maker":"B","vendor":"A0A0","product":"0002"},
        {"maker":"C","vendor":"1618","product":"0003"},
        {"maker":"D","vendor":"0547","product":"0004"},
        {"maker":"E","vendor":"0547","product":"0005"}
    ]})");
    // The handler recognises lookups by their encoded fragments. ":41120," is B, whose reply is
    // held. ":4}" is D, which gets an empty list. ":5}" is E, which gets a body that is not JSON.
    server.handler = [](const SeenRequest& r) {
        Reply reply{200, modelFor(r)};
        if (r.target.contains("%3A41120%2C")) reply.hold = true;  // B waits for the test
        if (r.target.contains("%3A4%7D")) reply.body = R"({"results":[]})";
        if (r.target.contains("%3A5%7D")) reply.body = "<html>";
        return reply;
    };
    Probe probe([](const QString&) {}, config);
    QCoro::Task<QList<Attached>> scan = probe.scan();
    // Waits for A's lookup and B's held one.
    ASSERT_TRUE(server.waitForRequests(2));
    // While B's answer is held back, no later lookup starts.
    QDeadlineTimer settle(300);
    while (!settle.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    EXPECT_EQ(server.requests.size(), 2);
    EXPECT_EQ(server.heldCount(), 1);
    // A is annotated already, B not yet.
    ASSERT_EQ(probe.cameras().size(), 5);
    EXPECT_EQ(probe.cameras()[0].known(), std::optional<QString>("model of 'vendor':963,'product':1"));
    EXPECT_EQ(probe.cameras()[1].known(), std::nullopt);
    server.releaseHeld();
    // Releasing B lets the same scan task go on with C, D and E to the end.
    const QList<Attached> found = run(std::move(scan));

    QList<QByteArray> targets;
    // Decoded targets show that lookups follow list order, one per camera, with repeated vendors
    // still looked up separately.
    for (const SeenRequest& r : server.requests) targets.append(QByteArray::fromPercentEncoding(r.target));
    const QList<QByteArray> expectedTargets = {
        R"(/classes/AstroCamera?where={"vendor":963,"product":1})",
        R"(/classes/AstroCamera?where={"vendor":41120,"product":2})",
        R"(/classes/AstroCamera?where={"vendor":5656,"product":3})",
        R"(/classes/AstroCamera?where={"vendor":1351,"product":4})",
        R"(/classes/AstroCamera?where={"vendor":1351,"product":5})",
    };
    EXPECT_EQ(targets, expectedTargets);
    ASSERT_EQ(found.size(), 5);
    EXPECT_EQ(found[0].known(), std::optional<QString>("model of 'vendor':963,'product':1"));
    EXPECT_EQ(found[1].known(), std::optional<QString>("model of 'vendor':41120,'product':2"));
    EXPECT_EQ(found[2].known(), std::optional<QString>("model of 'vendor':5656,'product':3"));
    EXPECT_EQ(found[3].known(), std::nullopt);
    EXPECT_EQ(found[4].known(), std::nullopt);
    EXPECT_EQ(found[4].maker(), "E");
    EXPECT_EQ(probe.cameras(), found);
    // Every connection the scan opened to the catalogue is closed by the end.
    EXPECT_TRUE(server.waitUntilAllClosed());
}

// The scanner gets the engine's environment, and its standard input is
// closed at once (a scanner that reads it to the end is not left waiting).
TEST_F(Scan, ScannerEnvironmentAndInput) {
    // The environment is copied, changed and stored back so that only this Probe's config gets the
    // mark.
    QProcessEnvironment env = *config.environment;
    env.insert("ZERAFIN_TEST_MARK", "from the engine");
    config.environment = env;
    // The script reads its input to the end before answering, so the scan finishes only if the
    // engine closes the scanner's standard input.
    tools.addScript("build/pa_scan",
                    "#!/bin/sh\ncat >/dev/null\nprintf '{\"cameras\":[{\"maker\":\"%s\"}]}' \"$ZERAFIN_TEST_MARK\"\n");
    Probe probe([](const QString&) {}, config);
    const QList<Attached> found = run(probe.scan());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].maker(), "from the engine");
}

TEST_F(Scan, CatalogueOutageDoesNotFailTheScan) {
    tools.setScanner(kOneCamera);
    quint16 port = 0;
    {
        // The catalogue is started only to take a port and is destroyed at once, so the lookups go
        // to a port where it no longer listens.
        FakeCatalogue closed;
        port = closed.serverPort();
    }
    config.server = QStringLiteral("http://127.0.0.1:%1").arg(port);
    Probe probe([](const QString&) {}, config);
    const QList<Attached> found = run(probe.scan());
    ASSERT_EQ(found.size(), 1);
    // The lookup fails, but the camera is still reported, just without a model.
    EXPECT_EQ(found[0].known(), std::nullopt);
}

TEST_F(Scan, ScannerThatCannotRun) {
    Probe probe([](const QString&) {}, config);
    tools.setScanner(kOneCamera);
    const QList<Attached> before = run(probe.scan());
    const QString scanner = tools.path() + "/build/pa_scan";

    // A missing scanner is a Process failure whose text names the path and the system's reason.
    QFile::remove(scanner);
    QString description;
    EXPECT_EQ(scanFails(probe, &description), std::optional(Failure::Kind::Process));
    EXPECT_TRUE(description.contains(scanner)) << description.toStdString();
    EXPECT_TRUE(description.contains("No such file or directory")) << description.toStdString();
    EXPECT_EQ(probe.cameras(), before);

    // Present but written without the executable flag, the scanner fails to start with a
    // permission error instead.
    writeFile(scanner, "#!/bin/sh\necho '{}'\n", false);
    EXPECT_EQ(scanFails(probe, &description), std::optional(Failure::Kind::Process));
    EXPECT_TRUE(description.contains(scanner)) << description.toStdString();
    EXPECT_TRUE(description.contains("Permission denied")) << description.toStdString();
    EXPECT_EQ(probe.cameras(), before);
}

TEST_F(Scan, NoToolsFolder) {
    QProcessEnvironment env = *config.environment;
    // Without the environment variable, and with an executable that has no tools above it, no
    // tools folder is found at all.
    env.remove("QUOREL_PROBE_TOOLS");
    config.environment = env;
    Probe probe([](const QString&) {}, config);
    QString description;
    // This is a Plain failure rather than State, and the camera list stays empty.
    EXPECT_EQ(scanFails(probe, &description), std::optional(Failure::Kind::Plain));
    EXPECT_EQ(description, "Exception: the probe tools are missing from this app");
    EXPECT_TRUE(probe.cameras().isEmpty());
}

// The sound never waits and never fails, here where there is no player.
TEST_F(Scan, DingReturnsAtOnce) {
    // Called on a const Probe, twice in a row, to show it neither blocks nor throws when no sound
    // player exists.
    const Probe probe([](const QString&) {}, config);
    EXPECT_NO_THROW(probe.ding());
    EXPECT_NO_THROW(probe.ding());
}

// ---- the search for the tools folder ----

class ToolsSearch : public ::testing::Test {
protected:
    QString root() const { return m_root.path(); }
    QString mkdir(const QString& relative) const {
        const QString path = root() + "/" + relative;
        QDir().mkpath(path);
        return path;
    }
    // A folder counts as marked when it holds a pcap_to_trace.py file, which is what the upward
    // walk requires.
    QString marked(const QString& relative) const {
        const QString path = mkdir(relative);
        writeFile(path + "/pcap_to_trace.py", "");
        return path;
    }
    QString executable(const QString& relative) const {
        const QString path = root() + "/" + relative;
        writeFile(path, "", true);
        return path;
    }
    // Builds a new Probe for each call. The variable is set only when given, so an empty QString
    // is set to an empty value while nullopt leaves it out.
    std::optional<QString> toolsFor(const QString& exe, const std::optional<QString>& envTools = std::nullopt) const {
        Config c = testConfig();
        QProcessEnvironment env = *c.environment;
        if (envTools) env.insert("QUOREL_PROBE_TOOLS", *envTools);
        c.environment = env;
        c.executablePath = exe;
        return Probe([](const QString&) {}, c).tools();
    }

private:
    QTemporaryDir m_root;
};

TEST_F(ToolsSearch, EnvironmentFolder) {
    // The executable at app/bin/exe finds app/tools one level up when the environment gives
    // nothing usable.
    const QString exe = executable("app/bin/exe");
    const QString walked = marked("app/tools");
    const QString empty = mkdir("empty");
    // Present: wins even when it holds no tools at all.
    EXPECT_EQ(toolsFor(exe, empty), empty);
    // Absent or empty: the search goes on.
    EXPECT_EQ(toolsFor(exe, root() + "/missing"), walked);
    EXPECT_EQ(toolsFor(exe, QString()), walked);
    EXPECT_EQ(toolsFor(exe), walked);
    // A file is not a folder.
    EXPECT_EQ(toolsFor(exe, root() + "/app/tools/pcap_to_trace.py"), walked);
}

TEST_F(ToolsSearch, WalkUpNeedsTheMarker) {
    // The executable sits four folders deep, and no tools folder exists yet.
    const QString exe = executable("a/b/c/d/exe");
    EXPECT_EQ(toolsFor(exe), std::nullopt);
    // A tools folder without the marker is passed over by the walk.
    mkdir("a/b/tools");  // no marker: not a tools folder
    EXPECT_EQ(toolsFor(exe), std::nullopt);
    const QString higher = marked("a/tools");
    EXPECT_EQ(toolsFor(exe), higher);
    // When several marked folders lie above, the nearest one wins.
    const QString nearer = marked("a/b/c/tools");
    EXPECT_EQ(toolsFor(exe), nearer);
    // The executable's own folder comes first.
    const QString own = marked("a/b/c/d/tools");
    EXPECT_EQ(toolsFor(exe), own);
}

TEST_F(ToolsSearch, WalkLooksAtTwelveFolders) {
    QString rel;
    // Builds l0/l1/.../l12/exe, so the walk from l12 reaches l1 after eleven steps up and would
    // need a twelfth to reach l0.
    for (int i = 0; i < 13; ++i) rel += QStringLiteral("l%1/").arg(i);
    const QString exe = executable(rel + "exe");
    // The executable's folder is l12; its 11th ancestor is l1, its 12th l0.
    const QString tooHigh = marked("l0/tools");
    EXPECT_EQ(toolsFor(exe), std::nullopt) << tooHigh.toStdString();
    const QString highest = marked("l0/l1/tools");
    EXPECT_EQ(toolsFor(exe), highest);
}

TEST_F(ToolsSearch, WalkStartsFromTheResolvedExecutable) {
    const QString real = executable("real/bin/exe");
    const QString tools = marked("real/tools");
    mkdir("link/bin");
    marked("link/tools-not-this");
    const QString link = root() + "/link/bin/exe";
    // The walk follows the link to real/bin/exe, so the answer comes from the real executable's
    // tree.
    ASSERT_TRUE(QFile::link(real, link));
    EXPECT_EQ(toolsFor(link), tools);
}

TEST_F(ToolsSearch, ResourcesThenBesideTheExecutable) {
    // This is a bundle layout in which nothing is found at first.
    const QString exe = executable("App.app/Contents/MacOS/exe");
    EXPECT_EQ(toolsFor(exe), std::nullopt);
    // Step 4: a tools folder beside the executable, marker or not.
    const QString beside = mkdir("App.app/Contents/MacOS/tools");
    EXPECT_EQ(toolsFor(exe), beside);
    // Step 3 comes before it.
    const QString resources = mkdir("App.app/Contents/Resources/tools");
    EXPECT_EQ(toolsFor(exe), resources);
    // And the walk before both.
    const QString walked = marked("tools");
    EXPECT_EQ(toolsFor(exe), walked);
}

// Nothing is cached: every call looks again.
TEST_F(ToolsSearch, LooksAgainAtEveryCall) {
    const QString exe = executable("x/bin/exe");
    Config c = testConfig();
    c.executablePath = exe;
    // The same Probe is asked three times while the folder appears and then disappears.
    const Probe probe([](const QString&) {}, c);
    EXPECT_EQ(probe.tools(), std::nullopt);
    const QString tools = marked("x/tools");
    EXPECT_EQ(probe.tools(), tools);
    QDir(tools).removeRecursively();
    EXPECT_EQ(probe.tools(), std::nullopt);
}

}  // namespace
