// SPDX-License-Identifier: MIT
#include "platform/x11/Connection.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

namespace mw::X11 {

// Borrows the xcb connection of the running Qt application and makes small requests on it. The
// other functions ask for it afresh and keep no copy, and without one they report None or false,
// or do nothing. atom() and systemTrayManager() block until the server answers.
xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool available() {
    return connection() != nullptr;
}

std::uint32_t atom(std::string_view name, bool onlyIfExists) {
    xcb_connection_t* c = connection();
    if (!c) return XCB_ATOM_NONE;
    const auto cookie = xcb_intern_atom(c, onlyIfExists ? 1 : 0,
                                        static_cast<std::uint16_t>(name.size()), name.data());
    // The null error pointer makes xcb discard an error; the reply is then null and the result
    // None.
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void flush() {
    if (xcb_connection_t* c = connection()) xcb_flush(c);
}

std::uint32_t systemTrayManager() {
    xcb_connection_t* c = connection();
    if (!c) return XCB_WINDOW_NONE;
    // A tray must have created this atom to own the selection, so a missing atom already means no
    // tray.
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0", /*onlyIfExists=*/true);
    if (selection == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
}

bool systemTrayPresent() {
    return systemTrayManager() != XCB_WINDOW_NONE;
}

} // namespace mw::X11
