#include "engine/process.h"
#include "shell/app_delegate.h"
#include "shell/main_flutter_window.h"
#include "window/app/app_view.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool unattended() { return qgetenv("QUOREL_PROBE_AUTORUN") == "1"; }

// The unattended run writes only its own lines: the toolkit's messages (a
// display that cannot be reached, a platform plug-in that failed) are dropped.
void dropToolkitMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// A runtime folder the toolkit takes as it is. Without one it makes its own
// in the temporary folder, which the unattended run must not leave behind.
bool runtimeFolderUsable() {
    const QByteArray path = qgetenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return !path.isEmpty() && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// Whether the unattended run can show its notice: a display is named, the
// platform is one that draws on it, and the toolkit needs no folder of its own.
bool noticeCanShow() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return false;
    const bool display = !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
    return (display || !platform.isEmpty()) && runtimeFolderUsable();
}

// The platform list for a notice: the one asked for (or the toolkit's usual
// ones), then one without a display, so a display that does not answer
// leaves the run going instead of ending the process.
QByteArray noticePlatforms() {
    QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    if (platforms.isEmpty()) platforms = qgetenv("WAYLAND_DISPLAY").isEmpty() ? "xcb" : "wayland;xcb";
    return platforms + ";offscreen";
}

// The unattended run without a display: no window, the same run.
int runWithoutWindow(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Zerafin"));
    zerafin::main();
    return application.exec();
}

}  // namespace

// The process entry: runs the application loop and ends with its status.
int main(int argc, char** argv) {
    // A reader that goes away (a pager quit, `| head`) must not end the run
    // before it has sealed what it holds.
    zerafin::ignoreClosedPipes();

    std::vector<char*> arguments(argv, argv + argc);
    QByteArray platforms;
    if (unattended()) {
        qInstallMessageHandler(dropToolkitMessage);
        if (!noticeCanShow()) return runWithoutWindow(argc, argv);
        platforms = noticePlatforms();
        arguments.insert(arguments.begin() + 1, {const_cast<char*>("-platform"), platforms.data()});
    }
    int count = int(arguments.size());
    arguments.push_back(nullptr);

    QApplication application(count, arguments.data());
    application.setApplicationName(QStringLiteral("Zerafin"));
    zerafin::shell::AppDelegate delegate;
    application.setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());

    zerafin::shell::MainFlutterWindow window;
    window.show();
    return application.exec();
}
