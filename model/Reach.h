// SPDX-License-Identifier: MIT
#pragma once
// Where a click on the pill takes the user, and whether an alert should
// sound. The order of the steps (tmux pane, the terminal's own tab, its
// window; for a remote agent the local ssh terminal and the remote's tmux;
// else the agent's desktop application), what the tooltip and the label say,
// and when to stay quiet. Everything the desktop does goes through a
// Desktop::Means, so tests drive the decisions without a desktop.
#include "core/Status.h"
#include "model/Prefs.h"
#include "platform/desktop/Means.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw::Reach {

// What is known of where a session's agent runs.
struct Where {
    std::optional<Place> place;
    std::optional<std::int64_t> pid; // the agent's process, running on this machine
    std::string origin;              // the remote's ssh destination; empty: this machine
    std::string machine;             // the remote's name as the pill shows it
    bool operator==(const Where&) const = default;
};
// A session's: its place, and its agent's process when it runs here now.
Where whereOf(const Session& session);

// Where a click goes, as found.
struct Destination {
    enum class Kind { nothing, terminal, tmux, desktopApp };
    Kind kind = Kind::nothing;
    std::string tmux;    // the pane as tmux names it ("2:1"), for Kind::tmux
    std::string machine; // a remote machine's name; empty: this one
    std::string hint;    // with nothing: what would make the terminal reachable
    bool operator==(const Destination&) const = default;
};

struct Outcome {
    Destination destination;
    std::vector<std::string> problems; // what stood in the way, for the log
};

// Dry: finds where a click would go without changing anything. Act: goes
// there. Each step is checked against what is live now; all of it stops at
// the deadline.
enum class Mode { dry, act };
Outcome go(const Where& where, Desktop::Means& means, Mode mode, std::uint32_t time,
           Deadline deadline);

// Whether the user looks at the agent now: its terminal's window is the
// active one and, under tmux, its pane is the current pane of the current
// window of a client in that window. nullopt when the desktop cannot tell.
std::optional<bool> looking(const Where& where, Desktop::Means& means, Deadline deadline);

// A terminal's own tab named by a place, when it offers a way to show it.
std::optional<Desktop::Tab> tabOf(const Place& place);

// What the desktop said when an alert came.
struct Surroundings {
    std::optional<bool> looking;
    std::optional<bool> doNotDisturb;
    bool operator==(const Surroundings&) const = default;
};
// Whether the alert's sound plays.
bool audible(const PrefsData& prefs, const Surroundings& surroundings);

// The pill's tooltip line for a click: "Click to go to the terminal", "Click
// to go to tmux 2:1", "Click to go to the terminal on devbox", "Click to
// open Claude", "Click to dismiss" (a finished run with nowhere to go). A
// destination not known yet counts as nowhere.
std::string tooltip(const std::optional<Destination>& destination, HUDState state);
// The same as the done label's tail ("click to go to tmux 2:1"); empty while
// the destination is not known yet.
std::string labelPhrase(const std::optional<Destination>& destination);

} // namespace mw::Reach
