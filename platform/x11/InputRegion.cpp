// SPDX-License-Identifier: MIT
#include "platform/x11/InputRegion.h"

#include "platform/x11/Connection.h"

#include <QWindow>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace mw::X11 {

// Tells the X server where a window takes the pointer, and the compositor where to blur behind it.
// Each setter replaces the earlier list whole and flushes at once, since no reply is read that
// would push the request out. True means the request was sent, not that the server accepted it.
// inputRegion waits for the server's answer instead.
bool setInputRegion(QWindow* window, const std::vector<QRect>& rects) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    std::vector<xcb_rectangle_t> xr;
    xr.reserve(rects.size());
    for (const QRect& r : rects) {
        xr.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                      static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())});
    }
    // UNSORTED promises nothing about the order, so callers may pass the rectangles as they come.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(window->winId()), 0, 0,
                         static_cast<uint32_t>(xr.size()), xr.data());
    xcb_flush(c);
    return true;
}

bool setBlurBehind(QWindow* window, const std::vector<QRect>& rects) {
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    const xcb_atom_t blurAtom = atom("_KDE_NET_WM_BLUR_BEHIND_REGION");
    // atom() creates a missing name here, so None means the server gave no answer, not that the
    // compositor lacks blur.
    if (blurAtom == XCB_ATOM_NONE) return false;
    const auto id = static_cast<xcb_window_t>(window->winId());
    // The property is removed, not written empty, because KWin takes an empty one as the whole
    // window.
    if (rects.empty()) {
        xcb_delete_property(c, id, blurAtom);
    } else {
        std::vector<uint32_t> values;
        for (const QRect& r : rects) {
            values.push_back(static_cast<uint32_t>(r.x()));
            values.push_back(static_cast<uint32_t>(r.y()));
            values.push_back(static_cast<uint32_t>(r.width()));
            values.push_back(static_cast<uint32_t>(r.height()));
        }
        // The length counts 32-bit items, not bytes or rectangles: two rectangles give 8.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, blurAtom, XCB_ATOM_CARDINAL, 32,
                            static_cast<uint32_t>(values.size()), values.data());
    }
    xcb_flush(c);
    return true;
}

// An empty result can mean an empty region, but also no X11, no window or no reply.
std::vector<QRect> inputRegion(QWindow* window) {
    std::vector<QRect> result;
    xcb_connection_t* c = connection();
    if (!c || !window) return result;
    auto cookie =
        xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(window->winId()), XCB_SHAPE_SK_INPUT);
    const Reply<xcb_shape_get_rectangles_reply_t> reply(
        xcb_shape_get_rectangles_reply(c, cookie, nullptr));
    if (!reply) return result;
    // Points into the reply's own memory, so the rectangles are copied out before `reply` frees
    // it.
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply.get());
    const int n = xcb_shape_get_rectangles_rectangles_length(reply.get());
    for (int i = 0; i < n; ++i)
        result.emplace_back(r[i].x, r[i].y, r[i].width, r[i].height);
    return result;
}

} // namespace mw::X11
