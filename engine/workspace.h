#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace zerafin {

// The workspace folder's path for an environment: HOME (or "." when HOME is
// unset) followed by "/Library/Application Support/QuorelCameraProbe".
// Creates nothing.
QString workspaceFolder(const QProcessEnvironment& env);

}  // namespace zerafin
