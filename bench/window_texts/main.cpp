// Times resizing a column that holds a wrapping text: a short problem text
// against one of 20,000 and one of 200,000 characters without a break (a
// server that answers with a whole page of its own), and prints each ratio
// against the short one, and the cost per character against the short one's.

#include "window/theme.h"
#include "window/widgets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace zerafin;

namespace {

struct Column {
    explicit Column(const QString& text) {
        window::applyTheme(&root, window::probeTheme());
        auto* layout = new QVBoxLayout(&root);
        label = new window::TextLabel(text, window::TextRole::bodyMedium, window::Role::error);
        layout->addWidget(label);
        layout->addStretch(1);
        root.resize(560, 400);
        root.show();
        QApplication::processEvents();
    }
    QWidget root;
    window::TextLabel* label = nullptr;
};

// Milliseconds per resize step: two widths in turn, each laid out and painted.
double resizeCost(Column& c, int steps) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < steps; ++i) {
        c.root.resize(i % 2 == 0 ? 560 : 720, 400);
        QApplication::processEvents();
        c.root.repaint();
    }
    return double(clock.nsecsElapsed()) / 1e6 / steps;
}

QString refusal(int length) {
    QString s = QStringLiteral("Could not send: Exception: file upload 500: {\"error\":\"");
    for (int i = 0; s.size() < length; ++i) s += QLatin1Char("0123456789abcdef"[(i * 7 + i / 16) % 16]);
    return s + QStringLiteral("\"}");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int steps = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    const int rounds = 5;
    Column shortText(refusal(120));
    for (int length : {20000, 200000}) {
        Column longText(refusal(length));
        resizeCost(shortText, 2);
        resizeCost(longText, 2);
        double bestShort = 1e9, bestLong = 1e9;
        for (int r = 0; r < rounds; ++r) {
            bestShort = std::min(bestShort, resizeCost(shortText, steps));
            bestLong = std::min(bestLong, resizeCost(longText, steps));
        }
        std::printf("resize + relayout + paint, %d characters: %.3f ms/step; %d characters: %.3f ms/step\n",
                    int(shortText.label->plainText().size()), bestShort, int(longText.label->plainText().size()), bestLong);
        std::printf("resize ratio %d/%d characters: %.1f (the characters' ratio: %.0f)\n",
                    int(longText.label->plainText().size()), int(shortText.label->plainText().size()), bestLong / bestShort,
                    double(longText.label->plainText().size()) / shortText.label->plainText().size());
    }
    return 0;
}
