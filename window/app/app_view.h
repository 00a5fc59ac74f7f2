#pragma once

#include <QWidget>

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
    QWidget* root() const { return m_root; }

private:
    friend void zerafin::runApp(QWidget* root);
    void setRoot(QWidget* root);
    QWidget* m_root = nullptr;
};

}  // namespace zerafin::app
