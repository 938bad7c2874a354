// SPDX-License-Identifier: MIT
#pragma once
// The hook recorder: turns one Claude Code hook event (JSON on standard input)
// into a change of one session in the status file.
#include "core/Status.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mw::Hook {

// Caps of what the hook stores, since the agent's texts may be of any size:
// in user-perceived characters, the activity phrase and the message, the
// titles (the session's and each task's) and the project;
inline constexpr std::size_t kPhraseChars = 60;
inline constexpr std::size_t kTitleChars = 100;
inline constexpr std::size_t kProjectChars = 100;
// and in bytes, kBytesPerChar for each character allowed (see shorten);
inline constexpr std::size_t kBytesPerChar = 32;
// in bytes, the ids (session and task) and task status words (see capId);
inline constexpr std::size_t kIdBytes = 256;
// the number of tasks and of ids in a task order: the first ones are kept;
inline constexpr std::size_t kMaxTasks = 1000;
// in bytes, the transcript's path: a longer one is left out, not cut.
inline constexpr std::size_t kPathBytes = 4096;

// The members of an event that the rules read; a member of another JSON type
// counts as absent, a repeated one with its last value. Each is also in the
// record an event leaves in the status queue while the lock is held
// elsewhere (queueRecord and replayRecord in Hook.cpp).
struct Event {
    std::optional<std::string> name;      // hook_event_name
    std::optional<std::string> sessionId; // session_id
    std::optional<std::string> cwd;
    std::optional<std::string> tool; // tool_name
    std::optional<std::string> message;
    std::optional<std::string> notificationType; // notification_type
    std::optional<std::string> error;            // error, of StopFailure
    // last_assistant_message of StopFailure (of another event it is left out:
    // a Stop carries the whole last answer).
    std::optional<std::string> lastMessage;
    // tool_input when it is an object: whole for a task-list tool, else only
    // what the activity phrase reads of it (its members file_path,
    // notebook_path, description, and of command its first word). An empty
    // object otherwise.
    nlohmann::json toolInput = nlohmann::json::object();
    // tool_response of a task-list tool, any JSON value; absent for other tools.
    std::optional<nlohmann::json> toolResponse;
    std::optional<std::string> sessionTitle; // session_title: a name the user gave
    std::optional<std::string> transcript;   // transcript_path
    // agent_id is a text: the event comes from a subagent's work.
    bool fromSubagent = false;
    // The prompt begins with <task-notification>: a turn the agent starts by
    // itself once background work has ended.
    bool taskNotification = false;
    // Of background_tasks (a list): how many of its entries are objects whose
    // status is "running", and the description of the first of them (empty
    // when it has none that is a text).
    std::int64_t backgroundRunning = 0;
    std::string backgroundFirst;
    bool operator==(const Event&) const = default;
};

// The whole `hook` command: reads stdin to its end, records the event, prints
// nothing. The caller exits 0 whatever happened.
void run();

// How parseEvent reads: an input of shortenFrom bytes or more goes once
// through JsonInput::shortened first, which checks the strings of longFrom
// bytes or more that the rules read less of (a written file's content) at
// vector speed and leaves them out of the copy the parser reads. Tests and
// the fuzz target shorten small inputs too.
struct Reading {
    std::size_t shortenFrom = 16 * 1024;
    std::size_t longFrom = 1024;
};

// The event in `input` (raw bytes): nullopt unless they are one complete, valid
// JSON object. Large members the rules do not read are checked in place and
// never copied. `readable` as for decodeStatus.
std::optional<Event> parseEvent(std::string_view input, std::size_t readable = 0,
                                const Reading& reading = {});

// The event of a JSON object parsed already (any other value gives an event
// without members).
Event eventFrom(const nlohmann::json& object);

// Records the event held in `input`; does nothing at all unless parseEvent
// takes it. `now` is read once, before the lock.
void record(std::string_view input, std::size_t readable = 0);

// The agent process that sent an event: the pid it gives in CLAUDE_PID, and
// how to find out the rest (Liveness::identifyAncestor, which reads /proc).
struct Sender {
    std::optional<std::int64_t> pid;
    std::function<std::optional<Liveness::ProcessId>(std::int64_t pid)> identify;
};

// The sender of the event this process was started for.
Sender thisEventsSender();

// Where the agent runs, from an environment (`lookup` gives a variable's
// value, or null): each value as given, one longer than Place::kMaxBytes or
// not UTF-8 left out. nullopt when the environment names nothing.
std::optional<Place> placeFrom(const std::function<const char*(const char*)>& lookup);
// The same for this process's environment, which the agent gave it.
std::optional<Place> thisEventsPlace();

// The change of one event applied to a decoded status file. The session
// records its sender's process; `sender.identify` runs only when the session
// holds no process or another pid (UserPromptSubmit starts a fresh record,
// so every new prompt looks again).
// `place`, where the sender runs, replaces the session's when it differs.
void applyEvent(StatusFile& status, const Event& event, double now, const Sender& sender = {},
                const std::optional<Place>& place = std::nullopt);
void applyEvent(StatusFile& status, const nlohmann::json& event, double now,
                const Sender& sender = {}, const std::optional<Place>& place = std::nullopt);

// What a session waits for while background work runs: "Waiting for
// <description>" for one task, "Waiting for 3 background tasks" for more, at
// most kPhraseChars long; "Waiting for a background task" for one without a
// description. `first` is the first task's description.
std::string waitingPhrase(std::int64_t running, std::string_view first);

// The key of the session an event is about: its session_id (capped by
// capId), or "default".
std::string sessionKey(const Event& event);

// TodoWrite, TaskCreate and TaskUpdate: the tools whose whole input and response count.
bool isTaskTool(std::string_view tool);

// Activity phrase for a tool about to be used, at most kPhraseChars long.
std::string describe(std::string_view tool, const nlohmann::json& input);

// Trims Unicode white space and caps the text at `max` user-perceived
// characters, ending in "…" when cut. A text of more than kBytesPerChar
// bytes a character on average is cut too (before a whole character), so
// that no character of endless combining marks passes whole.
std::string shorten(std::string_view text, std::size_t max);
// The same cap without the trimming.
std::string cap(std::string_view text, std::size_t max);
// An id (or status word) of at most kIdBytes: a longer one keeps its first
// bytes (whole UTF-8 sequences), "…" and the 16 hexadecimal digits of the
// FNV-1a 64-bit hash of all of it, so two long ids stay apart.
std::string capId(std::string_view id);

// The text form of a task id: a text unchanged, a number in its ordinary
// decimal form (7, 7.0 and 7e0 give "7", 1e2 "100", 0.5 "0.5"), any other
// value as compact JSON.
std::string idText(const nlohmann::json& value);

// Task-list tools (TodoWrite, TaskCreate, TaskUpdate) update the counts,
// title, tasks and order, each text capped and at most kMaxTasks tasks (a
// new task beyond them is left out); any other tool leaves the session
// unchanged.
// `response` may be null for an absent tool_response.
void applyTaskTool(Session& session, std::string_view tool, const nlohmann::json& input,
                   const nlohmann::json* response);

std::optional<std::string> extractId(const nlohmann::json* response);

} // namespace mw::Hook
