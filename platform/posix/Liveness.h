// SPDX-License-Identifier: MIT
#pragma once
// Whether a process recorded earlier still runs. A process is named by its
// pid, its start time (field 22 of /proc/<pid>/stat, clock ticks after boot:
// a pid the kernel has handed to another process since has another start
// time) and its pid namespace (the inode behind /proc/self/ns/pid: a pid of
// another namespace, a container's, means nothing in this process table).
#include <cstdint>
#include <optional>
#include <string_view>

namespace mw::Liveness {

struct ProcessId {
    std::int64_t pid = 0;
    std::int64_t start = 0;
    std::int64_t ns = 0;
    bool operator==(const ProcessId&) const = default;
};

enum class Verdict {
    alive,   // it runs, with that start time
    gone,    // this namespace has no such process: exited (a zombie too) or the pid reused
    unknown, // another namespace, values no process can have, or /proc cannot tell
};

// A pid as an environment variable gives it: decimal digits only, from 1 to
// the largest pid_t.
std::optional<std::int64_t> parsePid(std::string_view text);

// The pid namespace of this process; read once, it cannot change.
std::optional<std::int64_t> ownPidNamespace();

// The process `pid` now, when it runs (not a zombie): one read of its stat
// file. nullopt otherwise.
std::optional<ProcessId> identify(std::int64_t pid);

// The same when `pid` is this process's parent, or the parent's parent, and
// so on: the process that started this one, through a shell maybe. A pid
// that names any other process (another agent's, another user's, a stale
// one) gives nullopt. One read per generation.
std::optional<ProcessId> identifyAncestor(std::int64_t pid);

// The same single read of /proc/<pid>/stat, judged against the record.
Verdict check(const ProcessId& recorded);

} // namespace mw::Liveness
