// SPDX-License-Identifier: MIT
#include "model/Reach.h"

#include "core/Hook.h"
#include "model/Remote.h"
#include "platform/posix/Liveness.h"

#include <charconv>

namespace mw::Reach {

using Desktop::Means;
using Kind = Destination::Kind;

namespace {

// The place a process's environment names (a tmux client's or an ssh's: the
// terminal it runs in), read as the hook reads the agent's.
Place placeOfProcess(Means& means, std::int64_t pid) {
    // A process whose environment can't be read gives an empty Place, the same as one whose
    // environment names nothing, so callers need no separate failure path.
    const auto env = means.environmentOf(pid);
    if (!env) return {};
    // The lookup hands out pointers into env, which therefore has to outlive the placeFrom call. A
    // variable that is not set comes back as nullptr, not as an empty string.
    return Hook::placeFrom([&](const char* name) -> const char* {
               const auto it = env->find(name);
               return it == env->end() ? nullptr : it->second.c_str();
           })
        .value_or(Place{});
}

// Takes the id only when the whole text is a decimal number that fits 32 bits: "123" gives 123,
// while "12a", "0x1a", an empty text and 4294967296 all give 0. Callers read 0 as no window known.
std::uint32_t windowIdOf(const Place& place) {
    const std::string& text = place[Place::windowId];
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

// One of the two variables is enough. A place with only half of them still counts as tmux, so
// tmuxOf then fails and the problem is reported, instead of the search going on with a terminal
// that may not show the pane.
bool inTmux(const Place& place) {
    return !place[Place::tmux].empty() || !place[Place::tmuxPane].empty();
}

// The tmux server and pane of a place, or why they do not read.
struct TmuxPlace {
    // Carries the ssh destination beside the socket: empty for this machine, the session's origin
    // for a remote one.
    Tmux::Server server;
    std::string pane;
};
std::optional<TmuxPlace> tmuxOf(const Place& place, const std::string& destination) {
    const auto socket = Tmux::socketOf(place[Place::tmux]);
    // Both halves must read before anything is asked of tmux; the pane id is checked for its form
    // here because it comes from an environment.
    if (!socket || !Tmux::isPaneId(place[Place::tmuxPane])) return std::nullopt;
    return TmuxPlace{{*socket, destination}, place[Place::tmuxPane]};
}

// The terminal of a place: under tmux the client the user last used (whose
// terminal shows the pane), else the agent's own. nullopt when there is none
// to look for; problems say why.
struct Found {
    Desktop::Terminal terminal;
    // The place whose variables describe the terminal: the agent's own outside tmux, the client's
    // under tmux, and empty when no client is attached.
    Place terminalPlace;
    // Set only once tmux has answered for the pane. goLocal takes its presence to mean that the
    // pane was reached.
    std::optional<std::string> tmuxTarget;
};

// Returns nullopt only for a tmux pane that can't be read or looked up. Outside tmux there is
// always a Found, possibly with neither processes nor a window id, which goLocal then has to
// check.
std::optional<Found> terminalOf(const Place& place, std::optional<std::int64_t> pid, Means& means,
                                Mode mode, Deadline deadline, std::vector<std::string>& problems) {
    Found found;
    found.terminalPlace = place;
    if (inTmux(place)) {
        const auto tmux = tmuxOf(place, "");
        if (!tmux) {
            problems.push_back("the tmux pane it names does not read");
            return std::nullopt;
        }
        auto view = means.tmuxLook(tmux->server, tmux->pane, deadline);
        if (!view) {
            problems.push_back("tmux pane " + tmux->pane + ": " + view.error().message);
            return std::nullopt;
        }
        // Kept before the pane is shown, so a failing tmuxShow adds a problem but the destination
        // still names the pane.
        found.tmuxTarget = view->pane.target();
        const Tmux::Client* client = Tmux::lastUsed(view->clients);
        if (mode == Mode::act) {
            // Runs even with no client attached, then with an empty client name. Dry mode skips
            // it, since it must change nothing.
            auto shown = means.tmuxShow(tmux->server, tmux->pane, client ? client->name : "",
                                        deadline, false);
            if (!shown) problems.push_back("tmux: " + shown.error().message);
        }
        if (!client) {
            problems.push_back("no tmux client is attached");
            // Without a client the place's terminal variables must not be used, or tabOf would
            // find a tab that does not show the pane. The target found above is still returned.
            found.terminalPlace = {};
            return found;
        }
        // The client's terminal, not the one that started tmux.
        found.terminalPlace = placeOfProcess(means, client->pid);
        found.terminal.processes = means.lineage(client->pid);
    } else if (pid) {
        found.terminal.processes = means.lineage(*pid);
        // Only a problem, not an end: the window id in the place may still lead to the window.
        if (found.terminal.processes.empty()) problems.push_back("the agent's process is gone");
    }
    // Read after the branches, so under tmux both values come from the client's environment and
    // match the processes set above.
    found.terminal.x11Window = windowIdOf(found.terminalPlace);
    found.terminal.display = found.terminalPlace[Place::display];
    return found;
}

// The local part of the chain: tmux, tab, window. Fills the destination's
// kind and tmux target when something was reached.
void goLocal(const Place& place, std::optional<std::int64_t> pid, Means& means, Mode mode,
             std::uint32_t time, Deadline deadline, Outcome& out) {
    // On failure the kind stays nothing, which lets go() fall back to the desktop application.
    auto found = terminalOf(place, pid, means, mode, deadline, out.problems);
    if (!found) return;
    // Set first because the later steps change the kind only while it is nothing: a pane that was
    // reached stays the destination even when its tab or window is not found.
    if (found->tmuxTarget) {
        out.destination.kind = Kind::tmux;
        out.destination.tmux = *found->tmuxTarget;
    }
    bool tabReached = false;
    // The tab comes before the window. Acting counts it as reached only if showing it gave no
    // error; dry mode only asks whether it exists.
    if (const auto tab = tabOf(found->terminalPlace)) {
        if (mode == Mode::act) {
            if (auto error = means.showTab(*tab, time, deadline))
                out.problems.push_back("tab: " + error->message);
            else
                tabReached = true;
        } else {
            tabReached = means.tabExists(*tab, deadline);
        }
    }
    const Desktop::Terminal& terminal = found->terminal;
    // With no process and no window id there is nothing to search by. A reached tab is then enough
    // to call the terminal the destination.
    if (terminal.processes.empty() && !terminal.x11Window) {
        if (tabReached && out.destination.kind == Kind::nothing)
            out.destination.kind = Kind::terminal;
        return;
    }
    auto window = means.findWindow(terminal, deadline);
    if (!window) {
        out.problems.push_back(window.error().message);
        // The hint is filled only when neither tmux nor a tab was reached, as tooltip() shows it
        // only for a destination of kind nothing.
        if (out.destination.kind == Kind::nothing) {
            if (tabReached)
                out.destination.kind = Kind::terminal;
            else
                out.destination.hint = means.windowsUnreachable();
        }
        return;
    }
    // A failed activation is logged, but the window was found, so the destination below still
    // counts as the terminal.
    if (mode == Mode::act)
        if (auto error = means.activate(*window, time, deadline))
            out.problems.push_back("window: " + error->message);
    if (out.destination.kind == Kind::nothing) out.destination.kind = Kind::terminal;
}

// A remote agent: the local ssh that holds its connection (and, through that
// ssh's own place, its local tmux pane and terminal), then the remote's tmux
// through the same destination. Nothing else of a remote place is used.
void goRemote(const Where& where, Means& means, Mode mode, std::uint32_t time, Deadline deadline,
              Outcome& out) {
    const Place place = where.place.value_or(Place{});
    bool local = false;
    if (const auto connection = ProcessTree::parseSshConnection(place[Place::sshConnection])) {
        if (const auto ssh = means.sshClientOf(*connection)) {
            // The local part gets an Outcome of its own, and only its problems and whether it got
            // anywhere are carried over. Its tmux target belongs to this machine: merged into out,
            // a local "2:1" would read as "go to tmux 2:1 on devbox".
            Outcome inner;
            goLocal(placeOfProcess(means, *ssh), *ssh, means, mode, time, deadline, inner);
            local = inner.destination.kind != Kind::nothing;
            out.problems.insert(out.problems.end(), inner.problems.begin(), inner.problems.end());
        } else {
            out.problems.push_back("no ssh of this machine holds its connection");
        }
    }
    if (inTmux(place)) {
        if (const auto tmux = tmuxOf(place, where.origin)) {
            std::optional<std::string> target;
            if (mode == Mode::act) {
                auto shown = means.tmuxShow(tmux->server, tmux->pane, "", deadline, true);
                // Three results are possible: an error is logged, a success without a view leaves
                // the target unset and logs nothing, and a view gives the target.
                if (shown && *shown) target = (*shown)->pane.target();
                if (!shown)
                    out.problems.push_back("tmux on " + where.machine + ": " +
                                           shown.error().message);
            } else {
                // The dry counterpart of tmuxShow: it finds the same kind of target without moving
                // the remote's tmux.
                auto view = means.tmuxLook(tmux->server, tmux->pane, deadline);
                if (view)
                    target = view->pane.target();
                else
                    out.problems.push_back("tmux on " + where.machine + ": " +
                                           view.error().message);
            }
            // A remote pane that did not answer leaves the kind alone, so the local terminal can
            // still become the destination below.
            if (target) {
                out.destination.kind = Kind::tmux;
                out.destination.tmux = *target;
            }
        } else {
            out.problems.push_back("the remote's tmux pane does not read");
        }
    }
    // The remote pane wins over the local terminal, being the more exact of the two. The machine
    // is named only when something was reached.
    if (local && out.destination.kind == Kind::nothing) out.destination.kind = Kind::terminal;
    if (out.destination.kind != Kind::nothing) out.destination.machine = where.machine;
}

// The words shared by tooltip() and labelPhrase(). The machine is added to terminal and tmux only,
// as in "go to tmux 2:1 on devbox"; the other two kinds return early and never name one.
std::string phrase(const Destination& d) {
    std::string out;
    switch (d.kind) {
    case Kind::terminal:
        out = "go to the terminal";
        break;
    case Kind::tmux:
        out = "go to tmux " + d.tmux;
        break;
    case Kind::desktopApp:
        return "open Claude";
    case Kind::nothing:
        return "dismiss";
    }
    if (!d.machine.empty()) out += " on " + d.machine;
    return out;
}

} // namespace

Where whereOf(const Session& s) {
    Where w;
    w.place = s.place;
    w.origin = s.origin;
    // A remote session leaves here without a pid, so its process is never looked up in this
    // machine's process table.
    if (!s.origin.empty()) {
        w.machine = Remote::machineLabel(s.origin);
        return w;
    }
    // Only a process that runs now, with the start time recorded: a pid the
    // kernel gave to another process since names nothing of the agent's.
    if (const auto agent = judgedByAgent(s) ? recordedAgent(s) : std::nullopt)
        if (Liveness::check(*agent) == Liveness::Verdict::alive) w.pid = agent->pid;
    return w;
}

// The first terminal that matches wins, in the order below. The first three need both an address
// to talk to and an id within it; a kitty window id without its listening address is passed over
// and the later kinds are tried. GNOME Terminal needs only its screen.
std::optional<Desktop::Tab> tabOf(const Place& place) {
    using Tab = Desktop::Tab;
    if (!place[Place::kittyWindowId].empty() && !place[Place::kittyListenOn].empty())
        return Tab{Tab::Kind::kitty, place[Place::kittyListenOn], place[Place::kittyWindowId]};
    if (!place[Place::weztermPane].empty() && !place[Place::weztermSocket].empty())
        return Tab{Tab::Kind::wezterm, place[Place::weztermSocket], place[Place::weztermPane]};
    if (!place[Place::konsoleService].empty() && !place[Place::konsoleSession].empty())
        return Tab{Tab::Kind::konsole, place[Place::konsoleService], place[Place::konsoleSession]};
    if (!place[Place::gnomeTerminalScreen].empty())
        return Tab{Tab::Kind::gnomeTerminal, place[Place::gnomeTerminalScreen], {}};
    return std::nullopt;
}

Outcome go(const Where& where, Means& means, Mode mode, std::uint32_t time, Deadline deadline) {
    Outcome out;
    // The origin alone decides between the remote and the local chain. A local session needs a
    // place or a pid, and either one will do.
    if (!where.origin.empty())
        goRemote(where, means, mode, time, deadline, out);
    else if (where.place || where.pid)
        goLocal(where.place.value_or(Place{}), where.pid, means, mode, time, deadline, out);
    else
        out.problems.push_back("the agent named no place");
    // Noted only when nothing was reached; a chain that got somewhere and ran late is not reported
    // as given up.
    if (out.destination.kind == Kind::nothing && deadline.passed())
        out.problems.push_back("given up after the time allowed");
    // Nowhere to go: the agent's desktop application, where one is installed.
    if (out.destination.kind == Kind::nothing && means.desktopAppInstalled()) {
        // Acting names the application only after it opened without error; on failure the
        // destination keeps kind nothing and its hint. Dry mode takes being installed as enough.
        // The assignment replaces the whole destination, hint included.
        if (mode == Mode::act) {
            if (auto error = means.openDesktopApp())
                out.problems.push_back("desktop app: " + error->message);
            else
                out.destination = {Kind::desktopApp, {}, {}, {}};
        } else {
            out.destination = {Kind::desktopApp, {}, {}, {}};
        }
    }
    return out;
}

namespace {

// Three answers: true or false when the desktop can tell, nullopt when it can't. A terminal with
// nothing to search by is a plain false.
std::optional<bool> windowLooked(const Desktop::Terminal& terminal, Means& means,
                                 Deadline deadline) {
    if (terminal.processes.empty() && !terminal.x11Window) return false;
    auto window = means.findWindow(terminal, deadline);
    if (!window) {
        // A desktop that cannot find windows cannot tell; one that can and
        // finds none shows no such terminal.
        if (!means.windowsUnreachable().empty()) return std::nullopt;
        return false;
    }
    return means.isActive(*window, deadline);
}

// Changes nothing, and unlike terminalOf it does not settle for the client last used: the user may
// be looking at the pane through another one.
std::optional<bool> lookingLocal(const Place& place, std::optional<std::int64_t> pid, Means& means,
                                 Deadline deadline) {
    if (!inTmux(place)) {
        Desktop::Terminal terminal;
        if (pid) terminal.processes = means.lineage(*pid);
        terminal.x11Window = windowIdOf(place);
        terminal.display = place[Place::display];
        return windowLooked(terminal, means, deadline);
    }
    const auto tmux = tmuxOf(place, "");
    if (!tmux) return false;
    auto view = means.tmuxLook(tmux->server, tmux->pane, deadline);
    if (!view) return false; // a pane that is gone is not looked at
    // Checked before the clients because it rules them all out at once: a pane that is not current
    // is on no client's screen.
    if (!view->pane.paneActive || !view->pane.windowActive) return false;
    // Any client on the pane's session whose terminal is the active window.
    bool unknown = false;
    for (const Tmux::Client& client : view->clients) {
        // A client on another session shows that session's windows, not this pane's.
        if (client.session != view->pane.session) continue;
        const Place clientPlace = placeOfProcess(means, client.pid);
        Desktop::Terminal terminal;
        terminal.processes = means.lineage(client.pid);
        terminal.x11Window = windowIdOf(clientPlace);
        terminal.display = clientPlace[Place::display];
        const auto active = windowLooked(terminal, means, deadline);
        // One sure yes settles it, while an unknown is only remembered: unknown then true gives
        // true, false then unknown gives nullopt, and false alone or no client at all gives false.
        if (active == true) return true;
        if (!active) unknown = true;
    }
    if (unknown) return std::nullopt;
    return false;
}

} // namespace

std::optional<bool> looking(const Where& where, Means& means, Deadline deadline) {
    const Place place = where.place.value_or(Place{});
    if (where.origin.empty()) {
        // With neither place nor process there is nothing to judge by, which is not the same as
        // not looking.
        if (!where.place && !where.pid) return std::nullopt;
        return lookingLocal(place, where.pid, means, deadline);
    }
    // A remote agent: the local terminal of its ssh, then its remote pane.
    const auto connection = ProcessTree::parseSshConnection(place[Place::sshConnection]);
    const auto ssh = connection ? means.sshClientOf(*connection) : std::nullopt;
    if (!ssh) return std::nullopt;
    const auto local = lookingLocal(placeOfProcess(means, *ssh), *ssh, means, deadline);
    // The comparison lets false and nullopt through unchanged, so the remote is asked only when
    // the local terminal is known to be in front. Without a remote tmux the local answer is final.
    if (local != true || !inTmux(place)) return local;
    const auto tmux = tmuxOf(place, where.origin);
    if (!tmux) return std::nullopt;
    auto view = means.tmuxLook(tmux->server, tmux->pane, deadline);
    // A remote pane that gives no answer counts as unknown, whereas lookingLocal counts a local
    // one as not looked at.
    if (!view) return std::nullopt;
    return view->pane.paneActive && view->pane.windowActive;
}

// Only a definite true silences the alert. When the desktop could not tell, the optional is empty,
// both comparisons fail and the sound plays.
bool audible(const PrefsData& prefs, const Surroundings& s) {
    if (prefs.silentInDoNotDisturb && s.doNotDisturb == true) return false;
    if (!prefs.alertWhenLooking && s.looking == true) return false;
    return true;
}

std::string tooltip(const std::optional<Destination>& destination, HUDState state) {
    const Destination d = destination.value_or(Destination{});
    // The order matters: a finished run can be dismissed whatever the hint says. For other states
    // the hint comes next, then nothing at all while the destination is unknown, and the general
    // sentence only once it is known to be unreachable.
    if (d.kind == Kind::nothing) {
        if (state == HUDState::done) return "Click to dismiss";
        if (!d.hint.empty()) return d.hint;
        if (!destination) return {};
        return "The agent\u2019s terminal cannot be reached from here";
    }
    std::string text = phrase(d);
    return "Click to " + text;
}

std::string labelPhrase(const std::optional<Destination>& destination) {
    // Unknown gives an empty text here, while a known destination of kind nothing gives "click to
    // dismiss".
    if (!destination) return {};
    return "click to " + phrase(*destination);
}

} // namespace mw::Reach
