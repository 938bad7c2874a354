// SPDX-License-Identifier: MIT
#pragma once
// The status file's records and what every part of the program shares with
// them: well-known paths, the diagnostic log, the records with their JSON
// form and the duration formatter. The file is read, encoded, decoded and
// changed by the store (Store.h, Store.cpp).
#include "platform/posix/Liveness.h"
#include "platform/posix/Result.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Seconds since 1970-01-01 00:00:00 UTC, with fraction.
double nowSeconds();

namespace Paths {
const std::string& dir();     // ~/.mothwatch, private to the user (0700 when made)
const std::string& status();  // ~/.mothwatch/status.json
const std::string& lock();    // ~/.mothwatch/status.lock
const std::string& queue();   // ~/.mothwatch/status.queue
const std::string& appLock(); // ~/.mothwatch/app.lock

// Makes dir() (and missing parents) when missing: mode 0700, since its files
// tell what the agents do. An existing directory keeps the mode it has.
// Every file the program writes there is 0600.
std::optional<Error> makeDir();
} // namespace Paths

// Appends "YYYY-MM-DD HH:MM:SS +0000 message\n" to ~/.mothwatch/mothwatch.log.
// Never fails; the line is lost when the directory does not exist.
void mwLog(std::string_view message);

// Prints `line` and a newline on standard output, flushed at once: piped
// output (a terminal recorder, the tests) sees each line as it comes.
void say(std::string_view line);

// The date as the log writes it, for a given time.
std::string logTimestamp(double seconds);

enum class HUDState { working, needs, done };

const char* toString(HUDState state);
// The order in which sessions ask for attention: needs 3, working 2, done 1.
int stateRank(HUDState state);
std::optional<HUDState> stateFromString(std::string_view text);

struct TaskItem {
    std::string title;
    std::string status;
    bool operator==(const TaskItem&) const = default;
};

// Where an agent runs: its terminal, tab, tmux pane, display and the SSH
// connection it came over, as the agent's environment (which every hook
// inherits) names them. A value the environment does not give is empty.
struct Place {
    // In the order of their JSON names, which is the order they are written.
    enum Key : std::uint8_t {
        display,
        gnomeTerminalScreen,
        hyprlandInstance,
        kittyListenOn,
        kittyWindowId,
        konsoleService,
        konsoleSession,
        sshConnection,
        swaySock,
        termProgram,
        tmux,
        tmuxPane,
        waylandDisplay,
        weztermPane,
        weztermSocket,
        windowId,
        count
    };
    struct Field {
        std::string_view name;     // the JSON member
        std::string_view variable; // the environment variable (its data ends in a NUL)
    };
    static constexpr Field fields[count] = {
        {"display", "DISPLAY"},
        {"gnomeTerminalScreen", "GNOME_TERMINAL_SCREEN"},
        {"hyprlandInstance", "HYPRLAND_INSTANCE_SIGNATURE"},
        {"kittyListenOn", "KITTY_LISTEN_ON"},
        {"kittyWindowId", "KITTY_WINDOW_ID"},
        {"konsoleService", "KONSOLE_DBUS_SERVICE"},
        {"konsoleSession", "KONSOLE_DBUS_SESSION"},
        {"sshConnection", "SSH_CONNECTION"},
        {"swaySock", "SWAYSOCK"},
        {"termProgram", "TERM_PROGRAM"},
        {"tmux", "TMUX"},
        {"tmuxPane", "TMUX_PANE"},
        {"waylandDisplay", "WAYLAND_DISPLAY"},
        {"weztermPane", "WEZTERM_PANE"},
        {"weztermSocket", "WEZTERM_UNIX_SOCKET"},
        {"windowId", "WINDOWID"},
    };
    // A longer value is left out rather than cut: a cut path or id would
    // name another place.
    static constexpr std::size_t kMaxBytes = 256;

    std::array<std::string, count> values;

    const std::string& operator[](Key key) const { return values[key]; }
    std::string& operator[](Key key) { return values[key]; }
    bool empty() const;
    // The key of a JSON member name.
    static std::optional<Key> keyOf(std::string_view name);
    bool operator==(const Place&) const = default;
};

struct Session {
    std::string id;
    std::string project;
    HUDState state = HUDState::working;
    std::optional<std::string> title;
    std::optional<std::string> action;
    std::optional<std::string> message;
    std::int64_t done = 0;
    std::int64_t total = 0;
    double startedAt = 0;
    double updatedAt = 0;
    std::optional<double> endedAt;
    std::optional<std::map<std::string, TaskItem>> tasks;
    std::optional<std::vector<std::string>> taskOrder;
    // The agent's process as the hook found it (see Liveness::ProcessId),
    // all three or none: absent when the agent did not name it or /proc
    // could not tell.
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> pidStart;
    std::optional<std::int64_t> pidNs;
    // A done run that the user stopped (Esc) rather than one that finished.
    bool stopped = false;
    // Where the agent runs; absent when its environment named nothing.
    std::optional<Place> place;
    // How much background work (commands, subagents) the agent's last turn
    // ended with, still running: the run goes on until the agent's turn after
    // it ends without any. 0 when none.
    std::int64_t background = 0;
    // The name the user gave the session (`--name`, `/rename`); absent when
    // none. The application may name it from its transcript instead.
    std::optional<std::string> name;
    // The agent's transcript of the session, a path on the machine where the
    // agent runs; absent when the agent named none.
    std::optional<std::string> transcript;
    // Where the session runs: empty for this machine, else the SSH
    // destination it came from. Never stored in the status file; the model
    // tells sessions apart by origin and id together.
    std::string origin;
    bool operator==(const Session&) const = default;
};

// What this machine's process table says of the session's agent: unknown
// unless all three process members are there (one read of /proc).
Liveness::Verdict agentLiveness(const Session& session);
// The agent's process as recorded: all three process members, or nothing.
std::optional<Liveness::ProcessId> recordedAgent(const Session& session);
// Whether the session's agent decides if it shows: it claims its agent works
// or waits. A finished or stopped run stays news for its window also once its
// agent has exited (`claude -p` exits right after it finishes).
inline bool judgedByAgent(const Session& session) {
    return session.state != HUDState::done;
}
// Judged by its agent, and that agent is known to have gone: exited or killed
// without a word.
bool agentGone(const Session& session);

// A session seen for the first time: working, no tasks, started and updated now.
inline Session newSession(std::string id, std::string project, double now) {
    Session s;
    s.id = std::move(id);
    s.project = std::move(project);
    s.startedAt = now;
    s.updatedAt = now;
    return s;
}

// The counts and title that follow from a session's tasks: total and done
// (completed) tasks, and as title the first task in progress, in the task
// order when there is one; no title once all are done.
void recount(Session& session);

// The order in which the model ranks sessions for the pill: the higher state
// rank first, then the later update.
inline bool attentionBefore(const Session& a, const Session& b) {
    if (stateRank(a.state) != stateRank(b.state)) return stateRank(a.state) > stateRank(b.state);
    return a.updatedAt > b.updatedAt;
}

struct StatusFile {
    std::map<std::string, Session> sessions;
    bool operator==(const StatusFile&) const = default;
};

// All-or-nothing decoding: nullopt when anything is malformed. `readable` is
// how many bytes from bytes.data() on may be read; 64 or more past the end
// spare the decoder a copy of the text.
std::optional<StatusFile> decodeStatus(std::string_view bytes, std::size_t readable = 0);
// Compact JSON, absent fields left out, doubles in their shortest exact form.
std::string encodeStatus(const StatusFile& status);

// One line of `mothwatch status`: the file's own JSON object with two more
// top-level members, "now" (the sender's clock when it wrote the line, seconds
// since 1970) and "host" (its host name). Readers of the file ignore both.
struct StatusLine {
    StatusFile status;
    double now = 0;
    std::string host;
    bool operator==(const StatusLine&) const = default;
};

// Without the line feed.
std::string encodeStatusLine(const StatusLine& line);
// All-or-nothing as decodeStatus; "now" (a number) and "host" (a string) are required.
std::optional<StatusLine> decodeStatusLine(std::string_view bytes);

// "m:ss" below an hour, "h:mm:ss" from one hour on; negative gives 0:00.
std::string formatDuration(double seconds);

} // namespace mw
