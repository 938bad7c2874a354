// SPDX-License-Identifier: MIT
#pragma once
// What agents write is untrusted input: the status file (anything that runs
// as the user can write it) and the lines of remote machines. Their sessions
// are bounded when read (how many, how long each text, how many tasks) and
// their texts cleaned; each text is drawn isolated from its neighbours, so no
// text can reorder, hide or fake the others. Pure functions.
#include "core/Status.h"
#include "core/StatusFeed.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mw::Untrusted {

// The caps are those a remote's feed trims to before it sends, so that what a
// remote sends is what the desktop shows.
// At most this many sessions of one source (the status file, a remote) reach
// the model, and the model shows at most this many.
inline constexpr std::size_t kMaxSessions = StatusFeed::kMaxSessions;
// Caps in characters of a session's texts (project, title, action, message,
// task titles and ids) and of a task's status; the number of tasks; the
// highest task count.
inline constexpr std::size_t kTextChars = StatusFeed::kTextChars;
inline constexpr std::size_t kStatusChars = StatusFeed::kStatusChars;
// A session's name, however it was named: as long as a title.
inline constexpr std::size_t kNameChars = StatusFeed::kNameChars;
// The longest path of a file (a transcript), in bytes.
inline constexpr std::size_t kPathBytes = StatusFeed::kPathBytes;
inline constexpr std::size_t kMaxTasks = StatusFeed::kMaxTasks;
inline constexpr std::int64_t kMaxCount = 1000000;

// A text made safe to show: line breaks and tabs become spaces; other control
// characters (C0, C1, line and paragraph separators) go; bidirectional
// embeddings, overrides and isolates go unless they are closed again within
// the text (so none reaches past its end); invalid UTF-8 is replaced; at most
// `maxChars` characters, with an ellipsis when cut.
std::string cleanText(std::string_view text, std::size_t maxChars);

// The session with every text cleaned and capped (its name at kNameChars),
// the counts between 0 and kMaxCount, at most kMaxTasks tasks, no place
// value longer than Place::kMaxBytes and no transcript path longer than
// kPathBytes. The id is kept as it is: it is the session's identity, and
// never drawn.
Session bounded(const Session& session);

// The first `count` sessions in the model's order (attentionBefore; ties in
// the map's order) among those `keep` accepts (all when empty), in that order.
std::vector<const Session*> firstInOrder(const std::map<std::string, Session>& sessions,
                                         std::size_t count,
                                         const std::function<bool(const Session&)>& keep = {});

// `text` between FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE: laid out
// in its own direction without changing the order of what is around it. An
// empty text stays empty.
std::string isolate(std::string_view text);

} // namespace mw::Untrusted
