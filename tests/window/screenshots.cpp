// Renders the window in each stage, the send dialog and the unattended
// notice to PNG files, in English and in Chinese, for review:
//
//   QT_QPA_PLATFORM=offscreen window_screenshots <folder> [WIDTHxHEIGHT]
//
// The page runs over the real engine with stand-in tools and the fake
// catalogue server, exactly as in the window tests.

#include "window_fixture.h"

#include "window/send_dialog.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>

using namespace zerafin;
using namespace zerafin::test;
using window::Stage;

namespace {

const BusCamera known{QStringLiteral("ZWO"), QStringLiteral("ASI585MC"), QStringLiteral("03C3"), QStringLiteral("585A"), true, 2};
const BusCamera fresh{QStringLiteral("QHY"), QStringLiteral("QHY5III462C"), QStringLiteral("1618"), QStringLiteral("0462"), true, 3};

QString folder;
QString lang;
QSize shotSize;  // the interface file's size when not given

// Waits 60 ms for layouts and paints to settle before grabbing. The file name joins the folder,
// the current language and the stage name; for example, folder "shots", lang "zh" and name "sent"
// give "shots/zh-sent.png". A failed write is only reported on stderr, and the run goes on.
void save(QWidget* w, const QString& name) {
    settle(60);
    const QString path = folder + "/" + lang + "-" + name + ".png";
    if (!w->grab().save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

// Only the first camera's key goes into the catalogue, so the second one on the bus is the one the
// catalogue lacks.
void world(WindowWorld& w) {
    w.catalogue.insert("03C3:585A", "ZWO ASI585MC");
    w.setBus({known, fresh});
}

// Each block builds its own WindowWorld and PageRig, so no stage, log or catalogue entry carries
// over into the next group of shots. Inside a block the order of the steps is what leads the page
// from one stage to the next.
void pageStages() {
    {
        WindowWorld w;
        PageRig rig(w, true, shotSize);
        rig.waitStarted();
        save(rig.window(), "idle-empty");
    }
    {
        WindowWorld w;
        world(w);
        PageRig rig(w, true, shotSize);
        rig.waitStarted();
        save(rig.window(), "idle-two-cameras");

        // The held scanner keeps the started scan pending, so the page is still scanning when it
        // is grabbed. It must be released before the task is run, because run waits for the scan
        // to end.
        w.holdScanner({known, fresh});
        auto scan = rig.state()->_scan();
        save(rig.window(), "scanning");
        w.releaseScanner();
        run(std::move(scan));

        // Sweep the new camera: sweeping, then stopping, then failed with a waiting file.
        w.setLaunch(Launch::wait);
        rig.state()->pick(1);
        auto sweep = rig.state()->_sweep();
        // Waits until the sweep has written at least three log lines, so the shot shows a log with
        // lines in it.
        waitUntil([&] { return rig.state()->log().size() >= 3; });
        save(rig.window(), "sweeping");
        // The stop is started while the sweep task is still pending. Stop runs first, then the
        // sweep task is run to its end, which lands in the failed stage.
        auto stop = rig.state()->_stopSweep();
        save(rig.window(), "stopping");
        run(std::move(stop));
        run(std::move(sweep));
        save(rig.window(), "failed-with-waiting-file");
    }
    {
        // A sweep that completes: ready with the send panel.
        WindowWorld w;
        world(w);
        PageRig rig(w, true, shotSize);
        rig.waitStarted();
        rig.state()->pick(1);
        run(rig.state()->_sweep());
        save(rig.window(), "ready");

        {
            // The dialog is built by hand over the page, grabbed, and cancelled, so it does not
            // lie over the shots that follow.
            window::SendDialogSettings settings;
            settings.sender = {{"name", "Ann Example"}, {"email", "ann@example.org"}};
            settings.files = rig.state()->probe().filesToEmail();
            settings.newToCatalogue = true;
            auto* dialog = new window::SendDialog(settings, rig.page());
            dialog->open();
            save(rig.window(), "dialog-new-camera");
            dialog->cancel();
        }

        // Sending: the snapshot is taken while the server holds the upload.
        bool taken = false;
        // Hooks the fake server: the first request to a /files/ target fires while the upload is
        // held. The page is rebuilt at that moment so the grab shows the sending stage. The
        // `taken` flag keeps any later /files/ requests from grabbing again.
        w.onRequest = [&](const SeenRequest& r) {
            if (!taken && r.target.startsWith("/files/")) {
                taken = true;
                rig.page()->build();
                save(rig.window(), "sending");
            }
        };
        // Replaces the dialog with a provider that answers at once, so _send never waits for
        // input.
        rig.state()->setDialogProvider([](window::SendDialogSettings) -> QCoro::Task<std::optional<window::Sender>> {
            co_return window::Sender{QStringLiteral("Ann"), QStringLiteral("ann@example.org"), QStringLiteral("ann"),
                                     QStringLiteral("pw"), QString()};
        });
        run(rig.state()->_send());
        // Cleared because the hook captures `taken` and `rig` by reference, and both end with this
        // block.
        w.onRequest = nullptr;
        save(rig.window(), "sent-published");
    }
    {
        WindowWorld w;
        world(w);
        PageRig rig(w, true, shotSize);
        rig.waitStarted();
        run(rig.state()->_sweep());
        {
            window::SendDialogSettings settings;
            settings.files = rig.state()->probe().filesToEmail();
            settings.catalogueName = QStringLiteral("ZWO ASI585MC");
            auto* dialog = new window::SendDialog(settings, rig.page());
            dialog->open();
            save(rig.window(), "dialog-known-camera");
            dialog->cancel();
        }
        rig.state()->setDialogProvider([](window::SendDialogSettings) -> QCoro::Task<std::optional<window::Sender>> {
            co_return window::Sender{};
        });
        // Status 500 makes the upload fail, which leaves the page ready again. Status 200 then
        // lets the second send go through.
        w.uploadStatus = 500;
        run(rig.state()->_send());
        save(rig.window(), "ready-after-failed-send");
        w.uploadStatus = 200;
        run(rig.state()->_send());
        save(rig.window(), "sent");
    }
    {
        WindowWorld w;
        world(w);
        // Launch::nothing makes the sweep end with nothing to send.
        w.setLaunch(Launch::nothing);
        PageRig rig(w, true, shotSize);
        rig.waitStarted();
        run(rig.state()->_sweep());
        save(rig.window(), "failed-nothing-to-send");
        // A changed bus returns the page to idle; the waiting file stays offered.
        w.setBus({known});
        rig.quietScan();
        save(rig.window(), "idle-with-waiting-file");
        {
            window::SendDialogSettings settings;
            settings.files = rig.state()->probe().filesToEmail();
            settings.partial = true;
            settings.catalogueName = QStringLiteral("ZWO ASI585MC");
            auto* dialog = new window::SendDialog(settings, rig.page());
            dialog->open();
            save(rig.window(), "dialog-partial");
            dialog->cancel();
        }
    }
    {
        // The notice is a top-level widget of its own, shown and grabbed without any PageRig.
        auto notice = window::makeHeadlessNotice();
        notice->show();
        save(notice.get(), "notice");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Both arguments are optional. The folder defaults to "screenshots". A size such as "1024x768"
    // gives QSize(1024, 768), while text that does not split into exactly two parts at 'x' leaves
    // shotSize default-constructed.
    folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    if (argc > 2) {
        const QStringList wh = QString::fromLocal8Bit(argv[2]).split(QLatin1Char('x'));
        if (wh.size() == 2) shotSize = QSize(wh[0].toInt(), wh[1].toInt());
    }
    // mkpath creates any missing parent folders as well and does nothing if the folder already
    // exists.
    QDir().mkpath(folder);
    for (const char* l : {"en", "zh"}) {
        lang = QString::fromLatin1(l);
        // LC_ALL is set before pageStages, which builds every window afresh, so the texts of the
        // whole pass come out in that language. The variable is not restored after the last pass.
        qputenv("LC_ALL", lang == QLatin1String("zh") ? "zh_CN.UTF-8" : "C.UTF-8");
        pageStages();
    }
    return 0;
}
