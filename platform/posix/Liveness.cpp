// SPDX-License-Identifier: MIT
#include "platform/posix/Liveness.h"

#include "platform/posix/Descriptor.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace mw::Liveness {

namespace {

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What one read of /proc/<pid>/stat tells.
struct Stat {
    enum { ok, missing, unreadable } outcome = unreadable;
    char state = '?';
    std::int64_t parent = 0;
    std::int64_t start = 0;
};

Stat readStat(std::int64_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    Stat stat;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ESRCH) stat.outcome = Stat::missing;
        return stat;
    }
    // About 300 bytes: the name is at most 15 characters, the rest numbers.
    char buf[1024];
    ssize_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf + size, sizeof buf - static_cast<size_t>(size));
        if (n > 0) {
            size += n;
            // One line: the first read brings it whole, a second would find the end.
            if (buf[size - 1] == '\n' || size == static_cast<ssize_t>(sizeof buf)) break;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // The process ended between the open and the read.
            if (errno == ESRCH) stat.outcome = Stat::missing;
            return stat;
        }
    }
    // "pid (name) state ppid …": the name may hold spaces and parentheses,
    // so the fields start after the last ')'.
    const std::string_view text(buf, static_cast<size_t>(size));
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return stat;
    // Fields 3 (the state) to 22 (the start time).
    std::string_view rest = text.substr(close + 2);
    std::string_view fields[20];
    for (auto& field : fields) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return stat;
        field = rest.substr(0, space);
        rest.remove_prefix(space + 1);
    }
    const auto parent = number(fields[1]);
    const auto start = number(fields[19]);
    if (fields[0].size() != 1 || !parent || !start || *start < 0) return stat;
    stat.state = fields[0][0];
    stat.parent = *parent;
    stat.start = *start;
    stat.outcome = Stat::ok;
    return stat;
}

bool isZombie(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

bool possiblePid(std::int64_t pid) {
    return pid > 0 && pid <= INT_MAX;
}

// Far more than the agent, a shell and a wrapper or two.
constexpr int kMaxDepth = 32;

} // namespace

std::optional<std::int64_t> parsePid(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const auto value = number(text);
    if (!value || !possiblePid(*value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> ownPidNamespace() {
    static const std::optional<std::int64_t> ns = []() -> std::optional<std::int64_t> {
        char buf[64];
        const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
        // "pid:[4026531836]"
        std::string_view link(buf, static_cast<size_t>(n));
        if (!link.starts_with("pid:[") || !link.ends_with(']')) return std::nullopt;
        return number(link.substr(5, link.size() - 6));
    }();
    return ns;
}

std::optional<ProcessId> identify(std::int64_t pid) {
    if (!possiblePid(pid)) return std::nullopt;
    const auto ns = ownPidNamespace();
    if (!ns) return std::nullopt;
    const Stat stat = readStat(pid);
    if (stat.outcome != Stat::ok || isZombie(stat.state)) return std::nullopt;
    return ProcessId{pid, stat.start, *ns};
}

std::optional<ProcessId> identifyAncestor(std::int64_t pid) {
    if (!possiblePid(pid)) return std::nullopt;
    const auto ns = ownPidNamespace();
    if (!ns) return std::nullopt;
    // Up the tree from our parent: the stat that names each next parent is
    // the one that gives the start time when `pid` is met.
    std::int64_t at = ::getppid();
    for (int depth = 0; depth < kMaxDepth && at > 0; ++depth) {
        const Stat stat = readStat(at);
        if (stat.outcome != Stat::ok) return std::nullopt;
        if (at == pid) return ProcessId{pid, stat.start, *ns};
        if (at == 1) return std::nullopt;
        at = stat.parent;
    }
    return std::nullopt;
}

Verdict check(const ProcessId& recorded) {
    if (!possiblePid(recorded.pid) || recorded.start < 0) return Verdict::unknown;
    const auto ns = ownPidNamespace();
    if (!ns || *ns != recorded.ns) return Verdict::unknown;
    const Stat stat = readStat(recorded.pid);
    switch (stat.outcome) {
    case Stat::missing:
        return Verdict::gone;
    case Stat::unreadable:
        return Verdict::unknown;
    case Stat::ok:
        break;
    }
    if (isZombie(stat.state) || stat.start != recorded.start) return Verdict::gone;
    return Verdict::alive;
}

} // namespace mw::Liveness
