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
