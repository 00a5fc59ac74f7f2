#include "engine/workspace.h"

#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/pathname.h"
#include "engine/probe.h"
#include "engine/process.h"
#include "engine/sealed.h"

#include <QDir>

#include <openssl/crypto.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace zerafin {

namespace {

// mkdir -p, failing with the system's own reason.
void makeFolders(const QString& path) {
    struct stat st {};
    if (::stat(nativePath(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw FileError::fromErrno(QStringLiteral("Creation failed"), path, ENOTDIR);
    }
    const QString parent = folderOf(path);
    if (parent != path) makeFolders(parent);
    if (::mkdir(nativePath(path).constData(), 0755) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(nativePath(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw FileError::fromErrno(QStringLiteral("Creation failed"), path, err);
    }
}

// What may stand at one step of a path the program makes its own.
struct FolderRule {
    mode_t mode;        // of a folder made here
    bool linkOfOurs;    // a link that this user owns stands for the folder it leads to
    bool folderOfOurs;  // the folder (reached through such a link or not) must be this user's
    bool closed;        // and closed to group and others
};

// One folder below a folder that exists, made or checked: made when nothing
// lies there, and otherwise taken only as the rule allows, since whatever the
// program writes or deletes inside would land behind a link or in another
// user's hands. Yields why it is refused, or nothing when it serves (and
// then the folder's status in `st`, through a link for a link); fails with a
// FileError (`making` and the system's reason) when it cannot be made or
// looked at.
std::optional<QString> folderRefusal(const QString& path, const FolderRule& rule, const QString& making, struct stat& st) {
    const QByteArray name = nativePath(path);
    if (::mkdir(name.constData(), rule.mode) != 0 && errno != EEXIST) throw FileError::fromErrno(making, path, errno);
    if (::lstat(name.constData(), &st) != 0) throw FileError::fromErrno(making, path, errno);
    const uid_t me = ::geteuid();
    const auto belongs = [me](uid_t owner) {
        return QStringLiteral("belongs to user %1, not to this user (%2)").arg(owner).arg(me);
    };
    QString it = QStringLiteral("it");
    if (S_ISLNK(st.st_mode)) {
        if (!rule.linkOfOurs) return QStringLiteral("it is a symbolic link");
        if (st.st_uid != me) return QStringLiteral("it is a symbolic link that ") + belongs(st.st_uid);
        if (::stat(name.constData(), &st) != 0) {
            if (errno == ENOENT) return QStringLiteral("it is a symbolic link that leads nowhere");
            throw FileError::fromErrno(making, path, errno);
        }
        it = QStringLiteral("it is a symbolic link to a folder that");
        if (!S_ISDIR(st.st_mode)) return QStringLiteral("it is a symbolic link to something that is not a folder");
    } else if (!S_ISDIR(st.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (rule.folderOfOurs && st.st_uid != me) return it + QLatin1Char(' ') + belongs(st.st_uid);
    if (rule.closed && (st.st_mode & 077) != 0) {
        return QStringLiteral("group or others have access to it (mode %1)").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return std::nullopt;
}

// The last non-empty segment of a path.
QString lastSegment(const QString& path) { return withoutTrailingSlashes(path).section(QLatin1Char('/'), -1); }

QString absoluteClean(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

// Anything at all under the name, a dangling link included. Other errors
// count as free, so that the write reports them.
bool taken(const QString& path) {
    struct stat st {};
    return ::lstat(nativePath(path).constData(), &st) == 0;
}

// A final name numbered k. The number goes before the name's extensions, so
// that the file still ends as every sealed archive does and what it holds
// is still named as an archive: "zwo-1.tar.gz.sealed" numbered 2 is
// "zwo-1-2.tar.gz.sealed"; a name without ".tar.gz" is numbered before
// ".sealed" alone.
QString numbered(const QString& target, int k) {
    static const QString chains[] = {QStringLiteral(".tar.gz.sealed"), QStringLiteral(".sealed")};
    const QString number = QStringLiteral("-%1").arg(k);
    for (const QString& chain : chains) {
        if (target.endsWith(chain)) return target.chopped(chain.size()) + number + chain;
    }
    return target + number;
}

// Places the sealed bytes at `target` through a pending file. An earlier
// sealed file is never replaced: a taken name moves the new file to the first
// free numbered name. Returns the name used.
QString placeSealed(const QString& target, const QByteArray& sealed) {
    for (int k = 1;; ++k) {
        const QString name = k == 1 ? target : numbered(target, k);
        if (taken(name)) continue;
        // Someone may take the name after the look: then the next one.
        if (writeFileAtomically(name, sealed, false)) return name;
    }
}

// HOME, or "." when it is unset.
QString homeOf(const QProcessEnvironment& env) {
    return env.contains(QStringLiteral("HOME")) ? env.value(QStringLiteral("HOME")) : QStringLiteral(".");
}

// The steps below HOME: the first two are the user's to arrange, as HOME is
// (a link of the user's own is followed there, as a moved folder leaves one);
// the last is the program's, which may be such a link too, but only to a
// folder of the user's own.
struct WorkspaceStep {
    const char* name;
    FolderRule rule;
};
constexpr WorkspaceStep kWorkspaceSteps[] = {
    {"Library", {0755, true, false, false}},
    {"Application Support", {0755, true, false, false}},
    {"QuorelCameraProbe", {0755, true, true, false}},
};

Header bundleHeader(const char* kind, const QString& bundle) {
    return {{QStringLiteral("kind"), QString::fromLatin1(kind)}, {QStringLiteral("bundle"), bundle}};
}

}  // namespace

QString workspaceFolder(const QProcessEnvironment& env) {
    QString path = homeOf(env);
    for (const WorkspaceStep& step : kWorkspaceSteps) path += QLatin1Char('/') + QLatin1String(step.name);
    return path;
}

QString temporaryFolder(const QProcessEnvironment& env) {
    const QString folder = env.value(QStringLiteral("TMPDIR"));
    if (folder.isEmpty()) return privateTemporaryFolder();
    // A relative TMPDIR means the working folder of now: the launcher, which
    // is given a scan folder inside it, runs in a folder of its own.
    return withoutTrailingSlashes(QDir::current().absoluteFilePath(folder));
}

QString bundleBaseName(const QString& sealedFile) {
    QString base = lastSegment(sealedFile);
    if (base.endsWith(QLatin1String(".sealed"))) base.chop(7);
    return base;
}

QString privateTemporaryFolder(const QString& shared) {
    const QString folder = withoutTrailingSlashes(shared) + QStringLiteral("/zerafin-%1").arg(::geteuid());
    // Made by someone else before us, or changed since: anyone who can reach
    // into it could plant links where scan folders are made and deleted.
    const FolderRule rule{0700, false, true, true};
    struct stat st {};
    if (const std::optional<QString> why = folderRefusal(folder, rule, QStringLiteral("Cannot create directory"), st)) {
        throw FileError(QStringLiteral("Refusing to use the temporary folder"), folder,
                        *why + QStringLiteral("; remove it, or set TMPDIR to a folder of your own"));
    }
    return folder;
}

namespace {

// The workspace made or checked (see Probe::workspace), with the status of
// the folder it is (through the program's link, if that is one) in `st`.
QString makeWorkspace(const QProcessEnvironment& env, struct stat& st) {
    QString path = homeOf(env);
    if (!path.isEmpty()) makeFolders(path);
    for (const WorkspaceStep& step : kWorkspaceSteps) {
        path += QLatin1Char('/') + QLatin1String(step.name);
        if (const std::optional<QString> why = folderRefusal(path, step.rule, QStringLiteral("Creation failed"), st)) {
            throw FileError(QStringLiteral("Refusing to use the folder"), path, *why);
        }
    }
    return path;
}

}  // namespace

QString Probe::workspace() const {
    struct stat st {};
    return makeWorkspace(m_config.env(), st);
}

QCoro::Task<std::optional<QString>> Probe::protectIncompleteDirectory(QString folder) {
    const QString trimmed = withoutTrailingSlashes(folder);
    // Only a real folder is sealed: a link in its place is not followed to
    // whatever it points to, and stays as it is.
    struct stat st {};
    if (::lstat(nativePath(trimmed).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) co_return std::nullopt;
    struct stat wsStatus {};
    const QString ws = makeWorkspace(m_config.env(), wsStatus);
    // Under its own path, or as the folder that the workspace's link leads to.
    const bool sameObject = wsStatus.st_dev == st.st_dev && wsStatus.st_ino == st.st_ino;
    if (sameObject || absoluteClean(folder) == absoluteClean(ws)) {
        throw StateError(QStringLiteral("Refusing to remove the camera probe workspace"));
    }
    const QString name = lastSegment(trimmed);

    // tar starts in the folder's parent, opened here, and reads the folder's
    // name as bytes from its standard input, NUL-ended and taken verbatim: so
    // a name that is not UTF-8 reaches it unchanged, and one that begins with
    // "-" is never read as an option. The top entry is still the name itself.
    const QString parent = folderOf(trimmed);
    const Fd parentFd = openFolder(parent);
    ProcessSpec tar;
    tar.program = QStringLiteral("tar");
    tar.arguments = {QStringLiteral("-czf"), QStringLiteral("-"), QStringLiteral("--null"),
                     QStringLiteral("--verbatim-files-from"), QStringLiteral("-T"), QStringLiteral("-")};
    tar.workingFolder = parentFd.get();
    tar.input = nativePath(name) + '\0';
    tar.environment = withEntries(m_config.env(), {{QStringLiteral("COPYFILE_DISABLE"), QStringLiteral("1")}});
    // tar packs a link as a link unless told otherwise; TAR_OPTIONS is where
    // it would take "--dereference" from without being asked here.
    tar.environment.remove(QStringLiteral("TAR_OPTIONS"));
    const ProcessRun packed = co_await runProcess(tar);
    if (packed.status != 0) {
        // The folder is gone: another start of the program sealed it meanwhile.
        if (::lstat(nativePath(trimmed).constData(), &st) != 0 && errno == ENOENT) co_return std::nullopt;
        throw StateError(QStringLiteral("Could not protect the failed scan: ") + QString::fromLocal8Bit(packed.err));
    }

    // What the program names after the folder is made from its name as shown.
    const QString shownName = shownPath(name);
    const QByteArray sealed =
        sealEnvelope(m_config, bundleHeader("incomplete_camera_probe", shownName + QStringLiteral(".tar.gz")), packed.out);
    const QString stamp = QString::number(m_config.microsecondsNow());
    const QString target = ws + QLatin1Char('/') + shownName + QLatin1Char('-') + stamp + QStringLiteral(".tar.gz.sealed");
    const QString placed = placeSealed(target, sealed);
    removeTree(folder);
    co_return placed;
}

QCoro::Task<std::optional<QString>> Probe::protectFailedRun(QString folder) {
    const std::optional<QString> sealed = co_await protectIncompleteDirectory(folder);
    if (!sealed) co_return std::nullopt;
    writeFileSynced(*sealed + QStringLiteral(".unsent"), QByteArray());
    syncFolder(folderOf(*sealed));
    m_failureContexts.append(*sealed);
    co_return sealed;
}

QCoro::Task<QString> Probe::protectCompletedBundle(QString archive, QString scanFolder) {
    auto bytes = std::make_shared<QByteArray>(readWholeFile(archive));
    const QString name = shownPath(lastSegment(archive));
    QString placed;
    {
        const QByteArray sealed = sealEnvelope(m_config, bundleHeader("local_camera_probe", name), *bytes);
        placed = placeSealed(workspace() + QLatin1Char('/') + name + QStringLiteral(".sealed"), sealed);
    }
    removeTree(scanFolder);
    m_unsealedBundle = std::move(bytes);
    m_bundle = placed;
    co_return placed;
}

QCoro::Task<QString> Probe::_protectLooseArchive(QString archive) {
    // Only the start-up pass seals loose archives, and only real files.
    const QByteArray bytes = readWholeFile(archive, LinkRule::Refuse);
    QString placed;
    {
        const QByteArray sealed =
            sealEnvelope(m_config, bundleHeader("legacy_camera_probe", shownPath(lastSegment(archive))), bytes);
        placed = placeSealed(shownPath(withoutTrailingSlashes(archive)) + QStringLiteral(".sealed"), sealed);
    }
    // Already gone when another start of the program sealed it at the same time.
    removeFile(archive, true);
    co_return placed;
}

void Probe::forgetUnsealedBundle() {
    if (m_unsealedBundle) {
        // Written through constData so that the one shared buffer is zeroed,
        // not a detached copy; OPENSSL_cleanse is never optimised away.
        OPENSSL_cleanse(const_cast<char*>(m_unsealedBundle->constData()), size_t(m_unsealedBundle->size()));
    }
    m_unsealedBundle.reset();
}

QStringList Probe::filesToEmail() const {
    if (m_bundle) return QStringList{*m_bundle};
    return QStringList(m_failureContexts);
}

}  // namespace zerafin
