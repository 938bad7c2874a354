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

#include <string>

namespace mw::StatusFeed {

inline constexpr double kMergeSeconds = 0.1;
inline constexpr double kHeartbeatSeconds = 15;

// The line for the current file: its sessions less those whose agent is
// gone (agentGone), the rule the application applies to its own. That test needs this machine's
// process table, so it is made here; a reader elsewhere must never judge the process members.
// With `titles`, a session without a name gets the title in its transcript
// as its "name", once there is one: the transcript is on this machine, and
// a reader elsewhere cannot look at it.
std::string currentLine(double now, const std::string& host, Transcript::Titles* titles = nullptr);

// This machine's host name ("localhost" when it has none).
std::string hostName();

// Runs the command; its exit status.
int run(bool follow);

} // namespace mw::StatusFeed
