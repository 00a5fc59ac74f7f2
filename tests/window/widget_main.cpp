#include <QApplication>

#include <gtest/gtest.h>

namespace {

QtMessageHandler previous = nullptr;

// The offscreen platform warns about window hints it cannot honour; that
// noise hides what matters in a failing run.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints"))) return;
    if (previous) previous(type, context, message);
}

}  // namespace

// Widget tests need a QApplication; everything runs on its one event loop.
int main(int argc, char** argv) {
    previous = qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
