// SPDX-License-Identifier: MIT
#pragma once
// Everything the desktop offers to bring the user to an agent's terminal,
// behind one interface: tmux, the processes of this user, a terminal's own
// tabs, the window system, the agent's desktop application, and whether
// notifications are paused. systemMeans() gives this desktop's; tests of
// the decisions above it give their own.
#include "platform/posix/Deadline.h"
#include "platform/posix/ProcessTree.h"
#include "platform/posix/Result.h"
#include "platform/tmux/Tmux.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mw::Desktop {

// A terminal to bring forward: its processes nearest first (the agent's or
// the tmux client's line of ancestors) and the X11 window it named itself
// (WINDOWID) on `display`, when it did.
struct Terminal {
    std::vector<std::int64_t> processes;
    std::uint32_t x11Window = 0;
    std::string display;
};

// The window a desktop found for a terminal.
struct Window {
    enum class System { x11, sway, hyprland, kwin, gnomeShell };
    System system = System::x11;
    std::uint64_t id = 0;                // X window, sway container, GNOME Shell window
    std::string address;                 // Hyprland's
    std::vector<std::int64_t> processes; // KWin activates by process
    bool operator==(const Window&) const = default;
};

// A terminal's own tab or pane.
struct Tab {
    enum class Kind { kitty, wezterm, konsole, gnomeTerminal };
    Kind kind = Kind::kitty;
    std::string where; // kitty: KITTY_LISTEN_ON; WezTerm: its socket; Konsole: its service;
                       // GNOME Terminal: GNOME_TERMINAL_SCREEN
    std::string which; // kitty: KITTY_WINDOW_ID; WezTerm: WEZTERM_PANE; Konsole: the session
    bool operator==(const Tab&) const = default;
};

class Means {
  public:
    virtual ~Means() = default;

    virtual Result<Tmux::View> tmuxLook(const Tmux::Server& server, const std::string& pane,
                                        Deadline deadline) = 0;
    virtual Result<std::optional<Tmux::View>> tmuxShow(const Tmux::Server& server,
                                                       const std::string& pane,
                                                       const std::string& client, Deadline deadline,
                                                       bool report) = 0;

    virtual std::vector<std::int64_t> lineage(std::int64_t pid) = 0;
    virtual std::optional<std::map<std::string, std::string>> environmentOf(std::int64_t pid) = 0;
    virtual std::optional<std::int64_t> sshClientOf(const ProcessTree::SshConnection& c) = 0;

    // Whether the tab still exists, as far as the terminal tells without acting.
    virtual bool tabExists(const Tab& tab, Deadline deadline) = 0;
    virtual std::optional<Error> showTab(const Tab& tab, std::uint32_t time, Deadline deadline) = 0;

    virtual Result<Window> findWindow(const Terminal& terminal, Deadline deadline) = 0;
    // `time`: the click's X server time (0: now).
    virtual std::optional<Error> activate(const Window& window, std::uint32_t time,
                                          Deadline deadline) = 0;
    // nullopt when this desktop cannot tell.
    virtual std::optional<bool> isActive(const Window& window, Deadline deadline) = 0;
    // Why windows of this desktop cannot be brought forward, in the user's
    // words; empty when they can.
    virtual std::string windowsUnreachable() = 0;

    virtual bool desktopAppInstalled() = 0;
    virtual std::optional<Error> openDesktopApp() = 0;

    virtual std::optional<bool> doNotDisturb(Deadline deadline) = 0;
};

// The desktop session as its environment names it.
struct Session {
    std::string display;        // DISPLAY
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string swaySock;       // SWAYSOCK
    std::string hyprland;       // HYPRLAND_INSTANCE_SIGNATURE
    std::string currentDesktop; // XDG_CURRENT_DESKTOP
    static Session fromEnvironment();
};

// Which window system brings a window forward in a session: the
// compositor's own means where it has them, else the X server's window
// manager (X11 windows under XWayland too).
enum class WindowSystem { sway, hyprland, kwin, gnomeShell, x11, none };
WindowSystem windowSystemOf(const Session& session);

// Whether two DISPLAY values name the same X server (":0" and ":0.0" do).
bool sameDisplay(std::string_view a, std::string_view b);

// This desktop's means; `desktopAppId` names the agent's desktop application.
std::unique_ptr<Means> systemMeans(std::string desktopAppId);

} // namespace mw::Desktop
