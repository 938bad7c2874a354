// SPDX-License-Identifier: MIT
// The headless desktop itself: the server, window manager and compositor come
// up, screenshots show what is drawn, and clicks reach the window below.
#include "desktop/XDesktop.h"

#include <gtest/gtest.h>

namespace {

using mwtest::XDesktop;

// Each test brings up a desktop of its own and passes MW_REQUIRE_XDESKTOP before using it. This
// one follows a recorder process from start to stop: its file says when it is ready and which
// presses reached it, and the window found by title gives the coordinates for the pixel check and
// the click. The other two do without window manager and compositor and look at what child
// processes see.
TEST(XDesktop, ClicksReachAPlainWindowAndScreenshotsShowIt) {
    XDesktop desk;
    MW_REQUIRE_XDESKTOP(desk);
    // By EWMH a compositor owns this selection for screen 0, so an owner means one is up.
    EXPECT_TRUE(desk.selectionOwned("_NET_WM_CM_S0"));
    EXPECT_FALSE(desk.busAddress().empty());

    mwtest::TempDir dir;
    const std::string clicks = dir / "clicks.txt";
    pid_t rec = desk.spawn({MW_CLICKRECORDER, "100", "150", "400", "300", clicks, "mw-rec-test"});
    ASSERT_GT(rec, 0);
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] { return mwtest::readFile(clicks).find("ready") != std::string::npos; }, 10));
    auto win = desk.waitForWindow("^mw-rec-test$", 10);
    ASSERT_TRUE(win.has_value());
    EXPECT_EQ(win->width, 400);
    EXPECT_EQ(win->height, 300);

    // The recorder paints itself in a dark blue-grey (0x406080).
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] {
            // Polled, as a window can be mapped before it has painted; (200, 150) is the middle of
            // its 400x300.
            QImage shot = desk.screenshot();
            return !shot.isNull() &&
                   shot.pixel(win->x + 200, win->y + 150) == qRgb(0x40, 0x60, 0x80);
        },
        10));
    EXPECT_EQ(desk.screenshot(QRect(win->x + 10, win->y + 10, 20, 20)).size(), QSize(20, 20));

    ASSERT_TRUE(desk.click(win->x + 50, win->y + 60));
    ASSERT_TRUE(XDesktop::waitUntil(
        [&] { return mwtest::readFile(clicks).find("press 1") != std::string::npos; }, 10));
    // Presses are recorded in desktop coordinates: with the window at 100,150 the line reads
    // "press 1 150 210".
    EXPECT_NE(mwtest::readFile(clicks).find("press 1 " + std::to_string(win->x + 50) + " " +
                                            std::to_string(win->y + 60)),
              std::string::npos)
        << mwtest::readFile(clicks);
    EXPECT_NE(desk.topLevelAt(win->x + 50, win->y + 60), 0u);

    desk.stop(rec);
    EXPECT_FALSE(desk.isRunning(rec));
}

TEST(XDesktop, ChildrenGetTheDesktopsEnvironment) {
    XDesktop desk(XDesktop::Options{
        .width = 640, .height = 480, .windowManager = false, .compositor = false});
    MW_REQUIRE_XDESKTOP(desk);
    mwtest::TempHome home;
    // Without a colon, ${WAYLAND_DISPLAY-none} gives "none" only when the variable is unset; one
    // set but empty would fail the comparison.
    auto r = desk.run(
        {"sh", "-c", "echo \"$DISPLAY|$HOME|$DBUS_SESSION_BUS_ADDRESS|${WAYLAND_DISPLAY-none}\""},
        home.path());
    EXPECT_EQ(r.out, desk.display() + "|" + home.path() + "|" + desk.busAddress() + "|none\n");
    EXPECT_EQ(desk.screenshot().size(), QSize(640, 480));
}

TEST(XDesktop, AudioGoesToANullSinkThatCanBeRecorded) {
    XDesktop desk(XDesktop::Options{
        .width = 320, .height = 240, .windowManager = false, .compositor = false, .audio = true});
    MW_REQUIRE_XDESKTOP(desk);
    EXPECT_FALSE(desk.pulseServer().empty());
    // pactl asks the server its environment leads to, so the child must reach one that has this
    // sink.
    auto r = desk.run({"pactl", "list", "short", "sinks"});
    EXPECT_NE(r.out.find("mwnull"), std::string::npos) << r.out << r.err;
}

} // namespace
