// What the engine's file work can reach beyond its own folders: links planted
// where it writes or deletes, a sub-folder swapped for a link while a tree is
// removed, folders and files of other users, and a disk that fills up. Every
// case looks at a folder outside the program's folders and expects it to be
// exactly as it was.
//
// The cases about other users and a full disk need root (chown, mount); they
// are skipped, with the reason, where the test cannot do either.

#include "engine/attached.h"
#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/probe.h"
#include "engine/workspace.h"
#include "support/as_user.h"
#include "support/failure_of.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zerafin;
using namespace zerafin::test;

namespace {

const QString kWorkspaceTail = QStringLiteral("/Library/Application Support/QuorelCameraProbe");
constexpr qint64 kThreeHours = 3 * 3600;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool runningAsRoot() { return ::geteuid() == 0; }

// Names each case of a table by its own name.
constexpr auto byName = [](const auto& info) { return std::string(info.param.name); };

bool isLink(const QString& path) {
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

void makeLink(const QString& target, const QString& at) {
    QDir().mkpath(QFileInfo(at).path());
    ASSERT_EQ(::symlink(native(target).constData(), native(at).constData()), 0) << qPrintable(at);
}

// Everything under a folder as it lies on disk, links not followed: each
// entry's path below the folder with its type, owner, mode and content or target.
QMap<QString, QByteArray> snapshot(const QString& root) {
    QMap<QString, QByteArray> seen;
    std::function<void(const QString&)> walk = [&](const QString& below) {
        const QString path = below.isEmpty() ? root : root + QLatin1Char('/') + below;
        struct stat st {};
        if (::lstat(native(path).constData(), &st) != 0) {
            seen[below] = "missing";
            return;
        }
        QByteArray what = QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(st.st_uid) + ' ';
        if (S_ISLNK(st.st_mode)) {
            what += "-> " + QFile::encodeName(QFile::symLinkTarget(path));
        } else if (S_ISREG(st.st_mode)) {
            what += readFile(path);
        }
        seen[below] = what;
        if (S_ISDIR(st.st_mode)) {
            for (const QString& name : entriesOf(path)) walk(below.isEmpty() ? name : below + QLatin1Char('/') + name);
        }
    };
    walk(QString());
    return seen;
}

QByteArray randomBytes(int size) {
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(size);
    for (char& c : bytes) c = char(generator.bounded(256));
    return bytes;
}

// Hands a tree (links themselves included) to the user nobody.
void giveToNobody(const QString& path) {
    QProcess chown;
    chown.start(QStringLiteral("chown"), {"-hR", QStringLiteral("%1:%1").arg(kNobody), path});
    ASSERT_TRUE(chown.waitForFinished(-1));
    ASSERT_EQ(chown.exitCode(), 0) << chown.readAllStandardError().toStdString();
}

// A home, a temporary folder, a scratch folder for what is sealed, and a
// folder outside all of them that holds what must never change.
class Rig {
public:
    Rig() {
        writeFile(outside() + "/victim", "precious\n");
        writeFile(outside() + "/dir/inner.txt", "outside data\n");
        writeFile(outside() + "/dir/sub/deep.txt", "deeper outside data\n");
        QDir().mkpath(tmp());
        QDir().mkpath(home());
        for (const char* vendorProbe : {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}) {
            writeFile(tools.path() + "/build/" + vendorProbe, "vendor probe stand-in\n");
        }
        probe = make();
    }

    QString root() const { return m_root.path(); }
    QString home() const { return root() + "/home"; }
    QString ws() const { return home() + kWorkspaceTail; }
    QString tmp() const { return root() + "/tmp"; }
    QString scratch() const { return root() + "/scratch"; }
    QString outside() const { return root() + "/outside"; }

    std::unique_ptr<Probe> make(const QList<std::pair<QString, QString>>& extraEnv = {}) const {
        Config config = testConfig(QStringLiteral("http://127.0.0.1:9"), tools.path(), home());
        config.environment->insert(QStringLiteral("TMPDIR"), tmp());
        config.environment->insert(QStringLiteral("OUTSIDE"), outside());
        for (const auto& [name, value] : extraEnv) config.environment->insert(name, value);
        config.executablePath = root() + "/app/bin/zerafin";
        return std::make_unique<Probe>([](const QString&) {}, config);
    }

    // A scan folder with a log at its top and a trace one folder down.
    QString scanFolder(const QString& name, bool withProbeOut = true) const {
        const QString folder = scratch() + QLatin1Char('/') + name;
        writeFile(folder + "/launcher.log", "probe says hello\n");
        if (withProbeOut) writeFile(folder + "/probe-out/trace.bin", "raw USB traffic\n");
        return folder;
    }

    QStringList sealedInWorkspace() const {
        return QDir(ws()).entryList({QStringLiteral("*.sealed")}, QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    }

    ToolsFolder tools;
    std::unique_ptr<Probe> probe;

private:
    QTemporaryDir m_root;
};

// ---------------------------------------------------------------- planted links

struct LinkCase {
    const char* name;
    std::function<void(Rig&)> plant;  // puts the link in place
    std::function<void(Rig&)> act;    // runs the operation and checks its own outcome
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLink, NothingOutsideChanges) {
    const LinkCase& c = GetParam();
    Rig rig;
    rig.probe->workspace();
    c.plant(rig);
    const QMap<QString, QByteArray> before = snapshot(rig.outside());
    c.act(rig);
    EXPECT_EQ(snapshot(rig.outside()), before);
}

void expectNoPending(const QString& folder) {
    for (const QString& entry : entriesOf(folder)) EXPECT_FALSE(entry.endsWith(".pending")) << qPrintable(entry);
}

// A failed run's folder sealed with a link one level down: the link is packed
// as a link, and nothing it points to is packed or deleted.
void sealFolderWithLinkInside(Rig& rig, Probe& probe) {
    const QString scan = rig.scratch() + "/scan-L";
    const std::optional<QString> sealed = run(probe.protectFailedRun(scan));
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(entryExists(scan));
    const QString unpacked = rig.scratch() + "/unpacked";
    unpack(payloadOf(*sealed), unpacked);
    EXPECT_TRUE(isLink(unpacked + "/scan-L/probe-out"));
    EXPECT_EQ(readFile(unpacked + "/scan-L/launcher.log"), "probe says hello\n");
    EXPECT_FALSE(entryExists(unpacked + "/scan-L/inner.txt"));
    QProcess grep;
    grep.start(QStringLiteral("grep"), {"-r", "outside data", unpacked});
    grep.waitForFinished(-1);
    EXPECT_EQ(grep.exitCode(), 1) << "the folder behind the link was packed";
}

const LinkCase kLinkCases[] = {
    {"PendingNameOfACompletedArchive",
     [](Rig& rig) { makeLink(rig.outside() + "/victim", pendingPathOf(rig.ws() + "/X.tar.gz.sealed")); },
     [](Rig& rig) {
         const QString scan = rig.scanFolder("scan-C");
         writeFile(scan + "/X.tar.gz", "archive bytes");
         EXPECT_EQ(run(rig.probe->protectCompletedBundle(scan + "/X.tar.gz", scan)), rig.ws() + "/X.tar.gz.sealed");
         EXPECT_EQ(payloadOf(rig.ws() + "/X.tar.gz.sealed"), "archive bytes");
         expectNoPending(rig.ws());
     }},
    {"PendingNameOfALooseArchive",
     [](Rig& rig) { makeLink(rig.outside() + "/victim", pendingPathOf(rig.scratch() + "/W/A.tar.gz.sealed")); },
     [](Rig& rig) {
         writeFile(rig.scratch() + "/W/A.tar.gz", "loose bytes");
         EXPECT_EQ(run(rig.probe->_protectLooseArchive(rig.scratch() + "/W/A.tar.gz")), rig.scratch() + "/W/A.tar.gz.sealed");
         EXPECT_EQ(entriesOf(rig.scratch() + "/W"), QStringList{"A.tar.gz.sealed"});
         EXPECT_EQ(payloadOf(rig.scratch() + "/W/A.tar.gz.sealed"), "loose bytes");
     }},
    {"PendingNameInTheStartUpPass",
     [](Rig& rig) {
         makeLink(rig.outside() + "/victim", pendingPathOf(rig.ws() + "/quorel-camera-probe-1.tar.gz.sealed"));
     },
     [](Rig& rig) {
         writeFile(rig.ws() + "/quorel-camera-probe-1.tar.gz", "legacy bytes");
         EXPECT_EQ(run(rig.probe->protectOldWorkspace()), 1);
         EXPECT_EQ(payloadOf(rig.ws() + "/quorel-camera-probe-1.tar.gz.sealed"), "legacy bytes");
         expectNoPending(rig.ws());
     }},
    {"PendingNameInTheSweep",
     [](Rig& rig) {
         // The launcher plants the link beside where its archive will be sealed.
         rig.tools.addScript("probe_camera.sh",
                             "#!/bin/bash\n"
                             "ws=\"$HOME/Library/Application Support/QuorelCameraProbe\"\n"
                             "ln -s \"$OUTSIDE/victim\" \"$ws/R.tar.gz.sealed.$PPID.pending\"\n"
                             "ln -s \"$OUTSIDE/dir\" \"$PROBE_OUT/probe-out\"\n"
                             "printf 'sweep archive' > \"$PROBE_OUT/R.tar.gz\"\n");
     },
     [](Rig& rig) {
         const std::optional<QString> sealed = run(rig.probe->sweep(Attached("ZWO", "ASI120MM", "03C3", "120A", true, 3)));
         EXPECT_EQ(sealed, std::optional<QString>(rig.ws() + "/R.tar.gz.sealed"));
         EXPECT_EQ(payloadOf(rig.ws() + "/R.tar.gz.sealed"), "sweep archive");
         EXPECT_TRUE(entriesOf(rig.tmp()).isEmpty()) << "the scan folder is gone";
         expectNoPending(rig.ws());
     }},
    {"FinalName",
     [](Rig& rig) { makeLink(rig.outside() + "/victim", rig.ws() + "/X.tar.gz.sealed"); },
     [](Rig& rig) {
         const QString scan = rig.scanFolder("scan-F");
         writeFile(scan + "/X.tar.gz", "archive bytes");
         EXPECT_EQ(run(rig.probe->protectCompletedBundle(scan + "/X.tar.gz", scan)), rig.ws() + "/X-2.tar.gz.sealed");
         EXPECT_TRUE(isLink(rig.ws() + "/X.tar.gz.sealed"));
     }},
    {"SubFolderOfAScanFolder",
     [](Rig& rig) { makeLink(rig.outside() + "/dir", rig.scanFolder("scan-L", false) + "/probe-out"); },
     [](Rig& rig) { sealFolderWithLinkInside(rig, *rig.probe); }},
    {"SubFolderOfAScanFolderWithTarAskedToFollowLinks",
     [](Rig& rig) { makeLink(rig.outside() + "/dir", rig.scanFolder("scan-L", false) + "/probe-out"); },
     [](Rig& rig) {
         // tar takes default options from its environment; none of them may
         // make it follow a link.
         const auto probe = rig.make({{QStringLiteral("TAR_OPTIONS"), QStringLiteral("--dereference")}});
         sealFolderWithLinkInside(rig, *probe);
     }},
    {"TheScanFolderItself",
     [](Rig& rig) { makeLink(rig.outside() + "/dir", rig.scratch() + "/scan-S"); },
     [](Rig& rig) {
         EXPECT_EQ(run(rig.probe->protectFailedRun(rig.scratch() + "/scan-S")), std::nullopt);
         EXPECT_TRUE(rig.sealedInWorkspace().isEmpty());
     }},
    {"ALegacyFolderInTheWorkspace",
     [](Rig& rig) {
         makeLink(rig.outside() + "/dir", rig.ws() + "/scan-3");
         setAge(rig.ws() + "/scan-3", kThreeHours);
     },
     [](Rig& rig) {
         EXPECT_EQ(run(rig.probe->protectOldWorkspace()), 0);
         EXPECT_TRUE(isLink(rig.ws() + "/scan-3"));
     }},
    {"ASubFolderOfALegacyFolder",
     [](Rig& rig) {
         writeFile(rig.ws() + "/scan-4/launcher.log", "old run\n");
         makeLink(rig.outside() + "/dir", rig.ws() + "/scan-4/probe-out");
         setAge(rig.ws() + "/scan-4", kThreeHours);
     },
     [](Rig& rig) {
         EXPECT_EQ(run(rig.probe->protectOldWorkspace()), 1);
         EXPECT_FALSE(entryExists(rig.ws() + "/scan-4"));
         EXPECT_EQ(rig.sealedInWorkspace().size(), 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Links, PlantedLink, ::testing::ValuesIn(kLinkCases),
                         byName);

// ---------------------------------------------------------------- odd files under a probe's names

// What stands under the name of a file that the program reads from a folder a
// probe writes to: made at `path`; true when it could be made here.
struct OddFile {
    const char* name;
    std::function<bool(const QString& path)> make;
    const char* refused;  // the reason given, for a reader that refuses links
    const char* followed;  // the reason given, for a reader that follows them
};

const OddFile kOddFiles[] = {
    {"NamedPipe", [](const QString& path) { return ::mkfifo(native(path).constData(), 0644) == 0; },
     "it is a named pipe, not a regular file", "it is a named pipe, not a regular file"},
    {"LinkToAnEndlessDevice",
     [](const QString& path) { return ::symlink("/dev/zero", native(path).constData()) == 0; },
     "it is a symbolic link", "it is a device, not a regular file"},
    // The numbers of /dev/zero; making a device node needs root.
    {"EndlessDevice", [](const QString& path) { return ::mknod(native(path).constData(), S_IFCHR | 0644, makedev(1, 5)) == 0; },
     "it is a device, not a regular file", "it is a device, not a regular file"},
};

// Where such a file is read. Each reader prepares its folder, leaves the odd
// file's path to the test, and then runs.
struct OddFileReader {
    const char* name;
    bool followsLinks;
    std::function<QString(Rig&)> prepare;  // the path where the odd file goes
    std::function<std::exception_ptr(Rig&, const QString& path)> read;
};

const OddFileReader kOddFileReaders[] = {
    {"OwnerMarkerOfAnAbandonedScanFolder", false,
     [](Rig& rig) { return rig.scanFolder("quorel-camera-probe-scan-odd") + "/.owner-pid"; },
     [](Rig& rig, const QString& path) {
         return failureOf(rig.probe->protectAbandonedScanWork(QFileInfo(path).path(), QDateTime::currentDateTimeUtc()));
     }},
    {"ProbeMarkerOfAWorkspaceFolder", false,
     [](Rig& rig) {
         writeFile(rig.ws() + "/scan-odd/trace.txt", "old run\n");
         return rig.ws() + "/scan-odd/.probe-pid";
     },
     [](Rig& rig, const QString& path) {
         setAge(QFileInfo(path).path(), kThreeHours);
         return failureOf(rig.probe->protectOldWorkspace());
     }},
    {"CompletedArchive", true, [](Rig& rig) { return rig.scanFolder("scan-odd") + "/X.tar.gz"; },
     [](Rig& rig, const QString& path) {
         return failureOf(rig.probe->protectCompletedBundle(path, QFileInfo(path).path()));
     }},
    {"LooseArchive", false,
     [](Rig& rig) {
         QDir().mkpath(rig.scratch());
         return rig.scratch() + "/quorel-camera-probe-1.tar.gz";
     },
     [](Rig& rig, const QString& path) { return failureOf(rig.probe->_protectLooseArchive(path)); }},
};

// A named pipe or a device under such a name ends the operation at once with
// what it is; nothing blocks on it, nothing reads it without end, nothing is
// sealed or deleted.
TEST(OddFiles, AreRefusedAtOnceWithWhatTheyAre) {
    for (const OddFile& odd : kOddFiles) {
        for (const OddFileReader& reader : kOddFileReaders) {
            SCOPED_TRACE(std::string(odd.name) + " as " + reader.name);
            Rig rig;
            rig.probe->workspace();
            const QString path = reader.prepare(rig);
            if (!odd.make(path)) {
                if (runningAsRoot()) ADD_FAILURE() << "cannot make " << odd.name;
                continue;
            }
            const QMap<QString, QByteArray> folder = snapshot(QFileInfo(path).path());
            const auto [kind, description] = describe(reader.read(rig, path));
            EXPECT_EQ(kind, Failure::Kind::File);
            EXPECT_EQ(description, QStringLiteral("FileSystemException: Cannot open file, path = '%1' (%2)")
                                       .arg(path, QString::fromUtf8(reader.followsLinks ? odd.followed : odd.refused)));
            EXPECT_EQ(snapshot(QFileInfo(path).path()), folder);
            EXPECT_TRUE(rig.sealedInWorkspace().isEmpty());
        }
    }
}

// A marker far longer than a process id holds no number: in the temporary
// folder it only counts as a marker that exists, and the folder is sealed.
TEST(OddFiles, AMarkerLongerThanANumberHoldsNoNumber) {
    Rig rig;
    const QString folder = rig.scanFolder("quorel-camera-probe-scan-long");
    writeFile(folder + "/.owner-pid", QByteArray(1 << 20, ' ') + QByteArray::number(qint64(::getpid())));
    const std::optional<QString> sealed =
        run(rig.probe->protectAbandonedScanWork(folder, QDateTime::currentDateTimeUtc().addSecs(-7200)));
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(entryExists(folder));
}

// ---------------------------------------------------------------- the workspace behind links

// A folder on the way to the workspace moved elsewhere, with a link left in
// its place. Library and Application Support are the user's to arrange; the
// program's own folder may be a link too when the link and the folder it
// leads to are the user's. What another user owns there is refused.
struct MovedFolderCase {
    const char* name;
    const char* step;  // below HOME, the link's place
    bool othersLink;   // the link belongs to another user
    bool othersFolder;  // the folder it leads to belongs to another user
    const char* refusal;  // none: the workspace is used, behind the link
};

void PrintTo(const MovedFolderCase& c, std::ostream* os) { *os << c.name; }

class MovedFolder : public ::testing::TestWithParam<MovedFolderCase> {};

TEST_P(MovedFolder, IsFollowedWhenItIsTheUsersOwn) {
    const MovedFolderCase& c = GetParam();
    if ((c.othersLink || c.othersFolder) && !runningAsRoot()) GTEST_SKIP() << "handing a link to another user needs root";
    Rig rig;
    const QString step = rig.home() + "/" + c.step;
    const QString moved = rig.outside() + "/moved";
    QDir().mkpath(moved);
    if (c.othersFolder) giveToNobody(moved);
    makeLink(moved, step);
    if (c.othersLink) giveToNobody(step);
    const QString below = kWorkspaceTail.mid(QString(c.step).size() + 1);  // what lies below the link
    const QString scan = rig.scanFolder("scan-M");

    if (!c.refusal) {
        const std::optional<QString> sealed = run(rig.probe->protectFailedRun(scan));
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(sealed->startsWith(rig.ws() + "/scan-M-")) << qPrintable(*sealed);
        EXPECT_TRUE(QFileInfo(moved + below + "/" + QFileInfo(*sealed).fileName()).isFile()) << "sealed where the link leads";
        EXPECT_FALSE(entryExists(scan));
        EXPECT_TRUE(isLink(step));
        // The folder behind the program's link is the workspace under another name.
        if (below.isEmpty()) {
            const auto [kind, description] = describe(failureOf(rig.probe->protectIncompleteDirectory(moved)));
            EXPECT_EQ(description, "Bad state: Refusing to remove the camera probe workspace");
            EXPECT_TRUE(entryExists(*sealed));
        }
        return;
    }
    const QMap<QString, QByteArray> outside = snapshot(rig.outside());
    const auto [kind, description] = describe(failureOf(rig.probe->protectFailedRun(scan)));
    EXPECT_EQ(kind, Failure::Kind::File);
    EXPECT_EQ(description, QStringLiteral("FileSystemException: Refusing to use the folder, path = '%1' (%2)")
                               .arg(step, QString::fromUtf8(c.refusal)));
    EXPECT_EQ(readFile(scan + "/probe-out/trace.bin"), "raw USB traffic\n");
    EXPECT_TRUE(rig.probe->failureContexts().isEmpty());
    EXPECT_EQ(snapshot(rig.outside()), outside);
}

const MovedFolderCase kMovedFolderCases[] = {
    {"Library", "Library", false, false, nullptr},
    {"ApplicationSupport", "Library/Application Support", false, false, nullptr},
    {"ProgramFolder", "Library/Application Support/QuorelCameraProbe", false, false, nullptr},
    {"LibraryLinkOfAnotherUser", "Library", true, false,
     "it is a symbolic link that belongs to user 65534, not to this user (0)"},
    {"ApplicationSupportLinkOfAnotherUser", "Library/Application Support", true, false,
     "it is a symbolic link that belongs to user 65534, not to this user (0)"},
    {"ProgramFolderLinkOfAnotherUser", "Library/Application Support/QuorelCameraProbe", true, false,
     "it is a symbolic link that belongs to user 65534, not to this user (0)"},
    {"ProgramFolderLinkToAnotherUsersFolder", "Library/Application Support/QuorelCameraProbe", false, true,
     "it is a symbolic link to a folder that belongs to user 65534, not to this user (0)"},
};

INSTANTIATE_TEST_SUITE_P(Steps, MovedFolder, ::testing::ValuesIn(kMovedFolderCases),
                         byName);

// The program's own folder, a real one, of another user: refused.
TEST(MovedFolderOfAnotherUser, IsRefusedAsAFolder) {
    if (!runningAsRoot()) GTEST_SKIP() << "handing a folder to another user needs root";
    Rig rig;
    QDir().mkpath(rig.ws());
    giveToNobody(rig.ws());
    const auto [kind, description] = describe(failureOf(rig.probe->protectFailedRun(rig.scanFolder("scan-M"))));
    EXPECT_EQ(description, QStringLiteral("FileSystemException: Refusing to use the folder, path = '%1' "
                                          "(it belongs to user 65534, not to this user (0))")
                               .arg(rig.ws()));
}

// ---------------------------------------------------------------- a swap during a removal

// A second thread swaps sub-folders for links to the outside folder and back,
// as fast as it can, while the tree is removed; round after round, so that
// swaps land between the steps of the walk. Whatever the walk meets, it never
// deletes through a link.
TEST(SwappedSubFolder, IsNeverFollowedByARemoval) {
    Rig rig;
    const QMap<QString, QByteArray> before = snapshot(rig.outside());
    const QString tree = rig.scratch() + "/tree";
    const QByteArray target = native(rig.outside() + "/dir");
    constexpr int kSwapped = 16;
    QList<std::pair<QByteArray, QByteArray>> swapped;  // a sub-folder's name, and where it goes meanwhile
    for (int i = 0; i < kSwapped; ++i) {
        swapped.append({native(tree + QStringLiteral("/a/sub%1").arg(i)), native(tree + QStringLiteral("/a/away%1").arg(i))});
    }

    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < kSwapped; ++i) {
            writeFile(tree + QStringLiteral("/a/sub%1/one").arg(i), "tree data\n");
            writeFile(tree + QStringLiteral("/a/sub%1/deeper/two").arg(i), "tree data\n");
        }
        writeFile(tree + "/b/three", "tree data\n");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                // Each state is held a moment, so that a step of the walk can fall into it.
                for (const auto& [sub, away] : swapped) {
                    if (::rename(sub.constData(), away.constData()) == 0) ::symlink(target.constData(), sub.constData());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                for (const auto& [sub, away] : swapped) {
                    struct stat st {};
                    if (::lstat(sub.constData(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(sub.constData());
                    ::rename(away.constData(), sub.constData());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        try {
            removeTree(tree);
        } catch (const FileError&) {
            // Racing a writer may leave the removal unfinished; it must only never reach outside.
        }
        stop = true;
        swapper.join();
        ASSERT_EQ(snapshot(rig.outside()), before) << "round " << round;
        removeTree(tree);
        ASSERT_FALSE(entryExists(tree));
    }
}

TEST(RemoveTree, RemovesLinksAsLinksAndMissingTreesQuietly) {
    Rig rig;
    const QMap<QString, QByteArray> before = snapshot(rig.outside());
    const QString tree = rig.scratch() + "/tree";
    writeFile(tree + "/a/file", "x");
    makeLink(rig.outside() + "/dir", tree + "/a/to-dir");
    makeLink(rig.outside() + "/victim", tree + "/to-file");
    makeLink(rig.scratch() + "/nowhere", tree + "/dangling");
    ::mkfifo(native(tree + "/a/fifo").constData(), 0600);
    removeTree(tree + "/");
    EXPECT_FALSE(entryExists(tree));
    EXPECT_EQ(snapshot(rig.outside()), before);

    makeLink(rig.outside() + "/dir", rig.scratch() + "/link");
    removeTree(rig.scratch() + "/link");
    EXPECT_FALSE(entryExists(rig.scratch() + "/link"));
    EXPECT_EQ(snapshot(rig.outside()), before);

    EXPECT_NO_THROW(removeTree(rig.scratch() + "/never-made"));
}

// ---------------------------------------------------------------- other users

// Leftovers that another user owns, or that are links, are never taken in:
// not sealed, not deleted, not offered for sending.
TEST(OtherUsers, TheirLeftoversAreLeftAlone) {
    if (!runningAsRoot()) GTEST_SKIP() << "handing files to another user needs root";
    Rig rig;
    Probe& probe = *rig.probe;
    probe.workspace();

    // Scan folders in the temporary folder, abandoned long ago by a dead process.
    auto abandoned = [&](const QString& name) {
        const QString folder = rig.tmp() + "/" + name;
        writeFile(folder + "/trace.txt", "their USB traffic\n");
        writeFile(folder + "/.owner-pid", "999999999");
        setAge(folder, kThreeHours);
        return folder;
    };
    const QString theirScan = abandoned("quorel-camera-probe-scan-theirs");
    const QString ourScan = abandoned("quorel-camera-probe-scan-ours");
    giveToNobody(theirScan);

    // Workspace leftovers.
    writeFile(rig.ws() + "/scan-theirs/trace.txt", "their run\n");
    setAge(rig.ws() + "/scan-theirs", kThreeHours);
    giveToNobody(rig.ws() + "/scan-theirs");
    writeFile(rig.ws() + "/quorel-camera-probe-9.tar.gz", "their archive");
    giveToNobody(rig.ws() + "/quorel-camera-probe-9.tar.gz");
    writeFile(rig.ws() + "/theirs.sealed", "their sealed file");
    writeFile(rig.ws() + "/theirs.sealed.unsent", "");
    giveToNobody(rig.ws() + "/theirs.sealed");
    giveToNobody(rig.ws() + "/theirs.sealed.unsent");
    makeLink(rig.outside() + "/victim", rig.ws() + "/linked.sealed");
    writeFile(rig.ws() + "/linked.sealed.unsent", "");
    writeFile(rig.outside() + "/sender.json", R"({"name":"Mallory","email":"m@example.org"})");
    makeLink(rig.outside() + "/sender.json", rig.ws() + "/sender.json");
    writeFile(rig.ws() + "/mine.sealed", "our sealed file");
    writeFile(rig.ws() + "/mine.sealed.unsent", "");

    const QMap<QString, QByteArray> theirs = snapshot(theirScan);
    const QMap<QString, QByteArray> outside = snapshot(rig.outside());
    run(probe.protectOldWorkspace());
    // Called directly too, since the pass above is skipped while a probe
    // runs anywhere on the machine.
    EXPECT_EQ(run(probe.protectAbandonedScanWork(theirScan, QDateTime::currentDateTimeUtc().addSecs(-7200))), std::nullopt);
    run(probe.protectAbandonedScanWork(ourScan, QDateTime::currentDateTimeUtc().addSecs(-7200)));

    EXPECT_EQ(snapshot(theirScan), theirs);
    EXPECT_FALSE(entryExists(ourScan)) << "our own abandoned folder is sealed";
    EXPECT_EQ(readFile(rig.ws() + "/scan-theirs/trace.txt"), "their run\n");
    EXPECT_EQ(readFile(rig.ws() + "/quorel-camera-probe-9.tar.gz"), "their archive");
    EXPECT_FALSE(entryExists(rig.ws() + "/quorel-camera-probe-9.tar.gz.sealed"));
    EXPECT_EQ(probe.failureContexts(), QStringList{rig.ws() + "/mine.sealed"});
    EXPECT_TRUE(probe.senderDetails().isEmpty()) << "details read through a link";
    EXPECT_TRUE(isLink(rig.ws() + "/sender.json"));
    EXPECT_EQ(snapshot(rig.outside()), outside);
    const QStringList sealed = rig.sealedInWorkspace();
    EXPECT_EQ(sealed.size(), 4);  // ours, and the three planted ones
    EXPECT_EQ(sealed.filter("quorel-camera-probe-scan-ours-").size(), 1);
}

// ---------------------------------------------------------------- read-only folders a probe leaves

void setMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(native(path).constData(), mode), 0) << qPrintable(path); }

// A tree removed by a user whom permissions bind: the tree's folders of that
// user's are opened up as far as their removal needs; nothing of another
// user's and nothing behind a link is changed.
struct ReadOnlyCase {
    const char* name;
    std::function<void(const QString& tree, Rig&)> make;   // before the rig goes to the other user
    std::function<void(const QString& tree, Rig&)> after;  // after: what stays root's
    const char* failure;  // none: the tree is gone
    const char* untouched = nullptr;  // a part of the tree that stays exactly as it was
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyFolder : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyFolder, IsOpenedUpOnlyWhenItIsTheUsersOwn) {
    const ReadOnlyCase& c = GetParam();
    if (!runningAsRoot()) GTEST_SKIP() << "running as another user needs root";
    Rig rig;
    const QString tree = rig.scratch() + "/tree";
    writeFile(tree + "/launcher.log", "probe says hello\n");
    writeFile(rig.outside() + "/ro/kept.txt", "kept\n");
    c.make(tree, rig);
    setMode(rig.outside() + "/ro", 0555);
    giveToNobody(rig.root());
    c.after(tree, rig);
    const QMap<QString, QByteArray> outside = snapshot(rig.outside());
    const QString untouched = c.untouched ? tree + "/" + c.untouched : rig.outside();
    const QMap<QString, QByteArray> kept = snapshot(untouched);

    const QString failure = asUser(kNobody, kNoGroup, [&] {
        removeTree(tree);
        return QString();
    });
    if (!c.failure) {
        EXPECT_EQ(failure, QString());
        EXPECT_FALSE(entryExists(tree));
    } else {
        EXPECT_EQ(failure, QString::fromUtf8(c.failure).arg(tree));
    }
    EXPECT_EQ(snapshot(rig.outside()), outside);
    EXPECT_EQ(snapshot(untouched), kept);
}

const ReadOnlyCase kReadOnlyCases[] = {
    {"FoldersInside",
     [](const QString& tree, Rig&) {
         writeFile(tree + "/sdk/include/camera.h", "header\n");
         writeFile(tree + "/sdk/lib/libcamera.so", "library\n");
         setMode(tree + "/sdk/lib", 0500);
         setMode(tree + "/sdk/include", 0555);
         setMode(tree + "/sdk", 0555);
     },
     [](const QString&, Rig&) {}, nullptr},
    {"TheTreeItself", [](const QString& tree, Rig&) { setMode(tree, 0500); }, [](const QString&, Rig&) {}, nullptr},
    {"ALinkToAReadOnlyFolderOfTheUsers",
     [](const QString& tree, Rig& rig) { makeLink(rig.outside() + "/ro", tree + "/sdk"); },
     [](const QString&, Rig&) {}, nullptr},
    {"AnotherUsersFolderInside",
     [](const QString& tree, Rig&) {
         writeFile(tree + "/theirs/file", "theirs\n");
         setMode(tree + "/theirs", 0555);
     },
     [](const QString& tree, Rig&) {
         ASSERT_EQ(::lchown(native(tree + "/theirs").constData(), 0, 0), 0);
         ASSERT_EQ(::lchown(native(tree + "/theirs/file").constData(), 0, 0), 0);
     },
     "FileSystemException: Cannot delete file, path = '%1/theirs/file' (OS Error: Permission denied, errno = 13)", "theirs"},
};

INSTANTIATE_TEST_SUITE_P(Trees, ReadOnlyFolder, ::testing::ValuesIn(kReadOnlyCases),
                         byName);

// A leftover whose probe left a read-only folder is sealed once and goes; the
// next start finds nothing more to seal.
TEST(ReadOnlyFolderInALeftover, IsSealedOnceAndGone) {
    if (!runningAsRoot()) GTEST_SKIP() << "running as another user needs root";
    Rig rig;
    rig.probe->workspace();
    const QString leftover = rig.ws() + "/scan-sdk";
    writeFile(leftover + "/sdk/lib/libcamera.so", "library\n");
    setMode(leftover + "/sdk/lib", 0555);
    setMode(leftover + "/sdk", 0555);
    setAge(leftover, kThreeHours);
    giveToNobody(rig.root());

    const QString counts = asUser(kNobody, kNoGroup, [&] {
        const int first = run(rig.probe->protectOldWorkspace());
        const int second = run(rig.probe->protectOldWorkspace());
        return QStringLiteral("%1 %2").arg(first).arg(second);
    });
    EXPECT_EQ(counts, "1 0");
    EXPECT_FALSE(entryExists(leftover));
    const QStringList sealed = rig.sealedInWorkspace();
    ASSERT_EQ(sealed.size(), 1);
    const QString unpacked = rig.scratch() + "/unpacked";
    unpack(payloadOf(rig.ws() + "/" + sealed.first()), unpacked);
    EXPECT_EQ(readFile(unpacked + "/scan-sdk/sdk/lib/libcamera.so"), "library\n");
}

// ---------------------------------------------------------------- the private temporary folder

struct TemporaryCase {
    const char* name;
    std::function<void(const QString& folder, Rig&)> prepare;  // what lies at "<shared>/zerafin-<uid>" first
    const char* refusal;                                      // a part of the failure's reason; none: accepted
    bool needsRoot = false;
};

void PrintTo(const TemporaryCase& c, std::ostream* os) { *os << c.name; }

class PrivateTemporaryFolder : public ::testing::TestWithParam<TemporaryCase> {};

TEST_P(PrivateTemporaryFolder, IsAcceptedOnlyWhenItIsOurOwnRealPrivateFolder) {
    const TemporaryCase& c = GetParam();
    if (c.needsRoot && !runningAsRoot()) GTEST_SKIP() << "handing a folder to another user needs root";
    Rig rig;
    const QString shared = rig.scratch() + "/shared";
    QDir().mkpath(shared);
    const QString folder = shared + QStringLiteral("/zerafin-%1").arg(::geteuid());
    c.prepare(folder, rig);
    const QMap<QString, QByteArray> outside = snapshot(rig.outside());

    if (!c.refusal) {
        EXPECT_EQ(privateTemporaryFolder(shared + "/"), folder);
        struct stat st {};
        ASSERT_EQ(::lstat(native(folder).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        return;
    }
    const QMap<QString, QByteArray> there = snapshot(folder);
    try {
        privateTemporaryFolder(shared);
        ADD_FAILURE() << "accepted";
    } catch (const FileError& e) {
        EXPECT_EQ(e.description(), QStringLiteral("FileSystemException: Refusing to use the temporary folder, path = '%1' "
                                                  "(%2; remove it, or set TMPDIR to a folder of your own)")
                                       .arg(folder, QString::fromUtf8(c.refusal)));
    }
    EXPECT_EQ(snapshot(folder), there) << "a refused folder is left as it is";
    EXPECT_EQ(snapshot(rig.outside()), outside);
}

const TemporaryCase kTemporaryCases[] = {
    {"Missing", [](const QString&, Rig&) {}, nullptr},
    {"OursAndPrivate", [](const QString& folder, Rig&) { ::mkdir(native(folder).constData(), 0700); }, nullptr},
    {"OpenToOthers",
     [](const QString& folder, Rig&) {
         QDir().mkpath(folder);
         ::chmod(native(folder).constData(), 0755);
     },
     "group or others have access to it (mode 0755)"},
    {"OpenToTheGroup",
     [](const QString& folder, Rig&) {
         QDir().mkpath(folder);
         ::chmod(native(folder).constData(), 0770);
     },
     "group or others have access to it (mode 0770)"},
    {"AnotherUsers",
     [](const QString& folder, Rig&) {
         ::mkdir(native(folder).constData(), 0700);
         giveToNobody(folder);
     },
     "it belongs to user 65534, not to this user (0)", true},
    {"ALinkToAPrivateFolder",
     [](const QString& folder, Rig& rig) {
         ::mkdir(native(rig.outside() + "/private").constData(), 0700);
         makeLink(rig.outside() + "/private", folder);
     },
     "it is a symbolic link"},
    {"AFile", [](const QString& folder, Rig&) { writeFile(folder, "not a folder"); }, "it is not a folder"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrivateTemporaryFolder, ::testing::ValuesIn(kTemporaryCases),
                         byName);

// Without TMPDIR, scan folders go to this user's private folder in /tmp;
// with it, to TMPDIR as it stands.
TEST(TemporaryFolder, IsThePrivateOneUnlessTmpdirIsSet) {
    const QString ours = QStringLiteral("/tmp/zerafin-%1").arg(::geteuid());
    for (const char* unset : {"unset", "empty"}) {
        SCOPED_TRACE(unset);
        QProcessEnvironment env;
        if (QByteArray(unset) == "empty") env.insert(QStringLiteral("TMPDIR"), QString());
        EXPECT_EQ(temporaryFolder(env), ours);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(native(ours).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    QProcessEnvironment env;
    env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/nowhere/at/all/"));
    EXPECT_EQ(temporaryFolder(env), QStringLiteral("/nowhere/at/all"));
    EXPECT_FALSE(entryExists(QStringLiteral("/nowhere")));

    // A sweep's scan folder lands there.
    Rig rig;
    Config config = testConfig(QStringLiteral("http://127.0.0.1:9"), {}, rig.home());
    config.environment->remove(QStringLiteral("TMPDIR"));
    Probe probe([](const QString&) {}, config);
    const QString scan = run(probe.createScanWork());
    EXPECT_EQ(QFileInfo(scan).path(), ours);
    removeTree(scan);
}

// ---------------------------------------------------------------- a full disk

// A small file system of its own, mounted for one case and gone with it.
class SmallDisk {
public:
    SmallDisk(const QString& at, int kilobytes) : m_at(at) {
        QDir().mkpath(at);
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
        m_mounted = ::mount("tmpfs", native(at).constData(), "tmpfs", 0, options.constData()) == 0;
        m_reason = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(native(m_at).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString reason() const { return m_reason; }

private:
    QString m_at;
    bool m_mounted = false;
    QString m_reason;
};

struct FullDiskCase {
    const char* name;
    // Makes what is sealed and runs the sealing; the workspace lies on the small disk.
    std::function<std::exception_ptr(Rig&)> seal;
    // What else must still be where it was afterwards.
    std::function<void(Rig&)> untouched;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// Too little space for the sealed file: the sealing fails with the system's
// reason, the half-written pending file is gone, and nothing that was there
// before is lost.
TEST_P(FullDisk, LeavesNoPendingFileAndLosesNothing) {
    const FullDiskCase& c = GetParam();
    Rig rig;
    SmallDisk disk(rig.home(), 256);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << qPrintable(disk.reason());
    rig.probe->workspace();
    writeFile(rig.ws() + "/earlier.tar.gz.sealed", randomBytes(16 * 1024));
    writeFile(rig.ws() + "/earlier.tar.gz.sealed.unsent", "");
    const QMap<QString, QByteArray> earlier = snapshot(rig.ws());

    const auto [kind, description] = describe(c.seal(rig));
    EXPECT_EQ(kind, Failure::Kind::File);
    EXPECT_TRUE(description.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << qPrintable(description);

    expectNoPending(rig.ws());
    QMap<QString, QByteArray> now = snapshot(rig.ws());
    for (auto it = earlier.begin(); it != earlier.end(); ++it) {
        if (it.key().isEmpty()) continue;  // the folder's own entry: its mode and owner only
        EXPECT_EQ(now.value(it.key()), it.value()) << qPrintable(it.key());
    }
    c.untouched(rig);
    EXPECT_FALSE(rig.probe->bundle());
    EXPECT_FALSE(rig.probe->unsealedBundle());
    EXPECT_TRUE(rig.probe->failureContexts().isEmpty());
}

const FullDiskCase kFullDiskCases[] = {
    {"CompletedArchive",
     [](Rig& rig) {
         const QString scan = rig.scanFolder("scan-big");
         writeFile(scan + "/X.tar.gz", randomBytes(400 * 1024));
         return failureOf(rig.probe->protectCompletedBundle(scan + "/X.tar.gz", scan));
     },
     [](Rig& rig) {
         EXPECT_EQ(readFile(rig.scratch() + "/scan-big/X.tar.gz"), randomBytes(400 * 1024));
         EXPECT_EQ(readFile(rig.scratch() + "/scan-big/probe-out/trace.bin"), "raw USB traffic\n");
     }},
    {"FailedRun",
     [](Rig& rig) {
         const QString scan = rig.scanFolder("scan-big");
         writeFile(scan + "/probe-out/capture.bin", randomBytes(400 * 1024));
         return failureOf(rig.probe->protectFailedRun(scan));
     },
     [](Rig& rig) {
         EXPECT_EQ(readFile(rig.scratch() + "/scan-big/probe-out/capture.bin"), randomBytes(400 * 1024));
         EXPECT_EQ(readFile(rig.scratch() + "/scan-big/launcher.log"), "probe says hello\n");
     }},
    {"LooseArchiveBesideItself",
     [](Rig& rig) {
         writeFile(rig.ws() + "/quorel-camera-probe-1.tar.gz", randomBytes(150 * 1024));
         return failureOf(rig.probe->_protectLooseArchive(rig.ws() + "/quorel-camera-probe-1.tar.gz"));
     },
     [](Rig& rig) { EXPECT_EQ(readFile(rig.ws() + "/quorel-camera-probe-1.tar.gz"), randomBytes(150 * 1024)); }},
};

INSTANTIATE_TEST_SUITE_P(Sealing, FullDisk, ::testing::ValuesIn(kFullDiskCases),
                         byName);

}  // namespace
