/*
 * Checks how the probe keeps its workspace folder below HOME and seals work into it. Failed or
 * unfinished scan folders are packed by tar into timestamped sealed archives. Finished archives
 * are sealed under their own names, and a taken name gets the next free number. Each fixture test
 * builds a Probe over a fresh temporary home and uses a separate scratch folder for scans. It
 * drives the coroutine operations through run(), then inspects the workspace's entries, the sealed
 * envelope via openSealedFile, and the probe's failureContexts, bundle and unsealedBundle state.
 * Tests that change the working directory or PATH declare a guard first so the old value comes
 * back when the scope ends.
 */
#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/json.h"
#include "engine/probe.h"
#include "engine/workspace.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace zerafin;
using namespace zerafin::test;

namespace {

// Path below HOME where the workspace sits; every path assertion here is built as a home path plus
// this suffix, so a change to the layout shows up in all of them.
const QString wsTail = QStringLiteral("/Library/Application Support/QuorelCameraProbe");

// Microseconds since the epoch, the unit of the timestamp in a sealed folder's name, so a reading
// before and after an operation brackets that timestamp.
qint64 nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Restores the working directory (and optionally PATH) when the test ends.
struct CwdGuard {
    // Captured when the guard is declared, so it must be declared before the first setCurrent call
    // or it would restore the changed folder.
    QString saved = QDir::currentPath();
    ~CwdGuard() { QDir::setCurrent(saved); }
};
struct PathGuard {
    // qgetenv gives an empty array for an unset PATH, so after the guard such a PATH comes back
    // set but empty.
    QByteArray saved = qgetenv("PATH");
    ~PathGuard() { qputenv("PATH", saved); }
};

// Members are built in declaration order: home and scratch exist before probe reads home.path().
// ws is only a path string, and tests call probe.workspace() where they need the folder to exist
// beforehand.
class Workspace : public ::testing::Test {
protected:
    QTemporaryDir home;
    QTemporaryDir scratch;
    // The callback ignores every string it is given, so progress messages go nowhere.
    Probe probe{[](const QString&) {}, testConfig(QStringLiteral("http://127.0.0.1:9"), {}, home.path())};
    QString ws = home.path() + wsTail;

    // A scan folder with a file at its top and one in a sub-folder.
    QString makeFolder(const QString& name) {
        // Nothing makes the folder first, so writeFile must create the missing parent folders; the
        // second file checks that a nested folder survives the round trip.
        const QString folder = scratch.filePath(name);
        writeFile(folder + "/launcher.log", "probe says hello\n");
        // The length is passed because the literal starts with a NUL byte, where the char*
        // constructor would stop; the zero and 0xff bytes check that binary content is kept
        // exactly.
        writeFile(folder + "/probe-out/trace.bin", QByteArray("\x00\x01\x02\xff", 4));
        return folder;
    }
    // Returns the full path of the written file, which callers hand straight to the sealing
    // operations.
    QString makeArchive(const QString& folder, const QString& name, const QByteArray& bytes) {
        writeFile(folder + "/" + name, bytes);
        return folder + "/" + name;
    }
};

}  // namespace

// ---- the workspace folder ----

TEST(WorkspaceFolder, FollowsHome) {
    struct Case {
        const char* name;
        std::optional<QString> home;
        QString expected;
    };
    // An empty HOME yields the bare suffix, an absolute path from the root, while an unset HOME
    // yields a path relative to the working directory.
    const QList<Case> cases = {
        {"HOME set", QString("/Users/ada"), "/Users/ada" + wsTail},
        {"HOME empty", QString(""), wsTail},
        {"HOME unset", std::nullopt, "." + wsTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        if (c.home) env.insert("HOME", *c.home);
        EXPECT_EQ(workspaceFolder(env), c.expected);
    }
}

// workspace() creates the folder on first use and returns the same path when it already exists.
TEST(WorkspaceFolder, IsCreatedUnderHomeOrTheWorkingDirectory) {
    QTemporaryDir dir;
    {
        Probe p([](const QString&) {}, testConfig({}, {}, dir.path() + "/h"));
        EXPECT_EQ(p.workspace(), dir.path() + "/h" + wsTail);
        EXPECT_TRUE(QFileInfo(dir.path() + "/h" + wsTail).isDir());
        EXPECT_EQ(p.workspace(), dir.path() + "/h" + wsTail) << "a second call finds it in place";
    }
    {
        // HOME is removed, so the folder is made relative to the working directory, which is why
        // the test moves into the temporary folder first.
        CwdGuard cwd;
        QDir::setCurrent(dir.path());
        Config c = testConfig();
        c.environment->remove("HOME");
        Probe p([](const QString&) {}, c);
        EXPECT_EQ(p.workspace(), "." + wsTail);
        // The returned path stays relative, but the folder must exist under the working directory
        // at the time of the call.
        EXPECT_TRUE(QFileInfo(dir.path() + wsTail).isDir());
    }
    {
        // A file where a folder must go: the system's reason reaches the caller.
        writeFile(dir.path() + "/blocked/Library", "a file");
        // Library is a plain file here, so creating Library/Application Support below it fails,
        // and the FileError's description names that component.
        Probe p([](const QString&) {}, testConfig({}, {}, dir.path() + "/blocked"));
        try {
            p.workspace();
            ADD_FAILURE() << "created a workspace below a file";
        } catch (const FileError& e) {
            EXPECT_TRUE(e.description().contains("Library")) << e.description().toStdString();
        }
    }
}

// ---- sealing a folder ----

TEST_F(Workspace, SealsAFolderUnderItsNameAndATimeStamp) {
    struct Case {
        const char* name;
        QString given;  // how the folder is named to the operation
    };
    // All four spellings must give the same base name: trailing slashes are dropped, and the
    // relative form resolves against scratch, which is made the working directory below.
    const QList<Case> cases = {
        {"absolute", scratch.filePath("scan-7")},
        {"trailing slash", scratch.filePath("scan-7") + "/"},
        {"two trailing slashes", scratch.filePath("scan-7") + "//"},
        {"relative", "scan-7"},
    };
    CwdGuard cwd;
    QDir::setCurrent(scratch.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is made again in each case because the previous case's sealing deleted it.
        const QString folder = makeFolder("scan-7");
        const qint64 before = nowMicros();
        const std::optional<QString> sealed = run(probe.protectIncompleteDirectory(c.given));
        const qint64 after = nowMicros();
        ASSERT_TRUE(sealed);

        // The name is the folder's base name, a dash and the microsecond timestamp, for example
        // scan-7-1700000000000000.tar.gz.sealed.
        const QRegularExpressionMatch m =
            QRegularExpression("^scan-7-(\\d+)\\.tar\\.gz\\.sealed$").match(QFileInfo(*sealed).fileName());
        ASSERT_TRUE(m.hasMatch()) << sealed->toStdString();
        EXPECT_GE(m.captured(1).toLongLong(), before);
        EXPECT_LE(m.captured(1).toLongLong(), after);
        // Compared as absolute paths because the returned path may be spelled differently from ws.
        EXPECT_EQ(QFileInfo(*sealed).absolutePath(), QFileInfo(ws).absoluteFilePath());
        EXPECT_FALSE(QFileInfo::exists(folder)) << "the folder goes once it is sealed";
        // protectIncompleteDirectory writes no .unsent marker and leaves no .pending file, unlike
        // protectFailedRun, and it adds nothing to failureContexts.
        EXPECT_EQ(entriesOf(ws), QStringList{QFileInfo(*sealed).fileName()}) << "no marker, no pending file";
        EXPECT_TRUE(probe.failureContexts().isEmpty());

        const OpenedEnvelope env = openSealedFile(*sealed);
        // The header names the kind and the tar name without the timestamp, while the file name
        // carries the timestamp.
        EXPECT_EQ(env.header, R"({"kind":"incomplete_camera_probe","bundle":"scan-7.tar.gz"})");
        const QString out = scratch.filePath(QString("unpacked-") + c.name);
        unpack(env.payload, out);
        EXPECT_EQ(entriesOf(out), QStringList{"scan-7"});
        EXPECT_EQ(readFile(out + "/scan-7/launcher.log"), "probe says hello\n");
        EXPECT_EQ(readFile(out + "/scan-7/probe-out/trace.bin"), QByteArray("\x00\x01\x02\xff", 4));
        QDir(out).removeRecursively();
        // Removing the sealed file keeps the next case's single-entry check on the workspace
        // valid.
        QFile::remove(*sealed);
    }
}

TEST_F(Workspace, AMissingFolderYieldsNothing) {
    // A missing folder is not an error: both operations return nullopt, write nothing and record
    // no failure context.
    const QString gone = scratch.filePath("never-made");
    EXPECT_EQ(run(probe.protectIncompleteDirectory(gone)), std::nullopt);
    EXPECT_EQ(run(probe.protectFailedRun(gone)), std::nullopt);
    EXPECT_TRUE(probe.failureContexts().isEmpty());
    EXPECT_TRUE(entriesOf(ws).isEmpty());
}

TEST_F(Workspace, RefusesTheWorkspaceItself) {
    probe.workspace();
    writeFile(ws + "/earlier.tar.gz.sealed", "sealed bytes");
    CwdGuard cwd;
    // The working directory is home, so the relative forms, including the one through ./ and ..,
    // resolve to the workspace itself.
    QDir::setCurrent(home.path());
    const QStringList forms = {
        ws,
        ws + "/",
        "Library/Application Support/QuorelCameraProbe",
        "./Library/../Library/Application Support/QuorelCameraProbe/",
    };
    for (const QString& form : forms) {
        SCOPED_TRACE(form.toStdString());
        // failed 0 tries protectIncompleteDirectory and 1 tries protectFailedRun; both must refuse
        // with the same message.
        for (int failed = 0; failed < 2; ++failed) {
            try {
                failed ? run(probe.protectFailedRun(form)) : run(probe.protectIncompleteDirectory(form));
                ADD_FAILURE() << "sealed the workspace";
            } catch (const StateError& e) {
                EXPECT_EQ(e.description(), "Bad state: Refusing to remove the camera probe workspace");
            }
        }
        // Checked after every form: the earlier sealed file and its bytes survive each refused
        // attempt.
        EXPECT_EQ(entriesOf(ws), QStringList{"earlier.tar.gz.sealed"});
        EXPECT_EQ(readFile(ws + "/earlier.tar.gz.sealed"), "sealed bytes");
    }
    EXPECT_TRUE(probe.failureContexts().isEmpty());
}

TEST_F(Workspace, FailedRunsAreMarkedAndListedInOrder) {
    const QString a = makeFolder("scan-a"), b = makeFolder("scan-b");
    const std::optional<QString> sa = run(probe.protectFailedRun(a));
    const std::optional<QString> sb = run(probe.protectFailedRun(b));
    ASSERT_TRUE(sa && sb);
    // failureContexts lists the sealed paths in the order the failed runs were sealed.
    EXPECT_EQ(probe.failureContexts(), (QStringList{*sa, *sb}));
    for (const QString& s : {*sa, *sb}) {
        EXPECT_TRUE(QFileInfo(s + ".unsent").isFile());
        EXPECT_EQ(QFileInfo(s + ".unsent").size(), 0);
    }
    // Four entries are two sealed files plus their two empty .unsent markers.
    EXPECT_EQ(entriesOf(ws).size(), 4);
    EXPECT_FALSE(QFileInfo::exists(a) || QFileInfo::exists(b));
    // With no bundle set, filesToEmail offers the failure contexts in the same order.
    EXPECT_EQ(probe.filesToEmail(), (QStringList{*sa, *sb}));
}

// tar is given the arguments, the folder to start in, the name and the
// environment it should have: the name comes on its standard input, so that
// no name is ever read as an option.
TEST_F(Workspace, TarRunsWithCopyfileDisabled) {
    PathGuard path;
    const QString bin = scratch.filePath("bin");
    const QString record = scratch.filePath("tar-call");
    // The fake tar writes COPYFILE_DISABLE, its working folder and its arguments, each followed by
    // a bar. It saves its standard input, then runs the real tar on that input with PATH reset so
    // it cannot find itself again.
    writeFile(bin + "/tar",
              "#!/bin/sh\nprintf '%s|' \"$COPYFILE_DISABLE\" \"$PWD\" \"$@\" > '" + record.toUtf8() + "'\ncat > '" +
                  record.toUtf8() + ".in'\nPATH=/usr/bin:/bin exec tar \"$@\" < '" + record.toUtf8() + ".in'\n",
              true);
    // The fake's folder goes ahead of the saved PATH, so a lookup of tar by name finds the fake
    // first.
    qputenv("PATH", bin.toUtf8() + ":" + path.saved);
    const QString folder = makeFolder("scan-9");
    ASSERT_TRUE(run(probe.protectIncompleteDirectory(folder + "/")));
    // COPYFILE_DISABLE is 1, tar runs in the folder's parent, and -czf - writes a gzipped archive
    // to standard output. --null with --verbatim-files-from -T - reads NUL-ended names from
    // standard input as plain names.
    EXPECT_EQ(readFile(record), "1|" + scratch.path().toUtf8() + "|-czf|-|--null|--verbatim-files-from|-T|-|");
    // Seven bytes are the six of scan-9 plus its NUL; the trailing slash given to the operation is
    // gone from the name.
    EXPECT_EQ(readFile(record + ".in"), QByteArray("scan-9\0", 7));
}

// ---- failures leave the folder where it was ----

TEST_F(Workspace, TarThatCannotReadTheFolderLeavesItInPlace) {
    const QString folder = makeFolder("scan-locked");
    const QString locked = folder + "/probe-out";
    // With no permission bits on probe-out, tar cannot read trace.bin and must fail.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    // If the file is still readable, the user bypasses permission bits, so the bits are restored
    // before skipping to let the temporary folder be removed.
    if (::access(QFile::encodeName(locked + "/trace.bin").constData(), R_OK) == 0) {
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        GTEST_SKIP() << "running with the right to read any file: tar cannot be made to fail this way";
    }
    try {
        run(probe.protectFailedRun(folder));
        ADD_FAILURE() << "sealed a folder tar could not read";
    } catch (const StateError& e) {
        // tar's own complaint follows the words of the failure.
        EXPECT_TRUE(e.description().startsWith("Bad state: Could not protect the failed scan: "));
        EXPECT_TRUE(e.description().contains("tar: ")) << e.description().toStdString();
    }
    // Restores access so the bytes can be read back and the temporary folder removed.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(readFile(folder + "/probe-out/trace.bin"), QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_TRUE(entriesOf(ws).isEmpty());
    EXPECT_TRUE(probe.failureContexts().isEmpty());
}

TEST_F(Workspace, TarThatCannotStartLeavesTheFolderInPlace) {
    PathGuard path;
    // PATH names a folder that does not exist, so tar cannot be started; the operation throws
    // ProcessError and leaves the folder untouched.
    qputenv("PATH", QFile::encodeName(scratch.filePath("no-programs-here")));
    const QString folder = makeFolder("scan-notar");
    EXPECT_THROW(run(probe.protectFailedRun(folder)), ProcessError);
    EXPECT_EQ(readFile(folder + "/launcher.log"), "probe says hello\n");
    EXPECT_TRUE(probe.failureContexts().isEmpty());
}

// Another start of the program may seal and delete the folder while tar
// packs it: tar fails, and nothing is left to protect.
TEST_F(Workspace, AFolderThatGoesWhileTarPacksItYieldsNothing) {
    PathGuard path;
    const QString bin = scratch.filePath("bin");
    // The fake removes scan-gone by a relative name, which works because tar runs in the folder's
    // parent, then fails as tar would.
    writeFile(bin + "/tar",
              "#!/bin/sh\nrm -rf scan-gone\necho 'tar: scan-gone: Cannot stat: No such file or directory' >&2\nexit 2\n",
              true);
    qputenv("PATH", bin.toUtf8() + ":" + path.saved);
    const QString folder = makeFolder("scan-gone");
    // tar failed but the folder no longer exists, so the operation returns nullopt instead of
    // throwing.
    EXPECT_EQ(run(probe.protectFailedRun(folder)), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(entriesOf(ws).isEmpty());
    EXPECT_TRUE(probe.failureContexts().isEmpty());
}

TEST_F(Workspace, AWorkspaceThatCannotBeMadeLeavesTheFolderInPlace) {
    // A file where the Application Support folder must go makes the workspace impossible to
    // create, and the error comes before the scan folder is touched.
    writeFile(home.path() + "/Library/Application Support", "a file, not a folder");
    const QString folder = makeFolder("scan-nows");
    EXPECT_THROW(run(probe.protectFailedRun(folder)), FileError);
    EXPECT_EQ(readFile(folder + "/launcher.log"), "probe says hello\n");
    EXPECT_TRUE(probe.failureContexts().isEmpty());
}

TEST_F(Workspace, APendingFileThatCannotBeWrittenLeavesTheArchiveInPlace) {
    probe.workspace();
    // A folder where this program's pending file must go.
    QDir().mkpath(pendingPathOf(ws + "/X.tar.gz.sealed"));
    const QString scan = makeFolder("scan-pending");
    const QString archive = makeArchive(scan, "X.tar.gz", "archive bytes");
    // The FileError must leave the archive, the scan folder, the bundle state and the target name
    // untouched.
    EXPECT_THROW(run(probe.protectCompletedBundle(archive, scan)), FileError);
    EXPECT_EQ(readFile(archive), "archive bytes");
    EXPECT_TRUE(QFileInfo(scan + "/launcher.log").isFile());
    EXPECT_FALSE(probe.bundle());
    EXPECT_FALSE(probe.unsealedBundle());
    EXPECT_FALSE(QFileInfo::exists(ws + "/X.tar.gz.sealed"));

    // A loose archive of the same name in the workspace has the same pending path, so its sealing
    // fails the same way and keeps its bytes.
    const QString loose = makeArchive(ws, "X.tar.gz", "loose bytes");
    EXPECT_THROW(run(probe._protectLooseArchive(loose)), FileError);
    EXPECT_EQ(readFile(loose), "loose bytes");
}

TEST_F(Workspace, ASealingFailureWritesNothing) {
    Config bad = testConfig({}, {}, home.path());
    // A key of five bytes, per its comment, which each sealing operation rejects with StateError
    // before writing anything.
    bad.makerPublicKey = QStringLiteral("c2hvcnQ=");  // 5 bytes
    Probe p([](const QString&) {}, bad);
    const QString scan = makeFolder("scan-badkey");
    const QString archive = makeArchive(scan, "X.tar.gz", "archive bytes");
    EXPECT_THROW(run(p.protectCompletedBundle(archive, scan)), StateError);
    EXPECT_THROW(run(p._protectLooseArchive(archive)), StateError);
    EXPECT_THROW(run(p.protectFailedRun(scan)), StateError);
    EXPECT_EQ(readFile(archive), "archive bytes");
    EXPECT_TRUE(QFileInfo(scan + "/launcher.log").isFile());
    EXPECT_TRUE(entriesOf(p.workspace()).isEmpty());
    // entriesOf returns sorted names, so the upper-case X.tar.gz comes before the lower-case
    // names.
    EXPECT_EQ(entriesOf(scan), (QStringList{"X.tar.gz", "launcher.log", "probe-out"}));
    EXPECT_FALSE(p.bundle() || p.unsealedBundle());
    EXPECT_TRUE(p.failureContexts().isEmpty());
}

// ---- archives ----

TEST_F(Workspace, SealsACompletedArchiveAndKeepsItsBytesInMemory) {
    const QString scan = makeFolder("scan-done");
    QByteArray bytes(300000, '\0');
    // Each byte is i*31 cut to a char; for example i = 9 gives 279, stored as 23, so the payload
    // is varied and far larger than any small buffer.
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31);
    const QString archive = makeArchive(scan + "/probe-out", "X.tar.gz", bytes);
    // An earlier failed run puts an entry in failureContexts, which the bundle later overrides in
    // filesToEmail.
    run(probe.protectFailedRun(makeFolder("scan-earlier")));

    const QString sealed = run(probe.protectCompletedBundle(archive, scan));
    // A completed archive keeps its own name with .sealed added, without a timestamp.
    EXPECT_EQ(sealed, ws + "/X.tar.gz.sealed");
    // The whole scan folder goes, including the archive inside probe-out, while its bytes stay in
    // memory.
    EXPECT_FALSE(QFileInfo::exists(scan));
    EXPECT_EQ(probe.bundle(), std::optional<QString>(sealed));
    ASSERT_TRUE(probe.unsealedBundle());
    EXPECT_EQ(*probe.unsealedBundle(), bytes);
    const OpenedEnvelope env = openSealedFile(sealed);
    EXPECT_EQ(env.header, R"({"kind":"local_camera_probe","bundle":"X.tar.gz"})");
    EXPECT_EQ(env.payload, bytes);
    for (const QString& entry : entriesOf(ws)) EXPECT_FALSE(entry.endsWith(".pending")) << qPrintable(entry);
    // Completed bundles get no .unsent marker.
    EXPECT_FALSE(QFileInfo::exists(sealed + ".unsent"));
    // With a bundle set, only the bundle would be sent.
    EXPECT_EQ(probe.filesToEmail(), QStringList{sealed});
}

TEST_F(Workspace, SealsALooseArchiveBesideItself) {
    // A loose archive is sealed in its own folder, the original is removed, and neither bundle nor
    // unsealedBundle is set.
    const QString folder = scratch.filePath("W");
    const QString archive = makeArchive(folder, "A.tar.gz", "old archive");
    const QString sealed = run(probe._protectLooseArchive(archive));
    EXPECT_EQ(sealed, folder + "/A.tar.gz.sealed");
    EXPECT_EQ(entriesOf(folder), QStringList{"A.tar.gz.sealed"});
    const OpenedEnvelope env = openSealedFile(sealed);
    EXPECT_EQ(env.header, R"({"kind":"legacy_camera_probe","bundle":"A.tar.gz"})");
    EXPECT_EQ(env.payload, "old archive");
    EXPECT_FALSE(probe.bundle());
    EXPECT_FALSE(probe.unsealedBundle());
}

// An earlier sealed file under the same name is never replaced: a second run
// that ends with the same final name gets it numbered before its extensions,
// so its name still ends as a sealed archive's and its base name (what a send
// names the bundle and its upload after) still names an archive.
TEST_F(Workspace, ASecondRunOfATakenNameIsNumberedBeforeItsExtensions) {
    // A fixed clock makes the failed folder's name predictable: 1'700'000'000'000'000 gives
    // scan-7-1700000000000000.
    constexpr qint64 kNow = 1'700'000'000'000'000;  // a clock that stands still
    struct Case {
        const char* name;
        std::function<void(Probe&, const QString& ws)> seal;  // makes what one run leaves, and seals it
        QString first, second;  // the file names in the workspace
        QString base;           // the second's base name
        bool unsent;            // both wait to be sent
    };
    // For names ending in .tar.gz the number goes before .tar.gz; raw.bin has no such ending, so
    // the number goes after the whole name and before .sealed.
    const QList<Case> cases = {
        {"completed archive",
         [this](Probe& p, const QString&) {
             const QString scan = makeFolder("scan-done");
             run(p.protectCompletedBundle(makeArchive(scan + "/probe-out", "zwo-1.tar.gz", "archive of a run"), scan));
         },
         "zwo-1.tar.gz.sealed", "zwo-1-2.tar.gz.sealed", "zwo-1-2.tar.gz", false},
        {"failed folder",
         [this](Probe& p, const QString&) { run(p.protectFailedRun(makeFolder("scan-7"))); },
         "scan-7-1700000000000000.tar.gz.sealed", "scan-7-1700000000000000-2.tar.gz.sealed",
         "scan-7-1700000000000000-2.tar.gz", true},
        {"loose archive at start-up",
         [this](Probe& p, const QString& ws) {
             makeArchive(ws, "quorel-camera-probe-1.tar.gz", "archive of an older version");
             // protectOldWorkspace returns how many archives it sealed: one here, and zero at the
             // next start.
             EXPECT_EQ(run(p.protectOldWorkspace()), 1);
         },
         "quorel-camera-probe-1.tar.gz.sealed", "quorel-camera-probe-1-2.tar.gz.sealed",
         "quorel-camera-probe-1-2.tar.gz", false},
        {"archive not named .tar.gz",
         [this](Probe& p, const QString&) {
             const QString scan = makeFolder("scan-raw");
             run(p.protectCompletedBundle(makeArchive(scan, "raw.bin", "raw bytes"), scan));
         },
         "raw.bin.sealed", "raw.bin-2.sealed", "raw.bin-2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir rowHome;
        Config config = testConfig(QStringLiteral("http://127.0.0.1:9"), {}, rowHome.path());
        // Points TMPDIR at the row's own home, so the start-up sweep looks only there.
        config.environment->insert("TMPDIR", rowHome.path());  // no scan folders there
        config.wallClock = [] { return kNow; };
        // Each probe is built from the same config; a second one plays the next start of the
        // program.
        const auto make = [&config] { return std::make_unique<Probe>([](const QString&) {}, config); };
        const auto probe = make();
        const QString ws = probe->workspace();

        // One run: the sealed file that it added to the workspace.
        const auto sealOnce = [&] {
            const QStringList before = entriesOf(ws);
            c.seal(*probe, ws);
            QStringList added;
            for (const QString& entry : entriesOf(ws)) {
                if (!before.contains(entry) && entry.endsWith(".sealed")) added << entry;
            }
            EXPECT_EQ(added.size(), 1) << added.join(' ').toStdString();
            return added.value(0);
        };
        EXPECT_EQ(sealOnce(), c.first);
        const QString first = ws + "/" + c.first;
        const QByteArray firstBytes = readFile(first);
        ASSERT_FALSE(firstBytes.isEmpty());
        const QString secondName = sealOnce();
        EXPECT_EQ(secondName, c.second);
        // bundleBaseName drops .sealed, so the numbered file still names an archive, for example
        // zwo-1-2.tar.gz.
        EXPECT_EQ(bundleBaseName(ws + "/" + secondName), c.base);
        const QString second = ws + "/" + c.second;

        QStringList expected{c.first, c.second};
        if (c.unsent) expected << c.first + ".unsent" << c.second + ".unsent";
        expected.sort();
        EXPECT_EQ(entriesOf(ws), expected);
        EXPECT_EQ(readFile(first), firstBytes) << "the first file is untouched";
        EXPECT_EQ(probe->failureContexts(), (c.unsent ? QStringList{first, second} : QStringList{}));

        // At the next start neither is sealed again, and both are offered again
        // when they wait to be sent.
        const auto next = make();
        // A new probe seals nothing already sealed and rebuilds failureContexts from the .unsent
        // markers, in an order the test does not fix, so both lists are sorted.
        EXPECT_EQ(run(next->protectOldWorkspace()), 0);
        EXPECT_EQ(entriesOf(ws), expected);
        QStringList offered = next->failureContexts(), waiting{first, second};
        offered.sort();
        waiting.sort();
        EXPECT_EQ(offered, c.unsent ? waiting : QStringList{});
    }
}

// The next free number: a dangling link takes a name too.
TEST_F(Workspace, ATakenNameGetsTheNextFreeNumber) {
    probe.workspace();
    writeFile(ws + "/X.tar.gz.sealed", "earlier sealed file");
    // A symbolic link to a missing target: it takes the X-3 name even though following it finds
    // nothing.
    QFile::link(ws + "/nowhere", ws + "/X-3.tar.gz.sealed");

    QStringList placed;
    for (int i = 0; i < 3; ++i) {
        const QString scan = makeFolder("scan-again");
        placed.append(run(probe.protectCompletedBundle(makeArchive(scan, "X.tar.gz", "run " + QByteArray::number(i)), scan)));
    }
    // The three runs take X-2, skip the linked X-3, then take X-4 and X-5; bundle follows the last
    // one.
    EXPECT_EQ(placed, (QStringList{ws + "/X-2.tar.gz.sealed", ws + "/X-4.tar.gz.sealed", ws + "/X-5.tar.gz.sealed"}));
    EXPECT_EQ(probe.bundle(), std::optional<QString>(ws + "/X-5.tar.gz.sealed"));
    EXPECT_EQ(readFile(ws + "/X.tar.gz.sealed"), "earlier sealed file");
    EXPECT_TRUE(QFileInfo(ws + "/X-3.tar.gz.sealed").isSymLink());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(openSealedFile(placed[i]).payload, "run " + QByteArray::number(i));
}

// ---- what the window reads ----

TEST_F(Workspace, FilesToEmailIsASnapshot) {
    EXPECT_TRUE(probe.filesToEmail().isEmpty());
    const std::optional<QString> first = run(probe.protectFailedRun(makeFolder("scan-1")));
    // filesToEmail returns a list that later failed runs do not change.
    const QStringList taken = probe.filesToEmail();
    run(probe.protectFailedRun(makeFolder("scan-2")));
    EXPECT_EQ(taken, QStringList{*first});
    EXPECT_EQ(probe.filesToEmail().size(), 2);
}

TEST_F(Workspace, ForgettingZeroesTheOneSharedBuffer) {
    // With nothing held, forgetting does nothing and throws nothing.
    probe.forgetUnsealedBundle();  // nothing held: nothing happens
    EXPECT_FALSE(probe.unsealedBundle());

    const QString scan = makeFolder("scan-forget");
    run(probe.protectCompletedBundle(makeArchive(scan, "Z.tar.gz", "secret archive bytes"), scan));
    const std::shared_ptr<const QByteArray> held = probe.unsealedBundle();
    // The copy shares its data with the held buffer. Forgetting zeroes that buffer in place, so
    // both read 20 zeros, the length of the secret bytes.
    const QByteArray copy = *held;  // an implicitly shared copy of the same bytes
    ASSERT_EQ(copy, "secret archive bytes");

    probe.forgetUnsealedBundle();
    EXPECT_FALSE(probe.unsealedBundle());
    EXPECT_EQ(*held, QByteArray(20, '\0'));
    EXPECT_EQ(copy, QByteArray(20, '\0'));
    // Forgetting clears only the bytes in memory; the bundle path and the sealed file remain.
    EXPECT_EQ(probe.bundle(), std::optional<QString>(ws + "/Z.tar.gz.sealed")) << "the sealed file stays";
}
