// SPDX-License-Identifier: MIT
// The X11 layer in this process, on a headless X server: Qt's connection,
// atoms, the XEmbed tray check and a window's input region.
#include "XDesktop.h"
#include "platform/x11/Connection.h"
#include "platform/x11/InputRegion.h"

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <gtest/gtest.h>

namespace X11 = mw::X11;
using mwtest::XDesktop;

namespace {

// One desktop and one application object serve the whole suite, so atoms interned or selections
// taken in one test are still there for the next.
class X11Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desk_ = new XDesktop(XDesktop::Options{.compositor = false, .sessionBus = false});
        // On this early return app_ stays null; deleting a null pointer in TearDownTestSuite does
        // nothing.
        if (!desk_->available()) return;
        // The application object binds to one display for the life of the process.
        setenv("DISPLAY", desk_->display().c_str(), 1);
        // Qt picks its platform plugin while the application object is constructed, so this has to
        // be set before that.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QGuiApplication keeps references to argc and argv, so they are static to outlive this
        // function.
        static int argc = 1;
        static char name[] = "tests_x11";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        // The application goes first because its X connection depends on the display that desk_
        // provides.
        delete app_;
        app_ = nullptr;
        delete desk_;
        desk_ = nullptr;
    }
    void SetUp() override { MW_REQUIRE_XDESKTOP(*desk_); }

    static inline XDesktop* desk_ = nullptr;
    static inline QGuiApplication* app_ = nullptr;
};

TEST_F(X11Test, ConnectionAndAtoms) {
    ASSERT_TRUE(X11::available());
    ASSERT_NE(X11::connection(), nullptr);
    const auto active = X11::atom("_NET_ACTIVE_WINDOW");
    EXPECT_NE(active, 0u);
    EXPECT_EQ(X11::atom("_NET_ACTIVE_WINDOW", /*onlyIfExists=*/true), active);
    // Asking only for an existing atom does not create one.
    EXPECT_EQ(X11::atom("MOTHWATCH_TEST_NEVER_INTERNED", true), 0u);
    const auto made = X11::atom("MOTHWATCH_TEST_INTERNED");
    EXPECT_NE(made, 0u);
    EXPECT_EQ(X11::atom("MOTHWATCH_TEST_INTERNED", true), made);
}

TEST_F(X11Test, TrayPresentOnlyWhileATrayHostOwnsTheSelection) {
    EXPECT_FALSE(X11::systemTrayPresent());
    const pid_t tray = desk_->spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                     "request", "--height", "24", "--SetDockType", "true"});
    // A failed spawn short-circuits the wait, so the skip comes at once.
    if (tray <= 0 ||
        !XDesktop::waitUntil([&] { return desk_->selectionOwned("_NET_SYSTEM_TRAY_S0"); }, 15))
        GTEST_SKIP() << "trayer did not start: " << desk_->logOf(tray);
    EXPECT_TRUE(X11::systemTrayPresent());
    desk_->stop(tray);
    // The selection is released only once the server handles the tray's exit, hence polling
    // instead of a single check.
    EXPECT_TRUE(XDesktop::waitUntil([] { return !X11::systemTrayPresent(); }, 10));
}

TEST_F(X11Test, InputRegionAsTheServerHasIt) {
    QWindow window;
    window.setGeometry(100, 100, 300, 120);
    window.show();
    X11::flush();
    // The rectangles are disjoint and in y order (rows 0 to 39, then 44 to 55). X regions are kept
    // as y-sorted bands, so overlapping ones could come back split and fail the exact comparison.
    const std::vector<QRect> rects{{10, 0, 160, 40}, {40, 44, 100, 12}};
    ASSERT_TRUE(X11::setInputRegion(&window, rects));
    EXPECT_EQ(X11::inputRegion(&window), rects);
    // An empty list has to replace the two rectangles set above, not leave them in force.
    ASSERT_TRUE(X11::setInputRegion(&window, {}));
    EXPECT_TRUE(X11::inputRegion(&window).empty());
}

} // namespace
