// SPDX-License-Identifier: MIT
#pragma once
// The application's connection to the X server (Qt's own, on the xcb
// platform) and the small requests made on it. Everything that speaks X11
// lives in platform/x11; the rest of the program calls these.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

struct xcb_connection_t;

namespace mw::X11 {

// An xcb reply, which the caller owns and which is released with free().
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// Qt's X connection; null when the application does not run on X11 (or no
// application object exists yet).
xcb_connection_t* connection();

// True when the application runs on X11 (the xcb platform).
bool available();

// The atom named `name`; 0 (None) without a connection, when the server
// does not answer, or with `onlyIfExists` when the server has no such atom.
std::uint32_t atom(std::string_view name, bool onlyIfExists = false);

// Sends the requests queued on the connection now. Nothing without X11.
void flush();

// The window of the XEmbed system tray that owns the tray selection of the
// first screen (_NET_SYSTEM_TRAY_S0); 0 without one or without X11.
std::uint32_t systemTrayManager();
// Whether there is such a tray.
bool systemTrayPresent();

} // namespace mw::X11
