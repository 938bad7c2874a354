// SPDX-License-Identifier: MIT
// The desktop's D-Bus requests of a click and an alert, against stand-in
// services on a private session bus: KWin's script (load, run, unload, and
// what the script asks of KWin), GNOME Shell's Window Calls, GNOME
// Terminal's search provider, Konsole's windows and sessions, and Do Not
// Disturb (the notification server's Inhibited, a paused dunst, GNOME's
// banners). Each request runs on a thread of its own, as in the application,
// while the stand-ins answer on the main thread.
#include "platform/dbus/DesktopCalls.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QFile>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace mw;

namespace {

std::vector<std::string> calls; // what the stand-ins were asked, in order

// Runs `work` on another thread while this one answers for the stand-ins.
template <class F> auto onAnotherThread(F work) {
    // The async policy is required: a deferred task would not start until get(), wait_for would
    // keep reporting it as deferred, and the loop below would not end.
    auto future = std::async(std::launch::async, work);
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future.get();
}

// Each call makes a new deadline two seconds ahead, so one slow request does not eat into the time
// of the next.
Deadline soon() {
    return Deadline::in(std::chrono::milliseconds(2000));
}

// Plays the object that takes a script file and hands back a number for it. The answer 7 is why
// the test registers the script object at /Scripting/Script7.
class KWinScripting : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Scripting")
  public slots:
    int loadScript(const QString& path, const QString& plugin) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        // The text is copied while the request is being served, so the test can examine it later
        // whatever has become of the file.
        script = QString::fromUtf8(f.readAll());
        // The first 18 characters are exactly "mothwatch-activate"; anything the caller appends to
        // the name is left out of the record.
        calls.push_back("load " + plugin.left(18).toStdString());
        return 7;
    }
    bool unloadScript(const QString& plugin) {
        calls.push_back("unload " + plugin.left(18).toStdString());
        return true;
    }

  public:
    QString script;
};

// Stands for the loaded script. Its run call must be recorded between the load and the unload.
class KWinScript : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Script")
  public slots:
    void run() { calls.push_back("run"); }
};

class WindowCalls : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.Extensions.Windows")
  public slots:
    // The list travels as JSON text inside one D-Bus string. The second window has no wm_class, so
    // the reader has to cope with entries that lack it.
    QString List() {
        return QStringLiteral(R"([{"id":11,"pid":50,"focus":false,"wm_class":"foot"},)"
                              R"({"id":12,"pid":60,"focus":true}])");
    }
    void Activate(uint id) { calls.push_back("activate " + std::to_string(id)); }
};

class SearchProvider : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
  public slots:
    // The argument types form the D-Bus signature: string, list of strings, unsigned integer. A
    // call with other types would not reach this slot.
    void ActivateResult(const QString& id, const QStringList& terms, uint time) {
        calls.push_back("screen " + id.toStdString() + " terms " + std::to_string(terms.size()) +
                        " time " + std::to_string(time));
    }
};

// One window and the sessions it holds. Ids are listed as strings but chosen as an int, so the
// caller has to convert between them. The name goes into the record to show which window was
// asked.
class KonsoleWindow : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.konsole.Window")
  public:
    KonsoleWindow(QString name, QStringList sessions) : name_(name), sessions_(sessions) {}
  public slots:
    QStringList sessionList() { return sessions_; }
    void setCurrentSession(int id) {
        calls.push_back("window " + name_.toStdString() + " tab " + std::to_string(id));
    }

  private:
    QString name_;
    QStringList sessions_;
};

// Has no behaviour of its own: what counts is that an object with this interface exists at the
// session's path.
class KonsoleSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.konsole.Session")
  public slots:
    QString title() { return {}; }
};

// Answers for the Inhibited property. An adaptor puts its interface on its parent object, so this
// one and DunstAdaptor can share a single path, as the Do Not Disturb test needs. The test changes
// the plain flag between requests, and the next read of the property sees it.
class NotificationsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_PROPERTY(bool Inhibited READ inhibited)
  public:
    explicit NotificationsAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool inhibited() const { return inhibit; }
    bool inhibit = false;
};

class DunstAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.dunstproject.cmd0")
    Q_PROPERTY(bool paused READ isPaused)
  public:
    explicit DunstAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool isPaused() const { return paused; }
    bool paused = false;
};

// A private session bus for this process, ended with it.
class PrivateBus {
  public:
    PrivateBus() {
        // With --fork the started process exits once the daemon runs in the background, so the
        // pipe can be closed and the bus stays. If dbus-daemon is missing, the shell still starts
        // but nothing is printed, and address_ stays empty.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out) return;
        char address[512] = {}, pid[32] = {};
        if (std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out)) {
            std::string a(address);
            // fgets keeps the newline, which must not become part of the address. The pid needs no
            // trimming because atoi stops at the first character that is no digit.
            while (!a.empty() && a.back() == '\n')
                a.pop_back();
            address_ = a;
            pid_ = std::atoi(pid);
        }
        ::pclose(out);
        // Qt and the other D-Bus libraries look here for the session bus, so later requests go to
        // this daemon and not to the user's desktop.
        if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    int pid_ = -1;
};

class DesktopBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Comes before the application object, so that the bus address is in the environment
        // before Qt could connect.
        bus_ = new PrivateBus();
        // QCoreApplication keeps references to argc and argv for as long as it lives, so these
        // have to outlast this function.
        static int argc = 1;
        static char name[] = "tests_desktop_bus";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void SetUp() override {
        if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon cannot start";
        // Tests compare the whole record, so each must begin with an empty one.
        calls.clear();
    }
    // A connection of its own for the stand-ins, which own the names.
    QDBusConnection standIn(const QString& service) {
        static int n = 0;
        QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()),
                                                          QStringLiteral("standin%1").arg(++n));
        EXPECT_TRUE(c.registerService(service)) << service.toStdString();
        return c;
    }
    static inline PrivateBus* bus_ = nullptr;
    static inline QCoreApplication* app_ = nullptr;
};

TEST_F(DesktopBus, KWinLoadsRunsAndUnloadsAScriptThatActivatesTheNearestProcess) {
    KWinScripting scripting;
    KWinScript script;
    QDBusConnection c = standIn(QStringLiteral("org.kde.KWin"));
    // These slots are not marked scriptable, and Qt exports such slots over D-Bus when asked for
    // all of them.
    ASSERT_TRUE(c.registerObject(QStringLiteral("/Scripting"), &scripting,
                                 QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(c.registerObject(QStringLiteral("/Scripting/Script7"), &script,
                                 QDBusConnection::ExportAllSlots));
    const auto error = onAnotherThread([] {
        return DesktopCalls::kwinActivate({123, 45}, soon());
    });
    EXPECT_FALSE(error) << (error ? error->message : "");
    // Checks order as well as content: the script is unloaded after it has run, not left behind in
    // KWin.
    EXPECT_EQ(calls, (std::vector<std::string>{"load mothwatch-activate", "run",
                                               "unload mothwatch-activate"}));
    // The process ids must reach the script in the order given, 123 before 45, as the nearest
    // process comes first.
    EXPECT_TRUE(scripting.script.contains(QStringLiteral("const pids = [123,45];")));
    EXPECT_TRUE(scripting.script.contains(QStringLiteral("workspace.activeWindow = w")));

    // Without KWin: an error, soon.
    c.unregisterService(QStringLiteral("org.kde.KWin"));
    EXPECT_TRUE(onAnotherThread([] { return DesktopCalls::kwinActivate({1}, soon()); }));
}

TEST_F(DesktopBus, GnomeShellsWindowCalls) {
    WindowCalls windows;
    QDBusConnection c = standIn(QStringLiteral("org.gnome.Shell"));
    ASSERT_TRUE(c.registerObject(QStringLiteral("/org/gnome/Shell/Extensions/Windows"), &windows,
                                 QDBusConnection::ExportAllSlots));
    // Read on the requesting thread: id, process and focus of each window.
    const std::string list = onAnotherThread([] {
        // Turned into text on the requesting thread, so nothing but a string crosses back. Window
        // 12 of process 60, which has the focus, becomes "12/60/focus ".
        std::string out;
        if (auto listed = DesktopCalls::windowCallsList(soon()))
            for (const auto& w : *listed)
                out += std::to_string(w.id) + "/" + std::to_string(w.pid) + "/" +
                       (w.focus ? "focus " : "- ");
        return out;
    });
    EXPECT_EQ(list, "11/50/- 12/60/focus ");
    EXPECT_FALSE(onAnotherThread([] { return DesktopCalls::windowCallsActivate(11, soon()); }));
    EXPECT_EQ(calls, (std::vector<std::string>(1, "activate 11")));
    // The service name stays on the bus and just the object goes, which is how GNOME Shell looks
    // when the extension is not installed.
    c.unregisterObject(QStringLiteral("/org/gnome/Shell/Extensions/Windows"));
    EXPECT_FALSE(onAnotherThread([] { return bool(DesktopCalls::windowCallsList(soon())); }))
        << "GNOME without the extension";
}

TEST_F(DesktopBus, GnomeTerminalShowsTheScreenThroughItsSearchProvider) {
    SearchProvider provider;
    QDBusConnection c = standIn(QStringLiteral("org.gnome.Terminal"));
    ASSERT_TRUE(c.registerObject(QStringLiteral("/org/gnome/Terminal/SearchProvider"), &provider,
                                 QDBusConnection::ExportAllSlots));
    const std::string screen = "/org/gnome/Terminal/screen/0c3f5e2a_7b1d_4c9e_8f00_1234567890ab";
    EXPECT_FALSE(onAnotherThread(
        [&] { return DesktopCalls::gnomeTerminalShowScreen(screen, 4242, soon()); }));
    // The object path spells the id with underscores, while the provider expects hyphens:
    // 0c3f5e2a_7b1d becomes 0c3f5e2a-7b1d. The search terms are empty, and 4242 arrives as the
    // time.
    EXPECT_EQ(calls, (std::vector<std::string>(
                         1, "screen 0c3f5e2a-7b1d-4c9e-8f00-1234567890ab terms 0 time 4242")));
    // Anything else than a screen's path is refused before any request.
    for (const char* bad :
         {"/org/gnome/Terminal/screen/../x", "0c3f5e2a_7b1d_4c9e_8f00_1234567890ab",
          "/org/gnome/Terminal/screen/0c3f5e2a"})
        EXPECT_FALSE(DesktopCalls::gnomeTerminalScreenId(bad)) << bad;
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(DesktopBus, KonsoleMakesTheSessionItsWindowsCurrentTab) {
    // Session 3 is in the second window, so a request that simply took the first window would be
    // caught.
    KonsoleWindow one(QStringLiteral("1"), {QStringLiteral("1"), QStringLiteral("2")});
    KonsoleWindow two(QStringLiteral("2"), {QStringLiteral("3")});
    KonsoleSession session;
    QDBusConnection c = standIn(QStringLiteral("org.kde.konsole-4242"));
    ASSERT_TRUE(
        c.registerObject(QStringLiteral("/Windows/1"), &one, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(
        c.registerObject(QStringLiteral("/Windows/2"), &two, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(
        c.registerObject(QStringLiteral("/Sessions/3"), &session, QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(onAnotherThread([] {
        return DesktopCalls::konsoleHasSession("org.kde.konsole-4242", "/Sessions/3", soon());
    }));
    EXPECT_FALSE(onAnotherThread([] {
        return DesktopCalls::konsoleHasSession("org.kde.konsole-4242", "/Sessions/9", soon());
    }));
    // False means no error was returned here, unlike konsoleHasSession above, where it means there
    // is no such session.
    EXPECT_FALSE(onAnotherThread([] {
        return DesktopCalls::konsoleShowSession("org.kde.konsole-4242", "/Sessions/3", soon());
    }));
    EXPECT_EQ(calls, (std::vector<std::string>(1, "window 2 tab 3")));
    // A session no window holds, and values that are no bus name or session.
    EXPECT_TRUE(onAnotherThread([] {
        return DesktopCalls::konsoleShowSession("org.kde.konsole-4242", "/Sessions/9", soon());
    }));
    EXPECT_TRUE(
        DesktopCalls::konsoleShowSession("org.kde.konsole-4242 --x", "/Sessions/3", soon()));
    EXPECT_TRUE(
        DesktopCalls::konsoleShowSession("org.kde.konsole-4242", "/Sessions/3/../1", soon()));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(DesktopBus, DoNotDisturbFromTheNotificationServerDunstAndGnome) {
    EXPECT_EQ(onAnotherThread([] { return DesktopCalls::doNotDisturb(soon()); }), std::nullopt)
        << "nothing tells";
    QObject server;
    auto* notifications = new NotificationsAdaptor(&server);
    auto* dunst = new DunstAdaptor(&server);
    QDBusConnection c = standIn(QStringLiteral("org.freedesktop.Notifications"));
    // Without options Qt exports the object's adaptors, so both interfaces appear at this one
    // path.
    ASSERT_TRUE(c.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server));
    EXPECT_EQ(onAnotherThread([] { return DesktopCalls::doNotDisturb(soon()); }), false);
    notifications->inhibit = true;
    EXPECT_EQ(onAnotherThread([] { return DesktopCalls::doNotDisturb(soon()); }), true);
    notifications->inhibit = false;
    // One flag is on at a time, so each true answer can be traced to a single source.
    dunst->paused = true;
    EXPECT_EQ(onAnotherThread([] { return DesktopCalls::doNotDisturb(soon()); }), true);
    dunst->paused = false;

    // GNOME's banners, read through GSettings (a key file here, as dconf keeps it).
    mwtest::TempDir config;
    // The keyfile backend reads this path below XDG_CONFIG_HOME. The group is the schema's path
    // without its outer slashes.
    mwtest::writeFile(config.path() + "/glib-2.0/settings/keyfile",
                      "[org/gnome/desktop/notifications]\nshow-banners=false\n");
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    // Both flags are off again, so a true answer here has to come from the show-banners setting.
    // The desktop variable is a colon-separated list, and GNOME is its second entry.
    const auto gnome = onAnotherThread([] { return DesktopCalls::doNotDisturb(soon()); });
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    const auto kde = onAnotherThread([] { return DesktopCalls::doNotDisturb(soon()); });
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("GSETTINGS_BACKEND");
    ::unsetenv("XDG_CONFIG_HOME");
    // Placed after the variables are cleared, so that a skip does not leave them set. Without the
    // schema there is no setting to read, and the two checks below would mean nothing.
    if (!QFile::exists(QStringLiteral(
            "/usr/share/glib-2.0/schemas/org.gnome.desktop.notifications.gschema.xml")))
        GTEST_SKIP() << "GNOME's notification settings are not installed";
    EXPECT_EQ(gnome, true);
    // The key file was the same for both requests and the desktop name alone differed. The
    // notification server still answers, so the result is false and not empty.
    EXPECT_EQ(kde, false) << "GNOME's setting counts in a GNOME session only";
}

} // namespace

#include "tests_desktop_bus.moc"
