// SPDX-License-Identifier: MIT
// The login item (XDG autostart entry) and the connection state behind the
// windows, against real files under a temporary HOME and XDG_CONFIG_HOME.
#include "core/Demo.h"
#include "core/Installer.h"
#include "platform/posix/Files.h"
#include "platform/xdg/Autostart.h"
#include "platform/xdg/DesktopEntry.h"
#include "support/TestUtil.h"
#include "windows/AppState.h"

#include <QSignalSpy>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace mw;
namespace stdfs = std::filesystem;

namespace {

// Installer::home() is fixed for the process: one HOME for the whole binary.
class UiState : public ::testing::Test {
  protected:
    // Every test of the process gets the same directory, so files left by one test are still there
    // for the next until SetUp deletes them.
    static mwtest::TempHome& home() { return mwtest::processHome(); }
    void SetUp() override {
        // Each test starts with no Claude Code settings and no autostart entry in either place it
        // could live. These three trees are all that is reset; anything else under the shared home
        // carries over.
        stdfs::remove_all(home() / ".claude");
        stdfs::remove_all(home() / "config");
        stdfs::remove_all(home() / ".config");
        ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
        // A fatal failure in SetUp keeps the test body from running, so no test connects,
        // disconnects or overwrites settings unless the path lies inside the temporary home.
        ASSERT_EQ(Installer::settingsPath(), home() / ".claude/settings.json");
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    // Spelled out by hand instead of asking Autostart, so the tests can check entryPath() against
    // it. It holds only while XDG_CONFIG_HOME has the value SetUp gave it.
    static std::string entry() { return home() / "config/autostart/app.mothwatch.desktop"; }
    // Makes the autostart directory impossible to create.
    static void blockAutostart() {
        // A regular file takes the directory's name, so creating anything beneath it fails with
        // ENOTDIR. An existing directory has to go first, or the file could not be written in its
        // place.
        stdfs::remove_all(home() / "config/autostart");
        stdfs::create_directories(home() / "config");
        mwtest::writeFile(home() / "config/autostart", "not a directory");
    }
};

TEST(Autostart, ExecArgumentQuoting) {
    const struct {
        const char* path;
        // Two escapings add up here, besides the one of the C++ literal. A backslash in the path
        // becomes two inside the quotes, and the entry's string rules double each again, so the
        // file holds four; a dollar sign gets two backslashes before it. A percent sign is
        // doubled, but needs no quotes by itself.
        const char* exec; // as it stands in the file
    } cases[] = {
        {"/usr/bin/mothwatch", "/usr/bin/mothwatch"},
        {"/home/ann/my apps/mothwatch", "\"/home/ann/my apps/mothwatch\""},
        {"/opt/$HOME/mothwatch", "\"/opt/\\\\$HOME/mothwatch\""},
        {"/opt/a\"b/mothwatch", "\"/opt/a\\\\\"b/mothwatch\""},
        {"/opt/a\\b/mothwatch", "\"/opt/a\\\\\\\\b/mothwatch\""},
        {"/opt/`x`/mothwatch", "\"/opt/\\\\`x\\\\`/mothwatch\""},
        {"/opt/100%/mothwatch", "/opt/100%%/mothwatch"},
        {"/opt/it's/mothwatch", "\"/opt/it's/mothwatch\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopEntry::quoteExecArgument(c.path), c.exec) << c.path;
}

TEST(Autostart, HiddenKeyOfTheMainGroupOnly) {
    // The key counts with spaces around the equals sign and with CRLF line ends, but not in a
    // comment or in a later group.
    const struct {
        const char* text;
        bool hidden;
    } cases[] = {
        {"[Desktop Entry]\nExec=x\nHidden=true\n", true},
        {"[Desktop Entry]\nHidden = true\n", true},
        {"[Desktop Entry]\r\nHidden=true\r\n", true},
        {"[Desktop Entry]\nHidden=false\n", false},
        {"[Desktop Entry]\n#Hidden=true\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopEntry::isHidden(c.text), c.hidden) << c.text;
}

TEST_F(UiState, EnableWritesTheEntryAndDisableRemovesIt) {
    EXPECT_EQ(Autostart::entryPath(), entry());
    EXPECT_FALSE(Autostart::isEnabled());
    EXPECT_EQ(Autostart::enable("/opt/my apps/mothwatch"), std::nullopt);
    EXPECT_TRUE(Autostart::isEnabled());
    const std::string text = mwtest::readFile(entry());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    // The newlines on both sides make this match a whole line, so a longer key ending in Exec or
    // extra arguments would not pass.
    EXPECT_NE(text.find("\nExec=\"/opt/my apps/mothwatch\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(Autostart::disable(), std::nullopt);
    EXPECT_FALSE(mwtest::fileExists(entry()));
    EXPECT_FALSE(Autostart::isEnabled());
    // Nothing to remove is no failure.
    EXPECT_EQ(Autostart::disable(), std::nullopt);
}

TEST_F(UiState, AHiddenEntryIsOffAndEnablingReplacesIt) {
    stdfs::create_directories(home() / "config/autostart");
    mwtest::writeFile(entry(), "[Desktop Entry]\nType=Application\nExec=mothwatch\nHidden=true\n");
    EXPECT_FALSE(Autostart::isEnabled());
    EXPECT_EQ(Autostart::enable("/usr/bin/mothwatch"), std::nullopt);
    EXPECT_TRUE(Autostart::isEnabled());
    // Enabling writes the entry anew: had the old text been kept and added to, the Hidden key
    // would still be found.
    EXPECT_EQ(mwtest::readFile(entry()).find("Hidden"), std::string::npos);
}

TEST_F(UiState, WithoutXdgConfigHomeTheEntryLivesInDotConfig) {
    for (const char* value : {"", "relative/config"}) {
        // The empty string stands for an unset variable here. The relative path is really set, and
        // must be ignored just the same, as the XDG base directory rules ask.
        if (*value)
            ::setenv("XDG_CONFIG_HOME", value, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(Autostart::entryPath(), home() / ".config/autostart/app.mothwatch.desktop")
            << value;
    }
}

TEST_F(UiState, LoginItemChangesAndTheirFailures) {
    AppState state;
    QSignalSpy changes(&state, &AppState::changed);
    // Planted so that the successful change below has an error to clear.
    state.setError(std::string("an earlier message"));
    state.setLaunchAtLogin(true);
    EXPECT_TRUE(state.launchAtLogin());
    EXPECT_EQ(state.error(), std::nullopt);
    // Matches only while the test binary's own path needs no quoting; with a space in it, the
    // entry would hold the path in quotes.
    EXPECT_NE(mwtest::readFile(entry()).find("Exec=" + Installer::executable() + "\n"),
              std::string::npos);
    state.setLaunchAtLogin(false);
    EXPECT_FALSE(state.launchAtLogin());
    EXPECT_FALSE(mwtest::fileExists(entry()));
    EXPECT_GE(changes.count(), 2);

    blockAutostart();
    state.setLaunchAtLogin(true);
    EXPECT_FALSE(state.launchAtLogin());
    EXPECT_EQ(state.error(), std::optional<std::string>("Couldn't change the login item: Not a "
                                                        "directory"));
}

TEST_F(UiState, RefreshReadsTheHooksAndTheEntry) {
    AppState state;
    // Creation does not read anything.
    EXPECT_FALSE(state.connected());
    ASSERT_EQ(Installer::connect(), std::nullopt);
    ASSERT_EQ(Autostart::enable(Installer::executable()), std::nullopt);
    // The state is a remembered one: hooks and entry are both on disk by now, yet nothing shows
    // until refresh() reads them.
    EXPECT_FALSE(state.connected());
    state.refresh();
    EXPECT_TRUE(state.connected());
    EXPECT_TRUE(state.launchAtLogin());

    ASSERT_EQ(Installer::disconnect(), std::nullopt);
    ASSERT_EQ(Autostart::disable(), std::nullopt);
    state.refresh();
    EXPECT_FALSE(state.connected());
    EXPECT_FALSE(state.launchAtLogin());

    // An invalid settings file reads as not connected.
    mwtest::writeFile(Installer::settingsPath(), "{ not json");
    state.refresh();
    EXPECT_FALSE(state.connected());
}

// The settings are read again only when their stamp changed, which must not
// miss a change: a same-size rewrite in the same tick of the file clock, or a
// new file behind a link (dotfiles often are links).
TEST_F(UiState, RefreshSeesEveryChangeOfTheSettings) {
    AppState state;
    const std::string path = Installer::settingsPath();
    ASSERT_EQ(Installer::connect(), std::nullopt);
    const std::string connected = mwtest::readFile(path);
    // This first refresh gives the state a stamp to remember, which the later rewrites are then
    // compared with.
    state.refresh();
    ASSERT_TRUE(state.connected());

    // Our hooks pointing elsewhere, in a file of the same size, written in
    // place with the modification time it had.
    std::string elsewhere = connected;
    const std::string exe = Installer::executable();
    // Flipping the lowest bit of the path's last character keeps the length: a final h (0x68)
    // becomes i (0x69). Every occurrence is changed, so no hook still names this executable.
    for (auto at = elsewhere.find(exe); at != std::string::npos; at = elsewhere.find(exe, at + 1))
        elsewhere[at + exe.size() - 1] ^= 1;
    // Taken before the rewrite, which would otherwise move it.
    const auto tick = Files::fileStamp(path, true)->modifiedNs;
    mwtest::writeFile(path, elsewhere);
    // Splits nanoseconds into whole seconds and the rest: 1,500,000,000 gives 1 s and 500,000,000
    // ns.
    const timespec t{tick / 1'000'000'000, tick % 1'000'000'000};
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    state.refresh();
    EXPECT_FALSE(state.connected()) << "a rewrite in the same tick";

    // Behind a link: the file it points at is replaced.
    const std::string dotfile = home() / "dotfiles/claude.json";
    stdfs::create_directories(home() / "dotfiles");
    // The target starts with the foreign hooks, so the link first reads as not connected, and the
    // change to connected further down can only come from the new target.
    ASSERT_EQ(Files::writeAtomic(dotfile, elsewhere), std::nullopt);
    stdfs::remove(path);
    stdfs::create_symlink(dotfile, path);
    state.refresh();
    EXPECT_FALSE(state.connected());
    // The link itself stays untouched, so a stamp of the link alone would show no change.
    ASSERT_EQ(Files::writeAtomic(dotfile, connected), std::nullopt);
    state.refresh();
    EXPECT_TRUE(state.connected()) << "the link's target replaced";
}

TEST_F(UiState, PlayDemoReturnsAtOnceAndTheDemoAgentsAppear) {
    AppState state;
    state.playDemo();
    // The demo writes its three agents through the status file in the background.
    bool seen = false;
    // Polls for up to about 10 s (200 times 50 ms) and stops at the first sight of the agent.
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = mwtest::readFile(home().statusPath()).find("demo-larkspur") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen);
    // The home outlives this test, so the demo is cleared before the next one runs.
    MultiDemo::clear();
}

} // namespace
