// SPDX-License-Identifier: MIT
#pragma once
// The hook recorder: turns one Claude Code hook event (JSON on standard input)
// into a change of one session in the status file.
#include "app/Status.h"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mw::Hook {

// The whole `hook` command: reads stdin to its end, records the event, prints
// nothing. The caller exits 0 whatever happened.
void run();

// Records the event held in `input` (raw bytes); does nothing at all unless
// they parse as a JSON object. `now` is read once, before the lock.
void record(std::string_view input);

// The change of one event applied to a decoded status file (no I/O).
void applyEvent(StatusFile& status, const nlohmann::json& event, double now);

// Activity phrase for a tool about to be used.
std::string describe(std::string_view tool, const nlohmann::json& input);

// Trims Unicode white space and caps the text at `max` user-perceived
// characters, ending in "…" when cut.
std::string shorten(std::string_view text, std::size_t max);

// Task-list tools (TodoWrite, TaskCreate, TaskUpdate) update the counts,
// title, tasks and order; any other tool leaves the session unchanged.
// `response` may be null for an absent tool_response.
void applyTaskTool(Session& session, std::string_view tool, const nlohmann::json& input,
                   const nlohmann::json* response);

std::optional<std::string> extractId(const nlohmann::json* response);

void recount(Session& session);

} // namespace mw::Hook
