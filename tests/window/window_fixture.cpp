/*
 * Test helpers that let cases act on a real page as a user would, over a world of fake tools and a
 * fake catalogue server. WindowWorld writes shell and Python scripts into its tools folder for the
 * scanner, the vendor probes, the launcher and the publisher, and answers the server's requests
 * through its answer method. Two of those scripts wait on gate files (scanner.go, launcher.go)
 * that only the release methods create, so a case can hold a run part-way. PageRig builds the
 * shell's main window with the world's config, and PageTest sets up the world before opening a rig
 * on it, since the config is captured when the rig is built.
 */
#include "window_fixture.h"

#include "window/app/app_view.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QScrollArea>
#include <QStyleHints>
#include <QTest>
#include <QDir>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace zerafin::test {

// Builds the scanner's printed JSON, {"cameras":[...],"error":null}, with one object per camera
// under the scanner's key names; an empty list gives "cameras":[].
QByteArray scannerJson(const QList<BusCamera>& cameras) {
    QJsonArray list;
    for (const BusCamera& c : cameras) {
        list.append(QJsonObject{{"maker", c.maker},
                                {"product_name", c.name},
                                {"vendor", c.vendor},
                                {"product", c.product},
                                {"answers", c.answers},
                                {"usb", c.usb}});
    }
    // QJsonValue() is null, so "error" is present but null; Compact keeps the whole output on one
    // line.
    return QJsonDocument(QJsonObject{{"cameras", list}, {"error", QJsonValue()}}).toJson(QJsonDocument::Compact);
}

// Checks `done` before each pass, so a condition that already holds returns at once without
// touching the event loop; otherwise each pass handles events for up to 20 ms and sleeps 2 ms, and
// it returns false once more than limitMs has passed.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    // The do-while runs at least one pass, even when ms is 0.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Outside a running event loop, objects deleted later go only on request.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (clock.elapsed() < ms);
}

// Straight alpha compositing per channel; the result is opaque because fromRgbF defaults alpha to
// 1. Example: red at alpha 0.5 over white gives (1, 0.5, 0.5).
QColor over(const QColor& top, const QColor& below) {
    const float a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

void activate(QWidget* window) {
    // The wait's result is dropped, so a window that never reports itself active does not fail the
    // case here.
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window);
}

// mapTo from the widget's origin gives its top-left in window coordinates; the size is the
// widget's own, unclipped.
QRect inWindow(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

// Intersects the widget's rectangle with the viewport of every scroll area above it, so nested
// areas each clip; a widget scrolled fully out of view gives an empty rectangle.
QRect shownInWindow(const QWidget* w) {
    QRect r = inWindow(w);
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(p)) r &= inWindow(area->viewport());
    }
    return r;
}

void clickAt(QWidget* window, QPoint p) {
    // Sent to the native window rather than to a widget, so Qt picks the receiver by hit testing
    // at p, which is in window coordinates; any widget of the window may be passed.
    QTest::mouseClick(window->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, p);
    settle();
}

void clickOn(QWidget* w, std::optional<QPoint> at) {
    // ASSERT_NE returns from this function on failure, so a null widget stops the click.
    ASSERT_NE(w, nullptr);
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        // Only scroll areas whose content widget contains w are scrolled; margins of 0 scroll just
        // far enough to bring it into view.
        if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget() && area->widget()->isAncestorOf(w)) {
            area->ensureWidgetVisible(w, 0, 0);
        }
    }
    // Lets the scroll take effect before mapping, so the point is computed from the widget's new
    // place.
    settle();
    // `at` is in w's own coordinates, defaulting to its centre, and is mapped into the window
    // before the click.
    clickAt(w->window(), w->mapTo(w->window(), at.value_or(w->rect().center())));
}

void key(QWidget* window, Qt::Key k, Qt::KeyboardModifiers mods) {
    QTest::keyClick(window->window()->windowHandle(), k, mods);
    settle();
}

void keysAtOnce(QWidget* window, Qt::Key k, int times) {
    // Only Return and Space carry text; every other key is sent with empty text.
    const QString text = k == Qt::Key_Return ? QStringLiteral("\r") : k == Qt::Key_Space ? QStringLiteral(" ") : QString();
    for (int i = 0; i < times; ++i) {
        // Delivered at once, as the platform delivers them; posted work waits.
        qt_handleKeyEvent(window->window()->windowHandle(), QEvent::KeyPress, k, Qt::NoModifier, text);
        qt_handleKeyEvent(window->window()->windowHandle(), QEvent::KeyRelease, k, Qt::NoModifier, text);
    }
    // Settles once after the whole batch, so nothing queued runs between the keys.
    settle();
}

// Adds a 50 ms margin to the platform's keyboard input interval.
void beforeAFreshPress() { settle(QGuiApplication::styleHints()->keyboardInputInterval() + 50); }

void type(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "typing with nothing focused";
    // Printable ASCII (0x20 to 0x7E) goes as key clicks; anything else, such as "é", is sent whole
    // as one input-method commit. An empty string counts as printable and types nothing.
    const bool keys = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7F; });
    if (keys) {
        QTest::keyClicks(target, text);
    } else {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(target, &commit);
    }
    settle();
}

QString focusName() {
    QWidget* f = QApplication::focusWidget();
    if (!f) return QStringLiteral("<none>");
    // Camera rows carry an integer "row" property: a widget named "cameraRow" with row 2 gives
    // "cameraRow#2".
    const QVariant row = f->property("row");
    return row.isValid() ? f->objectName() + "#" + QString::number(row.toInt()) : f->objectName();
}

// Starts from an empty bus, probes that exit 0, a launcher that leaves an archive and a publisher
// that prints "created row"; cases change these before opening the page.
WindowWorld::WindowWorld() {
    setBus({});
    // The vendor probes that count for the four makers.
    for (const char* probe : {"asi_probe", "p1_probe", "qhy_probe", "toup_probe"}) {
        tools.addScript(QStringLiteral("build/") + QLatin1String(probe), "#!/bin/sh\nexit 0\n");
    }
    setLaunch(Launch::archive);
    setPublisher("created row\n");
    // answer is bound to this world, so the catalogue, token and statuses are read at request time
    // and may change mid-case.
    server.handler = [this](const SeenRequest& r) { return answer(r); };
}

WindowWorld::~WindowWorld() = default;

Config WindowWorld::config() const {
    Config c = testConfig(server.baseUrl(), tools.path(), home.path());
    // The texts' language follows this process's locale; the tools run
    // without it, so no missing system locale makes them complain.
    QProcessEnvironment env = *c.environment;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) env.remove(QString::fromLatin1(name));
    c.environment = env;
    c.supportEmail = QStringLiteral("help@zerafin.example");
    return c;
}

// Removes the gate first, so a release left from an earlier hold does not let the new scanner
// answer at once. The script polls every 20 ms for scanner.go one folder above its own, then
// prints the stored output.
void WindowWorld::holdScanner(const QList<BusCamera>& cameras) {
    QFile::remove(tools.path() + "/scanner.go");
    writeFile(tools.path() + "/build/pa_scan.out", scannerJson(cameras));
    tools.addScript("build/pa_scan",
                    "#!/bin/sh\nd=$(dirname \"$0\")\nwhile [ ! -f \"$d/../scanner.go\" ]; do sleep 0.02; done\n"
                    "cat \"$d/pa_scan.out\"\n");
}

// An empty file is enough: the scripts test only that it exists.
void WindowWorld::releaseScanner() { writeFile(tools.path() + "/scanner.go", ""); }

void WindowWorld::setLaunch(Launch how) {
    // Removing the gate on every call means a new wait run blocks until releaseLauncher.
    QFile::remove(tools.path() + "/launcher.go");
    QByteArray end;
    switch (how) {
    case Launch::archive:
        // Writes a 3000-byte file of zeros as probe-1.tar.gz under $PROBE_OUT/probe-out, then
        // exits 0.
        end = "mkdir -p \"$PROBE_OUT/probe-out\"\nhead -c 3000 /dev/zero > \"$PROBE_OUT/probe-out/probe-1.tar.gz\"\nexit 0\n";
        break;
    case Launch::nothing: end = "exit 0\n"; break;
    // Prints to stderr and exits with status 3.
    case Launch::fail: end = "echo 'it went wrong' >&2\nexit 3\n"; break;
    case Launch::wait:
        end = "while [ ! -f \"$tools/launcher.go\" ]; do sleep 0.02; done\n"
              "mkdir -p \"$PROBE_OUT/probe-out\"\nhead -c 3000 /dev/zero > \"$PROBE_OUT/probe-out/probe-1.tar.gz\"\nexit 0\n";
        break;
    }
    // Every launcher prints a header naming the vendor and USB ids from its environment and a dump
    // section between "==== dump" and "Done. dump over", then runs the chosen ending.
    tools.addScript("probe_camera.sh", "#!/bin/bash\ntools=\"$(dirname \"$0\")\"\n"
                                       "echo \"stand-in probe for $PROBE_VENDOR $PROBE_USB_VENDOR:$PROBE_PRODUCT\"\n"
                                       "echo '==== dump'\necho 'hidden'\necho 'Done. dump over'\n" +
                                           end);
}

void WindowWorld::releaseLauncher() { writeFile(tools.path() + "/launcher.go", ""); }

void WindowWorld::setPublisher(const QByteArray& output, int status) {
    // The output lives in a file the script reads at run time.
    writeFile(tools.path() + "/publisher.out", output);
    // The script records the session token, the uploader and the byte count of its stdin in
    // publisher.seen, for example "r:token <uploader> 3000", so cases can check what the program
    // handed it.
    tools.addScript("publish_camera.py",
                    "import os, sys\n"
                    "data = sys.stdin.buffer.read()\n"
                    "here = os.path.dirname(os.path.abspath(__file__))\n"
                    "with open(os.path.join(here, 'publisher.seen'), 'w') as f:\n"
                    "    f.write('%s %s %d' % (os.environ.get('B4A_SESSION_TOKEN'), os.environ.get('PROBE_UPLOADER'), len(data)))\n"
                    "sys.stdout.write(open(os.path.join(here, 'publisher.out')).read())\n"
                    "sys.exit(" +
                        QByteArray::number(status) + ")\n");
}

QString WindowWorld::workspace() const { return home.path() + "/Library/Application Support/QuorelCameraProbe"; }

// Prefix match on the request target, kept in the order the server saw the requests.
QList<SeenRequest> WindowWorld::requestsTo(const QByteArray& pathStart) const {
    QList<SeenRequest> out;
    for (const SeenRequest& r : server.requests) {
        if (r.target.startsWith(pathStart)) out.append(r);
    }
    return out;
}

Reply WindowWorld::answer(const SeenRequest& r) {
    // Called before answering, so a snapshot taken there sees the page while the request is still
    // pending.
    if (onRequest) onRequest(r);
    if (r.target.startsWith("/classes/AstroCamera")) {
        const QUrlQuery query(QUrl(QString::fromUtf8(r.target)).query(QUrl::FullyEncoded));
        // The where clause is percent-decoded JSON holding vendor and product as integers.
        const QByteArray where = QByteArray::fromPercentEncoding(query.queryItemValue("where", QUrl::FullyEncoded).toUtf8());
        const QJsonObject w = QJsonDocument::fromJson(where).object();
        // Four uppercase hex digits each: vendor 963 and product 4618 give "03C3:120A"; a missing
        // field reads as 0 and gives "0000".
        const QString key = QStringLiteral("%1:%2")
                                .arg(w.value("vendor").toInt(), 4, 16, QLatin1Char('0'))
                                .arg(w.value("product").toInt(), 4, 16, QLatin1Char('0'))
                                .toUpper();
        if (catalogue.contains(key)) {
            return {200, QJsonDocument(QJsonObject{{"results", QJsonArray{QJsonObject{{"model", catalogue.value(key)}}}}})
                             .toJson(QJsonDocument::Compact)};
        }
        return {200, "{\"results\":[]}"};
    }
    if (r.target.startsWith("/files/")) {
        // Any status below 300, the default 200 included, gives 201 with a stored name.
        if (uploadStatus >= 300) return {uploadStatus, uploadRefusal};
        // mid(7) drops "/files/", so "/files/a.tgz" is stored as "stored_a.tgz".
        const QByteArray name = r.target.mid(7);
        return {201, "{\"name\":\"stored_" + name + "\",\"url\":\"https://files.example/" + name + "\"}"};
    }
    if (r.target.startsWith("/functions/submitFeedbackEntry")) {
        return {200, "{\"result\":{\"objectId\":\"" + reportId.toUtf8() + "\"}}"};
    }
    if (r.target.startsWith("/login")) {
        // With no token, sign-in is refused with 404 and code 101.
        if (!token) return {404, "{\"code\":101,\"error\":\"Invalid username/password.\"}"};
        return {200, "{\"sessionToken\":\"" + token->toUtf8() + "\"}"};
    }
    return {404, "{\"error\":\"unknown\"}"};
}

PageRig::PageRig(WindowWorld& world, bool stopWatch, QSize size) {
    // The program's own start, with this world's settings in place of the built-in ones.
    const Config config = world.config();
    // The entry is set only while the main window is constructed and is cleared straight after, so
    // this world's config reaches only this window.
    app::AppView::setEntry([config] { runApp(window::makeProbeApp(config).release()); });
    m_window = std::make_unique<shell::MainFlutterWindow>();
    app::AppView::setEntry({});
    // dings counts each dinged signal for the life of the rig.
    QObject::connect(state(), &window::ProbePageState::dinged, [this] { ++dings; });
    if (size.isValid()) m_window->resize(size);
    m_window->show();
    // The watch may be absent, hence the check before stopping it.
    if (stopWatch && state()->watch()) state()->watch()->stop();
}

PageRig::~PageRig() = default;

window::ProbeApp* PageRig::app() const {
    // Each step may be missing: after close(), or with another central widget, app(), page() and
    // state() return null.
    auto* view = m_window ? qobject_cast<app::AppView*>(m_window->centralWidget()) : nullptr;
    return view ? qobject_cast<window::ProbeApp*>(view->root()) : nullptr;
}

window::ProbePage* PageRig::page() const { return app() ? app()->page() : nullptr; }
window::ProbePageState* PageRig::state() const { return page() ? page()->state() : nullptr; }

void PageRig::waitStarted() {
    // Waits for all three: leftovers checked, no scan running, and the stage moved past scanning.
    waitUntil([this] { return state()->leftoversChecked() && !state()->scanning() && state()->stage() != window::Stage::scanning; });
    settle();
}

void PageRig::quietScan() {
    // The true argument selects the quiet scan; run drives it to its end before the settle.
    run(state()->_scan(true));
    settle();
}

void PageRig::lookAgain() {
    run(state()->_scan());
    settle();
}

// The bus and launcher are written before the rig exists, so the start-up scan already sees them;
// s stays valid only while rig lives.
void PageTest::openPage(const QList<BusCamera>& bus, Launch launch) {
    world.setBus(bus);
    world.setLaunch(launch);
    rig = std::make_unique<PageRig>(world);
    rig->waitStarted();
    s = rig->state();
}

}  // namespace zerafin::test
