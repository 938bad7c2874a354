// SPDX-License-Identifier: MIT
#pragma once
// The sessions of a remote machine as the local model takes them: decoded from
// one line of its `mothwatch status --follow`, which is untrusted input. Pure
// functions, no display, no I/O.
#include "core/Status.h"
#include "model/Untrusted.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw::Remote {

// At most this many sessions of one remote reach the model.
inline constexpr std::size_t kMaxSessions = Untrusted::kMaxSessions;
// Caps in characters: the project and machine shown together on a chip, and
// the other texts; the task list.
inline constexpr std::size_t kProjectChars = 16;
inline constexpr std::size_t kMachineChars = 12;
inline constexpr std::size_t kTextChars = Untrusted::kTextChars;
inline constexpr std::size_t kMaxTasks = Untrusted::kMaxTasks;
// Clock differences closer than this to the one in use are taken as the same.
inline constexpr double kClockJitter = 2.0;

// What the pill calls the machine: the host of the destination ("ann@devbox"
// gives "devbox"), its first label unless it is a numeric address, capped.
std::string machineLabel(std::string_view destination);

// The id a remote session goes by locally: the destination, a space, the
// remote's id. Destinations hold no white space, so two remotes never share a
// prefix; local ids are the agent's own (UUIDs).
std::string sessionId(std::string_view destination, std::string_view id);

// The local clock minus the remote's, as measured now, in whole seconds. The
// previous value is kept while the measurement stays within kClockJitter of
// it: corrected times then stay exactly the same from line to line, and the
// model's alerts, which compare end times exactly, do not fire again. Whole
// seconds make a corrected time minus the offset give back the remote's own
// time exactly, which the model compares when the offset does change.
double clockOffset(std::optional<double> previous, double remoteNow, double localNow);

// What of a remote agent's place may act here: the SSH connection it came
// over (which can only pick among this machine's own ssh connections) and its
// tmux pane (reached only through the same destination). Its display,
// terminal and sockets name things on the remote, or nothing.
std::optional<Place> remotePlace(const std::optional<Place>& place);

// The remote's sessions from one decoded line, ready for the model: the first
// kMaxSessions in the model's order (needs, working, done; then the latest
// update), bounded as Untrusted::bounded, with local ids, the destination as
// origin, only the remotePlace of their place, no transcript (a path there;
// the remote's feed gives the name it finds in it), projects as "garden ·
// devbox", and every time moved by `offset` seconds.
std::vector<Session> sessions(const StatusLine& line, std::string_view destination, double offset);

// What one live remote gives the model at a time.
struct Batch {
    std::string destination;
    // Counts the link's connections: sessions first seen on a new connection
    // are taken as they are, without alerts, as sessions found at launch are.
    std::uint64_t connection = 0;
    double connectedAt = 0; // local time of the connection's first line
    double offset = 0;      // added to the remote's times (see clockOffset)
    std::vector<Session> sessions;
    bool operator==(const Batch&) const = default;
};

} // namespace mw::Remote
