#include "shell/main_flutter_window.h"

#include "ui_main_window.h"
#include "window/app/app_view.h"

#include <QApplication>

namespace zerafin::shell {

MainFlutterWindow::MainFlutterWindow(QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), m_ui(std::make_unique<Ui::MainFlutterWindow>()) {
    m_ui->setupUi(this);
    connect(m_ui->actionQuit, &QAction::triggered, qApp, &QApplication::quit);
    connect(m_ui->actionMinimize, &QAction::triggered, this, &QWidget::showMinimized);
    connect(m_ui->actionClose, &QAction::triggered, this, &QWidget::close);
    awakeFromNib();
}

MainFlutterWindow::~MainFlutterWindow() = default;

void MainFlutterWindow::awakeFromNib() {
    // The host view of the App library; creating it starts the library.
    auto* view = new zerafin::app::AppView();
    // Keep the frame that the interface file gave, whatever the new content asks for.
    const QRect frame = geometry();
    QWidget* placeholder = takeCentralWidget();
    delete placeholder;
    setCentralWidget(view);
    setGeometry(frame);
    view->start();
}

}  // namespace zerafin::shell
