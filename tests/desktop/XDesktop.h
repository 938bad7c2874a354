// SPDX-License-Identifier: MIT
#pragma once
// A throw-away headless desktop for tests that need real windows: Xvfb on a
// free display, openbox, the picom compositor (translucent windows come out
// black without one), a private session bus and, on request, a tray host.
// Or, with `session`, a headless GNOME Shell or KWin Wayland session with
// XWayland from the desktops kit beside the project (../shared/desktops, run
// as root), where the compositor takes the clicks and the screenshots and a
// native Wayland window under everything counts the clicks it gets (the
// clicker). Everything it starts is killed when the object goes away.
//
//   mwtest::XDesktop desk;
//   MW_REQUIRE_XDESKTOP(desk);            // skips the test when Xvfb etc. are missing
//   mwtest::TempHome home;
//   pid_t app = desk.startMothwatch(home.path());
//   ASSERT_TRUE(desk.waitForWindow("^Mothwatch$", 10, false).has_value());
//   desk.runMothwatch({"demo"}, home.path());
//   QImage shot = desk.screenshot();
//   desk.click(640, 300);
#include "support/TestUtil.h"

#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mwtest {

struct XWindow {
    unsigned long id = 0;
    int x = 0, y = 0; // root coordinates of the window's top-left corner
    int width = 0, height = 0;
    bool mapped = false;
    bool overrideRedirect = false;
    QRect rect() const { return QRect(x, y, width, height); }
};

class XDesktop {
  public:
    struct Options {
        int width = 1280;
        int height = 800;
        bool windowManager = true; // openbox --sm-disable
        bool compositor = true;    // picom --backend xrender
        bool sessionBus = true;    // a private dbus-daemon --session
        bool tray = false;         // trayer (an XEmbed tray host)
        std::string trayTint;      // with a tray: its panel in this colour ("0x202020")
        bool audio = false;        // pulseaudio with a null sink (PULSE_SERVER for children)
        // "gnome" or "kwin": that Wayland session instead of Xvfb, openbox and
        // picom (its own bus; no tray).
        std::string session;
    };

    XDesktop();
    explicit XDesktop(const Options& options);
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // False when a needed program is missing or the server did not come up;
    // the reason says which.
    bool available() const { return available_; }
    const std::string& unavailableReason() const { return reason_; }

    const std::string& display() const { return display_; } // ":N"
    const std::string& busAddress() const { return busAddress_; }
    const std::string& pulseServer() const { return pulseServer_; }
    int width() const { return options_.width; }
    int height() const { return options_.height; }

    // The environment a child on this desktop gets on top of ours: DISPLAY, the
    // session bus, HOME (when given) with the XDG user directories under it,
    // and nothing pointing at the machine's own desktop (Wayland, Qt platform).
    std::map<std::string, std::string> environment(const std::string& home = "") const;

    // Starts a background process with environment(home) plus `env`; its
    // standard output and error go to a log file (logOf). It is killed with
    // the desktop at the latest. Returns -1 when it cannot start.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& home = "",
                const std::map<std::string, std::string>& env = {});
    // The built `mothwatch` (no argument: the application) as a background process.
    pid_t startMothwatch(const std::string& home,
                         const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& args = {});
    // Everything a spawned process wrote so far.
    std::string logOf(pid_t pid) const;
    bool isRunning(pid_t pid);
    // Waits for a spawned process to end; its exit status, or nullopt on timeout
    // (or -1 when it died by a signal).
    std::optional<int> waitExit(pid_t pid, double timeoutSeconds);
    // SIGTERM, then SIGKILL after `graceSeconds`; reaps it.
    void stop(pid_t pid, double graceSeconds = 3);

    // Runs a program to its end on this desktop (foreground), like mwtest::run.
    ProcessResult run(const std::vector<std::string>& argv, const std::string& home = "",
                      const RunOptions& options = {});
    ProcessResult runMothwatch(const std::vector<std::string>& args, const std::string& home,
                               const RunOptions& options = {});
    // One hook event `event` of the session `id` (its project /work/<id>)
    // through the built executable, as the agent runs it.
    ProcessResult hook(const std::string& event, const std::string& id, const std::string& home);

    // The screen as it is shown (after compositing), opaque RGB32. An empty
    // rectangle means the whole screen. Null image on failure.
    QImage screenshot(const QRect& area = {}) const;
    bool saveScreenshot(const std::string& path, const QRect& area = {}) const;

    // Pointer through XTEST (xdotool), or the compositor's own input in a
    // Wayland session: moves, then presses and releases.
    bool click(int x, int y, int button = 1) const;
    bool movePointer(int x, int y) const;

    // The Wayland session's clicker: a native window over the whole screen
    // (or maximized) under everything; the button presses it got, and their
    // log ("CLICK <n> button=<b> x=<x> y=<y> t=<µs>", window coordinates).
    bool startClicker(bool maximized = false) const;
    int clickerCount() const;
    std::string clickerLog() const;
    bool wayland() const { return !session_.empty(); }
    // What the Wayland session's compositor has logged so far.
    std::string sessionLog() const;

    // Windows whose WM_NAME matches `pattern` (a regular expression, as
    // `xdotool search --name`), including override-redirect ones; `onlyVisible`
    // keeps mapped windows only.
    std::vector<XWindow> findWindows(const std::string& pattern, bool onlyVisible = true) const;
    std::vector<XWindow> findWindowsByClass(const std::string& pattern,
                                            bool onlyVisible = true) const;
    std::optional<XWindow> window(unsigned long id) const;
    // Polls findWindows until one matches.
    std::optional<XWindow> waitForWindow(const std::string& pattern, double timeoutSeconds,
                                         bool onlyVisible = true) const;
    // Mapped top-level windows whose _NET_WM_WINDOW_TYPE includes `type`
    // (for example "_NET_WM_WINDOW_TYPE_TOOLTIP"), bottom first.
    std::vector<XWindow> windowsOfType(const std::string& type) const;
    // The top-level window at a root point (the topmost mapped child of the
    // root containing it, by stacking order); 0 when none.
    unsigned long topLevelAt(int x, int y) const;

    // The window manager's active window (_NET_ACTIVE_WINDOW); 0 when none.
    unsigned long activeWindow();
    // Asks the window manager to close the window (_NET_CLOSE_WINDOW), as its
    // close box does, whichever window has the keyboard.
    bool closeWindow(unsigned long id);

    // Whether someone owns an X selection such as "_NET_WM_CM_S0".
    bool selectionOwned(const std::string& selection) const;

    // Calls `condition` every `pollSeconds` until it holds or the time is up.
    static bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds,
                          double pollSeconds = 0.05);

    // A directory that lives as long as the desktop (logs go there).
    const std::string& scratchDir() const { return scratch_.path(); }

  private:
    struct Impl;
    bool startServer();
    bool startHelpers();
    bool startSession();
    bool startAudio(const std::map<std::string, std::string>& env);
    ProcessResult desktops(const std::vector<std::string>& args, double timeout = 60) const;
    void shutdown();
    pid_t spawnRaw(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& logPath,
                   int passFd);

    Options options_;
    bool available_ = false;
    std::string reason_;
    std::string display_;
    std::string busAddress_;
    std::string pulseServer_;
    std::string session_; // the Wayland session's id
    std::map<std::string, std::string> sessionEnv_;
    TempDir scratch_;
    std::unique_ptr<Impl> impl_;
};

// What the null sink plays, as parec records its monitor: 16-bit mono samples
// at kRate, appended to a file while the recorder runs. Start it before the
// sounds it is to hear and wait until it records (`started`). A recording's
// first sound is otherwise cut: the null sink renders ahead of the clock, and
// when a new stream starts it renders that stretch again with the sound in
// it, but what its monitor has already handed the recorder (silence) stays,
// so the sound's start never reaches the file. The sound was played whole (a
// sink paced like a device renders it whole). Hence also the 20 ms
// fragments: with PulseAudio's default of 2 s the sink renders far ahead and
// a first sound loses about 0.2 s, enough to halve the loudest sample of the
// theme's ping, which is loudest at its start.
class SinkRecording {
  public:
    static constexpr unsigned kRate = 16000;

    SinkRecording(XDesktop& desk, std::string file) : desk_(desk), file_(std::move(file)) {
        pid_ = desk_.spawn(
            {"sh", "-c",
             "exec parec -d mwnull.monitor --format=s16le --rate=" + std::to_string(kRate) +
                 " --channels=1 --latency-msec=20 > '" + file_ + "'"});
    }
    ~SinkRecording() { desk_.stop(pid_); }
    SinkRecording(const SinkRecording&) = delete;
    SinkRecording& operator=(const SinkRecording&) = delete;

    // Waits (at most `timeoutSeconds`) until samples come.
    bool started(double timeoutSeconds = 10) {
        return XDesktop::waitUntil([&] { return samples() > kRate / 4; }, timeoutSeconds);
    }
    bool running() { return pid_ > 0 && desk_.isRunning(pid_); }
    // Samples recorded so far.
    size_t samples() const {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(file_, ec);
        return ec ? 0 : static_cast<size_t>(bytes / 2);
    }
    // The samples from `first` on.
    std::vector<int16_t> from(size_t first) const {
        std::ifstream f(file_, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(first * 2));
        std::vector<int16_t> out;
        char b[2];
        while (f.read(b, 2))
            out.push_back(static_cast<int16_t>(static_cast<uint8_t>(b[0]) |
                                               (static_cast<uint8_t>(b[1]) << 8)));
        return out;
    }
    // The loudest of the samples from `first` on (0 when none).
    int loudest(size_t first) const {
        int peak = 0;
        for (const int16_t s : from(first))
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        return peak;
    }

  private:
    XDesktop& desk_;
    std::string file_;
    pid_t pid_ = -1;
};

// The installed application's tray icon on screen, from the diagnostic line
// it writes to `home`'s log 3 s after its start; a failure of the test when
// none came within 20 s.
std::optional<QRect> trayIconIn(const TempHome& home);

// A test suite's headless desktop with, under everything, a window that
// records the clicks it gets, and the application under a temporary HOME.
class AppDesktopTest : public ::testing::Test {
  public:
    static constexpr int kScreenW = 1280, kScreenH = 800;

  protected:
    static void SetUpTestSuite() {
        desk_ = new XDesktop(XDesktop::Options{.width = kScreenW, .height = kScreenH});
    }
    static void TearDownTestSuite() {
        delete desk_;
        desk_ = nullptr;
    }
    void SetUp() override;
    void TearDown() override;

    // Starts the application and waits for its pill's window (which is mapped
    // only while something is shown).
    std::optional<XWindow> startApp();
    // Waits until `area` of the screen (all of it when empty) satisfies
    // `check`; on failure the last screenshot is kept for the report.
    bool waitForScreen(const std::string& name, const std::function<bool(const QImage&)>& check,
                       double timeout = 10, const QRect& area = {});

    // Another terminal in front of everything, active: its window, or 0 (and
    // a failure) when it does not come to the front. Stopped with the test.
    unsigned long frontTerminal();

    static bool hasLine(const std::string& text, const std::string& line) {
        return text.find(line) != std::string::npos;
    }

    static inline XDesktop* desk_ = nullptr;
    TempHome home_;
    TempDir dir_;
    std::string clicks_;
    pid_t recorder_ = -1;
    pid_t app_ = -1;
    pid_t demo_ = -1;
    std::vector<pid_t> spawned_; // stopped when the test ends
};

} // namespace mwtest

// Skips the current test when the headless desktop could not be started.
#define MW_REQUIRE_XDESKTOP(desk)                                                                  \
    do {                                                                                           \
        if (!(desk).available())                                                                   \
            GTEST_SKIP() << "no headless desktop: " << (desk).unavailableReason();                 \
    } while (0)
