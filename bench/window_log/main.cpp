// Times appending log lines to the page, each line followed by the page's
// rebuild, the jump to the end and a repaint, first on an almost empty log
// and then on a log of 100,000 lines, and prints the ratio of the two.
//
//   QT_QPA_PLATFORM=offscreen bench_window_log [lines]

#include "window/probe_app.h"
#include "window/probe_page.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int total = argc > 1 ? std::max(10000, atoi(argv[1])) : 100000;
    const int sample = 2000;

    QTemporaryDir home;
    Config config = Config::builtIn();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("QUOREL_PROBE_TOOLS"), home.path() + QStringLiteral("/no-tools"));
    config.environment = env;
    config.executablePath = home.path() + QStringLiteral("/bin/app");

    auto root = window::makeProbeApp(config);
    root->resize(720, 760);
    root->show();
    auto* state = root->page()->state();
    state->watch()->stop();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) QCoreApplication::processEvents();

    // Warm up the fonts and layouts, then measure on the short log.
    appendCost(state, 0, 200);
    const double start = appendCost(state, 200, sample);

    // Fill the log up to the total, showing it now and then.
    int n = int(state->log().size());
    while (n < total - sample) {
        state->_say(line(n++));
        if (n % 5000 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double end = appendCost(state, n, sample);

    std::printf("log lines at the end: %lld\n", static_cast<long long>(state->log().size()));
    std::printf("append + rebuild + paint, short log:   %.4f ms/line\n", start);
    std::printf("append + rebuild + paint, %d lines: %.4f ms/line\n", total, end);
    std::printf("ratio end/start: %.2f\n", end / start);
    return 0;
}
