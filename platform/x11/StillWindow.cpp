// SPDX-License-Identifier: MIT
#include "platform/x11/StillWindow.h"

#include "platform/x11/Connection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace mw::X11 {

namespace {

// Shows one fixed picture as a window of its own: the picture is uploaded into a pixmap that
// serves as the window's background, so the X server repaints it without the program handling
// expose events. The constructor runs the whole sequence from visual to map; afterwards only the
// opacity changes, through a property that the compositor reads. Without a connection or an alpha
// visual no window is made.
xcb_screen_t* firstScreen(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

// The first TrueColor visual of depth 32 (the compositor's alpha visual).
xcb_visualid_t argbVisual(xcb_screen_t* screen) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != 32) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
    }
    return 0;
}

// Looked up once and kept, so it must not be called before there is a connection: atom() would
// give 0 and that would stay. Both callers test the connection first.
xcb_atom_t opacityAtom() {
    static const xcb_atom_t a = atom("_NET_WM_WINDOW_OPACITY");
    return a;
}

// 0.5 becomes 2147483648 and 1 becomes 0xffffffff; values outside 0 to 1 are clamped first.
std::uint32_t toCardinal(double opacity) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 0xffffffffu));
}

} // namespace

StillWindow::StillWindow(const QRect& rect, const QImage& picture, const char* title,
                         double opacity) {
    xcb_connection_t* c = connection();
    // The pixels are copied to the server unconverted, so size and format must already match.
    if (!c || rect.isEmpty() || picture.size() != rect.size() ||
        picture.format() != QImage::Format_ARGB32_Premultiplied)
        return;
    xcb_screen_t* screen = firstScreen(c);
    const xcb_visualid_t visual = argbVisual(screen);
    if (!visual) return;

    const auto width = static_cast<std::uint16_t>(rect.width());
    const auto height = static_cast<std::uint16_t>(rect.height());
    colormap_ = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, screen->root, visual);
    pixmap_ = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pixmap_, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap_, 0, nullptr);
    // In rows that fit a request: the server's limit is in 4-byte units.
    const std::size_t rowBytes = std::size_t(width) * 4;
    const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
    // With a limit of 65535 units, maxBytes is 262140 - 64 = 262076; the 64 leave room for the
    // request's header. A picture 400 wide has rows of 1600 bytes, so 163 fit, and a height of 400
    // goes in steps of 163, 163 and 74. The minimum of 1 keeps the loop moving.
    const int rowsPerRequest = std::max<int>(1, int(maxBytes / rowBytes));
    for (int y = 0; y < height; y += rowsPerRequest) {
        const int rows = std::min<int>(rowsPerRequest, height - y);
        std::vector<std::uint8_t> data(rowBytes * std::size_t(rows));
        for (int r = 0; r < rows; ++r)
            std::memcpy(data.data() + rowBytes * std::size_t(r), picture.constScanLine(y + r),
                        rowBytes);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc, width,
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 32,
                      static_cast<std::uint32_t>(data.size()), data.data());
    }
    xcb_free_gc(c, gc);

    window_ = xcb_generate_id(c);
    // The values follow the order of the mask's bits, as the protocol demands. Border pixel and
    // colormap are given because a depth of 32 can differ from the root's, and the server would
    // then answer BadMatch. Override redirect keeps the window manager from placing or framing the
    // window.
    const std::uint32_t values[] = {pixmap_, 0, 1, colormap_};
    xcb_create_window(c, 32, window_, screen->root, static_cast<std::int16_t>(rect.x()),
                      static_cast<std::int16_t>(rect.y()), width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                          XCB_CW_COLORMAP,
                      values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    // WM_CLASS holds two strings, instance and class, each ended by a zero: 10 + 10 = 20 bytes,
    // which sizeof counts in full.
    const char wmClass[] = "mothwatch\0mothwatch";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    // No input anywhere, set before the map, when the compositor reads it.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         window_, 0, 0, 0, nullptr);
    opacity_ = toCardinal(opacity);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, opacityAtom(), XCB_ATOM_CARDINAL, 32, 1,
                        &opacity_);
    xcb_map_window(c, window_);
    xcb_flush(c);
}

StillWindow::~StillWindow() {
    xcb_connection_t* c = connection();
    if (!c) return;
    if (window_) xcb_destroy_window(c, window_);
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    if (colormap_) xcb_free_colormap(c, colormap_);
    xcb_flush(c);
}

// Compares the converted values, so a step too small to change the property sends nothing. The
// request is only queued here and leaves with the connection's next flush.
void StillWindow::setOpacity(double opacity) {
    xcb_connection_t* c = connection();
    const std::uint32_t value = toCardinal(opacity);
    if (!c || !window_ || value == opacity_) return;
    opacity_ = value;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, opacityAtom(), XCB_ATOM_CARDINAL, 32, 1,
                        &opacity_);
}

} // namespace mw::X11
