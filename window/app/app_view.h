#pragma once

#include <QWidget>

#include <functional>

namespace zerafin {

// The application library's entry: shows the window, or the unattended
// notice and the unattended run, as QUOREL_PROBE_AUTORUN says.
void main();

// Puts the application's root widget into the host view.
void runApp(QWidget* root);

}  // namespace zerafin

namespace zerafin::app {

// The view that the program puts into its window. Starting it starts the
// application library, which fills it with its root widget.
class AppView : public QWidget {
    Q_OBJECT
public:
    explicit AppView(QWidget* parent = nullptr);
    ~AppView() override;

    void start();
    // What starting a view runs: `zerafin::main` unless replaced. Tests put an
    // entry of their own (their own settings, the same hosting); an empty
    // function restores `main`.
    static void setEntry(std::function<void()> entry);
    QWidget* root() const { return m_root; }

private:
    friend void zerafin::runApp(QWidget* root);
    void setRoot(QWidget* root);
    QWidget* m_root = nullptr;
};

}  // namespace zerafin::app
