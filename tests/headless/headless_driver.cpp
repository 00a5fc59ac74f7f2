// Starts the unattended run the way the program's entry will: without waiting
// for it. The run itself ends the process.
#include "engine/headless.h"
#include "engine/process.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    zerafin::ignoreClosedPipes();
    QCoreApplication app(argc, argv);
    zerafin::Config config = zerafin::Config::builtIn();
    // A switch of this test driver only: the tests' own catalogue server.
    const QByteArray server = qgetenv("ZERAFIN_TEST_SERVER");
    if (!server.isEmpty()) config.server = QString::fromUtf8(server);
    QCoro::Task<void> run = zerafin::_runHeadless(config);
    return app.exec();
}
