// Leftover protection at start-up, on real folders with real time stamps and
// real processes behind the markers.
//
// macProbeRunning looks at every process on the machine, so a fake probe
// launched by another test program (or left behind by one) would turn the
// temporary-folder pass off. Three guards keep that from making these tests
// flaky: where the system allows it, the program re-runs itself in a private
// PID namespace, where only its own processes exist; CTest runs it alone
// (RUN_SERIAL); and each call that needs "no probe" checks afterwards, through
// a recent "scan-" sentinel in the workspace, which answer the call really
// got: when a foreign probe-like process slipped in, the test is skipped,
// never failed.

#include "engine/attached.h"
#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/pathname.h"
#include "engine/probe.h"
#include "support/failure_of.h"
#include "support/as_user.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <ostream>

using namespace zerafin;
using zerafin::test::describe;
using zerafin::test::entryExistsNative;
using zerafin::test::entryNamesOf;
using zerafin::test::entriesOf;
using zerafin::test::entryExists;
using zerafin::test::failureOf;
using zerafin::test::run;
using zerafin::test::setAge;
using zerafin::test::setModifiedMs;
using zerafin::test::makeFolderNative;
using zerafin::test::setAgeNative;
using zerafin::test::writeFile;
using zerafin::test::writeFileNative;

namespace {

// Ages in the tables and helpers are in seconds, the unit makeFolder, makeFile and setAge take;
// the cutoff test multiplies by 1000 to get milliseconds.
constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 3600;

// The test program's own id, which stays alive for the whole run, so a marker naming it always
// points at a running process.
qint64 livePid() { return QCoreApplication::applicationPid(); }

// A process id that did exist and has been reaped.
qint64 deadPid() {
    // Computed once and kept, so every marker in every test names the same reaped id.
    // waitForFinished reaps /bin/true before the id is handed out.
    static const qint64 pid = [] {
        QProcess p;
        p.start(QStringLiteral("/bin/true"), QStringList{});
        p.waitForStarted(-1);
        const qint64 id = p.processId();
        p.waitForFinished(-1);
        return id;
    }();
    return pid;
}

// Marker text with LIVE, DEAD, LIVEHEX and DEADHEX standing for real process ids.
QByteArray markerText(const char* pattern) {
    // LIVEHEX and DEADHEX are replaced before LIVE and DEAD because the short words are prefixes
    // of the long ones. With pid 4242, "0xLIVEHEX" becomes "0x1092"; done the other way round it
    // would become "0x4242HEX".
    QByteArray text(pattern);
    text.replace("LIVEHEX", QByteArray::number(livePid(), 16));
    text.replace("DEADHEX", QByteArray::number(deadPid(), 16));
    text.replace("LIVE", QByteArray::number(livePid()));
    text.replace("DEAD", QByteArray::number(deadPid()));
    return text;
}

// A process whose command line macProbeRunning looks for: `sleep` under a
// probe's name. Ended (by its own pid) when the object goes.
class FakeProbeProcess {
public:
    // bash runs `exec -a "$0" sleep 60` with shownAs as $0, so the sleeping process shows shownAs
    // as its command line. Sixty seconds bounds its life should the destructor never run.
    explicit FakeProbeProcess(const QString& shownAs) {
        m_process.start(QStringLiteral("/bin/bash"),
                        {QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" sleep 60"), shownAs});
        m_process.waitForStarted(-1);
    }
    // Kills the process and then reaps it, so it no longer appears in the process list once the
    // object is gone.
    ~FakeProbeProcess() {
        m_process.kill();
        m_process.waitForFinished(-1);
    }

private:
    QProcess m_process;
};

// Each test gets its own home, temporary folder and outside folder, and a Probe built on them.
// m_probe is declared last, so it is destroyed before the folders it works in are removed.
class Leftovers : public ::testing::Test {
protected:
    Leftovers() { m_probe = std::make_unique<Probe>([](const QString&) {}, config()); }

    // TMPDIR in the Probe's environment points at m_tmp, so the temporary-folder pass looks only
    // at this test's folder. The home is m_home, which places the workspace inside it.
    Config config() const {
        Config c = test::testConfig(QStringLiteral("http://127.0.0.1:9"), {}, m_home.path());
        c.environment->insert(QStringLiteral("TMPDIR"), m_tmp.path());
        return c;
    }

    Probe& probe() { return *m_probe; }
    // The workspace that protectOldWorkspace scans, a fixed path under the fake home.
    QString ws() const { return m_home.path() + QStringLiteral("/Library/Application Support/QuorelCameraProbe"); }
    QString tmp() const { return m_tmp.path(); }
    QString elsewhere() const { return m_elsewhere.path(); }

    // A folder with a file inside, optional markers, and the given age.
    QString makeFolder(const QString& parent, const QString& name, qint64 ageSeconds, const char* owner = nullptr,
                       const char* probeMarker = nullptr, const char* extra = nullptr) {
        // Each marker is written only when its argument is non-null, so null means "no marker
        // file" and "" means an empty one. setAge comes last, because adding entries to a folder
        // updates its modified time and would make it recent again.
        const QString path = parent + QLatin1Char('/') + name;
        writeFile(path + QStringLiteral("/trace.txt"), "raw USB traffic\n");
        if (owner) writeFile(path + QStringLiteral("/.owner-pid"), markerText(owner));
        if (probeMarker) writeFile(path + QStringLiteral("/.probe-pid"), markerText(probeMarker));
        if (extra) writeFile(path + QLatin1Char('/') + QString::fromUtf8(extra), "");
        setAge(path, ageSeconds);
        return path;
    }

    // Writes a small file at parent/name and then backdates it by ageSeconds.
    QString makeFile(const QString& parent, const QString& name, qint64 ageSeconds) {
        const QString path = parent + QLatin1Char('/') + name;
        writeFile(path, "archive bytes");
        setAge(path, ageSeconds);
        return path;
    }

    // Sealed folder files in the workspace made from a folder of this name.
    QStringList sealedFrom(const QString& name) const {
        // The name is escaped and the match anchored, so "scan-1" finds "scan-1-57.tar.gz.sealed"
        // but not "scan-10-57.tar.gz.sealed": after "scan-1" the pattern needs a '-', and there it
        // meets '0'.
        const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QRegularExpression::escape(name) + QStringLiteral("-[0-9]+\\.tar\\.gz\\.sealed")));
        QStringList found;
        for (const QString& entry : entriesOf(ws())) {
            if (pattern.match(entry).hasMatch()) found << ws() + QLatin1Char('/') + entry;
        }
        return found;
    }

    // Waits (a bounded number of tries) until no probe-like process runs on
    // the machine; false when one keeps running.
    bool quietMachine() {
        // Up to 50 checks 200 ms apart, about ten seconds in all, before giving up.
        for (int i = 0; i < 50; ++i) {
            if (!run(probe().macProbeRunning())) return true;
            QThread::msleep(200);
        }
        return false;
    }

    // protectOldWorkspace for tests that need the "no probe" answer. The
    // sentinel, a recent "scan-" folder, is sealed only under that answer.
    // Returns false when the call saw a probe after all.
    bool protectWithoutProbe(int& count) {
        // Gives up before touching the workspace when a probe-like process is still running, so
        // the caller can skip the test.
        if (!quietMachine()) return false;
        const QString sentinel = QStringLiteral("scan-zz-sentinel");
        // Age 0 makes the sentinel recent. Recent "scan-" folders are sealed only when no probe is
        // seen and wait while one runs, so the sentinel's fate afterwards shows which answer the
        // pass got.
        makeFolder(ws(), sentinel, 0);
        count = run(probe().protectOldWorkspace());
        // The sentinel still being there means a probe appeared between quietMachine and the pass.
        if (entryExists(ws() + QLatin1Char('/') + sentinel)) return false;
        // The sentinel's own sealed file and its share of the count are removed, so the caller's
        // checks of sealed files and counts see only its own entries.
        for (const QString& file : sealedFrom(sentinel)) QFile::remove(file);
        count -= 1;
        return true;
    }

    QTemporaryDir m_home;
    QTemporaryDir m_tmp;
    QTemporaryDir m_elsewhere;
    std::unique_ptr<Probe> m_probe;
};

// A macro rather than a function because GTEST_SKIP returns from the enclosing test body; inside a
// helper it would only leave the helper. The do/while lets it stand as one statement.
#define PROTECT_WITHOUT_PROBE(count)                                                             \
    do {                                                                                         \
        if (!protectWithoutProbe(count)) GTEST_SKIP() << "a probe-like process ran on this machine"; \
    } while (false)

// ---------------------------------------------------------------------------
// The legacy sender file

struct SenderCase {
    // label names the test instance; content is written as sender.json; taken tells whether its
    // name and email replace the earlier details, given in name and email.
    const char* label;
    QByteArray content;
    bool taken;
    const char* name;
    const char* email;
};

class LegacySender : public Leftovers, public ::testing::WithParamInterface<SenderCase> {};

// Runs two passes. The first takes in known "Earlier" details; the second reads c.content, so an
// untaken file shows up as those details left unchanged.
TEST_P(LegacySender, IsTakenOverWhenAnObjectAndDeletedInEveryCase) {
    const SenderCase& c = GetParam();
    // Details from an earlier file show whether a later one replaced them.
    writeFile(ws() + "/sender.json", R"({"name":"Earlier","email":"earlier@example.org"})");
    run(probe().protectOldWorkspace());
    // The earlier file was taken over, which gives the second pass something to replace or keep.
    ASSERT_EQ(probe().senderDetails(), (SenderDetails{{"name", "Earlier"}, {"email", "earlier@example.org"}}));

    writeFile(ws() + "/sender.json", c.content);
    run(probe().protectOldWorkspace());
    // The file goes whether or not its contents were taken.
    EXPECT_FALSE(entryExists(ws() + "/sender.json"));
    if (c.taken) {
        EXPECT_EQ(probe().senderDetails(),
                  (SenderDetails{{"name", QString::fromUtf8(c.name)}, {"email", QString::fromUtf8(c.email)}}));
    } else {
        EXPECT_EQ(probe().senderDetails(), (SenderDetails{{"name", "Earlier"}, {"email", "earlier@example.org"}}));
    }
}

// Expected results: a JSON object is taken; a missing field becomes "", null becomes "", numbers
// and booleans become their text, and unknown keys are ignored. An array, text that is not JSON,
// an empty file, bytes that are not UTF-8 and a number beyond the double range are all refused.
INSTANTIATE_TEST_SUITE_P(
    Files, LegacySender,
    ::testing::Values(SenderCase{"nameOnly", R"({"name":"Ann"})", true, "Ann", ""},
                      SenderCase{"both", R"({"email":"a@b.c","name":"Ann","x":1})", true, "Ann", "a@b.c"},
                      SenderCase{"nullAndNumbers", R"({"name":null,"email":42})", true, "", "42"},
                      SenderCase{"boolean", R"({"name":true})", true, "true", ""},
                      SenderCase{"array", R"(["Ann","a@b.c"])", false, "", ""},
                      SenderCase{"notJson", "name=Ann", false, "", ""},
                      SenderCase{"empty", "", false, "", ""},
                      SenderCase{"notUtf8", "{\"name\":\"\xff\"}", false, "", ""},
                      SenderCase{"numberOutOfRange", R"({"name":"Ann","email":1e400})", false, "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// With no sender file the details stay empty, and no sender.json appears.
TEST_F(Leftovers, NoSenderFileLeavesTheDetailsAlone) {
    run(probe().protectOldWorkspace());
    EXPECT_TRUE(probe().senderDetails().isEmpty());
    EXPECT_FALSE(entryExists(ws() + "/sender.json"));
}

// ---------------------------------------------------------------------------
// The workspace pass

enum class Kind { Folder, File, LinkToFolder, LinkToFile };
// Left means untouched. Sealed means packed into one "<name>-<digits>.tar.gz.sealed". FailedRun is
// sealed as well, but also gets a ".unsent" marker and an entry in failureContexts. Loose is an
// archive file sealed in place as "<name>.sealed".
enum class Outcome { Left, Sealed, FailedRun, Loose };

// owner and probeMarker hold the text of .owner-pid and .probe-pid, with LIVE/DEAD placeholders,
// or null for no file. extra names an empty file placed inside the folder.
struct WorkspaceEntry {
    const char* name;
    Kind kind;
    qint64 age;
    const char* owner;
    const char* probeMarker;
    const char* extra;
    Outcome outcome;
};

// One workspace holding every case; each entry is judged on its own.
const WorkspaceEntry kWorkspace[] = {
    // Legacy names, all old and without markers.
    {"scan-1", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"capture-1", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::FailedRun},
    {"validation-x", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"abc-validation-12345678", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"a-0-b-validation-20240101", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"zwo-12345678-123456", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"playerone-20250101-235959", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"qhy-20250101-000000", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"touptek-20250101-000000", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"abc_x-validation-12345678", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"ABC-validation-12345678", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"abc-validation-1234567", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"ZWO-12345678-123456", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"zwo-1234567-123456", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"zwo-12345678-1234567", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"svbony-12345678-123456", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"zwo-12345678-123456\n", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"zwo-1234567\u0663-123456", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"Scan-2", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"other", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    // Install folders.
    {"install", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"install-a", Kind::Folder, 3 * kHour, nullptr, nullptr, "done", Outcome::Sealed},
    {"install-b", Kind::Folder, 3 * kHour, nullptr, nullptr, "failed", Outcome::Sealed},
    {"install-c", Kind::Folder, 10 * kMinute, "DEAD", nullptr, nullptr, Outcome::Sealed},
    {"install-d", Kind::Folder, 3 * kHour, "DEAD", nullptr, nullptr, Outcome::Sealed},
    {"install-e", Kind::Folder, 10 * kMinute, nullptr, nullptr, "done", Outcome::Left},
    // Recent entries.
    {"scan-7", Kind::Folder, 10 * kMinute, nullptr, nullptr, nullptr, Outcome::Sealed},
    {"capture-2", Kind::Folder, 1 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"capture-3", Kind::Folder, 1 * kHour, "DEAD", nullptr, nullptr, Outcome::FailedRun},
    {"zwo-12345678-000001", Kind::Folder, 10 * kMinute, nullptr, nullptr, nullptr, Outcome::Left},
    // Markers of old "scan-" folders: no number or a live process keeps them.
    {"scan-m1", Kind::Folder, 3 * kHour, "abc", nullptr, nullptr, Outcome::Left},
    {"scan-m2", Kind::Folder, 3 * kHour, "", nullptr, nullptr, Outcome::Left},
    {"scan-m3", Kind::Folder, 3 * kHour, "LIVE", nullptr, nullptr, Outcome::Left},
    {"scan-m4", Kind::Folder, 3 * kHour, "+LIVE", nullptr, nullptr, Outcome::Left},
    {"scan-m5", Kind::Folder, 3 * kHour, "0xLIVEHEX", nullptr, nullptr, Outcome::Left},
    {"scan-m6", Kind::Folder, 3 * kHour, " \tLIVE\n", nullptr, nullptr, Outcome::Left},
    {"scan-m7", Kind::Folder, 3 * kHour, "DEAD", "LIVE", nullptr, Outcome::Left},
    {"scan-m8", Kind::Folder, 3 * kHour, "DEAD", "", nullptr, Outcome::Left},
    {"scan-m9", Kind::Folder, 3 * kHour, nullptr, "LIVE", nullptr, Outcome::Left},
    {"scan-m10", Kind::Folder, 3 * kHour, "DEAD", nullptr, nullptr, Outcome::Sealed},
    {"scan-m11", Kind::Folder, 3 * kHour, "+DEAD", "0xDEADHEX", nullptr, Outcome::Sealed},
    {"scan-m12", Kind::Folder, 3 * kHour, "99999999999999999999", nullptr, nullptr, Outcome::Left},
    {"scan-m13", Kind::Folder, 3 * kHour, "4 2", nullptr, nullptr, Outcome::Left},
    {"scan-m14", Kind::Folder, 3 * kHour, "0x", nullptr, nullptr, Outcome::Left},
    {"scan-m15", Kind::Folder, 3 * kHour, "DEAD\n", "DEAD", nullptr, Outcome::Sealed},
    {"other-m", Kind::Folder, 3 * kHour, "DEAD", nullptr, nullptr, Outcome::Left},
    // Files and links.
    {"quorel-camera-probe-1.tar.gz", Kind::File, 1 * kMinute, nullptr, nullptr, nullptr, Outcome::Loose},
    {"quorel-camera-probe-2.tar.gz", Kind::File, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Loose},
    {"quorel-camera-probe-1.tar.gz.sealed", Kind::File, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"other.tar.gz", Kind::File, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"quorel-camera-probe-3.TAR.GZ", Kind::File, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"quorel-camera-probe-4.tar.gz", Kind::Folder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"scan-8", Kind::File, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"scan-3", Kind::LinkToFolder, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
    {"quorel-camera-probe-5.tar.gz", Kind::LinkToFile, 3 * kHour, nullptr, nullptr, nullptr, Outcome::Left},
};

// Builds the whole kWorkspace table in one workspace, runs one pass and checks each row against
// its expected Outcome. Among the rows, old legacy folders without markers are sealed, old
// "capture-" folders count as failed runs, names differing by case, digit count or an extra
// character are left, and a marker with a number or a live process keeps an old "scan-" folder.
TEST_F(Leftovers, WorkspacePassDecidesEachEntryByTheFirstRowThatApplies) {
    QDir().mkpath(ws());
    // Gives each link target its own name in the outside folder.
    int linkNo = 0;
    for (const WorkspaceEntry& e : kWorkspace) {
        const QString name = QString::fromUtf8(e.name);
        switch (e.kind) {
        case Kind::Folder:
            makeFolder(ws(), name, e.age, e.owner, e.probeMarker, e.extra);
            break;
        case Kind::File:
            makeFile(ws(), name, e.age);
            break;
        case Kind::LinkToFolder:
        case Kind::LinkToFile: {
            // The targets lie outside the workspace and would be sealed if followed.
            const QString target = e.kind == Kind::LinkToFolder
                                       ? makeFolder(elsewhere(), QStringLiteral("scan-target-%1").arg(linkNo++), e.age)
                                       : makeFile(elsewhere(), QStringLiteral("target-%1.tar.gz").arg(linkNo++), e.age);
            // The link lives in the workspace under the row's name; its target is in elsewhere().
            ASSERT_TRUE(QFile::link(target, ws() + QLatin1Char('/') + name));
            setAge(ws() + QLatin1Char('/') + name, e.age);
            break;
        }
        }
    }
    // A legacy folder nested inside another folder is never looked at.
    const QString outer = makeFolder(ws(), QStringLiteral("outer"), 3 * kHour);
    // scan-9 is created inside outer, which changes outer's modified time, so outer is backdated
    // again afterwards.
    makeFolder(outer, QStringLiteral("scan-9"), 3 * kHour);
    setAge(outer, 3 * kHour);

    int count = 0;
    PROTECT_WITHOUT_PROBE(count);

    int expected = 0;
    for (const WorkspaceEntry& e : kWorkspace) {
        const QString name = QString::fromUtf8(e.name);
        const QString path = ws() + QLatin1Char('/') + name;
        SCOPED_TRACE(e.name);
        switch (e.outcome) {
        // A left folder must still hold its trace file, so it was neither moved nor emptied.
        case Outcome::Left:
            EXPECT_TRUE(entryExists(path));
            EXPECT_TRUE(sealedFrom(name).isEmpty());
            EXPECT_FALSE(entryExists(path + ".sealed"));
            if (e.kind == Kind::Folder) {
                EXPECT_TRUE(entryExists(path + "/trace.txt"));
            }
            break;
        case Outcome::Sealed:
        case Outcome::FailedRun: {
            ++expected;
            EXPECT_FALSE(entryExists(path));
            const QStringList sealed = sealedFrom(name);
            // Exactly one sealed file per entry; a second would mean the entry was packed twice.
            ASSERT_EQ(sealed.size(), 1);
            const bool failed = e.outcome == Outcome::FailedRun;
            // Only failed runs get an ".unsent" marker and a place in failureContexts.
            EXPECT_EQ(entryExists(sealed.first() + ".unsent"), failed);
            EXPECT_EQ(probe().failureContexts().count(sealed.first()), failed ? 1 : 0);
            break;
        }
        case Outcome::Loose:
            ++expected;
            EXPECT_FALSE(entryExists(path));
            // A loose archive is sealed next to where it was, under its own name plus ".sealed".
            EXPECT_TRUE(entryExists(path + ".sealed"));
            break;
        }
    }
    // The count returned covers Sealed, FailedRun and Loose rows; the sentinel was already taken
    // out.
    EXPECT_EQ(count, expected);
    // Two rows, capture-1 and capture-3, are failed runs.
    EXPECT_EQ(probe().failureContexts().size(), 2);
    EXPECT_TRUE(entryExists(outer + "/scan-9/trace.txt"));
    for (const QString& target : entriesOf(elsewhere())) {
        EXPECT_FALSE(target.endsWith(".sealed")) << qPrintable(target);
    }
    // The link targets, one folder and one file, are still there and unsealed, so neither link was
    // followed.
    EXPECT_EQ(entriesOf(elsewhere()).size(), 2);

    // What was left alone is left alone again at the next start.
    int again = 0;
    PROTECT_WITHOUT_PROBE(again);
    // A second pass seals nothing, so an entry left alone is not picked up on a later start.
    EXPECT_EQ(again, 0);
}

// ---------------------------------------------------------------------------
// Names that are bytes: not UTF-8, or read by tar as an option

enum class Place { Workspace, Temporary };

// name holds raw bytes for the file system; the label gives the test its name. outcome is only
// Sealed, FailedRun or Loose, because every case here expects the entry to be protected.
struct NameCase {
    const char* label;
    Place place;
    QByteArray name;
    Kind kind;  // Folder or File
    qint64 age;
    const char* owner;
    Outcome outcome;  // Sealed, FailedRun or Loose
};

// gtest prints a parameter through this, so the label is shown instead of the raw name bytes,
// which may not be UTF-8.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class OddName : public Leftovers, public ::testing::WithParamInterface<NameCase> {};

// The entry is reached by its own bytes, sealed under its name as shown, and
// what was packed holds the folder under its own bytes.
TEST_P(OddName, IsSealedAndPackedUnderItsOwnBytes) {
    // The entry is made through its bytes under the workspace or the temporary folder, the pass
    // runs, and the sealed result is opened and checked byte for byte.
    const NameCase& c = GetParam();
    QDir().mkpath(ws());
    // The parent is turned into file-system bytes, so the odd name can be appended without passing
    // through QString.
    const QByteArray parent = QFile::encodeName(c.place == Place::Workspace ? ws() : tmp());
    const QByteArray path = parent + '/' + c.name;
    const QString unpacked = elsewhere() + "/unpacked";
    // QTemporaryDir cannot remove what it cannot name.
    const auto cleanUp = qScopeGuard([&] {
        for (const QString& tree : {pathFromNative(path), unpacked}) removeTree(tree);
    });
    if (c.kind == Kind::Folder) {
        makeFolderNative(path);
        writeFileNative(path + "/trace.txt", "raw USB traffic\n");
        if (c.owner) writeFileNative(path + "/.owner-pid", markerText(c.owner));
    } else {
        writeFileNative(path, "archive bytes");
    }
    setAgeNative(path, c.age);

    int count = 0;
    PROTECT_WITHOUT_PROBE(count);
    // One entry per case, with the sentinel's share already taken out.
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(entryExistsNative(path)) << "readable data left";

    // QString::fromUtf8 replaces invalid sequences with U+FFFD, so "shown" is the readable form
    // under which the sealed file is named.
    const QString shown = QString::fromUtf8(c.name);
    if (c.outcome == Outcome::Loose) {
        const QString sealed = ws() + QLatin1Char('/') + shown + ".sealed";
        ASSERT_TRUE(entryExists(sealed));
        const test::OpenedEnvelope envelope = test::openSealedFile(sealed);
        // A loose archive's envelope header names it as a legacy bundle, and its payload is the
        // file's bytes unchanged.
        EXPECT_EQ(envelope.header, QStringLiteral(R"({"kind":"legacy_camera_probe","bundle":"%1"})").arg(shown));
        EXPECT_EQ(envelope.payload, "archive bytes");
        return;
    }
    const QStringList sealed = sealedFrom(shown);
    ASSERT_EQ(sealed.size(), 1);
    // Named after the name as shown: its own bytes are that text's UTF-8.
    int namedAsShown = 0;
    // Checked on the raw names in the workspace: the sealed file's bytes must begin with the UTF-8
    // of the shown name and a '-'.
    for (const QByteArray& entry : entryNamesOf(QFile::encodeName(ws()))) {
        namedAsShown += entry.startsWith(shown.toUtf8() + '-') && entry.endsWith(".tar.gz.sealed") ? 1 : 0;
    }
    EXPECT_EQ(namedAsShown, 1);
    const test::OpenedEnvelope envelope = test::openSealedFile(sealed.first());
    EXPECT_EQ(envelope.header,
              QStringLiteral(R"({"kind":"incomplete_camera_probe","bundle":"%1.tar.gz"})").arg(shown));
    test::unpack(envelope.payload, unpacked);
    // After unpacking, the only top-level entry carries the folder's original bytes, not the shown
    // text, and its trace file is inside. Names beginning with '-' or '--' must also arrive as
    // folders, not be read by tar as options.
    EXPECT_EQ(entryNamesOf(QFile::encodeName(unpacked)), QList<QByteArray>{c.name});
    EXPECT_TRUE(entryExistsNative(QFile::encodeName(unpacked) + '/' + c.name + "/trace.txt"));
    const bool failed = c.outcome == Outcome::FailedRun;
    EXPECT_EQ(entryExists(sealed.first() + ".unsent"), failed);
    EXPECT_EQ(probe().failureContexts(), failed ? sealed : QStringList());
}

// The temporary case is only a minute old, but its owner marker names a dead process, so it is
// sealed all the same.
INSTANTIATE_TEST_SUITE_P(
    Names, OddName,
    ::testing::Values(
        NameCase{"WorkspaceScanFolderNotUtf8", Place::Workspace, "scan-\xff", Kind::Folder, 3 * kHour, nullptr, Outcome::Sealed},
        NameCase{"WorkspaceCaptureFolderNotUtf8", Place::Workspace, "capture-\xc3(\xe2\x82", Kind::Folder, 3 * kHour, nullptr,
                 Outcome::FailedRun},
        NameCase{"TemporaryScanFolderNotUtf8WithDeadOwner", Place::Temporary, "quorel-camera-probe-scan-\xfe", Kind::Folder,
                 1 * kMinute, "DEAD", Outcome::Sealed},
        NameCase{"LooseArchiveNotUtf8", Place::Workspace, "quorel-camera-probe-\xff.tar.gz", Kind::File, 3 * kHour, nullptr,
                 Outcome::Loose},
        NameCase{"LegacyNameBeginningWithDash", Place::Workspace, "-x-validation-20240101", Kind::Folder, 3 * kHour, nullptr,
                 Outcome::Sealed},
        NameCase{"LegacyNameBeginningWithTwoDashes", Place::Workspace, "--remove-validation-20240101", Kind::Folder, 3 * kHour,
                 nullptr, Outcome::Sealed}),
    [](const auto& info) { return std::string(info.param.label); });

// A non-UTF-8 owner marker makes the pass fail with a Format failure naming .owner-pid. The unsent
// a.sealed is never offered, which shows the recovery pass did not run, and the folder stays.
TEST_F(Leftovers, MarkerThatIsNotUtf8EndsTheOperationBeforeTheLaterPasses) {
    makeFolder(ws(), QStringLiteral("scan-bad"), 3 * kHour, "\xff");
    writeFile(ws() + "/a.sealed", "sealed");
    writeFile(ws() + "/a.sealed.unsent", "");
    const auto [kind, description] = describe(failureOf(probe().protectOldWorkspace()));
    EXPECT_EQ(kind, Failure::Kind::Format);
    EXPECT_TRUE(description.contains(".owner-pid")) << qPrintable(description);
    EXPECT_TRUE(probe().failureContexts().isEmpty());
    EXPECT_TRUE(entryExists(ws() + "/scan-bad"));
}

// ---------------------------------------------------------------------------
// Pending files: a writer's own, "<final>.<pid>.pending"

struct PendingCase {
    // A name of the form "<final>.<pid>.pending"; the pid part is filled in by markerText before
    // use.
    const char* name;  // LIVE and DEAD stand for process ids
    Kind kind;
    qint64 age;
    bool removed;
};

// Only the pending files of writers that have ended go; another running
// program's stays, whatever its age.
const PendingCase kPending[] = {
    {"a.tar.gz.sealed.DEAD.pending", Kind::File, 1 * kMinute, true},
    {"b.tar.gz.sealed.LIVE.pending", Kind::File, 3 * kHour, false},
    {"c.tar.gz.sealed.pending", Kind::File, 3 * kHour, true},
    {"d.tar.gz.sealed.pending", Kind::File, 10 * kMinute, false},
    {"e.tar.gz.sealed.x1.pending", Kind::File, 10 * kMinute, false},
    {"f.tar.gz.sealed.DEAD.pending", Kind::Folder, 3 * kHour, false},
    {"g.tar.gz.sealed.DEAD.pending", Kind::LinkToFile, 3 * kHour, false},
};

// Pending files come from a writer, so their removal is not counted as sealing: the pass returns
// 0. In the table, a dead pid goes at any age and a live one stays. Without a pid, age decides:
// three hours goes, ten minutes stays. A pid that is not a number, a folder and a link all stay.
TEST_F(Leftovers, PendingFilesOfWritersThatEndedGo) {
    QDir().mkpath(ws());
    for (const PendingCase& c : kPending) {
        const QString name = QString::fromUtf8(markerText(c.name));
        if (c.kind == Kind::File) {
            makeFile(ws(), name, c.age);
        } else if (c.kind == Kind::Folder) {
            makeFolder(ws(), name, c.age);
        } else {
            // The link's target is made in elsewhere(), so the check below can see that it is
            // never removed.
            ASSERT_TRUE(QFile::link(makeFile(elsewhere(), name, c.age), ws() + QLatin1Char('/') + name));
        }
    }
    EXPECT_EQ(run(probe().protectOldWorkspace()), 0);
    for (const PendingCase& c : kPending) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(markerText(c.name));
        EXPECT_EQ(entryExists(ws() + QLatin1Char('/') + name), !c.removed);
    }
    EXPECT_EQ(entriesOf(elsewhere()).size(), 1) << "a link's target is never touched";
}

// Two starts of the program at once on the same workspace: each writes its
// sealed files under a pending name of its own, so neither removes or renames
// the other's. The archives are large so that both write at the same time.
TEST_F(Leftovers, TwoStartsAtOnceBothEndAndLeaveOnlyWholeSealedFiles) {
    // Three archives of 32 << 20 bytes (32 MiB) each, large enough that both passes are still
    // writing while the other runs.
    constexpr int kArchives = 3;
    QList<QByteArray> contents;
    for (int i = 0; i < kArchives; ++i) {
        QByteArray bytes(32 << 20, Qt::Uninitialized);
        // Seeding with the index gives each archive its own fixed contents, so each sealed file
        // can be matched to the archive it came from.
        QRandomGenerator(quint32(i)).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        writeFile(ws() + QStringLiteral("/quorel-camera-probe-%1.tar.gz").arg(i), bytes);
        contents.append(bytes);
    }
    const QString ready = elsewhere() + "/ready";
    QDir().mkpath(ready);
    // Each child drops a file named by its pid into "ready", then waits up to 2000 × 5 ms, about
    // ten seconds, for two such files. Only then does it build its own Probe and run a pass, so
    // both passes start together.
    const auto start = [&] {
        // Each begins once both are there.
        writeFile(ready + QLatin1Char('/') + QString::number(::getpid()), "");
        for (int i = 0; i < 2000 && entriesOf(ready).size() < 2; ++i) QThread::msleep(5);
        Probe another([](const QString&) {}, config());
        return QStringLiteral("sealed %1").arg(run(another.protectOldWorkspace()));
    };
    // Each child's result arrives as the text it returned; "sealed N" means its pass ended
    // normally after sealing N entries.
    const QStringList ends = test::inChildren({start, start});

    int count = 0;
    for (const QString& end : ends) {
        ASSERT_TRUE(end.startsWith("sealed ")) << qPrintable(end);
        // mid(7) skips "sealed " and leaves the number.
        count += end.mid(7).toInt();
    }
    // Each archive is sealed once, or by both starts when both read it before
    // either deleted it; every sealed file opens and holds the whole archive.
    const QRegularExpression sealedName(QStringLiteral("^quorel-camera-probe-([0-9])(-[0-9]+)?\\.tar\\.gz\\.sealed$"));
    QList<int> sealedOf(kArchives, 0);
    for (const QString& entry : entriesOf(ws())) {
        EXPECT_FALSE(entry.endsWith(".pending")) << qPrintable(entry);
        EXPECT_FALSE(entry.endsWith(".tar.gz")) << "readable data left: " << qPrintable(entry);
        const QRegularExpressionMatch match = sealedName.match(entry);
        if (!match.hasMatch()) continue;
        const int i = match.captured(1).toInt();
        ASSERT_LT(i, kArchives);
        const test::OpenedEnvelope envelope = test::openSealedFile(ws() + QLatin1Char('/') + entry);
        // A sealed file that opens and carries the whole archive shows that neither start cut
        // short or overwrote the other's output.
        EXPECT_TRUE(envelope.payload == contents.at(i)) << qPrintable(entry);
        ++sealedOf[i];
    }
    for (int i = 0; i < kArchives; ++i) EXPECT_GE(sealedOf.at(i), 1) << i;
    // The counts both children report add up to the sealed files found, so none went missing and
    // none was counted twice.
    EXPECT_EQ(count, sealedOf.at(0) + sealedOf.at(1) + sealedOf.at(2));
}

// ---------------------------------------------------------------------------
// The recovery pass

TEST_F(Leftovers, RecoveryOffersUnsentFilesAgainOnceEach) {
    // An old "capture-" folder is sealed as a failed run, which accounts for the count of 1 below.
    makeFolder(ws(), QStringLiteral("capture-1"), 3 * kHour);
    writeFile(ws() + "/a.sealed", "sealed a");
    writeFile(ws() + "/a.sealed.unsent", "");
    // A marker without its sealed file is kept but offers nothing.
    writeFile(ws() + "/b.sealed.unsent", "");
    QDir().mkpath(ws() + "/c.sealed.unsent");  // a folder is no marker
    writeFile(ws() + "/c.sealed", "sealed c");

    // failureContexts then lists the newly sealed capture-1 file first, followed by a.sealed; b
    // has no sealed file, and c's marker is a folder.
    EXPECT_EQ(run(probe().protectOldWorkspace()), 1);
    const QStringList first = probe().failureContexts();
    ASSERT_EQ(first.size(), 2);
    EXPECT_TRUE(first.contains(ws() + "/a.sealed"));
    ASSERT_EQ(sealedFrom("capture-1").size(), 1);
    EXPECT_EQ(first.first(), sealedFrom("capture-1").first());
    for (const char* marker : {"/a.sealed.unsent", "/b.sealed.unsent"}) EXPECT_TRUE(entryExists(ws() + marker));
    EXPECT_FALSE(entryExists(ws() + "/b.sealed"));

    // Met again by a later start of the same Probe: still once each.
    EXPECT_EQ(run(probe().protectOldWorkspace()), 0);
    // The same Probe meets both again on a later pass and does not list them a second time.
    EXPECT_EQ(probe().failureContexts(), first);

    // A fresh Probe finds both through their markers.
    Probe fresh([](const QString&) {}, config());
    // Both sealed files now have markers on disk, capture-1's included, so a Probe with no memory
    // finds the same two.
    run(fresh.protectOldWorkspace());
    EXPECT_EQ(fresh.failureContexts().size(), 2);

    // A file in the list that is gone makes the comparison fail.
    ASSERT_TRUE(QFile::remove(first.first()));
    // Deleting the first listed file makes the next pass fail with a File failure that names its
    // path.
    const auto [kind, description] = describe(failureOf(probe().protectOldWorkspace()));
    EXPECT_EQ(kind, Failure::Kind::File);
    EXPECT_TRUE(description.contains(first.first())) << qPrintable(description);
}

// ---------------------------------------------------------------------------
// A sealing failure part-way

TEST_F(Leftovers, SealingFailureOnTheThirdOfFiveKeepsTheFirstTwoAndLeavesTheRest) {
    // A tar that fails on its third run, found through the search path.
    QTemporaryDir bin;
    // The fake tar keeps its run count in this file, so the count survives from one run to the
    // next.
    const QString counter = bin.path() + "/runs";
    writeFile(bin.path() + "/tar",
              "#!/bin/sh\nn=$(cat '" + counter.toUtf8() + "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" +
                  counter.toUtf8() +
                  "'\nif [ $n -eq 3 ]; then echo 'tar: cannot read the third' >&2; exit 2; fi\nexec /usr/bin/tar \"$@\"\n",
              true);
    // The fake tar's folder goes first in both this process's PATH and the Probe's environment.
    // The process PATH is restored right after the call, so the fixture's own Probe later runs the
    // real tar.
    const QByteArray savedPath = qgetenv("PATH");
    const QByteArray path = QFile::encodeName(bin.path()) + ":" + savedPath;
    qputenv("PATH", path);
    Config c = config();
    c.environment->insert(QStringLiteral("PATH"), QString::fromLocal8Bit(path));
    // This local Probe shadows the fixture's probe(), which is why the fixture's is reached as
    // this->probe() below.
    Probe probe([](const QString&) {}, c);

    for (int i = 1; i <= 5; ++i) makeFolder(ws(), QStringLiteral("scan-%1").arg(i), 3 * kHour);
    const std::exception_ptr failure = failureOf(probe.protectOldWorkspace());
    qputenv("PATH", savedPath);
    const QString description = describe(failure).second;

    // The failure text is the fake tar's error message wrapped by the pass.
    EXPECT_EQ(description, "Bad state: Could not protect the failed scan: tar: cannot read the third\n");
    int sealed = 0;
    int left = 0;
    for (int i = 1; i <= 5; ++i) {
        const QString name = QStringLiteral("scan-%1").arg(i);
        const bool gone = !entryExists(ws() + QLatin1Char('/') + name);
        EXPECT_EQ(sealedFrom(name).size(), gone ? 1 : 0);
        (gone ? sealed : left) += 1;
    }
    // Runs one and two sealed; the third failed, and the pass stopped there, leaving three.
    EXPECT_EQ(sealed, 2);
    EXPECT_EQ(left, 3);

    // The other three wait for the next start.
    EXPECT_EQ(run(this->probe().protectOldWorkspace()), 3);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(sealedFrom(QStringLiteral("scan-%1").arg(i)).size(), 1);
}

// ---------------------------------------------------------------------------
// The temporary-folder pass

struct TmpEntry {
    // sealed means the folder is expected to be packed into the workspace and removed from the
    // temporary folder.
    const char* name;
    Kind kind;
    qint64 age;
    const char* owner;
    const char* probeMarker;
    bool sealed;
};

// Without markers, age decides: two hours and a minute is sealed, one hour waits. A dead owner or
// probe marker seals a recent folder, and a live process keeps an old one. Unlike in the
// workspace, an owner marker of "abc" or "" does not keep a folder here.
const TmpEntry kTemporary[] = {
    {"quorel-camera-probe-scan-Ab12Cd", Kind::Folder, 2 * kHour + kMinute, nullptr, nullptr, true},
    {"quorel-camera-probe-scan-new", Kind::Folder, 1 * kHour, nullptr, nullptr, false},
    {"quorel-camera-probe-scan-dead", Kind::Folder, 1 * kMinute, "DEAD", nullptr, true},
    {"quorel-camera-probe-scan-deadprobe", Kind::Folder, 1 * kMinute, nullptr, "+DEAD", true},
    {"quorel-camera-probe-scan-live", Kind::Folder, 3 * kHour, "LIVE", nullptr, false},
    {"quorel-camera-probe-scan-livehex", Kind::Folder, 3 * kHour, "0xLIVEHEX", nullptr, false},
    {"quorel-camera-probe-scan-x", Kind::Folder, 1 * kMinute, "abc", nullptr, true},
    {"quorel-camera-probe-scan-empty", Kind::Folder, 1 * kMinute, "", nullptr, true},
    {"quorel-camera-probe-scan-mixed", Kind::Folder, 3 * kHour, "DEAD", "LIVE", false},
    {"quorel-camera-probe-scan-file", Kind::File, 3 * kHour, nullptr, nullptr, false},
    {"quorel-camera-probe-scan-link", Kind::LinkToFolder, 3 * kHour, nullptr, nullptr, false},
    {"scan-old", Kind::Folder, 3 * kHour, nullptr, nullptr, false},
};

// Every folder in kTemporary is made in the temporary folder. Files, a link whose target lies
// outside, and a name without the prefix must all be ignored.
TEST_F(Leftovers, TemporaryFolderPassSealsAbandonedScanFolders) {
    for (const TmpEntry& e : kTemporary) {
        const QString name = QString::fromUtf8(e.name);
        if (e.kind == Kind::Folder) {
            makeFolder(tmp(), name, e.age, e.owner, e.probeMarker);
        } else if (e.kind == Kind::File) {
            makeFile(tmp(), name, e.age);
        } else {
            // The only link row points at a folder in elsewhere(), which must survive untouched.
            const QString target = makeFolder(elsewhere(), "quorel-camera-probe-scan-target", e.age);
            ASSERT_TRUE(QFile::link(target, tmp() + QLatin1Char('/') + name));
        }
    }
    int count = 0;
    PROTECT_WITHOUT_PROBE(count);

    int expected = 0;
    for (const TmpEntry& e : kTemporary) {
        const QString name = QString::fromUtf8(e.name);
        SCOPED_TRACE(e.name);
        EXPECT_EQ(entryExists(tmp() + QLatin1Char('/') + name), !e.sealed);
        const QStringList sealed = sealedFrom(name);
        EXPECT_EQ(sealed.size(), e.sealed ? 1 : 0);
        // Abandoned scan folders are sealed, not offered for sending.
        if (!sealed.isEmpty()) {
            EXPECT_FALSE(entryExists(sealed.first() + ".unsent"));
        }
        expected += e.sealed ? 1 : 0;
    }
    // The count returned matches the number of rows expected to be sealed, with the sentinel's
    // share removed.
    EXPECT_EQ(count, expected);
    EXPECT_TRUE(probe().failureContexts().isEmpty());
    EXPECT_TRUE(entryExists(elsewhere() + "/quorel-camera-probe-scan-target/trace.txt"));
}

TEST_F(Leftovers, AbandonedScanFolderAtExactlyTheCutoffIsNotRecent) {
    // The cutoff is two hours back, plus 123 ms so it does not fall on a whole second. A folder
    // exactly at the cutoff counts as old; one a millisecond later counts as recent.
    const QDateTime cutoff = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() - 2 * kHour * 1000 + 123);
    const QString atCutoff = makeFolder(tmp(), "quorel-camera-probe-scan-at", 0);
    setModifiedMs(atCutoff, cutoff.toMSecsSinceEpoch());
    const QString justAfter = makeFolder(tmp(), "quorel-camera-probe-scan-after", 0);
    setModifiedMs(justAfter, cutoff.toMSecsSinceEpoch() + 1);

    // Returns the sealed file's path when the folder is sealed, and nullopt when it is kept or
    // does not exist.
    const std::optional<QString> sealed = run(probe().protectAbandonedScanWork(atCutoff, cutoff));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealedFrom("quorel-camera-probe-scan-at"), QStringList{*sealed});
    EXPECT_FALSE(entryExists(atCutoff));

    EXPECT_EQ(run(probe().protectAbandonedScanWork(justAfter, cutoff)), std::nullopt);
    EXPECT_TRUE(entryExists(justAfter + "/trace.txt"));

    EXPECT_EQ(run(probe().protectAbandonedScanWork(tmp() + "/quorel-camera-probe-scan-gone", cutoff)), std::nullopt);
}

// ---------------------------------------------------------------------------
// A probe running on the machine

TEST_F(Leftovers, WhileAProbeRunsRecentScanFoldersAndTheTemporaryFolderWait) {
    // Recent and old "scan-" folders, plus an old temporary folder, to show which of them wait for
    // a running probe.
    makeFolder(ws(), "scan-7", 10 * kMinute);
    makeFolder(ws(), "scan-1", 3 * kHour);
    makeFolder(tmp(), "quorel-camera-probe-scan-old", 3 * kHour);
    {
        // Shown under a name macProbeRunning looks for. The loop waits up to five seconds until
        // the probe sees it.
        FakeProbeProcess running(QStringLiteral("/x/probe_camera.sh"));
        bool seen = false;
        for (int i = 0; i < 50 && !seen; ++i) {
            seen = run(probe().macProbeRunning());
            if (!seen) QThread::msleep(100);
        }
        ASSERT_TRUE(seen);
        // Only the old scan-1 is sealed; the recent scan-7 and the whole temporary folder wait.
        EXPECT_EQ(run(probe().protectOldWorkspace()), 1);
        EXPECT_TRUE(entryExists(ws() + "/scan-7/trace.txt"));
        EXPECT_EQ(sealedFrom("scan-1").size(), 1);
        EXPECT_TRUE(entryExists(tmp() + "/quorel-camera-probe-scan-old/trace.txt"));
    }
    // Once it has ended, both are sealed.
    int count = 0;
    // The fake probe is gone once its block ends, so the two that waited are sealed now.
    PROTECT_WITHOUT_PROBE(count);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(entryExists(ws() + "/scan-7"));
    EXPECT_FALSE(entryExists(tmp() + "/quorel-camera-probe-scan-old"));
}

// A sweep that runs while the temporary-folder pass looks at its folder
// keeps it, even when the folder looks abandoned: no markers and old.
TEST_F(Leftovers, SweepInProgressKeepsItsScanFolder) {
    // The sweep runs an empty asi_probe through the ProbeTools launcher script below.
    test::ToolsFolder tools;
    writeFile(tools.path() + "/build/asi_probe", "", true);
    const QString ready = elsewhere() + "/ready";
    const QString go = elsewhere() + "/go";
    // The launcher makes its folder look abandoned, then waits under a name
    // that no probe search matches.
    tools.addScript("ProbeTools",
                    "#!/bin/sh\n"
                    "while [ ! -e .probe-pid ]; do sleep 0.02; done\n"
                    "rm -f .owner-pid .probe-pid\n"
                    "touch -d '3 hours ago' .\n"
                    "pwd > '" + ready.toUtf8() + "'\n"
                    "exec /bin/sh -c 'while [ ! -e \"$0\" ]; do sleep 0.02; done' '" + go.toUtf8() + "'\n");
    Config c = config();
    c.environment->insert("QUOREL_PROBE_TOOLS", tools.path());
    Probe probe([](const QString&) {}, c);

    // The sweep runs as a coroutine. Its launcher makes progress only while events are processed,
    // so the loop below keeps the event loop running for up to 500 rounds until "ready" appears.
    QCoro::Task<std::optional<QString>> sweeping =
        probe.sweep(Attached("ZWO", "ASI120MM", "03C3", "120A", true, 3));
    for (int i = 0; i < 500 && !QFileInfo::exists(ready); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    ASSERT_TRUE(QFileInfo::exists(ready));
    const QString folder = QString::fromUtf8(test::readFile(ready)).trimmed();
    // The Probe reports, as the scan work it is doing, the same folder the launcher stands in, and
    // that folder is under the temporary folder.
    ASSERT_EQ(probe.scanWork(), std::optional<QString>(folder));
    ASSERT_TRUE(folder.startsWith(tmp() + "/quorel-camera-probe-scan-")) << qPrintable(folder);

    const bool quiet = quietMachine();
    // The result is taken before "go" is written, so the pass runs while the sweep is still in
    // progress.
    const int count = run(probe.protectOldWorkspace());
    const bool kept = entryExists(folder);
    // Releasing the launcher and finishing the sweep come before any skip, so no waiting child is
    // left behind.
    writeFile(go, "");
    run(std::move(sweeping));
    if (!quiet) GTEST_SKIP() << "a probe-like process ran on this machine";
    EXPECT_TRUE(kept);
    EXPECT_EQ(count, 0);
    // The sweep itself sealed its folder when the launcher ended without an archive.
    EXPECT_FALSE(entryExists(folder));
    EXPECT_EQ(probe.failureContexts().size(), 1);
}

class ProbeCommandLine : public Leftovers, public ::testing::WithParamInterface<const char*> {};

// Each command line below is started as a fake probe and must be seen within about five seconds.
TEST_P(ProbeCommandLine, IsSeenAsARunningProbe) {
    FakeProbeProcess running(QString::fromUtf8(GetParam()));
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        seen = run(probe().macProbeRunning());
        if (!seen) QThread::msleep(100);
    }
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Names, ProbeCommandLine,
                         ::testing::Values("/x/probe_camera.sh", "/x/ProbeTools probe_camera.sh", "/x/asi_probe",
                                           "/x/p1_probe", "/x/qhy_probe", "/x/toup_probe"));

TEST_F(Leftovers, ProcessAliveAsksPsAboutTheNumber) {
    // The live id answers true and the reaped id answers false.
    EXPECT_TRUE(run(probe()._processAlive(livePid())));
    EXPECT_FALSE(run(probe()._processAlive(deadPid())));
}

}  // namespace

namespace {

// Set in the environment before a restart, so the copy running inside the namespace sees it and
// does not try to isolate itself again.
const char kIsolatedVariable[] = "ZERAFIN_LEFTOVERS_ISOLATED";
const char kUnshare[] = "/usr/bin/unshare";

// Runs `argv` in a new user, PID and /proc namespace and waits for it.
bool unshareRuns(char* const* argv) {
    // Runs unshare in a forked child and waits for it. If execv fails, the child leaves through
    // _exit(127), so no exit handlers of the parent run twice. Only a normal exit with status 0
    // counts, and a failed fork (-1) gives false.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(kUnshare, argv);
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Replaces this process by itself inside a private PID namespace, when the
// system offers one; otherwise goes on here.
void isolateFromOtherProcesses(int argc, char** argv) {
    // Returns at once inside an isolated copy. The variable is set before the attempt, so it also
    // stays set if the attempt fails.
    if (std::getenv(kIsolatedVariable)) return;
    ::setenv(kIsolatedVariable, "1", 1);
    // --user with --map-root-user needs no privileges. --pid with --fork starts the child as the
    // first process of a new PID namespace, and --mount-proc gives it its own /proc, so a process
    // listing sees only this program's processes.
    std::vector<std::string> words{kUnshare, "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "/bin/true"};
    std::vector<char*> probe;
    for (std::string& w : words) probe.push_back(w.data());
    probe.push_back(nullptr);
    // A trial run with /bin/true finds out whether the system allows these namespaces before this
    // process is replaced.
    if (::access(kUnshare, X_OK) != 0 || !unshareRuns(probe.data())) return;

    char self[4096];
    // readlink does not end the text with a NUL, so one byte is kept free for it. A failure or an
    // empty answer leaves the program running unisolated.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    self[n] = '\0';
    // The trial's /bin/true is swapped for this program's own path, followed by its arguments
    // without argv[0].
    words.back() = self;
    std::vector<char*> command;
    for (std::string& w : words) command.push_back(w.data());
    for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
    command.push_back(nullptr);
    ::execv(kUnshare, command.data());
}

}  // namespace

int main(int argc, char** argv) {
    // Isolation comes before QCoreApplication and gtest start, so execv replaces the process
    // before any Qt or test state exists. If it returns, the tests run in this process.
    isolateFromOtherProcesses(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
