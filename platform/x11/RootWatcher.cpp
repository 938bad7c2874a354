// SPDX-License-Identifier: MIT
#include "platform/x11/RootWatcher.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace mw::x11 {

namespace {
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}
} // namespace

RootWatcher::RootWatcher(QObject* parent) : QObject(parent) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = screen->root;
    activeAtom_ = intern(c, "_NET_ACTIVE_WINDOW");
    desktopAtom_ = intern(c, "_NET_CURRENT_DESKTOP");
    // Add property changes to what this connection already hears from the
    // root window (Qt listens there too; replacing its mask would deafen it).
    auto cookie = xcb_get_window_attributes(c, root_);
    auto* attrs = xcb_get_window_attributes_reply(c, cookie, nullptr);
    const uint32_t mask = (attrs ? attrs->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::free(attrs);
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    QCoreApplication::instance()->installNativeEventFilter(this);
    active_ = true;
}

RootWatcher::~RootWatcher() {
    if (active_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool RootWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* notify = static_cast<xcb_property_notify_event_t*>(message);
    if (notify->window != root_) return false;
    if (notify->atom == activeAtom_)
        emit activeWindowChanged();
    else if (notify->atom == desktopAtom_)
        emit currentDesktopChanged();
    return false; // Qt still sees every event
}

} // namespace mw::x11
