#pragma once

#include <QObject>

namespace zerafin::shell {

// The application-level object: it answers the application's questions about
// its own lifetime.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);

    // Closing the last window quits the application.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    // Restorable state is declared supported; the shell restores nothing of its own
    // (Qt on this platform has no system state restoration to opt into).
    bool applicationSupportsSecureRestorableState() const { return true; }
};

}  // namespace zerafin::shell
