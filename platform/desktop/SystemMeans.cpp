// SPDX-License-Identifier: MIT
// This desktop's means of reaching a terminal: each backend where it lives
// (tmux, /proc, the compositors' sockets, the X server, the session bus),
// chosen by the session's environment.
#include "platform/dbus/DesktopCalls.h"
#include "platform/desktop/Means.h"
#include "platform/posix/Process.h"
#include "platform/wayland/Hyprland.h"
#include "platform/wayland/Sway.h"
#include "platform/x11/Windows.h"
#include "platform/xdg/DesktopApp.h"

#include <QString>
#include <QStringList>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sys/stat.h>

namespace mw::Desktop {

namespace {

// The window of the first of `pids` (nearest first) that has one, in a
// compositor's list of windows and their clients' processes.
template <typename W>
const W* windowOf(const std::vector<W>& windows, const std::vector<std::int64_t>& pids) {
    // The processes form the outer loop, so the nearest one with a window wins whatever order the
    // compositor lists windows in. With pids {40, 30, 10} and windows owned by 10 and 30, the
    // window of 30 is returned. Swapping the loops would let list order decide.
    for (std::int64_t pid : pids)
        for (const W& w : windows)
            if (w.pid == pid) return &w;
    // Also the answer for an empty list on either side. A non-null result points into `windows`,
    // so the caller's vector must outlive it.
    return nullptr;
}

// An unset variable and an empty one both come back as "", so callers test only for emptiness.
// Building a std::string from getenv's null pointer would be undefined behaviour.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Looks only at the file system: a true result says that a socket node is there, not that a
// program still listens on it. stat follows links, so a link to a socket passes.
bool isSocket(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Accepts 1 to 11 ASCII digits and nothing else. "-1" or "7 or x" fails, so text put into a
// command line below can be neither an option nor a longer match expression.
bool digits(std::string_view text) {
    return !text.empty() && text.size() < 12 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// XDG_CURRENT_DESKTOP is a colon-separated list, compared entry by entry: "ubuntu:GNOME" contains
// "gnome", while "GNOME-Classic" alone does not.
bool hasDesktop(const Session& session, const char* name) {
    return QString::fromStdString(session.currentDesktop)
        .split(QLatin1Char(':'))
        .contains(QString::fromLatin1(name), Qt::CaseInsensitive);
}

// kitty's remote control address as a path to check: "unix:/run/kitty" gives
// "/run/kitty"; abstract sockets and TCP addresses cannot be checked.
std::optional<std::string> kittySocketPath(const std::string& listenOn) {
    // nullopt means "cannot be checked", not "absent", and tabExists lets it pass. A bare "unix:"
    // gives an empty path instead, which isSocket refuses.
    if (!listenOn.starts_with("unix:") || listenOn.starts_with("unix:@")) return std::nullopt;
    return listenOn.substr(5);
}

// The session is read once, at construction, and decides where findWindow searches. activate and
// isActive go by the tag inside the Window instead, because a search in a GNOME Shell session can
// end with an X11 window.
class SystemMeans final : public Means {
  public:
    explicit SystemMeans(std::string desktopAppId)
        : appId_(std::move(desktopAppId)), session_(Session::fromEnvironment()),
          system_(windowSystemOf(session_)) {}

    Result<Tmux::View> tmuxLook(const Tmux::Server& server, const std::string& pane,
                                Deadline deadline) override {
        return Tmux::look(server, pane, deadline);
    }
    Result<std::optional<Tmux::View>> tmuxShow(const Tmux::Server& server, const std::string& pane,
                                               const std::string& client, Deadline deadline,
                                               bool report) override {
        return Tmux::show(server, pane, client, deadline, report);
    }

    std::vector<std::int64_t> lineage(std::int64_t pid) override {
        return ProcessTree::lineage(pid);
    }
    std::optional<std::map<std::string, std::string>> environmentOf(std::int64_t pid) override {
        return ProcessTree::environmentOf(pid);
    }
    std::optional<std::int64_t> sshClientOf(const ProcessTree::SshConnection& c) override {
        return ProcessTree::sshClientOf(c);
    }

    // Gathers evidence without moving focus or running a command. How strong it is differs by
    // kind, so showTab can still fail after a true result.
    bool tabExists(const Tab& tab, Deadline deadline) override {
        switch (tab.kind) {
        case Tab::Kind::kitty: {
            const auto path = kittySocketPath(tab.where);
            // For "unix:/run/kitty" both the id and the socket node must hold up. For a TCP or
            // abstract address the id's form is the only test.
            return digits(tab.which) && (!path || isSocket(*path));
        }
        case Tab::Kind::wezterm:
            // The pane itself is not looked up: a closed pane still passes while the socket node
            // remains.
            return digits(tab.which) && isSocket(tab.where);
        case Tab::Kind::konsole:
            return DesktopCalls::konsoleHasSession(tab.where, tab.which, deadline);
        case Tab::Kind::gnomeTerminal:
            // The screen value is tested first, so the bus is asked only when that value yields an
            // id. The bus check then covers the terminal's service, not this one screen.
            return DesktopCalls::gnomeTerminalScreenId(tab.where) &&
                   DesktopCalls::onBus("org.gnome.Terminal", deadline);
        }
        // Reached only by a value outside the enumeration, as each case returns. Leaving out a
        // default label lets the compiler warn when a new kind is not handled.
        return false;
    }

    // nullopt means success. Only GNOME Terminal's call takes `time`; the other kinds ignore it.
    std::optional<Error> showTab(const Tab& tab, std::uint32_t time, Deadline deadline) override {
        switch (tab.kind) {
        case Tab::Kind::kitty:
            // Checked again because showTab may be called without tabExists, and the id becomes
            // part of the match expression "id:7".
            if (!digits(tab.which)) return Error{"not a kitty window id", EINVAL};
            // kitty's own remote control, which the user turns on in kitty.conf.
            return run(
                {"kitty", "@", "--to", tab.where, "focus-window", "--match", "id:" + tab.which}, {},
                deadline);
        case Tab::Kind::wezterm:
            if (!digits(tab.which)) return Error{"not a WezTerm pane id", EINVAL};
            // The pane id goes in the arguments, while the WezTerm instance is chosen through the
            // child's environment.
            return run({"wezterm", "cli", "activate-pane", "--pane-id", tab.which},
                       {{"WEZTERM_UNIX_SOCKET", tab.where}}, deadline);
        case Tab::Kind::konsole:
            return DesktopCalls::konsoleShowSession(tab.where, tab.which, deadline);
        case Tab::Kind::gnomeTerminal:
            return DesktopCalls::gnomeTerminalShowScreen(tab.where, time, deadline);
        }
        return Error{"no such kind of tab", EINVAL};
    }

    // The returned tag tells activate and isActive which backend understands the handle: a numeric
    // id, Hyprland's address or KWin's process list. A failed query passes on its own error;
    // ENOENT means that the search ran and had nothing to offer.
    Result<Window> findWindow(const Terminal& terminal, Deadline deadline) override {
        switch (system_) {
        case WindowSystem::sway: {
            auto windows = Sway::windows(session_.swaySock, deadline);
            if (!windows) return windows.error();
            // `w` points into `windows`, which ends with this case, so the id is copied out before
            // returning.
            if (auto w = windowOf(*windows, terminal.processes))
                return Window{Window::System::sway, static_cast<std::uint64_t>(w->id), {}, {}};
            return Error{"sway has no window of the terminal", ENOENT};
        }
        case WindowSystem::hyprland: {
            const auto socket = Hyprland::socketOf(session_.hyprland);
            if (!socket) return Error{"Hyprland's socket is not there", ENOENT};
            auto windows = Hyprland::windows(*socket, deadline);
            if (!windows) return windows.error();
            // Hyprland's handle is the address, so `id` stays 0 and must not be used for this
            // system.
            if (auto w = windowOf(*windows, terminal.processes))
                return Window{Window::System::hyprland, 0, w->address, {}};
            return Error{"Hyprland has no window of the terminal", ENOENT};
        }
        case WindowSystem::kwin:
            // KWin's scripts see every window, but answer nothing: the script
            // looks for the processes itself.
            if (terminal.processes.empty()) return Error{"no process of the terminal", ENOENT};
            // Success here does not prove that a window exists; the search happens only when
            // activate runs the script.
            return Window{Window::System::kwin, 0, {}, terminal.processes};
        case WindowSystem::gnomeShell:
            // Only a missing list leads on to the X11 search. A list that arrives without a match
            // ends in ENOENT below.
            if (auto windows = DesktopCalls::windowCallsList(deadline)) {
                for (std::int64_t pid : terminal.processes)
                    for (const auto& w : *windows)
                        if (w.pid == pid) return Window{Window::System::gnomeShell, w.id, {}, {}};
                return Error{"GNOME Shell has no window of the terminal", ENOENT};
            }
            // Without the extension, X11 windows still answer through XWayland.
            return findX11(terminal, deadline);
        case WindowSystem::x11:
            return findX11(terminal, deadline);
        case WindowSystem::none:
            break;
        }
        return Error{"no window system to ask", ENOTSUP};
    }

    // Switches on window.system, not on system_: a GNOME session that fell back to XWayland hands
    // over an x11 window, which has to go to the X server.
    std::optional<Error> activate(const Window& window, std::uint32_t time,
                                  Deadline deadline) override {
        switch (window.system) {
        case Window::System::sway:
            // Undoes the cast made in findWindow, giving sway back the same signed id.
            return Sway::focus(session_.swaySock, static_cast<std::int64_t>(window.id), deadline);
        case Window::System::hyprland: {
            const auto socket = Hyprland::socketOf(session_.hyprland);
            if (!socket) return Error{"Hyprland's socket is not there", ENOENT};
            return Hyprland::focus(*socket, window.address, deadline);
        }
        case Window::System::kwin:
            return DesktopCalls::kwinActivate(window.processes, deadline);
        case Window::System::gnomeShell:
            return DesktopCalls::windowCallsActivate(window.id, deadline);
        case Window::System::x11: {
            // Each call opens its own connection. Window ids belong to the X server and not to a
            // connection, so one found earlier still names the same window here.
            auto x = X11::Windows::connect(session_.display);
            if (!x) return x.error();
            return x->activate(static_cast<std::uint32_t>(window.id), time, deadline);
        }
        }
        return Error{"no window system to ask", ENOTSUP};
    }

    // nullopt means that the state could not be learned, false that another window or none is
    // active. Callers must keep the two apart.
    std::optional<bool> isActive(const Window& window, Deadline deadline) override {
        switch (window.system) {
        case Window::System::sway: {
            auto windows = Sway::windows(session_.swaySock, deadline);
            if (!windows) return std::nullopt;
            // The first focused entry settles the answer; with none focused, the window is not
            // active.
            for (const auto& w : *windows)
                if (w.focused) return static_cast<std::uint64_t>(w.id) == window.id;
            return false;
        }
        case Window::System::hyprland: {
            const auto socket = Hyprland::socketOf(session_.hyprland);
            if (!socket) return std::nullopt;
            auto active = Hyprland::activeAddress(*socket, deadline);
            if (!active) return std::nullopt;
            return *active == window.address;
        }
        case Window::System::kwin:
            return std::nullopt; // KWin's scripts answer nothing
        case Window::System::gnomeShell: {
            auto windows = DesktopCalls::windowCallsList(deadline);
            if (!windows) return std::nullopt;
            for (const auto& w : *windows)
                if (w.id == window.id) return w.focus;
            // The window is no longer in the list, so it cannot be active.
            return false;
        }
        case Window::System::x11: {
            auto x = X11::Windows::connect(session_.display);
            if (!x) return std::nullopt;
            auto active = x->activeWindow(deadline);
            if (!active) return std::nullopt;
            if (*active == window.id) return true;
            // A window manager may name the frame's client only: compare managed windows.
            if (*active && x->clientOf(*active, deadline) == window.id) return true;
            return false;
        }
        }
        return std::nullopt;
    }

    // The interface passes no deadline here, so the GNOME query sets its own limit of 200 ms. The
    // other window systems are not contacted, and an empty text for them rests on the session's
    // environment alone.
    std::string windowsUnreachable() override {
        if (system_ == WindowSystem::gnomeShell &&
            !DesktopCalls::windowCallsList(Deadline::in(std::chrono::milliseconds(200))))
            return "GNOME brings a terminal forward with the \u201cWindow Calls\u201d extension";
        if (system_ == WindowSystem::none) return "No window system to ask";
        return {};
    }

    bool desktopAppInstalled() override {
        return DesktopApp::commandFor(appId_, DesktopApp::dataDirs()).has_value();
    }
    std::optional<Error> openDesktopApp() override { return DesktopApp::open(appId_); }

    std::optional<bool> doNotDisturb(Deadline deadline) override {
        return DesktopCalls::doNotDisturb(deadline);
    }

  private:
    // Succeeds only on exit status 0. Failure to capture keeps its own error code, while a command
    // that ran and failed reports code 0, since no errno belongs to it.
    static std::optional<Error> run(const std::vector<std::string>& argv,
                                    std::vector<std::pair<std::string, std::string>> extraEnv,
                                    Deadline deadline) {
        auto output = Process::capture(argv, deadline, {.env = std::move(extraEnv)});
        if (!output) return Error{argv[0] + ": " + output.error().message, output.error().code};
        if (output->status != 0) {
            // Keeps the last line of the error output. Trailing newlines must go first, or rfind
            // would hit the final one and erase everything: "a\nno match\n" becomes "a\nno match",
            // then "no match".
            std::string words = output->err;
            while (!words.empty() && (words.back() == '\n' || words.back() == ' '))
                words.pop_back();
            if (const auto nl = words.rfind('\n'); nl != std::string::npos) words.erase(0, nl + 1);
            return Error{argv[0] + ": " + (words.empty() ? "failed" : words), 0};
        }
        return std::nullopt;
    }

    // Tries the window the terminal named, then its processes. The named id counts only on this
    // session's server, because the same number on another display is a different window; a
    // terminal that gave no display is taken to mean this one.
    Result<Window> findX11(const Terminal& terminal, Deadline deadline) {
        if (session_.display.empty()) return Error{"no X server to ask", ENOTSUP};
        auto x = X11::Windows::connect(session_.display);
        if (!x) return x.error();
        // The window the terminal named, on this X server.
        if (terminal.x11Window &&
            (terminal.display.empty() || sameDisplay(terminal.display, session_.display))) {
            // The named id may lie inside a top-level window, so the managed client is what gets
            // returned. If there is none, the process search below still runs.
            if (auto client = x->clientOf(terminal.x11Window, deadline))
                return Window{Window::System::x11, *client, {}, {}};
        }
        if (auto w = x->windowOfProcesses(terminal.processes, deadline))
            return Window{Window::System::x11, *w, {}, {}};
        // An empty search result carries no reason, so the clock separates running out of time
        // from a real absence.
        if (deadline.passed()) return Error{"the X server did not answer in time", ETIMEDOUT};
        return Error{terminal.x11Window ? "window " + std::to_string(terminal.x11Window) +
                                              " is not a top-level window, and no window is the "
                                              "terminal's"
                                        : std::string("no window is the terminal's"),
                     ENOENT};
    }

    std::string appId_;
    Session session_;
    // Must stay declared after session_: members are initialised in declaration order, and the
    // constructor computes this one from session_.
    WindowSystem system_;
};

} // namespace

Session Session::fromEnvironment() {
    // The order must match Session's fields. They are all strings, so a swapped pair would still
    // compile.
    return {env("DISPLAY"), env("WAYLAND_DISPLAY"), env("SWAYSOCK"),
            env("HYPRLAND_INSTANCE_SIGNATURE"), env("XDG_CURRENT_DESKTOP")};
}

// The order of the tests matters, since several variables can be set at once: with SWAYSOCK set
// and DISPLAY ":0" from XWayland, sway is chosen and its native windows can be found too.
WindowSystem windowSystemOf(const Session& session) {
    if (!session.swaySock.empty()) return WindowSystem::sway;
    if (!session.hyprland.empty()) return WindowSystem::hyprland;
    // The desktop's name counts only under Wayland; KDE on plain X11 goes on to x11. An
    // unrecognised Wayland compositor also becomes x11 if DISPLAY is set, otherwise none.
    if (!session.waylandDisplay.empty()) {
        if (hasDesktop(session, "KDE")) return WindowSystem::kwin;
        if (hasDesktop(session, "GNOME")) return WindowSystem::gnomeShell;
    }
    if (!session.display.empty()) return WindowSystem::x11;
    return WindowSystem::none;
}

// An empty name matches nothing, not even another empty one. Hosts are compared as text, so
// "localhost:0" and ":0" count as different.
bool sameDisplay(std::string_view a, std::string_view b) {
    // "host:N.S": the host and the display number matter, not the screen.
    auto server = [](std::string_view d) {
        const auto colon = d.rfind(':');
        if (colon == std::string_view::npos) return d;
        // Searching from the colon leaves dots in the host alone: in "box.lan:10.0" the colon is
        // at 7 and the dot at 10, giving "box.lan:10". Without a screen part `dot` is npos and
        // substr keeps the whole text.
        const auto dot = d.find('.', colon);
        return d.substr(0, dot);
    };
    return !a.empty() && server(a) == server(b);
}

// The environment is read during this call; variables changed afterwards do not affect the
// returned object.
std::unique_ptr<Means> systemMeans(std::string desktopAppId) {
    return std::make_unique<SystemMeans>(std::move(desktopAppId));
}

} // namespace mw::Desktop
