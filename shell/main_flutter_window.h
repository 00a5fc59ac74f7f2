#pragma once

#include <QMainWindow>

#include <memory>

namespace Ui {
class MainFlutterWindow;
}

namespace zerafin::shell {

// The one window. Its frame, title, style and menu come from the interface
// file; its content is the view that the App library provides.
class MainFlutterWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainFlutterWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~MainFlutterWindow() override;

protected:
    // Runs once the window has been built from the interface file.
    void awakeFromNib();

private:
    std::unique_ptr<Ui::MainFlutterWindow> m_ui;
};

}  // namespace zerafin::shell
