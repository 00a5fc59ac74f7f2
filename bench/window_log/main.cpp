// Times appending log lines to the page, each line followed by the page's
// rebuild, the jump to the end and a repaint, on a short log and on a log of
// 100,000 lines, and prints the ratio of the two. Then times resizing the
// window between two widths (relayout and repaint) with a log of 1,000 lines
// and with the long log, and prints that ratio too.
//
//   QT_QPA_PLATFORM=offscreen bench_window_log [lines [resize steps per batch]]

#include "window/probe_app.h"
#include "window/probe_page.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <vector>

using namespace zerafin;

namespace {

QString line(int i) {
    // Lines of the lengths a probe prints, some long enough to wrap.
    QString s = QStringLiteral("[%1] probe: read register 0x%2 -> ").arg(i).arg(i % 4096, 4, 16, QLatin1Char('0'));
    if (i % 7 == 0) s += QString(140, QLatin1Char('x'));
    return s + QString::number(i * 31 % 997);
}

// Milliseconds per appended line, over `count` lines, each shown before the next.
double appendCost(window::ProbePageState* state, int from, int count) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        state->_say(line(from + i));
        QCoreApplication::processEvents();
    }
    return double(clock.nsecsElapsed()) / 1e6 / count;
}

// Milliseconds per resize step: the window alternates between two widths,
// each step laid out and painted before the next.
double resizeCost(window::ProbeApp* root, int steps) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < steps; ++i) {
        root->resize(i % 2 == 0 ? 560 : 720, 760);
        QCoreApplication::processEvents();
    }
    return double(clock.nsecsElapsed()) / 1e6 / steps;
}

// A shown page over an engine without tools: nothing runs but the log.
std::unique_ptr<window::ProbeApp> makePage(const QString& home) {
    Config config = Config::builtIn();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QUOREL_PROBE_TOOLS"), home + QStringLiteral("/no-tools"));
    config.environment = env;
    config.executablePath = home + QStringLiteral("/bin/app");
    auto root = window::makeProbeApp(config);
    root->resize(720, 760);
    root->show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) QCoreApplication::processEvents();
    root->page()->state()->watch()->stop();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int total = argc > 1 ? std::max(10000, atoi(argv[1])) : 100000;
    const int batch = 300;
    const int rounds = 7;

    QTemporaryDir homeShort, homeLong, homeResize;
    auto shortPage = makePage(homeShort.path());
    auto longPage = makePage(homeLong.path());
    auto resizePage = makePage(homeResize.path());
    auto* shortLog = shortPage->page()->state();
    auto* longLog = longPage->page()->state();

    // The long page's log is filled to the total first, shown now and then.
    int n = int(longLog->log().size());
    while (n < total) {
        longLog->_say(line(n++));
        if (n % 5000 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    appendCost(shortLog, 0, 200);  // warm up fonts and layouts

    // Batches alternate between the two pages; the fastest batch of each counts,
    // so that other work on the machine weighs on neither.
    double shortBest = 1e9, longBest = 1e9;
    for (int r = 0; r < rounds; ++r) {
        shortBest = std::min(shortBest, appendCost(shortLog, int(shortLog->log().size()), batch));
        longBest = std::min(longBest, appendCost(longLog, int(longLog->log().size()), batch));
    }

    std::printf("short log: %lld lines, long log: %lld lines\n", static_cast<long long>(shortLog->log().size()),
                static_cast<long long>(longLog->log().size()));
    std::printf("append + rebuild + paint, short log: %.4f ms/line\n", shortBest);
    std::printf("append + rebuild + paint, long log:  %.4f ms/line\n", longBest);
    std::printf("ratio long/short: %.2f\n", longBest / shortBest);

    // Resizing: a log of 1,000 lines against the long one, both at their end.
    auto* resizeLog = resizePage->page()->state();
    for (int i = int(resizeLog->log().size()); i < 1000; ++i) resizeLog->_say(line(i));
    QCoreApplication::processEvents();
    const int steps = argc > 2 ? std::max(2, atoi(argv[2])) : 20;
    resizeCost(resizePage.get(), steps);  // warm up
    double resizeShort = 1e9, resizeLong = 1e9;
    for (int r = 0; r < rounds; ++r) {
        resizeShort = std::min(resizeShort, resizeCost(resizePage.get(), steps));
        resizeLong = std::min(resizeLong, resizeCost(longPage.get(), steps));
    }
    std::printf("resize + relayout + paint, %lld lines: %.4f ms/step\n",
                static_cast<long long>(resizeLog->log().size()), resizeShort);
    std::printf("resize + relayout + paint, %lld lines: %.4f ms/step\n",
                static_cast<long long>(longLog->log().size()), resizeLong);
    std::printf("resize ratio long/short: %.2f\n", resizeLong / resizeShort);
    return 0;
}
