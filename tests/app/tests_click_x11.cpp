// SPDX-License-Identifier: MIT
// A real pointer click on the pill takes the user to the agent's terminal on
// a real X desktop (Xvfb, openbox, picom): xterm (by the WINDOWID it sets),
// lxterminal (by its process), an xterm attached to tmux with the agent's
// window not the current one, kitty's tab through its remote control. The
// agent stand-in is a shell in that terminal running the real hook, so the
// place recorded is the terminal's own environment; another terminal is in
// front each time. A stale place raises nothing, within the second, with one
// log line, and a finished run is still dismissed.
#include "desktop/XDesktop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using mwtest::SinkRecording;
using mwtest::XDesktop;

constexpr int kW = mwtest::AppDesktopTest::kScreenW;

bool have(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class ClickOnX11 : public mwtest::AppDesktopTest {
  protected:
    // The shell command that stands in for the agent: the real hook records
    // an event of `kind` from inside the terminal, with the shell as the
    // agent's process, which then waits.
    std::string agentShell(const std::string& kind = "PreToolUse-Bash") const {
        const std::string event = std::string(MW_TEST_DATA) + "/hook-events/" + kind + ".json";
        return "CLAUDE_PID=$$ '" + mwtest::mothwatchExe() + "' hook < '" + event +
               "'; exec sleep 600";
    }
    // Waits until the status file holds a session with a place.
    bool waitForPlace() {
        return XDesktop::waitUntil(
            [&] {
                return mwtest::readFile(home_.statusPath()).find("\"place\"") != std::string::npos;
            },
            20);
    }
    unsigned long activeWindow() { return desk_->activeWindow(); }
    bool clickPill() { return desk_->click(kW / 2, 19); }
    bool waitActive(unsigned long id, double seconds = 5) {
        return XDesktop::waitUntil([&] { return activeWindow() == id; }, seconds);
    }
    std::string log() { return mwtest::readFile(home_.mothwatchDir() + "/mothwatch.log"); }
    bool waitPill() {
        return waitForScreen(
            "click-pill",
            [](const QImage& top) {
                const QColor c = QColor::fromRgb(top.pixel(kW / 2, 19));
                return c.blue() < 0x60 && c.red() < 0x38;
            },
            15, QRect(0, 0, kW, 120));
    }
    // With MW_SCREENSHOT_DIR set (scripts/screenshots-click.sh), the pill
    // with its tooltip, for the documentation.
    void shootTooltip(const std::string& name) {
        const char* dir = std::getenv("MW_SCREENSHOT_DIR");
        if (!dir) return;
        desk_->movePointer(kW / 2 - 40, 19);
        desk_->movePointer(kW / 2, 19);
        const bool shown = XDesktop::waitUntil(
            [&] { return !desk_->windowsOfType("_NET_WM_WINDOW_TYPE_TOOLTIP").empty(); }, 5);
        EXPECT_TRUE(shown) << "no tooltip for " << name;
        XDesktop::waitUntil([] { return false; }, 0.4); // faded in
        desk_->saveScreenshot(std::string(dir) + "/" + name + ".png",
                              QRect(kW / 2 - 260, 0, 520, 90));
        desk_->movePointer(kW / 2, 400);
    }
};

TEST_F(ClickOnX11, XtermByItsWindowId) {
    if (!have("xterm")) GTEST_SKIP() << "xterm is not installed";
    spawned_.push_back(
        desk_->spawn({"xterm", "-T", "agent-xterm", "-e", "sh", "-c", agentShell()}, home_.path()));
    auto agent = desk_->waitForWindow("^agent-xterm$", 20);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForPlace()) << mwtest::readFile(home_.statusPath());
    EXPECT_NE(mwtest::readFile(home_.statusPath()).find("\"windowId\""), std::string::npos);
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitPill());
    shootTooltip("click-terminal");
    frontTerminal();
    ASSERT_TRUE(clickPill());
    EXPECT_TRUE(waitActive(agent->id)) << log();
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] { return log().find("pill clicked: went to the terminal") != std::string::npos; }, 5))
        << log();
}

TEST_F(ClickOnX11, LxterminalByItsProcess) {
    if (!have("lxterminal")) GTEST_SKIP() << "lxterminal is not installed";
    spawned_.push_back(desk_->spawn(
        {"lxterminal", "--no-remote", "-t", "agent-lx", "-e", "sh -c \"" + agentShell() + "\""},
        home_.path()));
    auto agent = desk_->waitForWindow("^agent-lx$", 20);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitForPlace()) << mwtest::readFile(home_.statusPath());
    EXPECT_EQ(mwtest::readFile(home_.statusPath()).find("\"windowId\""), std::string::npos)
        << "lxterminal names no window";
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitPill());
    frontTerminal();
    ASSERT_TRUE(clickPill());
    EXPECT_TRUE(waitActive(agent->id)) << log();
}

// tmux attached in an xterm; the agent's tmux window is not the current one
// and another terminal is in front: the click makes the agent's window and
// pane current and raises the xterm of the client, not anything else.
TEST_F(ClickOnX11, TmuxPaneInAnAttachedXterm) {
    if (!have("xterm") || !have("tmux")) GTEST_SKIP() << "xterm or tmux is not installed";
    const std::string socket = dir_ / "tmux.sock";
    const std::string conf = dir_ / "tmux.conf";
    mwtest::writeFile(conf, "");
    auto tmux = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"tmux", "-S", socket, "-f", conf};
        argv.insert(argv.end(), args.begin(), args.end());
        return desk_->run(argv, home_.path());
    };
    ASSERT_EQ(
        tmux({"new-session", "-d", "-s", "work", "-n", "agent", "sh", "-c", agentShell()}).status,
        0);
    ASSERT_EQ(tmux({"split-window", "-t", "work:agent", "-d", "sleep", "600"}).status, 0);
    ASSERT_EQ(tmux({"new-window", "-t", "work", "-n", "other", "sleep", "600"}).status, 0);
    ASSERT_TRUE(waitForPlace());
    spawned_.push_back(desk_->spawn(
        {"xterm", "-T", "tmux-client", "-e", "tmux", "-S", socket, "attach", "-t", "work"},
        home_.path()));
    auto client = desk_->waitForWindow("^tmux-client$", 20);
    ASSERT_TRUE(client);
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "work", "#{window_name}"}).out, "other\n");
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitPill());
    shootTooltip("click-tmux");
    frontTerminal();
    ASSERT_TRUE(clickPill());
    EXPECT_TRUE(waitActive(client->id)) << log();
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "work", "#{window_name} #{pane_index}"}).out,
              "agent 0\n")
        << log();
    EXPECT_NE(log().find("pill clicked: went to tmux work:0.0"), std::string::npos) << log();
    tmux({"kill-server"});
}

// kitty with remote control: the agent's tab becomes kitty's current one,
// and kitty's window the active one.
TEST_F(ClickOnX11, KittyTabThroughItsRemoteControl) {
    if (!have("kitty")) GTEST_SKIP() << "kitty is not installed";
    const std::string listen = "unix:" + std::string(dir_ / "kitty.sock");
    spawned_.push_back(desk_->spawn({"kitty", "-o", "allow_remote_control=yes", "--listen-on",
                                     listen, "-T", "agent-kitty", "sh", "-c", agentShell()},
                                    home_.path(), {{"LIBGL_ALWAYS_SOFTWARE", "1"}}));
    ASSERT_TRUE(waitForPlace()) << desk_->logOf(spawned_.back());
    auto kitty = desk_->waitForWindow("agent-kitty", 20);
    ASSERT_TRUE(kitty);
    auto remote = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"kitty", "@", "--to", listen};
        argv.insert(argv.end(), args.begin(), args.end());
        return desk_->run(argv, home_.path());
    };
    // A second tab, current now.
    ASSERT_EQ(remote({"launch", "--type=tab", "--tab-title", "other", "sleep", "600"}).status, 0);
    // The id of the kitty window in kitty's current tab.
    auto activeTab = [&] {
        const auto list = nlohmann::json::parse(remote({"ls"}).out, nullptr, false);
        if (!list.is_array()) return std::string();
        for (const auto& os : list)
            for (const auto& tab : os.value("tabs", nlohmann::json::array()))
                if (tab.value("is_active", false) || tab.value("is_focused", false))
                    for (const auto& w : tab.value("windows", nlohmann::json::array()))
                        if (w.value("is_active", false) || w.value("is_focused", false))
                            return std::to_string(w.value("id", 0));
        return std::string();
    };
    ASSERT_TRUE(XDesktop::waitUntil([&] { return activeTab() == "2"; }, 10)) << activeTab();
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitPill());
    frontTerminal();
    ASSERT_TRUE(clickPill());
    EXPECT_TRUE(XDesktop::waitUntil([&] { return activeWindow() != 0 && activeTab() == "1"; }, 5))
        << activeTab() << "\n"
        << log();
    EXPECT_TRUE(waitActive(kitty->id)) << log();
}

// A place that is stale: its terminal closed (WINDOWID of no window, the
// process gone). The click raises nothing, the finished run is dismissed,
// and one line says why, within the second.
TEST_F(ClickOnX11, AStalePlaceRaisesNothingAndTheDoneRunIsDismissed) {
    if (!have("xterm")) GTEST_SKIP() << "xterm is not installed";
    const pid_t gone =
        desk_->spawn({"xterm", "-T", "gone", "-e", "sh", "-c", agentShell("Stop")}, home_.path());
    ASSERT_TRUE(waitForPlace());
    desk_->stop(gone);
    ASSERT_TRUE(XDesktop::waitUntil([&] { return desk_->findWindows("^gone$").empty(); }, 10));
    // Run again with the app up, the status says done; the session still names the terminal.
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitPill());
    shootTooltip("click-dismiss");
    const unsigned long front = frontTerminal();
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(clickPill());
    EXPECT_TRUE(
        XDesktop::waitUntil([&] { return log().find("pill clicked:") != std::string::npos; }, 1.5))
        << log();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
    EXPECT_NE(log().find("pill clicked: nowhere to go"), std::string::npos) << log();
    const std::string lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(activeWindow(), front);
    EXPECT_TRUE(waitForScreen(
        "stale-dismissed",
        [](const QImage& top) { return top.pixel(kW / 2, 19) == qRgb(0x40, 0x60, 0x80); }, 5,
        QRect(0, 0, kW, 120)));
}

// Quiet while the user looks: a real audio device (a PulseAudio null sink)
// records the ping when the agent's terminal is behind another, and none
// when it is the active window (the preference that rings then anyway is
// the model's, tested there).
TEST(ClickSoundsOnX11, NoPingWhileTheAgentsTerminalIsInFront) {
    if (!have("xterm")) GTEST_SKIP() << "xterm is not installed";
    XDesktop desk(
        XDesktop::Options{.width = 1024, .height = 600, .compositor = false, .audio = true});
    MW_REQUIRE_XDESKTOP(desk);
    mwtest::TempHome home;
    mwtest::TempDir dir;
    const std::string event = std::string(MW_TEST_DATA) + "/hook-events/PreToolUse-Bash.json";
    const pid_t agent = desk.spawn(
        {"xterm", "-T", "agent-xterm", "-e", "sh", "-c",
         "CLAUDE_PID=$$ '" + mwtest::mothwatchExe() + "' hook < '" + event + "'; exec sleep 600"},
        home.path());
    const pid_t front = desk.spawn({"xterm", "-T", "front", "-e", "sleep", "600"}, home.path());
    auto agentWindow = desk.waitForWindow("^agent-xterm$", 20);
    auto frontWindow = desk.waitForWindow("^front$", 20);
    ASSERT_TRUE(agentWindow && frontWindow);
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] { return mwtest::readFile(home.statusPath()).find("\"place\"") != std::string::npos; },
        20));
    const std::string working = mwtest::readFile(home.statusPath());
    const pid_t app = desk.startMothwatch(home.path());
    ASSERT_TRUE(desk.waitForWindow("^Mothwatch$", 20)) << desk.logOf(app);

    auto activate = [&](unsigned long id) {
        desk.run({"xdotool", "windowactivate", "--sync", std::to_string(id)});
        return XDesktop::waitUntil(
            [&] {
                return desk.run({"xdotool", "getactivewindow"}).out == std::to_string(id) + "\n";
            },
            5);
    };
    // The session turns to needs (as its next hook would write it), and back.
    auto needsNow = [&] {
        std::string text = working;
        const auto at = text.find("\"state\":\"working\"");
        text.replace(at, 17, "\"state\":\"needs\"");
        mwtest::writeFile(home.statusPath(), text);
    };
    SinkRecording rec(desk, dir / "sink.raw");
    ASSERT_TRUE(rec.started()) << "parec records nothing";
    XDesktop::waitUntil([] { return false; }, 1.5); // the app has seen the session at work
    auto pingHeard = [&] {
        const size_t mark = rec.samples();
        needsNow();
        const bool heard = XDesktop::waitUntil([&] { return rec.loudest(mark) > 1000; }, 8);
        mwtest::writeFile(home.statusPath(), working);
        XDesktop::waitUntil([] { return false; }, 1.5); // seen working again
        return heard;
    };
    ASSERT_TRUE(activate(frontWindow->id));
    EXPECT_TRUE(pingHeard()) << desk.logOf(app)
                             << mwtest::readFile(home.mothwatchDir() + "/mothwatch.log")
                             << mwtest::readFile(home.statusPath());
    ASSERT_TRUE(activate(agentWindow->id));
    EXPECT_FALSE(pingHeard());
    EXPECT_NE(mwtest::readFile(home.mothwatchDir() + "/mothwatch.log")
                  .find("ping kept quiet: the agent's terminal is in front"),
              std::string::npos);
    for (pid_t p : {app, agent, front})
        desk.stop(p, 1);
}

} // namespace
