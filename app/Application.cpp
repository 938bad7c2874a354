// SPDX-License-Identifier: MIT
#include "app/Application.h"

#include "core/AppModule.h"
#include "model/RemoteLinks.h"
#include "platform/x11/InputRegion.h"
#include "platform/x11/RootWatcher.h"
#include "platform/xdg/DesktopApp.h"
#include "platform/xdg/InstalledApp.h"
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
} // namespace

PillPanel::PillPanel(PillModel& model, QWidget* parent)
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

Application::Application(QObject* parent)
    : QObject(parent), remotes_(std::make_unique<RemoteLinks>()) {
    PillModel::Services services;
    services.remoteSessions = [links = remotes_.get()] { return links->batches(); };
    services.playDone = [] { Sounds::playDone(); };
    services.playNeeds = [] { Sounds::playPing(); };
    services.openDesktopApp = [] {
        if (auto error = DesktopApp::open(kDesktopAppId))
            mwLog(std::string("cannot open ") + kDesktopAppId + ": " + error->message);
    };
    model_ = std::make_unique<PillModel>(std::move(services));
}

Application::~Application() = default;

void Application::start() {
    Sounds::configure(InstalledApp::shareDir());

    panel_ = new PillPanel(*model_);
    // The native window exists before it is shown, so it is mapped with an
    // empty input region: it never swallows a click before the pill is there.
    panel_->winId();
    updateClickThrough();
    place();
    panel_->show();
    updateClickThrough();

    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &Application::place);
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
    QPointer<Application> self(this);
    model_->onDone = [self] {
        if (self && self->glow_) self->glow_->flash();
    };

    connect(panel_->pill(), &PillView::hitRectsChanged, this, &Application::updateClickThrough);
    connect(model_.get(), &PillModel::sessionChanged, this, &Application::updateClickThrough);
    connect(panel_->pill(), &PillView::quitRequested, this, [] { QCoreApplication::quit(); });

    // What a remote sends shows at once, not at the next tick.
    connect(remotes_.get(), &RemoteLinks::changed, model_.get(), &PillModel::reload);
    model_->start();
    remotes_->follow(Prefs::shared());

    if (InstalledApp::prefix()) startInstalledApplication(this, remotes_.get());
}

void Application::place() {
    if (!panel_) return;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    panel_->move(PanelRules::panelOrigin(primary->geometry()));
}

void Application::updateClickThrough() {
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
    static mw::Application* application = new mw::Application();
    QTimer::singleShot(0, application, [] { application->start(); });
    return app.exec();
}
