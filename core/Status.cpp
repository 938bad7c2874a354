// SPDX-License-Identifier: MIT
#include "core/Status.h"

#include "core/JsonInput.h"
#include "core/StatusJson.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/Signals.h"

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
const std::string& appLock() {
    static const std::string p = Files::join(dir(), "app.lock");
    return p;
}
std::optional<Error> makeDir() {
    return Files::makeDirectories(dir(), 0700);
}
} // namespace Paths

std::string logTimestamp(double seconds) {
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
    // Appending keeps the lines of concurrent writers whole; only the first
    // line makes the file. A line that cannot be written has nowhere to go.
    if (auto error = Files::append(path, line); error && error->code == ENOENT)
        (void)Files::writeAtomic(path, line, 0600);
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

std::optional<HUDState> stateFromString(std::string_view text) {
    if (text == "working") return HUDState::working;
    if (text == "needs") return HUDState::needs;
    if (text == "done") return HUDState::done;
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
    return judgedByAgent(session) && agentLiveness(session) == Liveness::Verdict::gone;
}

std::optional<StatusFile> decodeStatus(std::string_view bytes, std::size_t readable) {
    JsonInput::Reader reader;
    if (!reader.open(bytes, readable)) return std::nullopt;
    auto view = StatusJson::read(reader);
    if (!view) return std::nullopt;
    StatusFile status;
    for (const auto& [key, session] : view->sessions)
        status.sessions.emplace_hint(status.sessions.end(), key.text,
                                     StatusJson::toSession(session));
    return status;
}

std::optional<StatusLine> decodeStatusLine(std::string_view bytes) {
    JsonInput::Reader reader;
    if (!reader.open(bytes, 0)) return std::nullopt;
    StatusLine line;
    auto view = StatusJson::read(reader, &line);
    if (!view) return std::nullopt;
    for (const auto& [key, session] : view->sessions)
        line.status.sessions.emplace_hint(line.status.sessions.end(), key.text,
                                          StatusJson::toSession(session));
    return line;
}

std::string encodeStatusLine(const StatusLine& line) {
    StatusJson::Writer writer(64 + line.status.sessions.size() * 400);
    for (const auto& [key, session] : line.status.sessions)
        writer.add(key, session);
    return writer.finishLine(line.now, line.host);
}

std::string encodeStatus(const StatusFile& status) {
    StatusJson::Writer writer(64 + status.sessions.size() * 400);
    for (const auto& [key, session] : status.sessions)
        writer.add(key, session);
    return writer.finish();
}

namespace Store {

namespace {

bool fresh(double updatedAt, double cutoff) {
    return updatedAt > cutoff;
}

// The frame of every update: the directory, the lock held until the file is
// written (when it cannot be had at all the update still goes ahead: losing a
// concurrent event beats losing this one; when it stays held elsewhere the
// update gives up instead of making the agent wait), and the write of the
// bytes `body` makes, which a request to end the process does not cut short.
template <typename Body> void lockedWrite(Body&& body) {
    if (auto error = Paths::makeDir())
        mwLog("status: cannot make " + Paths::dir() + ": " + error->message);
    using namespace std::chrono;
    const auto lock = FileLock::acquire(
        Paths::lock(), duration_cast<milliseconds>(duration<double>(kLockWaitSeconds)));
    if (!lock && lock.error().code == EWOULDBLOCK) {
        mwLog("status: " + Paths::lock() + " stayed locked for " +
              std::to_string(static_cast<int>(kLockWaitSeconds)) +
              " s: this change is not recorded");
        return;
    }
    if (!lock) mwLog("status: cannot lock " + Paths::lock() + ": " + lock.error().message);
    const DeferTermination deferred;
    if (auto error = Files::writeAtomic(Paths::status(), body(), 0600))
        mwLog("status: cannot write " + Paths::status() + ": " + error->message);
    // Only the lock holder knows that no other writer is at work.
    if (lock) Files::removeStaleTemporaries(Paths::status(), kTemporaryAgeSeconds);
}

} // namespace

StatusFile read() {
    auto bytes = Files::readDataFile(Paths::status(), JsonInput::kPadding);
    if (!bytes) return {};
    auto decoded = decodeStatus(bytes->view(), bytes->size() + bytes->padding());
    return decoded ? std::move(*decoded) : StatusFile{};
}

void update(const std::function<void(StatusFile&)>& change, const std::function<double()>& clock) {
    lockedWrite([&] {
        StatusFile status = read();
        change(status);
        const double cutoff = clock() - kStaleSeconds;
        std::erase_if(status.sessions,
                      [&](const auto& kv) { return !fresh(kv.second.updatedAt, cutoff); });
        return encodeStatus(status);
    });
}

void updateSession(const std::string& id, const std::function<void(StatusFile&)>& change,
                   const std::function<double()>& clock) {
    lockedWrite([&] {
        auto bytes = Files::readDataFile(Paths::status(), JsonInput::kPadding);
        JsonInput::Reader reader;
        std::optional<StatusJson::StatusView> others;
        if (bytes && reader.open(bytes->view(), bytes->size() + bytes->padding()))
            others = StatusJson::read(reader);
        if (!others) others.emplace();

        StatusFile mine;
        if (const auto* stored = others->find(id))
            mine.sessions.emplace(id, StatusJson::toSession(*stored));
        change(mine);
        const double cutoff = clock() - kStaleSeconds;
        std::erase_if(mine.sessions,
                      [&](const auto& kv) { return !fresh(kv.second.updatedAt, cutoff); });

        // Both in key order: merge them, the changed sessions in place of stored ones.
        StatusJson::Writer writer(bytes ? bytes->size() + 1024 : 1024);
        auto changed = mine.sessions.begin();
        for (const auto& [key, stored] : others->sessions) {
            for (; changed != mine.sessions.end() && changed->first < key.text; ++changed)
                writer.add(changed->first, changed->second);
            if (changed != mine.sessions.end() && changed->first == key.text) {
                writer.add(changed->first, changed->second);
                ++changed;
            } else if (key.text != id && fresh(stored.updatedAt, cutoff)) {
                writer.add(key, stored);
            }
        }
        for (; changed != mine.sessions.end(); ++changed)
            writer.add(changed->first, changed->second);
        return writer.finish();
    });
}

} // namespace Store

std::string formatDuration(double seconds) {
    std::int64_t s = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        s = seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(seconds);
    }
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    return buf;
}

} // namespace mw
