#include "app/Status.h"

#include "platform/posix/Files.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

namespace mw {

using json = nlohmann::json;

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace Paths {
const std::string& dir() {
    static const std::string d = fs::join(fs::homeDirectory(), ".mothwatch");
    return d;
}
const std::string& status() {
    static const std::string p = fs::join(dir(), "status.json");
    return p;
}
const std::string& lock() {
    static const std::string p = fs::join(dir(), "status.lock");
    return p;
}
const std::string& appLock() {
    static const std::string p = fs::join(dir(), "app.lock");
    return p;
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

void mwLog(std::string_view message) {
    const std::string path = fs::join(Paths::dir(), "mothwatch.log");
    std::string line = logTimestamp(nowSeconds());
    line += ' ';
    line += message;
    line += '\n';
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(fd);
        return;
    }
    fs::writeAtomic(path, line);
}

const char* toString(HUDState state) {
    switch (state) {
    case HUDState::working: return "working";
    case HUDState::needs: return "needs";
    case HUDState::done: return "done";
    }
    return "working";
}

std::optional<HUDState> stateFromString(std::string_view text) {
    if (text == "working") return HUDState::working;
    if (text == "needs") return HUDState::needs;
    if (text == "done") return HUDState::done;
    return std::nullopt;
}

namespace {

struct Malformed {};

const json& member(const json& obj, const char* name, bool required) {
    static const json null;
    auto it = obj.find(name);
    if (it == obj.end()) {
        if (required) throw Malformed{};
        return null;
    }
    return *it;
}

std::string requireString(const json& v) {
    if (!v.is_string()) throw Malformed{};
    return v.get<std::string>();
}

std::int64_t requireInteger(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    throw Malformed{};
}

double requireNumber(const json& v) {
    if (!v.is_number()) throw Malformed{};
    return v.get<double>();
}

std::optional<std::string> optionalString(const json& obj, const char* name) {
    const json& v = member(obj, name, false);
    if (v.is_null()) return std::nullopt;
    return requireString(v);
}

Session decodeSession(const json& s) {
    if (!s.is_object()) throw Malformed{};
    Session out;
    out.id = requireString(member(s, "id", true));
    out.project = requireString(member(s, "project", true));
    auto state = stateFromString(requireString(member(s, "state", true)));
    if (!state) throw Malformed{};
    out.state = *state;
    out.title = optionalString(s, "title");
    out.action = optionalString(s, "action");
    out.message = optionalString(s, "message");
    out.done = requireInteger(member(s, "done", true));
    out.total = requireInteger(member(s, "total", true));
    out.startedAt = requireNumber(member(s, "startedAt", true));
    out.updatedAt = requireNumber(member(s, "updatedAt", true));
    if (const json& e = member(s, "endedAt", false); !e.is_null()) out.endedAt = requireNumber(e);
    if (const json& t = member(s, "tasks", false); !t.is_null()) {
        if (!t.is_object()) throw Malformed{};
        std::map<std::string, TaskItem> tasks;
        for (const auto& [id, item] : t.items()) {
            if (!item.is_object()) throw Malformed{};
            tasks[id] = TaskItem{requireString(member(item, "title", true)),
                                 requireString(member(item, "status", true))};
        }
        out.tasks = std::move(tasks);
    }
    if (const json& o = member(s, "taskOrder", false); !o.is_null()) {
        if (!o.is_array()) throw Malformed{};
        std::vector<std::string> order;
        order.reserve(o.size());
        for (const auto& id : o) order.push_back(requireString(id));
        out.taskOrder = std::move(order);
    }
    return out;
}

json encodeSession(const Session& s) {
    json j = json::object();
    j["id"] = s.id;
    j["project"] = s.project;
    j["state"] = toString(s.state);
    if (s.title) j["title"] = *s.title;
    if (s.action) j["action"] = *s.action;
    if (s.message) j["message"] = *s.message;
    j["done"] = s.done;
    j["total"] = s.total;
    j["startedAt"] = s.startedAt;
    j["updatedAt"] = s.updatedAt;
    if (s.endedAt) j["endedAt"] = *s.endedAt;
    if (s.tasks) {
        json tasks = json::object();
        for (const auto& [id, item] : *s.tasks)
            tasks[id] = json{{"title", item.title}, {"status", item.status}};
        j["tasks"] = std::move(tasks);
    }
    if (s.taskOrder) j["taskOrder"] = *s.taskOrder;
    return j;
}

} // namespace

std::optional<StatusFile> decodeStatus(std::string_view bytes) {
    json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    auto sessions = doc.find("sessions");
    if (sessions == doc.end() || !sessions->is_object()) return std::nullopt;
    try {
        StatusFile out;
        for (const auto& [key, value] : sessions->items())
            out.sessions.emplace(key, decodeSession(value));
        return out;
    } catch (const Malformed&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string encodeStatus(const StatusFile& status) {
    json sessions = json::object();
    for (const auto& [key, session] : status.sessions) sessions[key] = encodeSession(session);
    json doc = json::object();
    doc["sessions"] = std::move(sessions);
    // Non-finite times cannot be written as JSON numbers; they come out as null and
    // the file would no longer decode, so such a session is never produced by us.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace Store {

StatusFile read() {
    auto bytes = fs::readFile(Paths::status());
    if (!bytes) return {};
    auto decoded = decodeStatus(*bytes);
    return decoded ? std::move(*decoded) : StatusFile{};
}

void update(const std::function<void(StatusFile&)>& change, const std::function<double()>& clock) {
    fs::makeDirectories(Paths::dir());
    int fd = ::open(Paths::lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    StatusFile status = read();
    change(status);
    const double cutoff = clock() - kStaleSeconds;
    std::erase_if(status.sessions, [&](const auto& kv) { return !(kv.second.updatedAt > cutoff); });
    fs::writeAtomic(Paths::status(), encodeStatus(status));
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        ::close(fd);
    }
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
