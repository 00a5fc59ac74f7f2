#include "engine/fileio.h"

#include "engine/failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zerafin {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

}  // namespace

void writeFileSynced(const QString& path, const QByteArray& bytes) {
    const QByteArray name = native(path);
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError::fromErrno(QStringLiteral("Cannot open file"), path, errno);
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw FileError::fromErrno(QStringLiteral("Cannot write to file"), path, err);
        }
        data += n;
        left -= n;
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw FileError::fromErrno(QStringLiteral("Cannot flush file"), path, err);
    }
    if (::close(fd) != 0) throw FileError::fromErrno(QStringLiteral("Cannot close file"), path, errno);
}

void syncFolder(const QString& folder) {
    int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError::fromErrno(QStringLiteral("Cannot open directory"), folder, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw FileError::fromErrno(QStringLiteral("Cannot flush directory"), folder, err);
}

void renameReplacing(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0) {
        throw FileError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(to), from, errno);
    }
}

bool renameNoReplace(const QString& from, const QString& to) {
    const QByteArray a = native(from), b = native(to);
    if (::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != ENOSYS && errno != EINVAL) {
        throw FileError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(to), from, errno);
    }
    // The file system cannot rename without replacing: a hard link refuses an
    // existing name just the same.
    if (::link(a.constData(), b.constData()) != 0) {
        if (errno == EEXIST) return false;
        throw FileError::fromErrno(QStringLiteral("Cannot rename file to '%1'").arg(to), from, errno);
    }
    if (::unlink(a.constData()) != 0) throw FileError::fromErrno(QStringLiteral("Cannot delete file"), from, errno);
    return true;
}

void writeFileAtomically(const QString& path, const QByteArray& bytes) {
    const QString pending = path + QStringLiteral(".pending");
    writeFileSynced(pending, bytes);
    renameReplacing(pending, path);
    syncFolder(QFileInfo(path).absolutePath());
}

QByteArray readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(QStringLiteral("Cannot open file"), path, file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FileError(QStringLiteral("Cannot read file"), path, file.errorString());
    }
    return bytes;
}

void removeTree(const QString& path) {
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return;
    if (info.isDir() && !info.isSymLink()) {
        QDir dir(path);
        if (!dir.removeRecursively()) {
            throw FileError(QStringLiteral("Cannot delete directory"), path, QStringLiteral("not every entry could be removed"));
        }
        return;
    }
    removeFile(path);
}

void removeFile(const QString& path, bool missingOk) {
    if (::unlink(native(path).constData()) != 0) {
        if (missingOk && errno == ENOENT) return;
        throw FileError::fromErrno(QStringLiteral("Cannot delete file"), path, errno);
    }
}

}  // namespace zerafin
