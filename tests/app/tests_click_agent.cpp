// SPDX-License-Identifier: MIT
// The real agent CLI (interactive, offline as in tests/agent/) in a real
// terminal on a headless X desktop: once it has answered, a real click on
// the pill activates the xterm it runs in, or, when it runs in tmux with
// another tmux window current, makes its window current and activates the
// xterm attached to that tmux, while another terminal was in front.
#include "agent/AgentRun.h"
#include "desktop/XDesktop.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using mwtest::XDesktop;
constexpr int kW = mwtest::AppDesktopTest::kScreenW;

class ClickAgentOnX11 : public mwtest::AppDesktopTest {
  protected:
    static void SetUpTestSuite() {
        // Each test's HOME is a temporary one: the agent's CLI stays where
        // the user's cache has it.
        if (!std::getenv("XDG_CACHE_HOME") && std::getenv("HOME"))
            ::setenv("XDG_CACHE_HOME", (std::string(std::getenv("HOME")) + "/.cache").c_str(), 1);
        mwtest::AppDesktopTest::SetUpTestSuite();
    }
    void SetUp() override {
        mwtest::AppDesktopTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (const auto why = mwtest::AgentRun::unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (std::system("command -v xterm >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xterm is not installed";
    }
    mwtest::AgentOptions connected(const std::string& scenario) {
        mwtest::AgentOptions o;
        o.scenario = scenario;
        o.home = home_.path();
        const auto r = mwtest::runMothwatch({"connect"}, o.home);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        o.settings = o.home + "/.claude/settings.json";
        return o;
    }
    unsigned long activeWindow() { return desk_->activeWindow(); }
    bool waitDonePill() {
        return waitForScreen(
            "agent-done",
            [](const QImage& top) {
                int green = 0;
                for (int x = kW / 2 - 300; x < kW / 2 + 300; ++x) {
                    const QColor c = QColor::fromRgb(top.pixel(x, 19));
                    if (c.green() > 180 && c.red() < 100 && c.blue() < 130) ++green;
                }
                return green > 5;
            },
            20, QRect(0, 0, kW, 120));
    }
    std::string log() { return mwtest::readFile(home_.mothwatchDir() + "/mothwatch.log"); }
};

TEST_F(ClickAgentOnX11, TheAgentsXterm) {
    auto o = connected("hello-in-terminal");
    o.privateNetwork = false; // the xterm reaches the test's X server
    o.env = {{"DISPLAY", desk_->display()}};
    // The CLI names its window; the test finds it by the name it was given.
    o.terminal = "xterm -xrm '*allowTitleOps: false' -T agent-xterm -e";
    mwtest::AgentRun agent(o);
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.play("answered")) << agent.error();
    auto xterm = desk_->waitForWindow("^agent-xterm$", 20);
    ASSERT_TRUE(xterm);
    ASSERT_NE(mwtest::readFile(home_.statusPath()).find("\"windowId\""), std::string::npos)
        << mwtest::readFile(home_.statusPath());
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitDonePill());
    frontTerminal();
    ASSERT_TRUE(desk_->click(kW / 2, 19));
    EXPECT_TRUE(XDesktop::waitUntil([&] { return activeWindow() == xterm->id; }, 5)) << log();
}

TEST_F(ClickAgentOnX11, TheAgentsTmuxWindowInAnAttachedXterm) {
    auto o = connected("hello");
    mwtest::AgentRun agent(o);
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.play("answered")) << agent.error();
    const std::string socket = agent.tmuxSocket();
    ASSERT_FALSE(socket.empty());
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket});
        return desk_->run(args, home_.path());
    };
    ASSERT_EQ(tmux({"new-window", "-t", "agent", "sleep", "600"}).status, 0);
    spawned_.push_back(desk_->spawn(
        {"xterm", "-T", "tmux-client", "-e", "tmux", "-S", socket, "attach", "-t", "agent"},
        home_.path()));
    auto client = desk_->waitForWindow("^tmux-client$", 20);
    ASSERT_TRUE(client);
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "agent", "#{window_index}"}).out, "1\n");
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitDonePill());
    frontTerminal();
    ASSERT_TRUE(desk_->click(kW / 2, 19));
    EXPECT_TRUE(XDesktop::waitUntil([&] { return activeWindow() == client->id; }, 5)) << log();
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "agent", "#{window_index}"}).out, "0\n")
        << log();
}

} // namespace
