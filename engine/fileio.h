#pragma once

#include <QByteArray>
#include <QString>

namespace zerafin {

// Writes the whole file (created or truncated) and flushes it to the device.
// Fails with a FileError.
void writeFileSynced(const QString& path, const QByteArray& bytes);

// Flushes a folder's entries (a rename inside it) to the device.
void syncFolder(const QString& folder);

// Renames, replacing whatever lies at `to`.
void renameReplacing(const QString& from, const QString& to);

// Renames only when nothing lies at `to`; returns false when the name is taken.
bool renameNoReplace(const QString& from, const QString& to);

// Writes `bytes` to "<path>.pending", flushes, renames it to `path` and flushes
// the folder, so a reader sees the whole file or none. Replaces `path`.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// Whole-file read; fails with a FileError.
QByteArray readWholeFile(const QString& path);

// Deletes a folder with everything in it (links are removed, not followed).
void removeTree(const QString& path);

// Deletes one file; fails with a FileError unless it is already gone and
// `missingOk` is set.
void removeFile(const QString& path, bool missingOk = false);

}  // namespace zerafin
