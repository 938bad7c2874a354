// SPDX-License-Identifier: MIT
#include "platform/x11/InputRegion.h"

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace mw::x11 {

namespace {
xcb_connection_t* connection() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}
} // namespace

bool available() {
    return connection() != nullptr;
}

bool setInputRegion(QWindow* window, const std::vector<QRect>& rects) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    std::vector<xcb_rectangle_t> xr;
    xr.reserve(rects.size());
    for (const QRect& r : rects) {
        xr.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                      static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())});
    }
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(window->winId()), 0, 0,
                         static_cast<uint32_t>(xr.size()), xr.data());
    xcb_flush(c);
    return true;
}

bool setBlurBehind(QWindow* window, const std::vector<QRect>& rects) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    static const char name[] = "_KDE_NET_WM_BLUR_BEHIND_REGION";
    auto cookie = xcb_intern_atom(c, 0, sizeof name - 1, name);
    auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return false;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (rects.empty()) {
        xcb_delete_property(c, id, atom);
    } else {
        std::vector<uint32_t> values;
        for (const QRect& r : rects) {
            values.push_back(static_cast<uint32_t>(r.x()));
            values.push_back(static_cast<uint32_t>(r.y()));
            values.push_back(static_cast<uint32_t>(r.width()));
            values.push_back(static_cast<uint32_t>(r.height()));
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom, XCB_ATOM_CARDINAL, 32,
                            static_cast<uint32_t>(values.size()), values.data());
    }
    xcb_flush(c);
    return true;
}

std::vector<QRect> inputRegion(QWindow* window) {
    std::vector<QRect> result;
    xcb_connection_t* c = connection();
    if (!c || !window) return result;
    auto cookie =
        xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(window->winId()), XCB_SHAPE_SK_INPUT);
    auto* reply = xcb_shape_get_rectangles_reply(c, cookie, nullptr);
    if (!reply) return result;
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
    const int n = xcb_shape_get_rectangles_rectangles_length(reply);
    for (int i = 0; i < n; ++i)
        result.emplace_back(r[i].x, r[i].y, r[i].width, r[i].height);
    std::free(reply);
    return result;
}

} // namespace mw::x11
