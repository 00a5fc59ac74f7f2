#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace zerafin {

// The workspace folder's path for an environment: HOME (or "." when HOME is
// unset) followed by "/Library/Application Support/QuorelCameraProbe".
// Creates nothing.
QString workspaceFolder(const QProcessEnvironment& env);

// Where sweeps make their scan folders: TMPDIR made absolute against the
// working folder, without trailing separators ("/" stays "/"); when it is
// unset or empty, this user's private folder in the shared "/tmp"
// (privateTemporaryFolder), made or checked at every call.
QString temporaryFolder(const QProcessEnvironment& env);

// "<shared>/zerafin-<uid>" for the running user: created with mode 0700 when
// missing, and refused with a FileError unless it is a real folder (not a
// link) that this user owns and that group and others cannot reach.
QString privateTemporaryFolder(const QString& shared = QStringLiteral("/tmp"));

// The bundle's base name: the sealed file's own name less one trailing
// ".sealed", the name of the archive it holds. A send names the bundle and
// its upload after it.
QString bundleBaseName(const QString& sealedFile);

// A sweep's scan folder is named with this prefix; inside it the engine's
// process id and the launcher's are kept in these two marker files.
inline const QString kScanFolderPrefix = QStringLiteral("quorel-camera-probe-scan-");
inline const QString kOwnerMarker = QStringLiteral(".owner-pid");
inline const QString kProbeMarker = QStringLiteral(".probe-pid");

}  // namespace zerafin
