// SPDX-License-Identifier: MIT
// The application with a remote machine on a real (headless) X desktop and a
// real OpenSSH server on loopback: a hook on the remote shows on the pill, the
// pill empties when the server goes and fills again when it is back, and a
// remote that sends garbage or a huge line never holds up the pill; and with
// a stand-in ssh that floods, the application's memory stays bounded and its
// pill keeps ticking.
#include "desktop/XDesktop.h"
#include "support/FloodingSsh.h"
#include "support/SshServer.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using mwtest::SshServer;
using mwtest::XDesktop;

constexpr int kScreenW = mwtest::AppDesktopTest::kScreenW;

// The pill's glass is dark: a pixel inside it is far darker than the recorder.
bool pillShownAt(const QImage& top, int x, int y) {
    const QColor c = QColor::fromRgb(top.pixel(x, y));
    return c.blue() < 0x60 && c.red() < 0x38;
}

class RemoteOnX11 : public mwtest::AppDesktopTest {
  protected:
    void SetUp() override {
        AppDesktopTest::SetUp();
        if (IsSkipped()) return;
        MW_REQUIRE_SSHD(server_);
    }

    // The application as the user of the ssh client runs it, with `remotes`
    // in its preferences.
    std::optional<mwtest::XWindow> startWithRemotes(const std::string& remotes) {
        const std::string data = server_.clientHome() + "/.mothwatch";
        std::filesystem::create_directories(data);
        mwtest::writeFile(data + "/settings.json",
                          R"({"onboarded":true,"remotes":)" + remotes + "}");
        app_ = desk_->startMothwatch(server_.clientHome(), server_.clientEnvironment());
        auto panel = desk_->waitForWindow("^Mothwatch$", 20, /*onlyVisible=*/false);
        if (!panel) ADD_FAILURE() << "no panel; log:\n" << desk_->logOf(app_);
        return panel;
    }
    bool pillShown(const std::string& name, bool shown, double timeout = 15) {
        return waitForScreen(
            name, [&](const QImage& top) { return pillShownAt(top, kScreenW / 2, 19) == shown; },
            timeout, QRect(0, 0, kScreenW, 120));
    }
    void hook(const std::string& event) {
        auto r = server_.hook(event);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    SshServer server_;
};

class FloodOnX11 : public mwtest::AppDesktopTest {};

} // namespace

TEST_F(RemoteOnX11, RemoteSessionShowsOnThePillAndGoesWithTheServer) {
    auto panel = startWithRemotes(R"(["mw-remote"])");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return server_.sessionProcesses("mothwatch").size() == 1; }, 20))
        << "the application's link did not reach the remote\n"
        << desk_->logOf(app_) << server_.log();
    EXPECT_TRUE(pillShown("before", false, 2));

    hook("UserPromptSubmit.json");
    hook("PreToolUse-Bash.json");
    ASSERT_TRUE(pillShown("remote-hook", true));
    if (const char* dir = std::getenv("MW_SCREENSHOT_DIR"); dir && *dir) {
        XDesktop::waitUntil([] { return false; }, 0.8); // the pill's entrance is over
        desk_->saveScreenshot(std::string(dir) + "/remote.png",
                              QRect(kScreenW / 2 - 320, 0, 640, 60));
    }

    server_.stop();
    EXPECT_TRUE(pillShown("server-gone", false));
    ASSERT_TRUE(server_.start()) << server_.log();
    EXPECT_TRUE(pillShown("server-back", true, 30));
    EXPECT_TRUE(desk_->isRunning(app_)) << desk_->logOf(app_);
}

// A remote that sends garbage and then a line of 100 MB, again and again as
// the link reconnects: the pill still follows the local status file.
TEST_F(RemoteOnX11, HostileRemoteNeverHoldsUpThePill) {
    server_.replaceMothwatch(
        "echo 'not a status'; printf '\\033[2J\\007\\n'; head -c 100000000 /dev/zero | "
        "tr '\\000' x; echo");
    auto panel = startWithRemotes(R"(["mw-remote"])");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return !server_.sessionProcesses("mothwatch").empty(); }, 20));
    XDesktop::waitUntil([] { return false; }, 1.5); // while the line floods in

    const auto now = std::to_string(static_cast<long>(time(nullptr)));
    const std::string path = server_.clientHome() + "/.mothwatch/status.json";
    mwtest::writeFile(path + ".new",
                      R"({"sessions":{"w":{"id":"w","project":"p","state":"working",)"
                      R"("done":0,"total":0,"startedAt":)" +
                          now + R"(,"updatedAt":)" + now + "}}}");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_TRUE(pillShown("local-during-flood", true));
    EXPECT_TRUE(desk_->isRunning(app_)) << desk_->logOf(app_);
}

// A remote (here a broken ssh first on PATH) that writes 50-session status
// lines as fast as the pipe takes them, ten seconds long: the application's
// resident memory never passes 150 MB and its pill, showing a local working
// session, still changes every 1.5 s (its elapsed time moves every second).
// Unbounded, the application took several GB in those ten seconds, with the
// pill frozen; bounded, what it holds of a remote is one state, however fast
// lines come, and the flood drops the link within a second (past 16 MB) and
// comes back after 1, 2 and 4 s: four floods fit in the test, each starting
// afresh.
// bench_remote app-flood 60 measures the minute of flood.
TEST_F(FloodOnX11, FloodingRemoteKeepsMemoryBoundedAndThePillTicking) {
    mwtest::FloodingSsh ssh;
    mwtest::FloodingSsh::prepareHome(home_);
    app_ = desk_->startMothwatch(home_.path(), {{"PATH", ssh.searchPath()}});
    ASSERT_TRUE(desk_->waitForWindow("^Mothwatch$", 20, false)) << desk_->logOf(app_);

    constexpr long kLimitKiB = 150 * 1024;
    const QRect band(kScreenW / 2 - 380, 0, 760, 38);
    QImage last = desk_->screenshot(band);
    long peak = 0;
    int windows = 0, still = 0;
    QElapsedTimer clock, window;
    clock.start();
    window.start();
    while (clock.elapsed() < 10000) {
        const long rss = mwtest::residentKiB(app_);
        ASSERT_GT(rss, 0) << "the application ended:\n" << desk_->logOf(app_);
        peak = std::max(peak, rss);
        // Stopped at once past the limit, before it takes the machine's memory.
        ASSERT_LE(rss, kLimitKiB) << "after " << clock.elapsed() << " ms of flood";
        if (window.elapsed() >= 1500) {
            const QImage shot = desk_->screenshot(band);
            ++windows;
            if (shot == last) ++still;
            last = shot;
            window.start();
        }
        XDesktop::waitUntil([] { return false; }, 0.25);
    }
    EXPECT_EQ(still, 0) << "the pill stood still in " << still << " of " << windows
                        << " windows of 1.5 s";
    EXPECT_TRUE(desk_->isRunning(app_));
    RecordProperty("peak_rss_kib", std::to_string(peak));
}
