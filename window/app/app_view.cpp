#include "window/app/app_view.h"

#include "engine/headless.h"
#include "window/probe_app.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>

namespace zerafin::app {
namespace {
// The view being started; the entry puts its root widget there.
QPointer<AppView> g_starting;
std::function<void()>& entry() {
    static std::function<void()> e;
    return e;
}
}  // namespace

AppView::AppView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

AppView::~AppView() = default;

void AppView::start() {
    g_starting = this;
    if (entry()) {
        entry()();
    } else {
        zerafin::main();
    }
    g_starting = nullptr;
}

void AppView::setEntry(std::function<void()> e) { entry() = std::move(e); }

void AppView::setRoot(QWidget* root) {
    if (m_root) {
        layout()->removeWidget(m_root);
        m_root->deleteLater();
    }
    m_root = root;
    layout()->addWidget(root);
    if (!root->windowTitle().isEmpty() && window()) window()->setWindowTitle(root->windowTitle());
}

}  // namespace zerafin::app

namespace zerafin {

void runApp(QWidget* root) {
    if (app::g_starting) {
        app::g_starting->setRoot(root);
    } else {
        // Without a host view the root widget is a window of its own.
        root->setAttribute(Qt::WA_DeleteOnClose);
        root->show();
    }
}

void main() {
    const QByteArray autorun = qgetenv("QUOREL_PROBE_AUTORUN");
    if (autorun == "1") {
        // Without a display the program runs no GUI application: there is
        // no notice to show, and the run goes on alone.
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) runApp(window::makeHeadlessNotice().release());
        // Started, not awaited: the run ends the process itself. The task is
        // kept so that its frame lives as long as the run.
        static QCoro::Task<void> run = _runHeadless();
        return;
    }
    runApp(window::makeProbeApp().release());
}

}  // namespace zerafin
