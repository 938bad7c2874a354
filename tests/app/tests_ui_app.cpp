// SPDX-License-Identifier: MIT
// The installed application on a headless desktop with a tray host: the tray
// icon and its menu, the first-run welcome flow, the reopen answer of a second
// start, and the take-over from the command-line login agents. The build is
// installed into a temporary prefix with `cmake --install`, so the executable
// runs exactly as a user's installed copy does.
#include "desktop/XDesktop.h"
#include "views/Contrast.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace stdfs = std::filesystem;
using mwtest::XDesktop;

// A status notifier watcher with a host, as a desktop's panel offers it over
// the session bus; it records the items that register.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }
    // Serves the bus until an item has registered.
    bool itemRegistered(double timeout = 20) const {
        return mwtest::XDesktop::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return !items_.isEmpty();
            },
            timeout);
    }
  public slots:
    void RegisterStatusNotifierItem(const QString& service) { items_ << service; }
    void RegisterStatusNotifierHost(const QString&) {}
  signals:
    void StatusNotifierItemRegistered(const QString&);
    void StatusNotifierItemUnregistered(const QString&);
    void StatusNotifierHostRegistered();

  private:
    QStringList items_;
};

// The desktop's settings portal with one setting, the colour scheme, which
// the test changes as a user would.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    explicit FakePortal(uint scheme) : scheme_(scheme) {}
    void setScheme(uint scheme) {
        scheme_ = scheme;
        emit SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                            QStringLiteral("color-scheme"), QDBusVariant(scheme));
    }
  public slots:
    // Wrapped twice, as the portals of Debian 12 and older answer.
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group == QLatin1String("org.freedesktop.appearance") &&
            key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
        return QDBusVariant(QString());
    }
  signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

  private:
    uint scheme_;
};

namespace {

constexpr int kScreenW = 1280;
constexpr int kScreenH = 800;

// Screenshots for the user's guide, written only when asked for.
void keepScreenshot(const XDesktop& desk, const char* name, const QRect& area) {
    const char* dir = std::getenv("MW_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    desk.saveScreenshot(std::string(dir) + "/" + name, area);
}

// The build installed into `prefix`, as `cmake --install` installs it for a user.
void installInto(const mwtest::TempDir& prefix) {
    auto install = mwtest::run({MW_CMAKE, "--install", MW_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
}

// This process's application object, for the fake desktop services it runs
// on the test desktop's bus.
void coreApp() {
    static int argc = 1;
    static char name[] = "tests_ui_app";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

class InstalledApp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_ = new mwtest::TempDir;
        auto r = mwtest::run({MW_CMAKE, "--install", MW_BUILD_DIR, "--prefix", prefix_->path()});
        installed_ = r.status == 0;
        installLog_ = r.out + r.err;
        desk_ =
            new XDesktop(XDesktop::Options{.width = kScreenW, .height = kScreenH, .tray = true});
    }
    static void TearDownTestSuite() {
        delete desk_;
        delete prefix_;
    }
    void SetUp() override {
        MW_REQUIRE_XDESKTOP(*desk_);
        ASSERT_TRUE(installed_) << installLog_;
    }
    void TearDown() override {
        if (app_ > 0) desk_->stop(app_);
        // Nothing of this test may answer the next one's reopen signal.
        XDesktop::waitUntil([] { return true; }, 0);
    }

    static std::string exe() { return prefix_->path() + "/bin/mothwatch"; }
    std::string log() const { return mwtest::readFile(home_.mothwatchDir() + "/mothwatch.log"); }
    std::string claudeSettings() const {
        return mwtest::readFile(home_.path() + "/.claude/settings.json");
    }
    std::string autostartEntry() const {
        return home_.path() + "/.config/autostart/app.mothwatch.desktop";
    }
    // An empty object until the file exists and holds one: the test polls it
    // while the application may still be writing it.
    nlohmann::json prefs() const {
        auto parsed = nlohmann::json::parse(
            mwtest::readFile(home_.mothwatchDir() + "/settings.json"), nullptr, false);
        return parsed.is_object() ? parsed : nlohmann::json::object();
    }

    void start() {
        app_ = desk_->spawn({exe()}, home_.path());
        ASSERT_GT(app_, 0);
    }
    std::optional<mwtest::XWindow> waitWindow(const std::string& title, double timeout = 20) {
        auto w = desk_->waitForWindow("^" + title + "$", timeout);
        if (!w) ADD_FAILURE() << "no window " << title << "; log:\n" << desk_->logOf(app_);
        return w;
    }
    bool gone(const std::string& title) {
        return XDesktop::waitUntil([&] { return desk_->findWindows("^" + title + "$").empty(); },
                                   10);
    }
    void keys(std::initializer_list<const char*> names) {
        for (const char* k : names)
            desk_->run({"xdotool", "key", k});
    }
    void activate(const mwtest::XWindow& w) {
        desk_->run({"xdotool", "windowactivate", "--sync", std::to_string(w.id)});
    }

    std::optional<QRect> trayIcon() { return mwtest::trayIconIn(home_); }
    // Opens the tray menu with a click on the icon.
    bool openMenu(const QRect& icon) {
        // Away first: a synced move to where the pointer already is never ends.
        desk_->movePointer(kScreenW / 2, kScreenH / 2);
        return desk_->click(icon.center().x(), icon.center().y());
    }

    static XDesktop* desk_;
    static mwtest::TempDir* prefix_;
    static bool installed_;
    static std::string installLog_;
    mwtest::TempHome home_;
    pid_t app_ = -1;
};

XDesktop* InstalledApp::desk_ = nullptr;
mwtest::TempDir* InstalledApp::prefix_ = nullptr;
bool InstalledApp::installed_ = false;
std::string InstalledApp::installLog_;

TEST_F(InstalledApp, FirstRunConnectsFinishesAndASecondStartOpensTheSettings) {
    EXPECT_NE(mwtest::readFile(prefix_->path() + "/share/applications/app.mothwatch.desktop")
                  .find("\nExec=" + exe() + "\n"),
              std::string::npos);
    start();
    auto welcome = waitWindow("Welcome to Mothwatch");
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->width, 420);
    auto icon = trayIcon();
    ASSERT_TRUE(icon);
    EXPECT_GT(icon->width(), 0);
    // Not connected yet: Claude Code's settings are left alone at start.
    EXPECT_FALSE(mwtest::fileExists(home_.path() + "/.claude/settings.json"));
    keepScreenshot(*desk_, "welcome.png", welcome->rect().adjusted(-8, -32, 8, 8));

    // Return presses "Connect to Claude Code".
    activate(*welcome);
    keys({"Return"});
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return claudeSettings().find(exe()) != std::string::npos; }, 10))
        << claudeSettings();
    for (const char* event :
         {"UserPromptSubmit", "PreToolUse", "PostToolUse", "SessionEnd", "Notification", "Stop"})
        EXPECT_NE(claudeSettings().find(event), std::string::npos) << event;
    // Connecting from the welcome window also turns on opening at login.
    ASSERT_TRUE(XDesktop::waitUntil([&] { return mwtest::fileExists(autostartEntry()); }, 10));
    EXPECT_NE(mwtest::readFile(autostartEntry()).find("\nExec=" + exe() + "\n"), std::string::npos);
    EXPECT_FALSE(mwtest::fileExists(home_.mothwatchDir() + "/settings.json"));
    welcome = desk_->findWindows("^Welcome to Mothwatch$").at(0);
    XDesktop::waitUntil([] { return false; }, 0.5); // let the window redraw before the shot
    keepScreenshot(*desk_, "welcome-connected.png", welcome->rect().adjusted(-8, -32, 8, 8));

    // Return now presses "Done": the first run is over and the window goes.
    activate(*welcome);
    keys({"Return"});
    ASSERT_TRUE(XDesktop::waitUntil([&] { return prefs().value("onboarded", false); }, 10));
    EXPECT_TRUE(gone("Welcome to Mothwatch"));

    // A second start hands over to the running one, which opens the settings.
    auto second = desk_->run({exe()}, home_.path());
    EXPECT_EQ(second.out, "Mothwatch is already running.\n");
    auto settings = waitWindow("Mothwatch Settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->width, 460);
    XDesktop::waitUntil([] { return false; }, 0.5);
    keepScreenshot(*desk_, "settings.png", settings->rect().adjusted(-8, -32, 8, 8));
}

TEST_F(InstalledApp, TrayMenuOpensTheSettingsPlaysTheDemoAndQuits) {
    mwtest::writeFile(home_.mothwatchDir() + "/settings.json", "{\"onboarded\": true}");
    start();
    auto icon = trayIcon();
    ASSERT_TRUE(icon);
    // Onboarded: no window of its own.
    EXPECT_TRUE(desk_->findWindows("^Welcome to Mothwatch$").empty());

    ASSERT_TRUE(openMenu(*icon));
    XDesktop::waitUntil([] { return false; }, 0.7);
    {
        // The menu opens below a tray at the top and above one at the bottom.
        const int w = 300, h = 140;
        const int x = std::clamp(icon->right() + 10 - w, 0, kScreenW - w);
        const int y =
            icon->y() < kScreenH / 2 ? std::max(0, icon->y() - 6) : icon->bottom() + 6 - h;
        keepScreenshot(*desk_, "tray-menu.png", QRect(x, y, w, h));
    }
    keys({"ctrl+comma"}); // "Settings…", with the menu open
    auto settings = waitWindow("Mothwatch Settings");
    ASSERT_TRUE(settings);

    // "Play Demo": the three demo agents appear in the status file.
    ASSERT_TRUE(openMenu(*icon));
    XDesktop::waitUntil([] { return false; }, 0.5);
    keys({"Down", "Down", "Return"});
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            return mwtest::readFile(home_.statusPath()).find("demo-larkspur") != std::string::npos;
        },
        10));

    // "Quit Mothwatch" ends the application.
    ASSERT_TRUE(openMenu(*icon));
    XDesktop::waitUntil([] { return false; }, 0.5);
    keys({"ctrl+q"}); // with the menu open
    EXPECT_EQ(desk_->waitExit(app_, 10), std::optional<int>(0)) << desk_->logOf(app_);
    app_ = -1;
    desk_->runMothwatch({"demo-clear"}, home_.path());
}

TEST_F(InstalledApp, ReopenBeforeOnboardingShowsTheWelcomeAgain) {
    start();
    auto welcome = waitWindow("Welcome to Mothwatch");
    ASSERT_TRUE(welcome);
    // Closing by the close box only hides it and leaves the first run open.
    ASSERT_TRUE(desk_->closeWindow(welcome->id));
    ASSERT_TRUE(gone("Welcome to Mothwatch")) << desk_->logOf(app_);
    EXPECT_TRUE(desk_->isRunning(app_));
    desk_->run({exe()}, home_.path());
    EXPECT_TRUE(waitWindow("Welcome to Mothwatch"));
    EXPECT_TRUE(desk_->findWindows("^Mothwatch Settings$").empty());
}

TEST_F(InstalledApp, StartTakesOverFromTheCommandLineLoginAgentsAndRewritesTheHooks) {
    const std::string units = home_.path() + "/.config/systemd/user/";
    stdfs::create_directories(units);
    mwtest::writeFile(units + "app.mothwatch.service", "[Service]\nExecStart=/x/mothwatch\n");
    mwtest::writeFile(units + "com.glowtab.pill.service", "[Service]\nExecStart=/x/pill\n");
    mwtest::writeFile(home_.mothwatchDir() + "/settings.json", "{\"onboarded\": true}");
    // Connected to this copy, but with the entries in an older layout: the
    // start writes them afresh.
    const std::string hook = "\"" + exe() + "\" hook";
    nlohmann::ordered_json settings = {{"hooks", nlohmann::ordered_json::object()}};
    for (const char* event :
         {"UserPromptSubmit", "PreToolUse", "PostToolUse", "SessionEnd", "Notification", "Stop"})
        settings["hooks"][event] = {
            {{"hooks", {{{"type", "command"}, {"command", hook}, {"extra", 1}}}}}};
    mwtest::writeFile(home_.path() + "/.claude/settings.json", settings.dump(2));
    start();
    ASSERT_TRUE(trayIcon());
    EXPECT_FALSE(mwtest::fileExists(units + "app.mothwatch.service"));
    EXPECT_FALSE(mwtest::fileExists(units + "com.glowtab.pill.service"));
    EXPECT_NE(claudeSettings(), settings.dump(2));
    EXPECT_NE(claudeSettings().find(exe()), std::string::npos);
}

// The contrast between the tray icon and its panel: the icon's dominant
// colour (the commonest of the pixels that differ from the panel) against
// the panel's colour; 1 when nothing differs.
double iconContrast(const QImage& icon, const QColor& panel) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            if (std::max({std::abs(c.red() - panel.red()), std::abs(c.green() - panel.green()),
                          std::abs(c.blue() - panel.blue())}) > 24)
                ++counts[c.rgb()];
        }
    if (counts.empty()) return 1;
    const auto top =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return mw::contrastRatio(QColor::fromRgb(top->first), panel);
}

// On an XEmbed tray the cup is drawn in our own pixels: light on a dark
// panel, dark on a light one, each at 3:1 or more against the panel.
TEST(InstalledAppTray, TheCupStandsOutOnDarkAndLightPanels) {
    mwtest::TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(installInto(prefix));
    for (const char* tint : {"0x202020", "0xf0f0f0"}) {
        SCOPED_TRACE(tint);
        const QColor tinted = QColor::fromRgb(QRgb(std::stoul(tint, nullptr, 16)));
        XDesktop desk(XDesktop::Options{
            .width = 1024, .height = 640, .compositor = false, .tray = true, .trayTint = tint});
        MW_REQUIRE_XDESKTOP(desk);
        mwtest::TempHome home;
        mwtest::writeFile(home.mothwatchDir() + "/settings.json", "{\"onboarded\": true}");
        const pid_t app = desk.spawn({prefix.path() + "/bin/mothwatch"}, home.path());
        ASSERT_GT(app, 0);
        const auto icon = mwtest::trayIconIn(home);
        ASSERT_TRUE(icon);
        // The panel shows the tint in the frame around the icon.
        const QImage around = desk.screenshot(icon->adjusted(-1, -1, 1, 1));
        ASSERT_FALSE(around.isNull());
        const QColor panel = around.pixelColor(0, 0);
        ASSERT_LE(std::abs(panel.red() - tinted.red()), 2) << panel.name().toStdString();
        // The colour may be chosen once the icon sits in the tray: allow a moment.
        double contrast = 1;
        QImage shot;
        XDesktop::waitUntil(
            [&] {
                shot = desk.screenshot(*icon);
                contrast = iconContrast(shot, panel);
                return contrast >= 3;
            },
            10, 0.2);
        EXPECT_GE(contrast, 3.0) << desk.logOf(app);
        if (contrast < 3)
            shot.save(QStringLiteral("/tmp/mw-tray-%1.png").arg(QString::fromLatin1(tint)));
        desk.stop(app);
    }
}

// The icon of a status notifier item as a host reads it over the bus: its
// name, and the commonest opaque colour of its 22-pixel picture.
struct ItemIcon {
    QString name;
    std::optional<QColor> color;
};
ItemIcon readItemIcon(QDBusConnection& bus, const QString& service) {
    auto get = [&](const char* property) {
        QDBusMessage m = QDBusMessage::createMethodCall(
            service, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        m << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(property);
        const QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    };
    ItemIcon icon;
    icon.name = get("IconName").toString();
    const QDBusArgument pixmaps = get("IconPixmap").value<QDBusArgument>();
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int w = 0, h = 0;
        QByteArray argb; // big-endian ARGB32
        pixmaps.beginStructure();
        pixmaps >> w >> h >> argb;
        pixmaps.endStructure();
        if (w != 22 || h != 22 || argb.size() != w * h * 4) continue;
        std::map<QRgb, int> counts;
        for (int i = 0; i < w * h; ++i) {
            const auto* p = reinterpret_cast<const uchar*>(argb.constData()) + 4 * i;
            if (p[0] == 255) ++counts[qRgb(p[1], p[2], p[3])];
        }
        if (counts.empty()) continue;
        icon.color = QColor::fromRgb(
            std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first);
    }
    pixmaps.endArray();
    return icon;
}

// On a desktop whose panel shows icons by name, the item names the symbolic
// icon; for hosts that draw its pictures instead, the cup follows the
// desktop's colour scheme as the user switches it.
TEST(InstalledAppStatusNotifier, SymbolicIconByNameAndACupThatFollowsTheColorScheme) {
    mwtest::TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(installInto(prefix));
    EXPECT_TRUE(mwtest::fileExists(prefix.path() +
                                   "/share/icons/hicolor/scalable/apps/mothwatch-symbolic.svg"));
    XDesktop desk(XDesktop::Options{.width = 1024, .height = 640, .compositor = false});
    MW_REQUIRE_XDESKTOP(desk);
    coreApp();

    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(desk.busAddress()),
                                                        QStringLiteral("fake-desktop"));
    ASSERT_TRUE(bus.isConnected());
    FakeWatcher watcher;
    FakePortal portal(1); // prefers dark
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                   QDBusConnection::ExportAllContents));
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                   QDBusConnection::ExportAllContents));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    mwtest::TempHome home;
    mwtest::writeFile(home.mothwatchDir() + "/settings.json", "{\"onboarded\": true}");
    const pid_t app = desk.spawn({prefix.path() + "/bin/mothwatch"}, home.path(),
                                 {{"XDG_CURRENT_DESKTOP", "\x01unset"}});
    ASSERT_GT(app, 0);
    ASSERT_TRUE(watcher.itemRegistered()) << desk.logOf(app);
    const QString item = watcher.items().front();

    // Dark scheme: a light cup. Then the user picks the light scheme: a dark cup.
    for (const auto& [scheme, cup] :
         {std::pair{1u, QColor(242, 242, 242)}, std::pair{2u, QColor(32, 32, 32)}}) {
        SCOPED_TRACE(scheme);
        if (scheme == 2) portal.setScheme(scheme);
        ItemIcon icon;
        XDesktop::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                icon = readItemIcon(bus, item);
                return icon.color == cup;
            },
            10);
        EXPECT_EQ(icon.name, QStringLiteral("mothwatch-symbolic"));
        EXPECT_EQ(icon.color, cup) << (icon.color ? icon.color->name().toStdString() : "none");
    }
    desk.stop(app);
    bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop"));
}

// Without any tray host the icon waits; when a status notifier watcher comes
// onto the bus later, the icon is made as a status notifier item.
TEST(InstalledAppLateTray, TheIconRegistersWithAWatcherThatAppearsLater) {
    mwtest::TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(installInto(prefix));
    XDesktop desk(XDesktop::Options{.width = 1024, .height = 640, .compositor = false});
    MW_REQUIRE_XDESKTOP(desk);
    coreApp();

    mwtest::TempHome home;
    mwtest::writeFile(home.mothwatchDir() + "/settings.json", "{\"onboarded\": true}");
    const pid_t app = desk.spawn({prefix.path() + "/bin/mothwatch"}, home.path());
    ASSERT_GT(app, 0);
    const std::string logPath = home.mothwatchDir() + "/mothwatch.log";
    // The report 3 s after start finds no icon: it was not made without a host.
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] { return mwtest::readFile(logPath).find("menu bar:") != std::string::npos; }, 20))
        << desk.logOf(app);
    EXPECT_NE(mwtest::readFile(logPath).find("menu bar: no button"), std::string::npos);

    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(desk.busAddress()),
                                                        QStringLiteral("fake-panel"));
    ASSERT_TRUE(bus.isConnected());
    FakeWatcher watcher;
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                   QDBusConnection::ExportAllContents));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    EXPECT_TRUE(watcher.itemRegistered()) << desk.logOf(app);
    desk.stop(app);
    bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-panel"));
}

} // namespace

#include "tests_ui_app.moc"
