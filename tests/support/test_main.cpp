#include <QCoreApplication>

#include <gtest/gtest.h>

// Tests run on one Qt event loop, the way the engine does.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
