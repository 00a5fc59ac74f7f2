#include "shell/app_delegate.h"
#include "shell/main_flutter_window.h"

#include <QApplication>

// The process entry: runs the application loop and ends with its status.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Zerafin"));
    zerafin::shell::AppDelegate delegate;
    application.setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());

    zerafin::shell::MainFlutterWindow window;
    window.show();
    return application.exec();
}
