#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace zerafin {

// The workspace folder's path for an environment: HOME (or "." when HOME is
// unset) followed by "/Library/Application Support/QuorelCameraProbe".
// Creates nothing.
QString workspaceFolder(const QProcessEnvironment& env);

// Where sweeps make their scan folders: TMPDIR without trailing separators
// ("/" stays "/"), or "/tmp" when it is unset or empty. Creates nothing.
QString temporaryFolder(const QProcessEnvironment& env);

// A sweep's scan folder is named with this prefix; inside it the engine's
// process id and the launcher's are kept in these two marker files.
inline const QString kScanFolderPrefix = QStringLiteral("quorel-camera-probe-scan-");
inline const QString kOwnerMarker = QStringLiteral(".owner-pid");
inline const QString kProbeMarker = QStringLiteral(".probe-pid");

}  // namespace zerafin
