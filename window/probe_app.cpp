/*
 * Builds the two root widgets that `main` starts the UI with: ProbeApp, a titled, themed window
 * whose single ProbePage fills it with no margins, and HeadlessNotice, a static screen of a
 * spinner and two centred texts for the unattended run. Both set the same object name, styled
 * background, US English locale and theme before adding their content, and the two factories hand
 * back new, unshown widgets that the caller owns.
 */
#include "window/probe_app.h"

#include "engine/texts.h"
#include "window/probe_page.h"
#include "window/theme.h"
#include "window/widgets.h"

#include <QLocale>
#include <QVBoxLayout>

namespace zerafin::window {

ProbeApp::ProbeApp(Config config, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("screen"));
    // Lets the theme's style sheet paint this plain QWidget's background, which it otherwise would
    // not.
    setAttribute(Qt::WA_StyledBackground);
    setWindowTitle(_t(QStringLiteral("Zerafin for Quorel Vantis"), QStringLiteral("澜驿星图版 泽拉芬")));
    // The toolkit's own texts stay in US English, whatever the system locale.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    applyTheme(this, probeTheme());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Parented to this window, so Qt deletes the page along with it.
    m_page = new ProbePage(std::move(config), this);
    layout->addWidget(m_page);
    resize(720, 760);
}

HeadlessNotice::HeadlessNotice(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("screen"));
    setAttribute(Qt::WA_StyledBackground);
    // As in ProbeApp, the toolkit's own texts stay in US English.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    applyTheme(this, probeTheme());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    // Equal stretches above and below keep the spinner and texts vertically centred at any window
    // height.
    outer->addStretch(1);
    auto* spinner = new Spinner(22, 2, this);
    spinner->setObjectName(QStringLiteral("spinner"));
    outer->addWidget(spinner, 0, Qt::AlignHCenter);
    outer->addSpacing(20);
    auto* title = new TextLabel(_t(QStringLiteral("Running the built-in check."), QStringLiteral("正在运行自带的检查。")),
                                TextRole::titleMedium, Role::text, this);
    title->setObjectName(QStringLiteral("noticeTitle"));
    title->setAlignment(Qt::AlignHCenter);
    outer->addWidget(title);
    outer->addSpacing(8);
    auto* body = new TextLabel(
        _t(QStringLiteral("QUOREL_PROBE_AUTORUN is set, so this is sweeping the camera and writing what it finds to the "
                          "terminal it was started from. It takes a couple of minutes and closes itself. Nothing is sent."),
           QStringLiteral("设置了 QUOREL_PROBE_AUTORUN,所以它正在扫描相机,并把结果写到启动它的终端里。大概要几分钟,"
                          "结束后会自己关闭。不会发送任何东西。")),
        TextRole::bodySmall, Role::muted, this);
    body->setObjectName(QStringLiteral("noticeBody"));
    body->setAlignment(Qt::AlignHCenter);
    outer->addWidget(body);
    outer->addStretch(1);
    resize(720, 480);
}

std::unique_ptr<ProbeApp> makeProbeApp(Config config) { return std::make_unique<ProbeApp>(std::move(config)); }

std::unique_ptr<HeadlessNotice> makeHeadlessNotice() { return std::make_unique<HeadlessNotice>(); }

}  // namespace zerafin::window
