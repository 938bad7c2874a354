// SPDX-License-Identifier: MIT
// The README's first command as a newcomer runs it: scripts/run.sh from a
// copy of the tree, under a fresh HOME, on a headless desktop with a tray. It
// ends with the installed application in front of the user (the welcome
// window and the tray icon, the terminal saying what runs and how to stop
// it); a second run brings up the settings instead of a second copy.
//
// The copy builds with the build tree the suite made (MW_BUILD_DIR): what a
// newcomer's run adds to the suite's own build is the dependency check, the
// install into ~/.local and the start of that copy, and those all run here.
#include "desktop/XDesktop.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;
using mwtest::XDesktop;

class FirstRun : public ::testing::Test {
  protected:
    void SetUp() override {
        MW_REQUIRE_XDESKTOP(desk_);
        // The tree as a newcomer has it, with the source deps.sh unpacks when
        // the suite's tree has it (so the test needs no network).
        auto copy = mwtest::run({"sh", "-c",
                                 "tar -C '" + std::string(MW_SOURCE_DIR) +
                                     "' --exclude='./build*' --exclude=./.git -cf - . | tar -C '" +
                                     tree_.path() + "' -xf -"});
        ASSERT_EQ(copy.status, 0) << copy.err;
    }

    std::vector<std::string> runSh() const { return {"bash", tree_ / "scripts/run.sh"}; }
    std::map<std::string, std::string> env() const { return {{"MW_BUILD_DIR", MW_BUILD_DIR}}; }
    std::string installed() const { return home_.path() + "/.local/bin/mothwatch"; }

    XDesktop desk_{XDesktop::Options{.width = 1280, .height = 800, .tray = true}};
    mwtest::TempDir tree_;
    mwtest::TempHome home_;
};

} // namespace

TEST_F(FirstRun, RunShShowsTheWelcomeWindowAndTheTrayThenTheSettings) {
    const pid_t first = desk_.spawn(runSh(), home_.path(), env());
    ASSERT_GT(first, 0);
    auto welcome = desk_.waitForWindow("^Welcome to Mothwatch$", 120);
    ASSERT_TRUE(welcome) << desk_.logOf(first);
    auto icon = mwtest::trayIconIn(home_);
    ASSERT_TRUE(icon);
    EXPECT_TRUE(mwtest::fileExists(installed()));
    EXPECT_NE(mwtest::readFile(home_.path() + "/.local/share/applications/app.mothwatch.desktop")
                  .find("\nExec=" + installed() + "\n"),
              std::string::npos);
    const std::string said = desk_.logOf(first);
    EXPECT_NE(said.find("Mothwatch is installed in " + home_.path() +
                        "/.local (bin/mothwatch, "
                        "and Mothwatch in your application menu).\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Mothwatch is running: its welcome window is open, and its cup is in "
                        "the tray"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Ctrl+C"), std::string::npos) << said;
    if (const char* dir = std::getenv("MW_SCREENSHOT_DIR"); dir && *dir) {
        XDesktop::waitUntil([] { return false; }, 0.5); // the window has drawn
        desk_.saveScreenshot(std::string(dir) + "/first-run.png");
    }

    // Connect, then Done: the connection names the installed copy.
    for (int press = 0; press < 2; ++press) {
        desk_.run({"xdotool", "windowactivate", "--sync", std::to_string(welcome->id)});
        desk_.run({"xdotool", "key", "Return"});
        XDesktop::waitUntil([] { return false; }, 0.5);
    }
    EXPECT_NE(mwtest::readFile(home_.path() + "/.claude/settings.json").find(installed()),
              std::string::npos);
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] { return desk_.findWindows("^Welcome to Mothwatch$").empty(); }, 10));

    auto second = desk_.run(runSh(), home_.path(), {.env = env(), .timeoutSeconds = 120});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("Mothwatch is already running.\n"), std::string::npos) << second.out;
    EXPECT_TRUE(desk_.waitForWindow("^Mothwatch Settings$", 20)) << desk_.logOf(first);
    EXPECT_TRUE(desk_.isRunning(first));
    desk_.stop(first);
}

// Without a desktop session the first command says so in one line, before it
// installs or builds anything.
TEST(FirstRunWithoutDesktop, RunShSaysSoInOneLine) {
    mwtest::TempHome home;
    auto r = mwtest::run(
        {"bash", std::string(MW_SOURCE_DIR) + "/scripts/run.sh"},
        {.env = {{"HOME", home.path()}, {"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}},
         .timeoutSeconds = 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "run.sh: no desktop session here (DISPLAY and WAYLAND_DISPLAY are unset): run "
                     "it in a terminal of your desktop (scripts/test.sh builds and tests without "
                     "one)\n");
    EXPECT_FALSE(mwtest::fileExists(home.path() + "/.local"));
}
