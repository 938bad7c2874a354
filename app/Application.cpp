// SPDX-License-Identifier: MIT
#include "app/Application.h"

#include "core/AppModule.h"
#include "core/Installer.h"
#include "model/RemoteLinks.h"
#include "platform/posix/Files.h"
#include "platform/x11/InputRegion.h"
#include "platform/x11/RootWatcher.h"
#include "platform/xdg/DesktopApp.h"
#include "views/Glow.h"
#include "views/PanelRules.h"
#include "views/PillView.h"
#include "views/Sounds.h"
#include "windows/InstalledStartup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdlib>

namespace mw {

namespace {
constexpr const char* kDesktopAppId = "com.anthropic.claudefordesktop";

// <prefix>/share/mothwatch of the installed application.
std::optional<std::string> installedShareDir() {
    if (!isInstalledApplication()) return std::nullopt;
    const std::string prefix = Files::parentPath(Files::parentPath(Installer::executable()));
    return Files::join(prefix, "share/mothwatch");
}
} // namespace

HUDPanel::HUDPanel(HUDModel& model, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    // Qt shows tooltips only in the active window, which the panel never is.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setWindowTitle(QStringLiteral("Mothwatch"));
    setFixedSize(PanelRules::width, PanelRules::height);
    pill_ = new PillView(model, this);
    pill_->setGeometry(rect());
}

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent), remotes_(std::make_unique<RemoteLinks>()) {
    HUDModel::Services services;
    services.remoteSessions = [links = remotes_.get()] { return links->batches(); };
    services.playDone = [] { Sounds::playDone(); };
    services.playNeeds = [] { Sounds::playPing(); };
    services.openDesktopApp = [] {
        if (auto error = DesktopApp::open(kDesktopAppId))
            mwLog(std::string("cannot open ") + kDesktopAppId + ": " + error->message);
    };
    model_ = std::make_unique<HUDModel>(std::move(services));
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    Sounds::configure(installedShareDir());

    panel_ = new HUDPanel(*model_);
    // The native window exists before it is shown, so it is mapped with an
    // empty input region: it never swallows a click before the pill is there.
    panel_->winId();
    updateClickThrough();
    place();
    panel_->show();
    updateClickThrough();

    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &AppDelegate::place);
    };
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
    connect(app, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        place();
    });
    connect(app, &QGuiApplication::screenRemoved, this, [this] { place(); });
    connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { place(); });

    watcher_ = new X11::RootWatcher(this);
    auto replaceAndRaise = [this] {
        place();
        if (panel_) panel_->raise();
    };
    connect(watcher_, &X11::RootWatcher::activeWindowChanged, this, replaceAndRaise);
    connect(watcher_, &X11::RootWatcher::currentDesktopChanged, this, replaceAndRaise);

    glow_ = new GlowController(panel_, this);
    QPointer<AppDelegate> self(this);
    model_->onDone = [self] {
        if (self && self->glow_) self->glow_->flash();
    };

    connect(panel_->pill(), &PillView::hitRectsChanged, this, &AppDelegate::updateClickThrough);
    connect(model_.get(), &HUDModel::sessionChanged, this, &AppDelegate::updateClickThrough);
    connect(panel_->pill(), &PillView::quitRequested, this, [] { QCoreApplication::quit(); });

    // What a remote sends shows at once, not at the next tick.
    connect(remotes_.get(), &RemoteLinks::changed, model_.get(), &HUDModel::reload);
    model_->start();
    remotes_->follow(Prefs::shared());

    if (isInstalledApplication()) startInstalledApplication(this, remotes_.get());
}

void AppDelegate::place() {
    if (!panel_) return;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    panel_->move(PanelRules::panelOrigin(primary->geometry()));
}

void AppDelegate::updateClickThrough() {
    if (!panel_ || !panel_->windowHandle()) return;
    const auto region = PanelRules::inputRegion(model_->hitRects, model_->session().has_value(),
                                                panel_->devicePixelRatioF());
    X11::setInputRegion(panel_->windowHandle(), region);
    const auto blur = PanelRules::blurRegion(model_->hitRects, model_->session().has_value(),
                                             panel_->devicePixelRatioF());
    if (blur != blur_) {
        blur_ = blur;
        X11::setBlurBehind(panel_->windowHandle(), blur);
    }
}

} // namespace mw

extern "C" __attribute__((visibility("default"))) int mothwatch_hud_main(int argc, char** argv,
                                                                         int lockFD) {
    (void)lockFD; // held open by the executable for the life of the process
    // Wayland gives no positioning, stacking or input region: use XWayland.
    if (auto platform = mw::PanelRules::forcedPlatform(
            std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY")))
        setenv("QT_QPA_PLATFORM", platform->c_str(), 1);

    static int qtArgc = 1; // our own arguments are not Qt's
    static char* qtArgv[] = {argv && argc > 0 ? argv[0] : const_cast<char*>("mothwatch"), nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("mothwatch"));
    // No display name: Qt would append it to every window title ("Mothwatch
    // Settings — Mothwatch").
    QGuiApplication::setDesktopFileName(QStringLiteral("app.mothwatch"));

    // Kept for the life of the process.
    static mw::AppDelegate* delegate = new mw::AppDelegate();
    QTimer::singleShot(0, delegate, [] { delegate->applicationDidFinishLaunching(); });
    return app.exec();
}
