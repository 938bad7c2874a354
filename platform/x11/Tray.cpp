// SPDX-License-Identifier: MIT
#include "platform/x11/Tray.h"

#include "platform/x11/Connection.h"

#include <QCoreApplication>
#include <xcb/xcb.h>

namespace mw::X11 {

namespace {

// A 16-bit colour channel of the tray's colours, to 0..255.
int channel(std::uint32_t value) {
    // Keeps the high byte of the low 16 bits: 0xffff gives 255, 0x8000 gives 128.
    return static_cast<int>((value & 0xffff) >> 8);
}

} // namespace

std::optional<QColor> systemTrayForeground() {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    const xcb_window_t manager = systemTrayManager();
    const xcb_atom_t colors = atom("_NET_SYSTEM_TRAY_COLORS", /*onlyIfExists=*/true);
    if (manager == XCB_WINDOW_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    // The length of 12 counts 32-bit units, so up to 48 bytes come back; the first three units are
    // the red, green and blue read below.
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, manager, colors, XCB_ATOM_CARDINAL, 0, 12), &error));
    std::free(error); // the manager may be gone already
    // This length is in bytes: three 32-bit values need 12. Another format would make the cast
    // below misread the data.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 12)
        return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return QColor(channel(v[0]), channel(v[1]), channel(v[2]));
}

QImage embedderImage(std::uint32_t icon) {
    xcb_connection_t* c = connection();
    if (!c || icon == XCB_WINDOW_NONE) return {};
    xcb_generic_error_t* error = nullptr;
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, icon), &error));
    std::free(error);
    // A top-level window has the root as its parent, and the root itself has none; neither has an
    // embedder to picture.
    if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root) return {};
    const xcb_window_t parent = tree->parent;
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, parent), &error));
    std::free(error);
    // The depth must match the pixel layout assumed below, and an empty window has no pixels to
    // ask for.
    if (!geometry || geometry->depth != 24 || geometry->width == 0 || geometry->height == 0)
        return {};
    const Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, parent, 0, 0,
                                          geometry->width, geometry->height, ~0u),
                            &error));
    std::free(error); // not viewable: no picture
    // The length test below also rules out other pixel sizes and row padding: a 22 by 22 window
    // must give exactly 22 * 22 * 4 = 1936 bytes.
    const int w = geometry->width, h = geometry->height;
    // Depth 24 at 32 bits per pixel in the client's byte order: B, G, R, X.
    if (!image || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        xcb_get_image_data_length(image.get()) != w * h * 4)
        return {};
    // This QImage constructor borrows the reply's buffer, which is freed on return, so copy() is
    // needed to give the result its own pixels.
    return QImage(xcb_get_image_data(image.get()), w, h, w * 4, QImage::Format_RGB32).copy();
}

TrayWatcher::TrayWatcher(QObject* parent) : QObject(parent) {
    xcb_connection_t* c = connection();
    if (!c) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    colorsAtom_ = atom("_NET_SYSTEM_TRAY_COLORS");
    // With no tray yet, manager_ stays 0, and the reparent branch of the filter looks again later.
    watchManager();
    QCoreApplication::instance()->installNativeEventFilter(this);
    active_ = true;
}

TrayWatcher::~TrayWatcher() {
    if (active_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayWatcher::watchManager() {
    const xcb_window_t manager = systemTrayManager();
    // Called after each embedding, so an unchanged manager returns here without another request to
    // the server.
    if (manager == manager_) return;
    // Stored even when there is no tray, so that events from the former manager's window stop
    // matching.
    manager_ = manager;
    if (manager == XCB_WINDOW_NONE) return;
    // Our own mask on the tray's window: other clients' are their own.
    xcb_connection_t* c = connection();
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, manager, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
}

bool TrayWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // Masks off the SendEvent bit, so 0x95 and 0x15 both reach the ReparentNotify case (21).
    switch (event->response_type & 0x7f) {
    case XCB_REPARENT_NOTIFY: {
        auto* notify = static_cast<xcb_reparent_notify_event_t*>(message);
        // A move back to the root means the window has left its embedder, which is not reported.
        if (notify->parent != root_) {
            watchManager(); // a tray that took the icon in may be a new one
            emit embedded(notify->window);
        }
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto* notify = static_cast<xcb_property_notify_event_t*>(message);
        // While manager_ is 0 there is no tray, and the test for it keeps a zero window id from
        // counting as a match.
        if (notify->window == manager_ && manager_ != 0 && notify->atom == colorsAtom_)
            emit trayColorsChanged();
        break;
    }
    default:
        break;
    }
    return false; // Qt still sees every event
}

} // namespace mw::X11
