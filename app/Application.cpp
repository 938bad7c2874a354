// SPDX-License-Identifier: MIT
#include "app/Application.h"

#include "core/AppModule.h"
#include "model/Navigator.h"
#include "model/RemoteLinks.h"
#include "platform/desktop/Means.h"
#include "platform/x11/RootWatcher.h"
#include "platform/xdg/InstalledApp.h"
#include "views/Glow.h"
#include "views/OthersView.h"
#include "views/PanelRules.h"
#include "views/PanelWindow.h"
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

// The initializer list builds the links and the navigator; the model is made at the end of the
// body, because its services need pointers to both.
Application::Application(QObject* parent)
    : QObject(parent), remotes_(std::make_unique<RemoteLinks>()),
      navigator_(std::make_unique<Navigator>(Desktop::systemMeans(kDesktopAppId))) {
    PillModel::Services services;
    // The raw pointer is copied into the callback once, so remotes_ must keep the same object for
    // as long as the model can call this.
    services.remoteSessions = [links = remotes_.get()] { return links->batches(); };
    services.playDone = [] { Sounds::playDone(); };
    services.playNeeds = [] { Sounds::playPing(); };
    // A click, its destination and the alerts' surroundings: off the UI
    // thread, each answer dropped once the model is gone.
    Navigator* navigator = navigator_.get();
    services.goToAgent = [navigator](const Reach::Where& where, std::uint32_t time) {
        navigator->go(where, time);
    };
    // model_ is still null while these lambdas are made, so they capture this and read
    // model_.get() at each call. Capturing the pointer here would hand the navigator a null owner
    // for its answers.
    services.findDestination = [this, navigator](const Reach::Where& where, auto done) {
        navigator->find(where, model_.get(), std::move(done));
    };
    services.surroundings = [this, navigator](const Reach::Where& where, auto done) {
        navigator->surroundings(where, model_.get(), std::move(done));
    };
    // The services are moved into the model, so each callback has to be set before this line.
    model_ = std::make_unique<PillModel>(std::move(services));
}

// Defaulted here and not in the header, because deleting through unique_ptr needs the complete
// Navigator and RemoteLinks types, which the header only forward-declares.
Application::~Application() = default;

// The order matters: the windows and views come first, since place() and updateWindows() return
// early without them, and the signals are connected before the model starts, so its first session
// change already resizes the windows.
void Application::start() {
    Sounds::configure(InstalledApp::shareDir());

    // Under Wayland only a window's rectangle counts for the pointer.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty WAYLAND_DISPLAY counts as unset. The test reads the environment and not Qt's
    // platform name, so it also holds when Qt itself runs through XWayland.
    reach_ = wayland && *wayland ? PanelRules::hitMargin : PanelRules::shadowReach;
    pillWindow_ = new PanelWindow(QStringLiteral("Mothwatch"));
    pill_ = new PillView(*model_);
    pillWindow_->setContent(pill_);
    othersWindow_ = new PanelWindow(QStringLiteral("Mothwatch agents"));
    auto* othersSpace = new QWidget;
    othersWindow_->setContent(othersSpace);
    // Moves the view that the pill made into the second window. setParent() hides a widget, so the
    // show() after it is needed for the view to appear with that window.
    pill_->others()->setParent(othersSpace);
    pill_->others()->show();
    place();
    updateWindows();

    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Holds only this, so the screenAdded handler can keep its own copy after start() returns. Qt
    // drops a screen's connections when the QScreen is destroyed.
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &Application::place);
        connect(screen, &QScreen::availableGeometryChanged, this, &Application::place);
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
    // Shared by both watcher signals: the position is worked out again first, then the windows are
    // put back on top.
    auto replaceAndRaise = [this] {
        place();
        raiseWindows();
    };
    connect(watcher_, &X11::RootWatcher::activeWindowChanged, this, replaceAndRaise);
    connect(watcher_, &X11::RootWatcher::currentDesktopChanged, this, replaceAndRaise);

    glow_ = new GlowController([this] { raiseWindows(); }, this);
    // onDone is a plain std::function, which Qt does not disconnect when its receiver dies, so the
    // guarded pointer is checked at each call.
    QPointer<Application> self(this);
    model_->onDone = [self] {
        if (self && self->glow_) self->glow_->flash();
    };

    // These signals share one slot that recomputes everything from current state, so their order
    // and number do not matter. Qt drops the arguments that the slot does not take.
    connect(pill_, &PillView::hitRectsChanged, this, &Application::updateWindows);
    connect(pill_, &PillView::drawnRectChanged, this, &Application::updateWindows);
    connect(pill_->others(), &OthersView::drawnRectChanged, this, &Application::updateWindows);
    connect(model_.get(), &PillModel::sessionChanged, this, &Application::updateWindows);
    connect(pill_, &PillView::quitRequested, this, [] { QCoreApplication::quit(); });

    // What a remote sends shows at once, not at the next tick.
    connect(remotes_.get(), &RemoteLinks::changed, model_.get(), &PillModel::reload);
    model_->start();
    // Comes after the changed connection and the model's start, so whatever the links report from
    // here on reaches a running model.
    remotes_->follow(Prefs::shared());

    if (InstalledApp::prefix()) startInstalledApplication(this, remotes_.get());
}

void Application::place() {
    // Screen signals can arrive when there is no window or no primary screen, for instance while
    // the last monitor is unplugged; the windows then stay where they are.
    if (!pillWindow_ || !othersWindow_) return;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    const QPoint origin =
        PanelRules::panelOrigin(primary->geometry(), primary->availableGeometry());
    // Both windows get the same origin because they show parts of one panel space; different
    // origins would shift the bars against the pill.
    pillWindow_->setOrigin(origin);
    othersWindow_->setOrigin(origin);
}

// Hidden windows are skipped, and so are destroyed ones, whose QPointer reads null.
void Application::raiseWindows() {
    // The bars and chips above the pill, as they are drawn over it.
    for (PanelWindow* w : {pillWindow_.data(), othersWindow_.data()})
        if (w && w->isVisible()) w->raise();
}

void Application::updateWindows() {
    if (!pillWindow_ || !othersWindow_ || !pill_) return;
    // Without a session, shown is false, and it goes into the blur region and both window areas
    // alike.
    const bool shown = model_->session().has_value();
    const double dpr = pillWindow_->devicePixelRatioF();
    const auto& rects = model_->hitRects;
    pillWindow_->setBlurBehind(PanelRules::blurRegion(rects, shown, dpr));
    // Read before setArea(), which may map or unmap the window; comparing the two states below
    // tells a fresh mapping from a mere resize.
    const bool wasMapped = othersWindow_->isVisible();
    // Each window gets just its own named hit rectangles, so the pill's window does not take
    // clicks meant for the bars or chips.
    pillWindow_->setArea(PanelRules::windowArea(PanelRules::named(rects, {"pill"}), shown,
                                                pill_->drawnRect(), reach_, dpr));
    othersWindow_->setArea(PanelRules::windowArea(PanelRules::named(rects, {"bars", "chips"}),
                                                  shown, pill_->others()->drawnRect(), reach_,
                                                  dpr));
    // A window mapped anew goes on top of its stack: keep the bars above the pill.
    if (othersWindow_->isVisible() && !wasMapped) othersWindow_->raise();
}

} // namespace mw

// C linkage keeps the name unmangled and default visibility exports it, so the executable can find
// it at run time under kHudModuleSymbol. The platform variable must be set before the QApplication
// is constructed, because Qt reads it there.
extern "C" __attribute__((visibility("default"))) int mothwatch_hud_main(int argc, char** argv,
                                                                         int lockFD) {
    (void)lockFD; // held open by the executable for the life of the process
    // Wayland gives no positioning, stacking or input region: use XWayland.
    if (auto platform = mw::PanelRules::forcedPlatform(
            std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY")))
        setenv("QT_QPA_PLATFORM", platform->c_str(), 1);

    // QApplication takes argc by reference and goes on using argc and argv while it lives, so both
    // are static.
    static int qtArgc = 1; // our own arguments are not Qt's
    static char* qtArgv[] = {argv && argc > 0 ? argv[0] : const_cast<char*>("mothwatch"), nullptr};
    QApplication app(qtArgc, qtArgv);
    // The panel windows are unmapped while they draw nothing, so a closed window must not end the
    // event loop; the pill's quitRequested signal does that through quit().
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("mothwatch"));
    // No display name: Qt would append it to every window title ("Mothwatch
    // Settings — Mothwatch").
    QGuiApplication::setDesktopFileName(QStringLiteral("app.mothwatch"));

    // Kept for the life of the process.
    static mw::Application* application = new mw::Application();
    // A zero timer fires once exec() is running, which start() requires. The lambda needs no
    // capture because application is a static local.
    QTimer::singleShot(0, application, [] { application->start(); });
    return app.exec();
}
