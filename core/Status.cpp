// SPDX-License-Identifier: MIT
#include "core/Status.h"

#include "platform/posix/Files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace mw {

using json = nlohmann::json;
using namespace std::string_view_literals;

// Supplies what the status records share: a clock, file paths, the log, state names and ranks,
// agent checks, task counts and duration text. The path functions build on `dir()`, and each keeps
// its string from the first call until exit, so the returned references stay valid. The log goes
// into that same directory, so `makeDir()` has to succeed before a first line can be kept. Agent
// checks run in a chain from the recorded process through its liveness to `agentGone`. `recount`
// has to be called after a session's tasks change, as nothing else here updates the counts.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace Paths {
const std::string& dir() {
    static const std::string d = Files::join(Files::homeDirectory(), ".mothwatch");
    return d;
}
const std::string& status() {
    static const std::string p = Files::join(dir(), "status.json");
    return p;
}
const std::string& lock() {
    static const std::string p = Files::join(dir(), "status.lock");
    return p;
}
const std::string& queue() {
    static const std::string p = Files::join(dir(), "status.queue");
    return p;
}
const std::string& appLock() {
    static const std::string p = Files::join(dir(), "app.lock");
    return p;
}
std::optional<Error> makeDir() {
    return Files::makeDirectories(dir(), 0700);
}
} // namespace Paths

std::string logTimestamp(double seconds) {
    // Floor keeps times before 1970 in their own second: -0.5 becomes -1 (23:59:59), where a bare
    // cast would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void mwLog(std::string_view message) {
    const std::string path = Files::join(Paths::dir(), "mothwatch.log");
    std::string line = logTimestamp(nowSeconds());
    line += ' ';
    line += message;
    line += '\n';
    // Appending keeps the lines of concurrent writers whole, also of those
    // that make the file together. A line that cannot be written has nowhere
    // to go.
    (void)Files::appendOrCreate(path, line, 0600);
}

const char* toString(HUDState state) {
    switch (state) {
    case HUDState::working:
        return "working";
    case HUDState::needs:
        return "needs";
    case HUDState::done:
        return "done";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "working";
}

int stateRank(HUDState state) {
    switch (state) {
    case HUDState::needs:
        return 3;
    case HUDState::working:
        return 2;
    case HUDState::done:
        return 1;
    }
    return 0;
}

// Has to accept exactly what `toString` writes: the decoder rejects the whole file over one
// unknown state.
std::optional<HUDState> stateFromString(std::string_view text) {
    if (text == "working") return HUDState::working;
    if (text == "needs") return HUDState::needs;
    if (text == "done") return HUDState::done;
    return std::nullopt;
}

bool Place::empty() const {
    for (const std::string& value : values)
        if (!value.empty()) return false;
    return true;
}

// The index found is the key itself, so `fields` must stay in the order of the enum.
std::optional<Place::Key> Place::keyOf(std::string_view name) {
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].name == name) return static_cast<Key>(i);
    return std::nullopt;
}

std::optional<Liveness::ProcessId> recordedAgent(const Session& session) {
    if (!session.pid || !session.pidStart || !session.pidNs) return std::nullopt;
    return Liveness::ProcessId{*session.pid, *session.pidStart, *session.pidNs};
}

Liveness::Verdict agentLiveness(const Session& session) {
    const auto agent = recordedAgent(session);
    return agent ? Liveness::check(*agent) : Liveness::Verdict::unknown;
}

bool agentGone(const Session& session) {
    // A done session skips the process check, and an unknown verdict does not count as gone.
    return judgedByAgent(session) && agentLiveness(session) == Liveness::Verdict::gone;
}

void recount(Session& session) {
    // A named empty map lets `tasks` bind by reference in both cases; a temporary would force a
    // copy.
    static const std::map<std::string, TaskItem> none;
    const auto& tasks = session.tasks ? *session.tasks : none;
    session.total = static_cast<std::int64_t>(tasks.size());
    session.done = std::count_if(tasks.begin(), tasks.end(),
                                 [](const auto& kv) { return kv.second.status == "completed"; });
    // An id in the order that has no task is passed over, not inserted.
    auto inProgress = [&](const std::string& id) -> const TaskItem* {
        auto it = tasks.find(id);
        return it != tasks.end() && it->second.status == "in_progress" ? &it->second : nullptr;
    };
    if (session.taskOrder) {
        for (const auto& id : *session.taskOrder)
            if (const TaskItem* t = inProgress(id)) {
                session.title = t->title;
                return;
            }
    } else {
        // Without an order the map's key order decides, which compares text: "10" comes before
        // "2".
        for (const auto& [id, item] : tasks)
            if (item.status == "in_progress") {
                session.title = item.title;
                return;
            }
    }
    // Nothing is in progress here. With 1 of 3 completed the earlier title stays; with 3 of 3, or
    // no tasks at all, it is cleared.
    if (session.done == session.total) session.title.reset();
}

std::string formatDuration(double seconds) {
    std::int64_t s = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Converting a double past the 64-bit range is undefined, so values are clamped just below
        // 2^63. Fractions are dropped: 59.9 gives 0:59.
        s = seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(seconds);
    }
    char buf[64];
    // 3599 gives 59:59, and 3725 gives 1:02:05.
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    return buf;
}

} // namespace mw
