#pragma once

// A real page over the real engine, with fake probe tools written into a
// temporary folder and the fake catalogue server on loopback.

#include "support/fake_catalogue.h"
#include "support/fixtures.h"
#include "shell/main_flutter_window.h"
#include "window/page_state.h"
#include "window/probe_app.h"
#include "window/probe_page.h"

#include <QByteArray>
#include <QColor>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace zerafin::test {

// One camera as the scanner prints it.
struct BusCamera {
    QString maker = QStringLiteral("ZWO");
    QString name = QStringLiteral("ASI120MM");
    QString vendor = QStringLiteral("03C3");
    QString product = QStringLiteral("120A");
    bool answers = true;
    int usb = 3;
};
QByteArray scannerJson(const QList<BusCamera>& cameras);

// The cameras the cases put on the bus.
inline const BusCamera A{QStringLiteral("ZWO"), QStringLiteral("ASI120MM"), QStringLiteral("03C3"), QStringLiteral("120A")};
inline const BusCamera B{QStringLiteral("QHY"), QStringLiteral("QHY5III"), QStringLiteral("1618"), QStringLiteral("0921")};
inline const BusCamera C{QStringLiteral("Player One"), QStringLiteral("Mars-C"), QStringLiteral("A0A0"), QStringLiteral("1234")};

// Runs the event loop until `done` holds (or a generous limit passes, so a
// broken case fails instead of hanging). Returns whether it held.
bool waitUntil(const std::function<bool()>& done, int limitMs = 20000);
// Runs the event loop for a short while so queued work (rebuilds) happens.
void settle(int ms = 30);

// `top`, with its alpha, laid over the opaque `below`: the colour a grab shows.
QColor over(const QColor& top, const QColor& below);

// ---- Acting as a user does on a window ----
// Makes `window` the active window, as a click on it would.
void activate(QWidget* window);
// The widget's rectangle in its window's coordinates.
QRect inWindow(const QWidget* w);
// The part of it that shows: what scrolled out of a scroll area's view is not there.
QRect shownInWindow(const QWidget* w);
// A press and release at a point of the window, delivered as the platform
// delivers it: to whatever is under that point.
void clickAt(QWidget* window, QPoint p);
// Scrolls whatever scroll area holds `w` so that it is in view, as a user
// would with the wheel, and clicks at its centre (or at `at` inside it) on its window.
void clickOn(QWidget* w, std::optional<QPoint> at = std::nullopt);
// A key pressed and released on the window: it goes where the keyboard focus is.
void key(QWidget* window, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier);
// `k` pressed and released `times` times in one batch, as a window system
// hands over keys that came a few milliseconds apart: each goes where the
// focus is when it arrives, with no turn of the event loop in between.
void keysAtOnce(QWidget* window, Qt::Key k, int times);
// Waits as long as it takes two presses of a key to count as two, not as
// one pressed twice: what the user does next is a fresh press.
void beforeAFreshPress();
// Types `text` where the keyboard focus is, as a user does: key by key, or,
// in a script that no key gives, as an input method commits it.
void type(const QString& text);
// The focused widget's name, with "#<row>" for a camera row; "<none>" without focus.
QString focusName();

// How the fake launcher ends its run.
enum class Launch { archive, nothing, fail, wait };

class WindowWorld {
public:
    WindowWorld();
    ~WindowWorld();

    ToolsFolder tools;
    QTemporaryDir home;
    FakeCatalogue server;
    // Catalogue answers by "VVVV:PPPP"; a camera not listed is new ("results":[]).
    QMap<QString, QString> catalogue;
    // Sign-in: the session token, or none to refuse with status 404.
    std::optional<QString> token = QStringLiteral("r:token");
    // Report id the server confirms.
    QString reportId = QStringLiteral("Rep0rt1d");
    // Status for file uploads (200 for success), and the body of a refusal.
    int uploadStatus = 200;
    QByteArray uploadRefusal = "{\"code\":130,\"error\":\"upload refused\"}";
    // Called with each request, before it is answered (for snapshots while sending).
    std::function<void(const SeenRequest&)> onRequest;

    Config config() const;
    void setBus(const QList<BusCamera>& cameras) { tools.setScanner(scannerJson(cameras)); }
    // A scanner that waits until `releaseScanner` before it answers.
    void holdScanner(const QList<BusCamera>& cameras);
    void releaseScanner();
    void setLaunch(Launch how);
    void releaseLauncher();
    // The publisher prints `output` and exits with `status`.
    void setPublisher(const QByteArray& output, int status = 0);
    QString workspace() const;
    QList<SeenRequest> requestsTo(const QByteArray& pathStart) const;

private:
    Reply answer(const SeenRequest& request);
};

// The page hosted as the program hosts it: in the shell's main window, built
// from its interface file with its menu bar, at the interface file's size (or
// `size`), shown, with its watch timer stopped so that tests drive the quiet
// scans themselves.
class PageRig {
public:
    explicit PageRig(WindowWorld& world, bool stopWatch = true, QSize size = {});
    ~PageRig();
    shell::MainFlutterWindow* window() const { return m_window.get(); }
    window::ProbeApp* app() const;
    window::ProbePage* page() const;
    window::ProbePageState* state() const;
    void close() { m_window.reset(); }
    // Waits for the start-up work: the first scan and the leftover protection.
    void waitStarted();
    // Runs a quiet scan to its end (what a watch tick starts).
    void quietScan();
    void lookAgain();
    int dings = 0;
    int protectionLines() const;

private:
    std::unique_ptr<shell::MainFlutterWindow> m_window;
};

// A case over one world and the page started on it: the case sets up what
// differs about its world, then opens the page with the bus and launcher it needs.
class PageTest : public ::testing::Test {
protected:
    // Puts `bus` on the bus, sets the launcher, opens the page and waits for
    // its start-up work.
    void openPage(const QList<BusCamera>& bus, Launch launch = Launch::archive);

    WindowWorld world;
    std::unique_ptr<PageRig> rig;
    window::ProbePageState* s = nullptr;
};

}  // namespace zerafin::test
