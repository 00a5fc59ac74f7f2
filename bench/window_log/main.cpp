// Times appending log lines to the page, each line followed by the page's
// rebuild, the jump to the end and a repaint, on a short log and on a log of
// 100,000 lines, and prints the ratio of the two. Then times resizing the
// window between two widths (relayout and repaint) with a log of 1,000 lines
// and with the long log, and prints that ratio too. Last, one line of
// 200,000 characters without a break (a hex dump) against short lines: a
// resize, appending it (with the jump to the end) and a repaint while the view
// stands in its middle, each as a ratio against the same on short lines.
//
//   QT_QPA_PLATFORM=offscreen bench_window_log [lines [resize steps per batch]]

#include "window/log_view.h"
#include "window/probe_app.h"
#include "window/probe_page.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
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

// One line of `length` hex digits, as a probe prints a dump without a break.
QString hexDump(int length) {
    QString s;
    s.reserve(length);
    for (int i = 0; i < length; ++i) s += QLatin1Char("0123456789abcdef"[(i * 7 + i / 16) % 16]);
    return s;
}

// Milliseconds per repaint of the log's view where it stands.
double paintCost(window::LogView* view, int times) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < times; ++i) view->viewport()->repaint();
    return double(clock.nsecsElapsed()) / 1e6 / times;
}

// Milliseconds to append `text` and show it: rebuild, jump to the end, repaint.
double appendOne(window::ProbePageState* state, const QString& text) {
    QElapsedTimer clock;
    clock.start();
    state->_say(text);
    QCoreApplication::processEvents();
    return double(clock.nsecsElapsed()) / 1e6;
}

window::LogView* logOf(window::ProbeApp* root) { return root->findChild<window::LogView*>(QStringLiteral("logView")); }

// The fastest of `rounds` runs of each of two measurements, taken in turn so
// that other work on the machine weighs on neither.
template <class A, class B>
std::pair<double, double> fastest(int rounds, A a, B b) {
    double bestA = 1e9, bestB = 1e9;
    for (int r = 0; r < rounds; ++r) {
        bestA = std::min(bestA, a(r));
        bestB = std::min(bestB, b(r));
    }
    return {bestA, bestB};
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

    // Batches alternate between the two pages; the fastest batch of each counts.
    const auto [shortBest, longBest] =
        fastest(rounds, [&](int) { return appendCost(shortLog, int(shortLog->log().size()), batch); },
                [&](int) { return appendCost(longLog, int(longLog->log().size()), batch); });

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
    const auto resizeOf = [steps](window::ProbeApp* root) { return [root, steps](int) { return resizeCost(root, steps); }; };
    const auto [resizeShort, resizeLong] = fastest(rounds, resizeOf(resizePage.get()), resizeOf(longPage.get()));
    std::printf("resize + relayout + paint, %lld lines: %.4f ms/step\n",
                static_cast<long long>(resizeLog->log().size()), resizeShort);
    std::printf("resize + relayout + paint, %lld lines: %.4f ms/step\n",
                static_cast<long long>(longLog->log().size()), resizeLong);
    std::printf("resize ratio long/short: %.2f\n", resizeLong / resizeShort);

    // One line of 200,000 characters at the end of a log of 1,000 short lines.
    QTemporaryDir homeWide;
    auto widePage = makePage(homeWide.path());
    auto* wideLog = widePage->page()->state();
    for (int i = int(wideLog->log().size()); i < 999; ++i) wideLog->_say(line(i));
    const QString dump = hexDump(200000);
    const auto [appendShort, appendWide] = fastest(rounds, [&](int r) { return appendOne(resizeLog, line(r)); },
                                                   [&](int) { return appendOne(wideLog, dump); });
    std::printf("append + jump to end + paint, short line: %.4f ms, 200,000-character line: %.4f ms\n", appendShort,
                appendWide);
    std::printf("append ratio long line/short: %.2f\n", appendWide / appendShort);
    const auto [resizeShorter, resizeWide] = fastest(rounds, resizeOf(resizePage.get()), resizeOf(widePage.get()));
    std::printf("resize + relayout + paint, short lines: %.4f ms/step, a 200,000-character line: %.4f ms/step\n",
                resizeShorter, resizeWide);
    std::printf("resize ratio long line/short (at most 1.5): %.2f\n", resizeWide / resizeShorter);

    // Repainting where the view stands: amid short lines, and in the middle
    // of the first long line.
    window::LogView* shortView = logOf(resizePage.get());
    window::LogView* wideView = logOf(widePage.get());
    shortView->verticalScrollBar()->setValue(shortView->verticalScrollBar()->maximum() / 2);
    const QRectF longLine = wideView->lineRect(wideLog->log().size() - rounds);
    wideView->verticalScrollBar()->setValue(
        wideView->verticalScrollBar()->value() + int(longLine.top() + longLine.height() / 2));
    QCoreApplication::processEvents();
    const auto [paintShort, paintWide] = fastest(rounds, [&](int) { return paintCost(shortView, steps); },
                                                 [&](int) { return paintCost(wideView, steps); });
    std::printf("repaint amid short lines: %.4f ms, in the middle of a 200,000-character line: %.4f ms\n", paintShort,
                paintWide);
    std::printf("repaint ratio long line/short: %.2f\n", paintWide / paintShort);
    return 0;
}
