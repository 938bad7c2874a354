// SPDX-License-Identifier: MIT
// The application on a real (headless) X desktop: the panel's place, the pill
// through a whole demo run, clicks that pass through to the window below, a
// click that dismisses a finished run, and the single instance.
#include "desktop/XDesktop.h"

#include <QColor>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <tuple>

namespace {

using mwtest::SinkRecording;
using mwtest::XDesktop;

constexpr int kScreenW = mwtest::AppDesktopTest::kScreenW,
              kScreenH = mwtest::AppDesktopTest::kScreenH;
const QRgb kBackground = qRgb(0x40, 0x60, 0x80); // the click recorder's color

// Pixels in `area` of `image` within `tolerance` of `color` on every channel.
int countNear(const QImage& image, const QRect& area, QColor color, int tolerance = 40) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = QColor::fromRgb(image.pixel(x, y));
            if (std::abs(c.red() - color.red()) <= tolerance &&
                std::abs(c.green() - color.green()) <= tolerance &&
                std::abs(c.blue() - color.blue()) <= tolerance)
                ++n;
        }
    }
    return n;
}

// One working session in the status file of `home`.
void writeWorkingSession(const mwtest::TempHome& home) {
    const auto now = std::to_string(static_cast<long>(time(nullptr)));
    mwtest::writeFile(home.statusPath(),
                      R"({"sessions":{"w":{"id":"w","project":"p","state":"working","done":0,)"
                      R"("total":0,"startedAt":)" +
                          now + R"(,"updatedAt":)" + now + "}}}");
}

class AppOnX11 : public mwtest::AppDesktopTest {
  protected:
    // The band at the top of the screen where the pill hangs.
    bool waitForPill(const std::string& name, const std::function<bool(const QImage&)>& check,
                     double timeout = 10) {
        return waitForScreen(name, check, timeout, QRect(0, 0, kScreenW, 120));
    }
};

// The pill's glass is dark: a pixel inside it is far darker than the recorder.
bool pillShownAt(const QImage& top, int x, int y) {
    const QColor c = QColor::fromRgb(top.pixel(x, y));
    return c.blue() < 0x60 && c.red() < 0x38;
}

TEST_F(AppOnX11, PillFollowsADemoRunAndClicksPassAroundIt) {
    // A stand-in for the Claude desktop app that notes each start.
    const std::string opened = dir_ / "opened.txt";
    mwtest::writeFile(
        home_.path() + "/.local/share/applications/com.anthropic.claudefordesktop.desktop",
        "[Desktop Entry]\nType=Application\nName=Claude\nExec=sh -c \"echo opened >> " + opened +
            "\" %U\n");
    auto panel = startApp();
    ASSERT_TRUE(panel);
    // No session: no window mapped, nothing drawn, and a click in the band
    // where the pill hangs reaches the window below.
    EXPECT_TRUE(desk_->findWindows("^Mothwatch").empty());
    ASSERT_TRUE(desk_->click(kScreenW / 2, 20));
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            return hasLine(mwtest::readFile(clicks_),
                           "press 1 " + std::to_string(kScreenW / 2) + " 20");
        },
        5))
        << mwtest::readFile(clicks_);
    EXPECT_EQ(desk_->screenshot(QRect(kScreenW / 2, 19, 1, 1)).pixel(0, 0), kBackground);

    pid_t demo = desk_->spawn({mwtest::mothwatchExe(), "demo"}, home_.path());
    ASSERT_GT(demo, 0);

    // Working: a dark pill at the top center with the blue ring.
    ASSERT_TRUE(waitForPill("working", [](const QImage& top) {
        return pillShownAt(top, kScreenW / 2, 19) &&
               countNear(top, QRect(kScreenW / 2 - 300, 0, 300, 38), QColor(77, 140, 255), 45) > 8;
    }));
    desk_->saveScreenshot(desk_->scratchDir() + "/working.png", QRect(0, 0, kScreenW, 120));
    // Its window: centered on the primary screen, hanging from its top edge,
    // no larger than the pill and its shadow.
    const auto pill = desk_->window(panel->id);
    ASSERT_TRUE(pill && pill->mapped);
    EXPECT_NEAR(pill->x + pill->width / 2.0, kScreenW / 2.0, 1);
    EXPECT_EQ(pill->y, 0);
    EXPECT_LT(pill->width, 760);
    EXPECT_LE(pill->height, 38 + 20);

    // A click in the panel's band beside the pill goes to the window below.
    const int besideX = (kScreenW - 760) / 2 + 20;
    ASSERT_TRUE(desk_->click(besideX, 60));
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            return hasLine(mwtest::readFile(clicks_), "press 1 " + std::to_string(besideX) + " 60");
        },
        5))
        << mwtest::readFile(clicks_);

    // Needs the user: the amber disc.
    ASSERT_TRUE(waitForPill(
        "needs",
        [](const QImage& top) {
            return countNear(top, QRect(kScreenW / 2 - 380, 0, 380, 38), QColor(245, 166, 36), 30) >
                   40;
        },
        20));

    // Done: the green disc; the demo has finished writing by then.
    ASSERT_TRUE(waitForPill(
        "done",
        [](const QImage& top) {
            return countNear(top, QRect(kScreenW / 2 - 380, 0, 380, 38), QColor(48, 209, 89), 30) >
                   40;
        },
        20));
    EXPECT_EQ(desk_->waitExit(demo, 10), 0);

    // A click on the finished pill dismisses it; the click is the pill's, not
    // the window's below, and the focus stays where the user had it.
    const std::string before = mwtest::readFile(clicks_);
    const std::string activeBefore = desk_->run({"xdotool", "getactivewindow"}).out;
    ASSERT_TRUE(desk_->click(kScreenW / 2, 19));
    EXPECT_TRUE(waitForPill(
        "dismissed", [](const QImage& top) { return top.pixel(kScreenW / 2, 19) == kBackground; }));
    EXPECT_EQ(mwtest::readFile(clicks_), before);
    EXPECT_EQ(desk_->run({"xdotool", "getactivewindow"}).out, activeBefore);
    // ... and opens the desktop app.
    EXPECT_TRUE(XDesktop::waitUntil([&] { return mwtest::readFile(opened) == "opened\n"; }, 5))
        << mwtest::readFile(opened);
    EXPECT_FALSE(activeBefore.empty());
}

TEST_F(AppOnX11, ContextMenuHidesThePillAndQuits) {
    auto panel = startApp();
    ASSERT_TRUE(panel);
    // Each run with its own start, so a hidden run does not hide the next.
    long run = 0;
    auto writeWorking = [&] {
        const auto now = static_cast<long>(time(nullptr));
        const long started = now - 100 + run++;
        mwtest::writeFile(home_.statusPath(),
                          R"({"sessions":{"w":{"id":"w","project":"larkspur","state":"working",)"
                          R"("title":"Tidying","done":0,"total":0,"startedAt":)" +
                              std::to_string(started) + R"(,"updatedAt":)" + std::to_string(now) +
                              "}}}");
    };
    writeWorking();
    ASSERT_TRUE(waitForPill("menu-working",
                            [](const QImage& top) { return pillShownAt(top, kScreenW / 2, 19); }));

    // "Hide": the first item of the pill's menu.
    ASSERT_TRUE(desk_->click(kScreenW / 2, 19, 3));
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] {
            return desk_->run({"xdotool", "key", "Down", "Return"}).status == 0;
        },
        5));
    EXPECT_TRUE(waitForPill(
        "hidden", [](const QImage& top) { return top.pixel(kScreenW / 2, 19) == kBackground; }));

    // A new run shows again; "Quit Mothwatch", the second item, ends the application.
    writeWorking();
    ASSERT_TRUE(waitForPill("menu-again",
                            [](const QImage& top) { return pillShownAt(top, kScreenW / 2, 19); }));
    ASSERT_TRUE(desk_->click(kScreenW / 2, 19, 3));
    desk_->run({"xdotool", "key", "Down", "Down", "Return"});
    EXPECT_EQ(desk_->waitExit(app_, 10), 0) << desk_->logOf(app_);
}

// The tooltip windows on screen (Qt marks them with the tooltip window type).
std::vector<mwtest::XWindow> tooltips(const XDesktop& desk) {
    return desk.windowsOfType("_NET_WM_WINDOW_TYPE_TOOLTIP");
}

// What a tooltip with `text` looks like on this desktop: the picture of the
// tooltip a plain Qt program shows, with the same style and fonts.
QImage referenceTooltip(XDesktop& desk, const std::string& text) {
    const pid_t ref = desk.spawn({MW_TOOLTIPREF, "40", "600", text});
    QImage image;
    XDesktop::waitUntil(
        [&] {
            const auto tips = tooltips(desk);
            if (desk.logOf(ref).find("shown") == std::string::npos || tips.size() != 1)
                return false;
            const QImage a = desk.screenshot(tips[0].rect());
            XDesktop::waitUntil([] { return false; }, 0.1);
            image = desk.screenshot(tips[0].rect());
            return !image.isNull() && image == a; // drawn and settled
        },
        15);
    desk.stop(ref);
    XDesktop::waitUntil([&] { return tooltips(desk).empty(); }, 5);
    return image;
}

// Waits for a tooltip that looks exactly like `reference`, close below the
// pointer at `pointer`.
bool tooltipShown(const XDesktop& desk, const QImage& reference, QPoint pointer,
                  double timeout = 10) {
    return XDesktop::waitUntil(
        [&] {
            for (const auto& tip : tooltips(desk)) {
                const QRect near(pointer - QPoint(64, 8), QSize(128 + reference.width(), 64));
                if (tip.rect().size() == reference.size() && near.contains(tip.rect().topLeft()) &&
                    desk.screenshot(tip.rect()) == reference)
                    return true;
            }
            return false;
        },
        timeout, 0.1);
}

// Real pointer motion over the pill, the bars and a chip brings up each one's
// tooltip, although the panel never becomes the active window.
TEST_F(AppOnX11, TooltipsOverThePillTheBarsAndAChip) {
    const std::string pillTip = "The agent\u2019s terminal cannot be reached from here",
                      barsTip = "Show all agents", chipTip = "Show larkspur in the main pill";
    std::map<std::string, QImage> refs;
    for (const std::string& text : {pillTip, barsTip, chipTip}) {
        refs[text] = referenceTooltip(*desk_, text);
        ASSERT_FALSE(refs[text].isNull()) << text;
    }
    // Three different texts, three different pictures.
    ASSERT_NE(refs[pillTip], refs[barsTip]);
    ASSERT_NE(refs[barsTip], refs[chipTip]);

    auto panel = startApp();
    ASSERT_TRUE(panel);
    // The main session needs the user; one other session works: one bar and,
    // once opened, one chip, both centered under the pill.
    const auto now = static_cast<long>(time(nullptr));
    const std::string times =
        R"("startedAt":)" + std::to_string(now - 60) + R"(,"updatedAt":)" + std::to_string(now);
    mwtest::writeFile(home_.statusPath(),
                      R"({"sessions":{"m":{"id":"m","project":"mothwatch","state":"needs",)"
                      R"("message":"Waiting","done":0,"total":0,)" +
                          times +
                          R"(},"w":{"id":"w","project":"larkspur","state":"working",)"
                          R"("title":"Tidying","done":0,"total":0,)" +
                          times + "}}}");
    const QPoint pill(kScreenW / 2, 19), bars(kScreenW / 2, 38 + 11), chip(kScreenW / 2, 38 + 18);
    ASSERT_TRUE(waitForPill("tips-bars", [&](const QImage& top) {
        const QColor bar = QColor::fromRgb(top.pixel(bars));
        return pillShownAt(top, pill.x(), pill.y()) && bar.blue() - bar.red() > 60;
    }));
    ASSERT_TRUE(tooltips(*desk_).empty());

    ASSERT_TRUE(desk_->movePointer(pill.x(), pill.y()));
    EXPECT_TRUE(tooltipShown(*desk_, refs[pillTip], pill)) << "no tooltip over the pill";
    ASSERT_TRUE(desk_->movePointer(bars.x(), bars.y()));
    EXPECT_TRUE(tooltipShown(*desk_, refs[barsTip], bars)) << "no tooltip over the bars";

    // A click opens the chips for four seconds; the pointer rests on the one
    // chip. Opened again if the chips closed before the tooltip came up.
    bool chipShown = false;
    for (int attempt = 0; attempt < 3 && !chipShown; ++attempt) {
        desk_->movePointer(bars.x() + 60, bars.y());
        ASSERT_TRUE(desk_->click(bars.x() + 60, bars.y()));
        ASSERT_TRUE(desk_->movePointer(chip.x(), chip.y()));
        chipShown = tooltipShown(*desk_, refs[chipTip], chip, 3.5);
        desk_->movePointer(kScreenW / 2, kScreenH / 2);
        XDesktop::waitUntil([] { return false; }, 4.5); // the chips close
    }
    EXPECT_TRUE(chipShown) << "no tooltip over the chip";
}

// Whatever stands where the status file should be, the application neither
// crashes nor stops: it notes the reason once and shows the sessions again as
// soon as a good file takes the place.
TEST_F(AppOnX11, HostileStatusFilesNeitherCrashNorFreezeIt) {
    std::filesystem::create_directories(home_.mothwatchDir());
    const std::string path = home_.statusPath();
    std::filesystem::create_symlink("/dev/zero", path); // endless
    auto panel = startApp();
    ASSERT_TRUE(panel);
    XDesktop::waitUntil([] { return false; }, 1.5); // a few passes
    ASSERT_TRUE(desk_->isRunning(app_)) << desk_->logOf(app_);

    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); // nobody ever writes to it
    XDesktop::waitUntil([] { return false; }, 1.5);
    ASSERT_TRUE(desk_->isRunning(app_)) << desk_->logOf(app_);

    // Replaced as the hook replaces it.
    const auto now = static_cast<long>(time(nullptr));
    mwtest::writeFile(path + ".new",
                      R"({"sessions":{"w":{"id":"w","project":"p","state":"working",)"
                      R"("done":0,"total":0,"startedAt":)" +
                          std::to_string(now) + R"(,"updatedAt":)" + std::to_string(now) + "}}}");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_TRUE(waitForPill("after-fifo",
                            [](const QImage& top) { return pillShownAt(top, kScreenW / 2, 19); }));
    const std::string log = mwtest::readFile(home_.mothwatchDir() + "/mothwatch.log");
    for (const char* reason : {"a symbolic link, not followed", "not a regular file"}) {
        const std::string line = path + " counts as empty: " + reason + "\n";
        const auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    }
}

TEST_F(AppOnX11, RaisedAgainWhenTheActiveWindowChanges) {
    auto panel = startApp();
    ASSERT_TRUE(panel);
    const auto now = static_cast<long>(time(nullptr));
    mwtest::writeFile(home_.statusPath(),
                      R"({"sessions":{"w":{"id":"w","project":"p","state":"needs","message":"Hi",)"
                      R"("done":0,"total":0,"startedAt":)" +
                          std::to_string(now) + R"(,"updatedAt":)" + std::to_string(now) + "}}}");
    ASSERT_TRUE(waitForPill("above-before",
                            [](const QImage& top) { return pillShownAt(top, kScreenW / 2, 19); }));

    // A popup-like window of another program covers the top of the screen ...
    const std::string coverClicks = dir_ / "cover-clicks.txt";
    pid_t cover = desk_->spawn({MW_CLICKRECORDER, "0", "0", std::to_string(kScreenW), "200",
                                coverClicks, "mw-cover", "override"});
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return hasLine(mwtest::readFile(coverClicks), "ready"); }, 30));
    ASSERT_TRUE(waitForPill(
        "covered", [](const QImage& shot) { return shot.pixel(kScreenW / 2, 19) == kBackground; }));
    // ... then another window opens and becomes the active one: the panel is
    // raised above everything again.
    const std::string otherClicks = dir_ / "other-clicks.txt";
    pid_t other =
        desk_->spawn({MW_CLICKRECORDER, "0", "600", "200", "100", otherClicks, "mw-other"});
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return hasLine(mwtest::readFile(otherClicks), "ready"); }, 30));
    EXPECT_TRUE(waitForPill(
        "raised", [](const QImage& shot) { return pillShownAt(shot, kScreenW / 2, 19); }));
    desk_->stop(other);
    desk_->stop(cover);
}

TEST_F(AppOnX11, OneInstanceAtATime) {
    auto panel = startApp();
    ASSERT_TRUE(panel);
    auto second = desk_->runMothwatch({}, home_.path());
    EXPECT_EQ(second.out, "Mothwatch is already running.\n");
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(desk_->isRunning(app_));

    // Once the first is gone the lock is free again, although its file stays.
    desk_->stop(app_);
    app_ = -1;
    ASSERT_TRUE(mwtest::fileExists(home_.mothwatchDir() + "/app.lock"));
    auto next = startApp();
    EXPECT_TRUE(next);
    EXPECT_FALSE(desk_->waitExit(app_, 1).has_value()) << desk_->logOf(app_);
}

// A link at the instance lock's place (here to a file of the user's) stops
// nothing: the application replaces it by a lock file of its own, leaves the
// file the link named alone, and holds the lock, so a second start is one.
TEST_F(AppOnX11, ALinkedLockIsReplacedAndHeld) {
    const std::string lock = home_.mothwatchDir() + "/app.lock";
    const std::string target = dir_ / "notes.txt";
    mwtest::writeFile(target, "the user's");
    std::filesystem::create_directories(home_.mothwatchDir());
    std::filesystem::create_symlink(target, lock);
    ASSERT_TRUE(startApp());
    EXPECT_FALSE(std::filesystem::is_symlink(lock));
    EXPECT_TRUE(std::filesystem::is_regular_file(lock));
    EXPECT_EQ(mwtest::readFile(target), "the user's");
    auto second = desk_->runMothwatch({}, home_.path());
    EXPECT_EQ(second.out, "Mothwatch is already running.\n");
    EXPECT_TRUE(desk_->isRunning(app_));
}

// The panel follows the primary screen when the monitors change.
TEST(AppScreensOnX11, PlacedAgainOnThePrimaryScreenWhenMonitorsChange) {
    if (mwtest::run({"sh", "-c", "command -v xrandr"}).status != 0)
        GTEST_SKIP() << "xrandr is not installed";
    XDesktop desk(XDesktop::Options{.width = 2000, .height = 800, .compositor = false});
    MW_REQUIRE_XDESKTOP(desk);
    mwtest::TempHome home;
    pid_t app = desk.startMothwatch(home.path());
    writeWorkingSession(home);
    // Where the pill's window is centered.
    auto panelX = [&]() -> std::optional<int> {
        for (const auto& w : desk.findWindows("^Mothwatch$"))
            return w.x + w.width / 2;
        return std::nullopt;
    };
    ASSERT_TRUE(XDesktop::waitUntil([&] { return panelX().has_value(); }, 20)) << desk.logOf(app);
    EXPECT_EQ(panelX(), 2000 / 2);

    // Split the screen into two monitors; the left one keeps the output, so it
    // is the primary one: the panel moves to its top center.
    ASSERT_EQ(desk.run({"xrandr", "--setmonitor", "left", "1000/264x800/211+0+0", "screen"}).status,
              0);
    ASSERT_EQ(
        desk.run({"xrandr", "--setmonitor", "right", "1000/264x800/211+1000+0", "none"}).status, 0);
    EXPECT_TRUE(XDesktop::waitUntil([&] { return panelX() == 1000 / 2; }, 10))
        << "x " << panelX().value_or(-1);
    desk.stop(app);
}

// A panel along the top edge of the screen (a dock that reserves its height,
// as Xfce's or KDE's top panel does): the pill hangs below it, and comes back
// to the edge when the panel goes.
TEST_F(AppOnX11, HangsBelowATopPanel) {
    auto panel = startApp();
    ASSERT_TRUE(panel);
    writeWorkingSession(home_);
    ASSERT_TRUE(waitForPill("at-the-edge",
                            [](const QImage& top) { return pillShownAt(top, kScreenW / 2, 19); }));
    EXPECT_EQ(desk_->window(panel->id)->y, 0);

    const std::string dockClicks = dir_ / "dock-clicks.txt";
    pid_t dock = desk_->spawn({MW_CLICKRECORDER, "0", "0", std::to_string(kScreenW), "30",
                               dockClicks, "mw-top-panel", "dock"});
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return hasLine(mwtest::readFile(dockClicks), "ready"); }, 30));
    EXPECT_TRUE(XDesktop::waitUntil([&] { return desk_->window(panel->id)->y == 30; }, 10))
        << desk_->window(panel->id)->y;
    // The panel's middle is the panel's, the pill right under it.
    ASSERT_TRUE(waitForPill("below-the-panel", [](const QImage& top) {
        return top.pixel(kScreenW / 2, 15) == kBackground &&
               pillShownAt(top, kScreenW / 2, 30 + 19);
    }));
    // Nothing of ours lies over the panel.
    EXPECT_NE(desk_->topLevelAt(kScreenW / 2, 15), panel->id);
    EXPECT_TRUE(desk_->findWindows("^Mothwatch agents$").empty());

    desk_->stop(dock);
    EXPECT_TRUE(XDesktop::waitUntil([&] { return desk_->window(panel->id)->y == 0; }, 10))
        << desk_->window(panel->id)->y;
}

// A real audio device (a PulseAudio null sink) whose output is recorded: the
// done alert plays the user's chime (the first one that decodes), the needs
// alert the theme's ping.
class AppSoundsOnX11 : public ::testing::Test {
  protected:
    void SetUp() override { MW_REQUIRE_XDESKTOP(desk); }

    // One session `s` in `state`, started at `startedAt`; `updatedAt` (and,
    // when done, `endedAt`) is `at`.
    void writeSession(const std::string& state, long startedAt, long at) {
        mwtest::writeFile(home.statusPath(),
                          R"({"sessions":{"s":{"id":"s","project":"p","state":")" + state +
                              R"(","done":0,"total":0,"startedAt":)" + std::to_string(startedAt) +
                              R"(,"updatedAt":)" + std::to_string(at) +
                              (state == "done" ? R"(,"endedAt":)" + std::to_string(at) : "") +
                              "}}}");
    }

    XDesktop desk{XDesktop::Options{
        .width = 1024, .height = 600, .windowManager = false, .compositor = false, .audio = true}};
    mwtest::TempHome home;
    mwtest::TempDir dir;
};

TEST_F(AppSoundsOnX11, DoneChimeAndPingReachTheAudioDevice) {
    mwtest::writeFile(home.mothwatchDir() + "/done.wav", mwtest::toneWav(0.4));
    // First in the lookup and looks like MP3, but does not decode: skipped.
    mwtest::writeFile(home.mothwatchDir() + "/done.mp3",
                      "ID3\x03\x00\x00\x00\x00\x00\x0a" + std::string(4000, '\x5a'));
    pid_t app = desk.startMothwatch(home.path());
    ASSERT_TRUE(desk.waitForWindow("^Mothwatch$", 20, false)) << desk.logOf(app);

    SinkRecording rec(desk, dir / "sink.raw");
    ASSERT_TRUE(rec.started()) << "parec records nothing";
    auto writeNow = [&](const std::string& state) {
        const auto now = static_cast<long>(time(nullptr));
        writeSession(state, now + 1, now + 1);
    };

    // Silence first: nothing plays without an alert.
    size_t mark = rec.samples();
    XDesktop::waitUntil([] { return false; }, 1.5);
    EXPECT_LT(rec.loudest(mark), 200);

    // A run that started after the launch and is seen already done: the chime.
    mark = rec.samples();
    writeNow("done");
    EXPECT_TRUE(XDesktop::waitUntil([&] { return rec.loudest(mark) > 5000; }, 8))
        << desk.logOf(app);

    // The same session waiting for the user: the ping from the sound theme.
    XDesktop::waitUntil([] { return false; }, 1.0); // the chime has ended
    mark = rec.samples();
    writeNow("needs");
    EXPECT_TRUE(XDesktop::waitUntil([&] { return rec.loudest(mark) > 1000; }, 8))
        << desk.logOf(app);
    desk.stop(app);
}

// The amplitude of the `hertz` component of `pcm` in frames of `frame`
// samples (Goertzel), one value a frame.
std::vector<double> toneEnvelope(const std::vector<int16_t>& pcm, double hertz, unsigned rate,
                                 size_t frame) {
    const double coeff = 2 * std::cos(2 * M_PI * hertz / rate);
    std::vector<double> out;
    for (size_t start = 0; start + frame <= pcm.size(); start += frame) {
        double s1 = 0, s2 = 0;
        for (size_t i = start; i < start + frame; ++i) {
            const double s0 = pcm[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
        out.push_back(2 * std::sqrt(power) / static_cast<double>(frame));
    }
    return out;
}

// The first frame where the tone starts (rises above `high` after a frame
// below `low`), if any.
std::optional<size_t> toneOnset(const std::vector<double>& envelope, double low, double high) {
    bool quiet = false;
    for (size_t i = 0; i < envelope.size(); ++i) {
        if (quiet && envelope[i] >= high) return i;
        if (envelope[i] < low) quiet = true;
    }
    return std::nullopt;
}

// One session switching between needs and done, in quick and slow succession:
// every alert must reach the audio device. Both sounds are a short beep at
// their own pitch followed by silence, so each alert is told apart in the
// recording, and a quick alert restarts a player that is still playing.
TEST_F(AppSoundsOnX11, EveryAlertInQuickAndSlowSuccessionIsHeard) {
    constexpr double kDoneHz = 800, kPingHz = 2000, kBeep = 0.1, kTail = 1.4;
    mwtest::writeFile(home.mothwatchDir() + "/done.wav",
                      mwtest::toneWav(kBeep, 48000, kDoneHz, 12000, kTail));
    // The user's sound theme overrides the ping; GStreamer picks the decoder
    // by the content, so a WAV under the theme's name plays.
    mwtest::writeFile(home.path() +
                          "/.local/share/sounds/freedesktop/stereo/message-new-instant.oga",
                      mwtest::toneWav(kBeep, 48000, kPingHz, 12000, kTail));
    pid_t app = desk.startMothwatch(home.path());
    ASSERT_TRUE(desk.waitForWindow("^Mothwatch$", 20, false)) << desk.logOf(app);

    SinkRecording rec(desk, dir / "alerts.raw");
    ASSERT_TRUE(rec.started()) << "parec records nothing";

    const long started = static_cast<long>(time(nullptr)) + 1;
    long ended = started; // a new end each time: done after done is a new finish

    // D: done (the chime), N: needs (the ping). The pause after each alert is
    // heard cycles from well inside the previous sound (its player is still
    // playing) to past its end.
    const std::string kinds = "DNDNDDNDNDDDNDNDNDNDDNDNDDNDNDDDNDNDNDND";
    ASSERT_EQ(kinds.size(), 40u);
    const double pauses[] = {0.2, 0.2, 0.5, 0.2, 1.0, 0.3, 1.45, 0.2, 1.7, 2.5};
    constexpr size_t kFrame = SinkRecording::kRate / 50; // 20 ms
    std::vector<std::string> silent;
    for (size_t k = 0; k < kinds.size(); ++k) {
        const bool done = kinds[k] == 'D';
        const size_t mark = rec.samples();
        writeSession(done ? "done" : "needs", started, ++ended);
        std::optional<size_t> onset;
        XDesktop::waitUntil(
            [&] {
                onset = toneOnset(toneEnvelope(rec.from(mark), done ? kDoneHz : kPingHz,
                                               SinkRecording::kRate, kFrame),
                                  1000, 3000);
                return onset.has_value();
            },
            5);
        if (!onset) {
            silent.push_back("#" + std::to_string(k + 1) + (done ? " done" : " needs"));
            // Every silent alert costs the whole wait: a few tell the story.
            if (silent.size() == 8) break;
        }
        XDesktop::waitUntil([] { return false; }, pauses[k % std::size(pauses)]);
    }
    ASSERT_TRUE(rec.running()) << "the recorder died";
    std::string list;
    for (const auto& s : silent)
        list += " " + s;
    EXPECT_TRUE(silent.empty()) << silent.size() << " alerts made no sound:" << list << "\n"
                                << desk.logOf(app);
    desk.stop(app);
}

// The first alerts of an application just started, with the sounds a user
// has by default: the sound theme's ping (Ogg Vorbis, loud at its start and
// fading) and the application's own chime (MP3). Each start's first ping and
// first chime must be heard whole, as loud as the same sound played again
// later in that run: a sound cut at its start or lost is quieter or silent.
// (The packaged chime lies where the user's own would: an application run
// from the build tree has no installed share dir.)
TEST_F(AppSoundsOnX11, TheFirstAlertsOfANewApplicationAreHeardWholeWithTheDefaultSounds) {
    const std::string ping = "/usr/share/sounds/freedesktop/stereo/message-new-instant.oga";
    if (!mwtest::fileExists(ping)) GTEST_SKIP() << ping << " is missing (sound-theme-freedesktop)";
    mwtest::writeFile(home.mothwatchDir() + "/done.mp3", mwtest::readFile(MW_CHIME));

    SinkRecording rec(desk, dir / "sink.raw");
    ASSERT_TRUE(rec.started()) << "parec records nothing";
    // The loudest sample the sink plays for one alert: `state` written at `at`.
    auto loudest = [&](const std::string& state, long started, long at) {
        const size_t mark = rec.samples();
        writeSession(state, started, at);
        XDesktop::waitUntil([&] { return rec.loudest(mark) > 500; }, 8);
        XDesktop::waitUntil([] { return false; }, 2); // the whole sound
        return rec.loudest(mark);
    };

    constexpr int kStarts = 2;
    std::string cut;
    for (int start = 1; start <= kStarts; ++start) {
        std::filesystem::remove(home.statusPath());
        const pid_t app = desk.startMothwatch(home.path());
        ASSERT_TRUE(desk.waitForWindow("^Mothwatch$", 20, false)) << desk.logOf(app);
        const long started = static_cast<long>(time(nullptr)) + 1;
        long at = started;
        const int firstPing = loudest("needs", started, ++at);
        const int firstChime = loudest("done", started, ++at);
        const int laterPing = loudest("needs", started, ++at);
        const int laterChime = loudest("done", started, ++at);
        SCOPED_TRACE("start " + std::to_string(start));
        EXPECT_GT(laterPing, 1000) << desk.logOf(app);
        EXPECT_GT(laterChime, 5000) << desk.logOf(app);
        for (const auto& [name, first, later] : {std::tuple{"ping", firstPing, laterPing},
                                                 std::tuple{"chime", firstChime, laterChime}})
            if (4 * first < 3 * later)
                cut += " start " + std::to_string(start) + "'s first " + name + ": " +
                       std::to_string(first) + " (later " + std::to_string(later) + ")";
        desk.stop(app);
    }
    EXPECT_TRUE(cut.empty()) << "first alerts quieter than later ones, loudest sample:" << cut;
}

// No PulseAudio server, and ALSA's default device a null one that keeps what
// it plays in a file: the chime's player finds that its pulse sink cannot
// connect, takes GStreamer's automatic sink (ALSA) once and for good, and
// every chime is heard there; the fallback is logged once, and nothing of it
// reaches the user.
TEST(AppSoundsWithoutPulseOnX11, TheChimeFallsBackToTheAutomaticSinkOnce) {
    XDesktop desk{XDesktop::Options{
        .width = 1024, .height = 600, .windowManager = false, .compositor = false}};
    MW_REQUIRE_XDESKTOP(desk);
    mwtest::TempHome home;
    mwtest::TempDir dir;
    const std::string played = dir / "played.raw";
    mwtest::writeFile(home.path() + "/.asoundrc",
                      "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                      "  file \"" +
                          played + "\"\n  format \"raw\"\n}\n");
    mwtest::writeFile(home.mothwatchDir() + "/done.wav", mwtest::toneWav(0.4));
    pid_t app = desk.startMothwatch(home.path(), {{"PULSE_SERVER", "unix:" + (dir / "no-pulse")}});
    ASSERT_TRUE(desk.waitForWindow("^Mothwatch$", 20, false)) << desk.logOf(app);

    const long started = static_cast<long>(time(nullptr)) + 1;
    for (long ended = started; ended < started + 2; ++ended) {
        SCOPED_TRACE(ended == started ? "first chime" : "second chime");
        std::filesystem::remove(played); // each play opens the device afresh
        mwtest::writeFile(home.statusPath(),
                          R"({"sessions":{"s":{"id":"s","project":"p","state":"done",)"
                          R"("done":0,"total":0,"startedAt":)" +
                              std::to_string(started) + R"(,"updatedAt":)" + std::to_string(ended) +
                              R"(,"endedAt":)" + std::to_string(ended) + "}}}");
        EXPECT_TRUE(XDesktop::waitUntil(
            [&] {
                return mwtest::fileExists(played) &&
                       mwtest::audioPeak(mwtest::readFile(played)) > 5000;
            },
            8))
            << desk.logOf(app);
        XDesktop::waitUntil([] { return false; }, 0.6); // the chime has ended
    }
    const std::string log = mwtest::readFile(home.mothwatchDir() + "/mothwatch.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("sound: Mothwatch chime: the PulseAudio sink cannot connect"),
              std::string::npos)
        << log;
    EXPECT_EQ(desk.logOf(app).find("rror"), std::string::npos) << desk.logOf(app);
    desk.stop(app);
}

} // namespace
