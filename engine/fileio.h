#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

#include <dirent.h>
#include <unistd.h>

namespace zerafin {

// An open file descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// One folder's direct entries, read one at a time so that each entry is
// finished before the next is looked at. Links are listed as links; names
// come as pathFromNative gives them, so they reach the system again as the
// same bytes. A folder that cannot be listed fails with a FileError.
class Listing {
public:
    explicit Listing(QString folder);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // The next entry's name, or none at the end of the listing.
    std::optional<QString> next();
    // The open folder, for calls relative to it.
    int fd() const { return ::dirfd(m_dir); }

private:
    QString m_folder;
    DIR* m_dir = nullptr;
};

// Opens a folder for calls relative to it (and for flushing it).
Fd openFolder(const QString& folder);

// Writes the whole file and flushes it to the device. Whatever lay under the
// name goes first, through unlink (a link is removed, never what it points
// to), and the file is then created afresh, refusing to go through a link or
// onto a file that appears meanwhile. On a failure the file it created is
// removed again. Fails with a FileError.
void writeFileSynced(const QString& path, const QByteArray& bytes);

// Flushes a folder's entries (a rename inside it) to the device.
void syncFolder(const QString& folder);

// Writes `bytes` to the pending file of `path` (as writeFileSynced does),
// renames it to `path` and flushes the folder, so a reader sees the whole
// file or none. With `replace`, whatever lies at `path` is replaced; without,
// a taken name yields false and the pending file goes again. The pending file
// does not outlive a failure.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, bool replace = true);

// The pending file of `path`: "<path>.<pid>.pending", with the writer's own
// process id, so that two programs that write the same final name at once
// never remove or rename each other's file.
QString pendingPathOf(const QString& path);
// For a name that ends in ".pending": the process id of the writer that the
// name carries, or none when it carries none (an older program's
// "<final>.pending").
std::optional<qint64> pendingWriterOf(const QString& name);

// Whether a link at the last step of a path is followed or refused.
enum class LinkRule { Follow, Refuse };

// Opens a file for reading without ever waiting on it: the open does not
// block (a named pipe that a probe left has no writer), and only a regular
// file is taken (a pipe, a device or a folder is refused, saying which). With
// LinkRule::Refuse a link is refused too. Returns the descriptor, which the
// caller closes; fails with a FileError.
int openRegularFile(const QString& path, LinkRule links = LinkRule::Follow);

// Whole-file read through openRegularFile. It reads no more than the size the
// file had when opened, so a file that keeps growing cannot flood it, and no
// more than `limit` bytes when a limit is given. Fails with a FileError.
QByteArray readWholeFile(const QString& path, LinkRule links = LinkRule::Follow, qint64 limit = -1);

// Deletes a folder with everything in it, walking by file descriptor: a link
// met anywhere (put there before or during the walk) is removed as a link and
// never followed, and the walk never leaves the folder it started in. A folder
// of the running user's that its owner may not write to or search is given
// that first; another user's is not touched. A link or file at `path` itself
// is removed alone; nothing at all is fine.
void removeTree(const QString& path);

// The path without its trailing separators ("/" stays "/").
QString withoutTrailingSlashes(QString path);

// The folder part of a path, as text: "a/b" gives "a", "b" gives ".", "/b"
// gives "/". The path's last segment must not be empty.
QString folderOf(const QString& path);

// Deletes one file; fails with a FileError unless it is already gone and
// `missingOk` is set.
void removeFile(const QString& path, bool missingOk = false);

}  // namespace zerafin
