#pragma once

#include "engine/config.h"
#include "window/log_view.h"
#include "window/page_state.h"
#include "window/widgets.h"

#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

class QKeyEvent;

namespace zerafin::window {

// The window's one page. Its state object holds every field; the page lays
// them out, rebuilding in the event loop's next turn after each state update.
class ProbePage : public QWidget {
    Q_OBJECT
public:
    explicit ProbePage(Config config = Config::builtIn(), QWidget* parent = nullptr);
    ~ProbePage() override;

    ProbePageState* state() const { return m_state; }
    // Lays the page out from the state's fields now.
    void build();
    int builds() const { return m_builds; }

    // The parts of the page, for tests and screenshots (none when absent).
    TextLabel* heading() const { return m_heading; }
    TextLabel* subtitle() const { return m_subtitle; }
    FoundCameras* foundCameras() const { return m_found; }
    Controls* controls() const { return m_controls; }
    TextLabel* problemText() const { return m_problemBox->isVisibleTo(this) ? m_problem : nullptr; }
    LogView* logView() const { return m_log; }
    QFrame* logBox() const { return m_logBox; }
    TextLabel* sendPanel() const { return m_panelBox->isVisibleTo(this) ? m_panel : nullptr; }
    TextLabel* sentLine() const { return m_sentBox->isVisibleTo(this) ? m_sentText : nullptr; }
    GlyphView* sentTick() const { return m_sentTick; }
    // The page's scrolling, used only when the window is too small for it.
    QScrollArea* pageScroll() const { return m_scroll; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleBuild();
    void scheduleJump();
    // Runs a press's action; when it started work, the focus leaves the
    // control named `key` for the log.
    void started(const QString& key, const std::function<void()>& action);
    // Brings what says how a send ended into view in a scrolled page.
    void showOutcome(QWidget* outcome);
    // Keyboard focus across rebuilds.
    QWidget* focusable(const QString& key) const;
    QWidget* fallbackFocus() const;
    void keepFocus(const QString& key);
    // The first Tab in a window whose focus still rests at the top; whether it took the key.
    bool firstTab(const QKeyEvent* key);
    // The page's controls in the order Tab goes down the page.
    QList<QWidget*> tabChain() const;
    // Orders Tab down the page; returns the order.
    QList<QWidget*> orderTabs();

    // Watches the whole application for the user's first key or click in
    // the page's window, tells the page, and stops watching. An object of
    // its own, so that the page's filter sees only what it watches itself.
    class FirstInput : public QObject {
    public:
        explicit FirstInput(ProbePage* page) : QObject(page), m_page(page) {}
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        ProbePage* m_page;
    };
    FirstInput* m_firstInput = nullptr;

    static constexpr int pageInset = 24;
    ProbePageState* m_state;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_pageBar = nullptr;  // the page's vertical scroll bar
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column = nullptr;
    TextLabel* m_heading = nullptr;
    TextLabel* m_subtitle = nullptr;
    QVBoxLayout* m_foundSlot = nullptr;
    FoundCameras* m_found = nullptr;
    QVBoxLayout* m_controlsSlot = nullptr;
    Controls* m_controls = nullptr;
    QWidget* m_problemBox = nullptr;
    TextLabel* m_problem = nullptr;
    QFrame* m_logBox = nullptr;
    LogView* m_log = nullptr;
    QWidget* m_panelBox = nullptr;
    TextLabel* m_panel = nullptr;
    QWidget* m_sentBox = nullptr;
    GlyphView* m_sentTick = nullptr;
    TextLabel* m_sentText = nullptr;
    Stage m_builtStage = Stage::idle;
    bool m_buildPending = false;
    bool m_jumpPending = false;
    bool m_started = false;
    bool m_userActed = false;
    int m_builds = 0;
};

}  // namespace zerafin::window
