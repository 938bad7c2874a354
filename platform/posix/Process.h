// SPDX-License-Identifier: MIT
#pragma once
// Starting other programs: no shell, and a program name without a slash is
// looked up on PATH (which lets tests stand in a recorder).
#include "platform/posix/Deadline.h"
#include "platform/posix/Result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mw::Process {

// Runs `program` with `args` to its end, standard output and error to the
// null device. Its exit status; an Error when it cannot be started or was
// ended by a signal.
Result<int> run(const std::string& program, const std::vector<std::string>& args);

// What a program printed and how it ended.
struct Output {
    int status = 0; // its exit status
    std::string out;
    std::string err;
};

struct CaptureOptions {
    // Set (or, with an empty value, kept) on top of this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Beyond this many bytes a stream's output is dropped (the program is
    // still read to its end, so it never blocks on a full pipe).
    std::size_t maxBytes = 1 << 20;
};

// Runs argv (no shell; argv[0] looked up on PATH when it has no slash) with
// standard input from the null device and its output captured. A program
// still running at `deadline` is killed (its whole process group) and fails
// with ETIMEDOUT; one that cannot start or ends by a signal fails too.
Result<Output> capture(const std::vector<std::string>& argv, Deadline deadline,
                       const CaptureOptions& options = {});

// Starts argv[0] with its arguments detached from us (own session, standard
// input from the null device, not waited for).
std::optional<Error> spawnDetached(const std::vector<std::string>& argv);

} // namespace mw::Process
