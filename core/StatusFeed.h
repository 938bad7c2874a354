// SPDX-License-Identifier: MIT
#pragma once
// `mothwatch status [--follow]`: the status file as lines of JSON on standard
// output, for a desktop that reads this machine over SSH.
//
// Each line is the file's own JSON object (see encodeStatusLine) with "now",
// this machine's clock when the line was written, and "host", its host name.
// Following, a line is written at once, then after every change of the file
// (changes less than kMergeSeconds apart make one line) and at least every
// kHeartbeatSeconds, so the reader can tell a live link from a dead one. The
// command ends when its output is closed, idle or not.
#include "core/Status.h"
#include "core/Transcript.h"

#include <cstddef>
#include <string>

namespace mw::StatusFeed {

inline constexpr double kMergeSeconds = 0.1;
inline constexpr double kHeartbeatSeconds = 15;

// What a desktop takes of a remote, so what a line holds at most (the
// desktop keeps its own caps as a guard, and drops a link whose line is
// longer): the first kMaxSessions sessions in the pill's order
// (attentionBefore), each text of at most kTextChars characters (a task's
// status kStatusChars, a name kNameChars), kMaxTasks tasks and ids in a task
// order, no place value longer than Place::kMaxBytes, no transcript path
// longer than kPathBytes, and kMaxLineBytes in all, line feed included.
inline constexpr std::size_t kMaxSessions = 50;
inline constexpr std::size_t kTextChars = 200;
inline constexpr std::size_t kStatusChars = 32;
inline constexpr std::size_t kNameChars = 100;
inline constexpr std::size_t kMaxTasks = 100;
inline constexpr std::size_t kPathBytes = 4096;
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// The line for the current file, without its line feed: its sessions less
// those whose agent is gone (agentGone), the rule the application applies to
// its own, within the caps above; where the capped sessions pass
// kMaxLineBytes, the first of them in the pill's order that fit. The test of
// the agent needs this machine's process table, so it is made here; a reader
// elsewhere must never judge the process members. With `titles`, a session
// shown without a name gets the title in its transcript as its "name", once
// there is one: the transcript is on this machine, and a reader elsewhere
// cannot look at it.
std::string currentLine(double now, const std::string& host, Transcript::Titles* titles = nullptr);

// This machine's host name ("localhost" when it has none).
std::string hostName();

// Runs the command; its exit status.
int run(bool follow);

} // namespace mw::StatusFeed
