// SPDX-License-Identifier: MIT
#pragma once
// Starting other programs: no shell, and a program name without a slash is
// looked up on PATH (which lets tests stand in a recorder).
#include "platform/posix/Result.h"

#include <optional>
#include <string>
#include <vector>

namespace mw::Process {

// Runs `program` with `args` to its end, standard output and error to the
// null device. Its exit status; an Error when it cannot be started or was
// ended by a signal.
Result<int> run(const std::string& program, const std::vector<std::string>& args);

// Starts argv[0] with its arguments detached from us (own session, standard
// input from the null device, not waited for).
std::optional<Error> spawnDetached(const std::vector<std::string>& argv);

} // namespace mw::Process
