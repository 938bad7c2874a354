// SPDX-License-Identifier: MIT
#pragma once
// What the session bus offers to bring the user to a terminal, and whether
// the desktop has notifications paused. Each call waits for its answer only
// until the deadline; they may run on any thread.
#include "platform/posix/Deadline.h"
#include "platform/posix/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw::DesktopCalls {

// Whether `name` has an owner on the session bus now.
bool onBus(const std::string& name, Deadline deadline);

// KWin (KDE Plasma): a script loaded over D-Bus (org.kde.KWin /Scripting)
// that activates the window of the first of `pids` (nearest first) that has
// one, then unloaded. KWin does not say whether it found one.
std::optional<Error> kwinActivate(const std::vector<std::int64_t>& pids, Deadline deadline);

// GNOME Shell's "Window Calls" extension (org.gnome.Shell,
// /org/gnome/Shell/Extensions/Windows).
struct ShellWindow {
    std::uint64_t id = 0;
    std::int64_t pid = 0;
    bool focus = false;
};
// The windows it lists; fails when the extension is not there.
Result<std::vector<ShellWindow>> windowCallsList(Deadline deadline);
std::optional<Error> windowCallsActivate(std::uint64_t id, Deadline deadline);

// Konsole: the window (/Windows/N) holding the session of KONSOLE_DBUS_SESSION
// ("/Sessions/3") on the service of KONSOLE_DBUS_SERVICE makes it its current tab.
std::optional<Error> konsoleShowSession(const std::string& service, const std::string& session,
                                        Deadline deadline);
// Whether that session still exists.
bool konsoleHasSession(const std::string& service, const std::string& session, Deadline deadline);

// GNOME Terminal: its search provider's ActivateResult for the screen of
// GNOME_TERMINAL_SCREEN ("/org/gnome/Terminal/screen/<uuid with _>"), which
// switches its window to that tab and presents the window.
std::optional<Error> gnomeTerminalShowScreen(const std::string& screenPath, std::uint32_t time,
                                             Deadline deadline);
// The screen's identifier for the search provider: the uuid with dashes;
// nullopt when the path is not a screen's.
std::optional<std::string> gnomeTerminalScreenId(const std::string& screenPath);

// Notifications paused: the notification server's "Inhibited" property, a
// paused dunst, or in a GNOME session its "show-banners" turned off. nullopt when nothing
// tells (no notification server and no GNOME setting).
std::optional<bool> doNotDisturb(Deadline deadline);

} // namespace mw::DesktopCalls
