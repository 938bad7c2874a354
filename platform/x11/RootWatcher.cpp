// SPDX-License-Identifier: MIT
#include "platform/x11/RootWatcher.h"

#include "platform/x11/Connection.h"

#include <QCoreApplication>
#include <xcb/xcb.h>

namespace mw::X11 {

// Turns property changes on the X root window into Qt signals. The constructor looks up the root
// window and two atoms, asks the server for the root's property events and installs the object as
// a native event filter. The filter compares incoming events with those saved ids and emits the
// matching signal. Without a connection the constructor returns early, so active_ stays false and
// the destructor has no filter to remove.
RootWatcher::RootWatcher(QObject* parent) : QObject(parent) {
    xcb_connection_t* c = connection();
    if (!c) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = screen->root;
    activeAtom_ = atom("_NET_ACTIVE_WINDOW");
    desktopAtom_ = atom("_NET_CURRENT_DESKTOP");
    // Add property changes to what this connection already hears from the
    // root window (Qt listens there too; replacing its mask would deafen it).
    auto cookie = xcb_get_window_attributes(c, root_);
    const Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, cookie, nullptr));
    const uint32_t mask = (attrs ? attrs->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    // No reply is awaited after the change, so the flush is what sends it to the server.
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
    // The top bit marks events sent with SendEvent: 0x9c and 0x1c both give 28, PropertyNotify.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* notify = static_cast<xcb_property_notify_event_t*>(message);
    if (notify->window != root_) return false;
    if (notify->atom == activeAtom_)
        emit activeWindowChanged();
    else if (notify->atom == desktopAtom_)
        emit currentDesktopChanged();
    return false; // Qt still sees every event
}

} // namespace mw::X11
