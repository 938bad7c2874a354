// SPDX-License-Identifier: MIT
// The X11 layer in this process, on a headless X server: Qt's connection,
// atoms, the XEmbed tray (its presence, colours and what it embeds our
// windows in) and a window's input region.
#include "desktop/XDesktop.h"
#include "platform/x11/Connection.h"
#include "platform/x11/InputRegion.h"
#include "platform/x11/Tray.h"

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>
#include <xcb/xcb.h>

namespace X11 = mw::X11;
using mwtest::XDesktop;

namespace {

class X11Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desk_ = new XDesktop(XDesktop::Options{.compositor = false, .sessionBus = false});
        if (!desk_->available()) return;
        // The application object binds to one display for the life of the process.
        setenv("DISPLAY", desk_->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "tests_x11";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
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
    if (tray <= 0 ||
        !XDesktop::waitUntil([&] { return desk_->selectionOwned("_NET_SYSTEM_TRAY_S0"); }, 15))
        GTEST_SKIP() << "trayer did not start: " << desk_->logOf(tray);
    EXPECT_TRUE(X11::systemTrayPresent());
    desk_->stop(tray);
    EXPECT_TRUE(XDesktop::waitUntil([] { return !X11::systemTrayPresent(); }, 10));
}

// A tray from another client: it owns the tray selection, names the colour
// for its icons and takes one of our windows into a window of its own,
// painted in the panel's colour.
TEST_F(X11Test, WhatATrayTellsAboutItsPanel) {
    EXPECT_FALSE(X11::systemTrayForeground());
    xcb_connection_t* c = xcb_connect(desk_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto intern = [&](const char* name) {
        X11::Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    const xcb_window_t manager = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, manager, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t colors = intern("_NET_SYSTEM_TRAY_COLORS");
    auto setColors = [&](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        std::vector<std::uint32_t> v(12, 0);
        v[0] = r, v[1] = g, v[2] = b; // 16 bits a channel
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, manager, colors, XCB_ATOM_CARDINAL, 32, 12,
                            v.data());
        xcb_flush(c);
    };
    setColors(0x1010, 0x8080, 0xffff);
    xcb_set_selection_owner(c, manager, intern("_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
    // Out of the window manager's hands, as a panel's own windows are.
    const std::uint32_t panel = 0x203040, embedderValues[] = {panel, 1};
    const xcb_window_t embedder = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, embedder, screen->root, 10, 10, 30, 30, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, embedderValues);
    xcb_map_window(c, embedder);
    xcb_flush(c);
    ASSERT_TRUE(XDesktop::waitUntil([] { return X11::systemTrayPresent(); }, 5));

    X11::TrayWatcher watcher;
    ASSERT_TRUE(watcher.active());
    std::vector<quint32> embedded;
    int colorChanges = 0;
    QObject::connect(&watcher, &X11::TrayWatcher::embedded,
                     [&](quint32 window) { embedded.push_back(window); });
    QObject::connect(&watcher, &X11::TrayWatcher::trayColorsChanged, [&] { ++colorChanges; });
    EXPECT_EQ(X11::systemTrayForeground(), QColor(0x10, 0x80, 0xff));
    setColors(0xf0f0, 0xf0f0, 0xf0f0);
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return colorChanges > 0;
        },
        5));
    EXPECT_EQ(X11::systemTrayForeground(), QColor(0xf0, 0xf0, 0xf0));

    // Our icon window (unmanaged, as Qt's tray icon is): not embedded yet,
    // then taken into the tray's window.
    QWindow icon;
    icon.setFlags(Qt::Window | Qt::BypassWindowManagerHint);
    icon.setGeometry(300, 300, 20, 20);
    icon.show();
    X11::flush();
    const auto id = static_cast<std::uint32_t>(icon.winId());
    EXPECT_TRUE(X11::embedderImage(id).isNull());
    xcb_reparent_window(c, id, embedder, 5, 5);
    xcb_flush(c);
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return std::find(embedded.begin(), embedded.end(), id) != embedded.end();
        },
        5));
    QImage picture;
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            picture = X11::embedderImage(id);
            return !picture.isNull() && picture.pixel(0, 0) == QColor(QRgb(panel)).rgb();
        },
        5));
    ASSERT_EQ(picture.size(), QSize(30, 30));
    EXPECT_EQ(picture.pixel(29, 29), QColor(QRgb(panel)).rgb());
    xcb_disconnect(c);
}

TEST_F(X11Test, InputRegionAsTheServerHasIt) {
    QWindow window;
    window.setGeometry(100, 100, 300, 120);
    window.show();
    X11::flush();
    const std::vector<QRect> rects{{10, 0, 160, 40}, {40, 44, 100, 12}};
    ASSERT_TRUE(X11::setInputRegion(&window, rects));
    EXPECT_EQ(X11::inputRegion(&window), rects);
    ASSERT_TRUE(X11::setInputRegion(&window, {}));
    EXPECT_TRUE(X11::inputRegion(&window).empty());
}

} // namespace
