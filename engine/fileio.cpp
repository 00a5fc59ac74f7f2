#include "engine/fileio.h"

#include "engine/failure.h"
#include "engine/pathname.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zerafin {

namespace {

// How often one entry is looked at again when it changed between two steps
// of a removal (a folder swapped for a link, a file for a folder); someone
// who keeps changing it wins in the end, and the removal fails.
constexpr int kRetries = 16;

void removeEntry(int parent, const QByteArray& name, const QString& shown);

// Removes everything inside the open folder `fd` (taken over and closed
// here), in one listing.
void emptyFolder(int fd, const QString& shown) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        throw FileError::fromErrno(QStringLiteral("Cannot open directory"), shown, err);
    }
    try {
        // One listing: what is added meanwhile makes the folder's own removal
        // fail as not empty, and removeEntry then empties it again.
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) throw FileError::fromErrno(QStringLiteral("Directory listing failed"), shown, errno);
                break;
            }
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..") continue;
            removeEntry(::dirfd(dir), name, shown + QLatin1Char('/') + pathFromNative(name));
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
}

// A probe may leave a folder without write permission in what it wrote (an
// unpacked SDK, say), which could then never be emptied. A folder of the
// running user's is given its owner's write and search first; the change goes
// through the open folder itself, never through a link, and another user's
// folder is left as it is. Should it fail, the removal reports its own reason.
void allowEmptying(int fd) {
    constexpr mode_t kNeeded = S_IWUSR | S_IXUSR;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & kNeeded) == kNeeded) return;
    ::fchmod(fd, (st.st_mode & 07777) | kNeeded);
}

// Removes the entry `name` of the open folder `parent`. Its status is read
// without following a link; a folder is opened relative to `parent`, never
// through a link, emptied and removed; anything else is unlinked, which
// removes a link itself.
void removeEntry(int parent, const QByteArray& name, const QString& shown) {
    for (int attempt = 0;; ++attempt) {
        const bool again = attempt < kRetries;
        struct stat st {};
        if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            throw FileError::fromErrno(QStringLiteral("Cannot delete"), shown, errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT) return;
            if (errno == EISDIR && again) continue;  // a folder took its place
            throw FileError::fromErrno(QStringLiteral("Cannot delete file"), shown, errno);
        }
        const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return;
            if ((errno == ELOOP || errno == ENOTDIR) && again) continue;  // a link or a file took its place
            throw FileError::fromErrno(QStringLiteral("Cannot open directory"), shown, errno);
        }
        allowEmptying(fd);
        emptyFolder(fd, shown);
        if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        if ((errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) && again) continue;
        throw FileError::fromErrno(QStringLiteral("Cannot delete directory"), shown, errno);
    }
}

}  // namespace

void writeFileSynced(const QString& path, const QByteArray& bytes) {
    const QByteArray name = nativePath(path);
    // A stale file under the name (a pending file of an interrupted run, or a
    // link that someone put there) goes first; unlink never touches a link's target.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        throw FileError::fromErrno(QStringLiteral("Cannot delete file"), path, errno);
    }
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError::fromErrno(QStringLiteral("Cannot open file"), path, errno);
    struct stat created {};
    const bool known = ::fstat(fd, &created) == 0;
    // Takes back what this call created: by name, but only while the name
    // still stands for the file that was created here.
    const auto fail = [&](const QString& operation, int err, bool open) {
        if (open) ::close(fd);
        struct stat now {};
        if (known && ::lstat(name.constData(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino) {
            ::unlink(name.constData());
        }
        return FileError::fromErrno(operation, path, err);
    };
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(QStringLiteral("Cannot write to file"), errno, true);
        }
        data += n;
        left -= n;
    }
    if (::fsync(fd) != 0) throw fail(QStringLiteral("Cannot flush file"), errno, true);
    if (::close(fd) != 0) throw fail(QStringLiteral("Cannot close file"), errno, false);
}

Listing::Listing(QString folder) : m_folder(std::move(folder)) {
    m_dir = ::opendir(nativePath(m_folder).constData());
    if (!m_dir) throw FileError::fromErrno(QStringLiteral("Directory listing failed"), m_folder, errno);
}

Listing::~Listing() { ::closedir(m_dir); }

std::optional<QString> Listing::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(m_dir);
        if (!entry) {
            if (errno != 0) throw FileError::fromErrno(QStringLiteral("Directory listing failed"), m_folder, errno);
            return std::nullopt;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        return pathFromNative(name);
    }
}

Fd openFolder(const QString& folder) {
    Fd fd(::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw FileError::fromErrno(QStringLiteral("Cannot open directory"), folder, errno);
    return fd;
}

namespace {

void flushFolder(const Fd& fd, const QString& folder) {
    if (::fsync(fd.get()) != 0) throw FileError::fromErrno(QStringLiteral("Cannot flush directory"), folder, errno);
}

}  // namespace

void syncFolder(const QString& folder) { flushFolder(openFolder(folder), folder); }

namespace {

// Renames, replacing whatever lies at `to`.
void renameReplacing(const QString& from, const QString& to) {
    if (::rename(nativePath(from).constData(), nativePath(to).constData()) != 0) {
        throw FileError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(shownPath(to)), from, errno);
    }
}

// Renames only when nothing lies at `to`; returns false when the name is taken.
bool renameNoReplace(const QString& from, const QString& to) {
    const QByteArray a = nativePath(from), b = nativePath(to);
    if (::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != ENOSYS && errno != EINVAL) {
        throw FileError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(shownPath(to)), from, errno);
    }
    // The file system cannot rename without replacing: a hard link refuses an
    // existing name just the same.
    if (::link(a.constData(), b.constData()) != 0) {
        if (errno == EEXIST) return false;
        throw FileError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(shownPath(to)), from, errno);
    }
    if (::unlink(a.constData()) != 0) throw FileError::fromErrno(QStringLiteral("Cannot delete file"), from, errno);
    return true;
}

// Removes the program's own partial file after a failure that is already on
// its way to the caller; a failure of this removal is not reported over it.
void discardFile(const QString& path) noexcept { ::unlink(nativePath(path).constData()); }

}  // namespace

QString pendingPathOf(const QString& path) {
    return path + QLatin1Char('.') + QString::number(qint64(::getpid())) + QStringLiteral(".pending");
}

std::optional<qint64> pendingWriterOf(const QString& name) {
    static const QString suffix = QStringLiteral(".pending");
    if (!name.endsWith(suffix)) return std::nullopt;
    const QString stem = name.chopped(suffix.size());
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return std::nullopt;
    const QStringView digits = QStringView(stem).mid(dot + 1);
    if (digits.isEmpty() || digits.size() > 18) return std::nullopt;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    return digits.toLongLong();
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, bool replace) {
    const QString pending = pendingPathOf(path);
    writeFileSynced(pending, bytes);
    // The rename is flushed through the folder that the file was written
    // into, held open from before the rename rather than found again by name.
    const QString folderPath = folderOf(path);
    Fd folder;
    bool placed = true;
    try {
        folder = openFolder(folderPath);
        if (replace) {
            renameReplacing(pending, path);
        } else {
            placed = renameNoReplace(pending, path);
        }
    } catch (...) {
        discardFile(pending);
        throw;
    }
    if (!placed) {
        removeFile(pending, true);
        return false;
    }
    flushFolder(folder, folderPath);
    return true;
}

namespace {

// openRegularFile, yielding the status it took of the open file too.
int openRegularFile(const QString& path, LinkRule links, struct stat& st) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == LinkRule::Refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(nativePath(path).constData(), flags);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && links == LinkRule::Refuse) {
            throw FileError(QStringLiteral("Cannot open file"), path, QStringLiteral("it is a symbolic link"));
        }
        throw FileError::fromErrno(QStringLiteral("Cannot open file"), path, err);
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw FileError::fromErrno(QStringLiteral("Cannot open file"), path, err);
    }
    if (S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    const char* what = S_ISFIFO(st.st_mode)                          ? "a named pipe"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISDIR(st.st_mode)                        ? "a folder"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "something else";
    throw FileError(QStringLiteral("Cannot open file"), path,
                    QStringLiteral("it is %1, not a regular file").arg(QLatin1String(what)));
}

}  // namespace

int openRegularFile(const QString& path, LinkRule links) {
    struct stat st {};
    return openRegularFile(path, links, st);
}

QByteArray readWholeFile(const QString& path, LinkRule links, qint64 limit) {
    struct stat st {};
    const int fd = openRegularFile(path, links, st);
    const qint64 size = limit < 0 ? qint64(st.st_size) : std::min<qint64>(limit, st.st_size);
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(size - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw FileError::fromErrno(QStringLiteral("Cannot read file"), path, err);
        }
        if (n == 0) break;  // it shrank meanwhile
        got += n;
    }
    ::close(fd);
    bytes.truncate(got);
    return bytes;
}

QString withoutTrailingSlashes(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

void removeTree(const QString& path) {
    const QString trimmed = withoutTrailingSlashes(path);
    const QString name = trimmed.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        throw FileError::fromErrno(QStringLiteral("Cannot delete directory"), path, EINVAL);
    }
    // The folder that holds the tree is the caller's; only the walk below it
    // must not follow links.
    const QString folder = folderOf(trimmed);
    const int parent = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        if (errno == ENOENT) return;
        throw FileError::fromErrno(QStringLiteral("Cannot open directory"), folder, errno);
    }
    try {
        removeEntry(parent, nativePath(name), trimmed);
    } catch (...) {
        ::close(parent);
        throw;
    }
    ::close(parent);
}

void removeFile(const QString& path, bool missingOk) {
    if (::unlink(nativePath(path).constData()) != 0) {
        if (missingOk && errno == ENOENT) return;
        throw FileError::fromErrno(QStringLiteral("Cannot delete file"), path, errno);
    }
}

}  // namespace zerafin
