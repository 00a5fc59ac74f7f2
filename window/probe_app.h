#pragma once

// The window's public entry: the two root widgets that `main` starts the UI
// with. Everything else in window/ is internal to the window.

#include "engine/config.h"

#include <QWidget>

#include <memory>

namespace zerafin::window {

class ProbePage;

// The window's root: the application title, the theme and the one page.
class ProbeApp : public QWidget {
    Q_OBJECT
public:
    explicit ProbeApp(Config config = Config::builtIn(), QWidget* parent = nullptr);
    ProbePage* page() const { return m_page; }

private:
    ProbePage* m_page;
};

// The screen of the unattended run: a spinner and two texts, reacting to nothing.
class HeadlessNotice : public QWidget {
    Q_OBJECT
public:
    explicit HeadlessNotice(QWidget* parent = nullptr);
};

// What `main` calls: a new root widget, not yet shown.
std::unique_ptr<ProbeApp> makeProbeApp(Config config = Config::builtIn());
std::unique_ptr<HeadlessNotice> makeHeadlessNotice();

}  // namespace zerafin::window
