// SPDX-License-Identifier: MIT
#include "app/Status.h"

#include "platform/posix/Descriptor.h"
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
        (void)Files::writeAtomic(path, line);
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

namespace {

// Decodes the status file straight from the parser's events into the records,
// without building a document first: every hook run decodes the whole file, so
// this is the hot path of the program. Any malformed value ends the parse
// (all or nothing); members it does not name are skipped, nested or not.
class StatusReader final : public nlohmann::json_sax<json> {
  public:
    StatusFile result;
    bool sawSessions = false;
    // Set by the caller to take the line members "now" and "host" as well.
    StatusLine* line = nullptr;
    bool sawNow = false, sawHost = false;

    bool null() override { return scalar(Value::Null); }
    bool boolean(bool) override { return scalar(Value::Other); }
    bool number_integer(number_integer_t v) override {
        integer_ = v;
        real_ = static_cast<double>(v);
        return scalar(Value::Integer);
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return scalar(Value::Real, static_cast<double>(v));
        integer_ = static_cast<std::int64_t>(v);
        real_ = static_cast<double>(v);
        return scalar(Value::Integer);
    }
    bool number_float(number_float_t v, const string_t&) override {
        // 1e400 parses as infinity, which could never be written back.
        if (!std::isfinite(v)) return false;
        return scalar(Value::Real, v);
    }
    bool string(string_t& v) override {
        text_ = &v;
        return scalar(Value::String);
    }
    bool binary(binary_t&) override { return scalar(Value::Other); }

    bool start_object(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        switch (level_) {
        case Level::Start:
            level_ = Level::Top;
            return true;
        case Level::Top:
            if (member_ == "sessions"sv) {
                sawSessions = true;
                result.sessions.clear(); // a repeated member: the last one counts
                level_ = Level::Sessions;
                return true;
            }
            return ++skip_, true;
        case Level::Sessions:
            session_ = Session{};
            have_ = 0;
            level_ = Level::Session;
            return true;
        case Level::Session:
            if (member_ == "tasks"sv) {
                session_.tasks.emplace();
                level_ = Level::Tasks;
                return true;
            }
            if (known(member_)) return false;
            return ++skip_, true;
        case Level::Tasks:
            task_ = TaskItem{};
            taskHave_ = 0;
            level_ = Level::Task;
            return true;
        case Level::Task:
            return ++skip_, true;
        default:
            return false;
        }
    }
    bool end_object() override {
        if (skip_ > 0) return --skip_, true;
        switch (level_) {
        case Level::Top:
            level_ = Level::Done;
            return sawSessions;
        case Level::Sessions:
            level_ = Level::Top;
            return true;
        case Level::Session:
            if (have_ != kRequired) return false;
            result.sessions.insert_or_assign(sessionKey_, std::move(session_));
            level_ = Level::Sessions;
            return true;
        case Level::Tasks:
            level_ = Level::Session;
            return true;
        case Level::Task:
            if (taskHave_ != 3) return false;
            session_.tasks->insert_or_assign(taskKey_, std::move(task_));
            level_ = Level::Tasks;
            return true;
        default:
            return false;
        }
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        switch (level_) {
        case Level::Top:
            if (member_ == "sessions"sv) return false;
            return ++skip_, true;
        case Level::Session:
            if (member_ == "taskOrder"sv) {
                session_.taskOrder.emplace();
                level_ = Level::Order;
                return true;
            }
            if (known(member_)) return false;
            return ++skip_, true;
        case Level::Task:
            return ++skip_, true;
        default:
            return false;
        }
    }
    bool end_array() override {
        if (skip_ > 0) return --skip_, true;
        if (level_ != Level::Order) return false;
        level_ = Level::Session;
        return true;
    }
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        switch (level_) {
        case Level::Sessions:
            sessionKey_ = std::move(k);
            break;
        case Level::Tasks:
            taskKey_ = std::move(k);
            break;
        default:
            member_ = std::move(k);
            break;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Level { Start, Top, Sessions, Session, Tasks, Task, Order, Done };
    enum class Value { Null, Integer, Real, String, Other };
    // Bits of the required session members seen so far.
    enum : unsigned {
        kId = 1,
        kProject = 2,
        kState = 4,
        kDone = 8,
        kTotal = 16,
        kStarted = 32,
        kUpdated = 64,
        kRequired = 127
    };

    static bool known(const std::string& m) {
        return m == "id"sv || m == "project"sv || m == "state"sv || m == "title"sv ||
               m == "action"sv || m == "message"sv || m == "done"sv || m == "total"sv ||
               m == "startedAt"sv || m == "updatedAt"sv || m == "endedAt"sv || m == "tasks"sv ||
               m == "taskOrder"sv;
    }

    bool scalar(Value kind, double real = 0) {
        if (kind == Value::Real) real_ = real;
        if (skip_ > 0) return true;
        switch (level_) {
        case Level::Top:
            if (line) return lineMember(kind);
            return member_ != "sessions"sv;
        case Level::Session:
            return sessionMember(kind);
        case Level::Task:
            if (member_ == "title"sv || member_ == "status"sv) {
                if (kind != Value::String) return false;
                (member_ == "title"sv ? task_.title : task_.status) = std::move(*text_);
                taskHave_ |= member_ == "title"sv ? 1u : 2u;
            }
            return true;
        case Level::Order:
            if (kind != Value::String) return false;
            session_.taskOrder->push_back(std::move(*text_));
            return true;
        default:
            return false; // a scalar where an object must be
        }
    }

    bool lineMember(Value kind) {
        if (member_ == "now"sv) {
            if (kind != Value::Integer && kind != Value::Real) return false;
            line->now = real_;
            sawNow = true;
            return true;
        }
        if (member_ == "host"sv) {
            if (kind != Value::String) return false;
            line->host = std::move(*text_);
            sawHost = true;
            return true;
        }
        return member_ != "sessions"sv;
    }

    bool sessionMember(Value kind) {
        const std::string& m = member_;
        auto text = [&](std::string& into, unsigned bit) {
            if (kind != Value::String) return false;
            into = std::move(*text_);
            have_ |= bit;
            return true;
        };
        auto optionalText = [&](std::optional<std::string>& into) {
            if (kind == Value::Null) return into.reset(), true;
            if (kind != Value::String) return false;
            into = std::move(*text_);
            return true;
        };
        auto integer = [&](std::int64_t& into, unsigned bit) {
            if (kind != Value::Integer) return false;
            into = integer_;
            have_ |= bit;
            return true;
        };
        auto number = [&](double& into, unsigned bit) {
            if (kind != Value::Integer && kind != Value::Real) return false;
            into = real_;
            have_ |= bit;
            return true;
        };
        if (m == "id"sv) return text(session_.id, kId);
        if (m == "project"sv) return text(session_.project, kProject);
        if (m == "state"sv) {
            if (kind != Value::String) return false;
            auto state = stateFromString(*text_);
            if (!state) return false;
            session_.state = *state;
            have_ |= kState;
            return true;
        }
        if (m == "title"sv) return optionalText(session_.title);
        if (m == "action"sv) return optionalText(session_.action);
        if (m == "message"sv) return optionalText(session_.message);
        if (m == "done"sv) return integer(session_.done, kDone);
        if (m == "total"sv) return integer(session_.total, kTotal);
        if (m == "startedAt"sv) return number(session_.startedAt, kStarted);
        if (m == "updatedAt"sv) return number(session_.updatedAt, kUpdated);
        if (m == "endedAt"sv) {
            if (kind == Value::Null) return session_.endedAt.reset(), true;
            if (kind != Value::Integer && kind != Value::Real) return false;
            session_.endedAt = real_;
            return true;
        }
        if (m == "tasks"sv) return kind == Value::Null ? (session_.tasks.reset(), true) : false;
        if (m == "taskOrder"sv)
            return kind == Value::Null ? (session_.taskOrder.reset(), true) : false;
        return true; // not ours: dropped
    }

    Level level_ = Level::Start;
    int skip_ = 0; // depth inside a value that is skipped
    std::string member_, sessionKey_, taskKey_;
    Session session_;
    TaskItem task_;
    unsigned have_ = 0, taskHave_ = 0;
    std::int64_t integer_ = 0;
    double real_ = 0;
    string_t* text_ = nullptr;
};

// Writers of single values go through the JSON library, so escaping and the
// shortest exact form of doubles are its own; only the punctuation is ours.
void putString(std::string& out, const std::string& text) {
    // Printable ASCII without quote or backslash is written by the library
    // exactly as it is: spare the copy into a document for the common case.
    const bool verbatim = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    });
    if (verbatim) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void putNumber(std::string& out, double value) {
    // Non-finite times cannot be written as JSON numbers; the library writes
    // null, the file would not decode, so none is ever produced by us.
    out += json(value).dump();
}

void putKey(std::string& out, bool& first, const char* name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name; // our own member names need no escaping
    out += "\":";
}

// Members in the order the library's sorted objects used to write them.
void encodeSession(std::string& out, const Session& s) {
    bool first = true;
    out += '{';
    if (s.action) putKey(out, first, "action"), putString(out, *s.action);
    putKey(out, first, "done");
    out += std::to_string(s.done);
    if (s.endedAt) putKey(out, first, "endedAt"), putNumber(out, *s.endedAt);
    putKey(out, first, "id"), putString(out, s.id);
    if (s.message) putKey(out, first, "message"), putString(out, *s.message);
    putKey(out, first, "project"), putString(out, s.project);
    putKey(out, first, "startedAt"), putNumber(out, s.startedAt);
    putKey(out, first, "state");
    out += '"';
    out += toString(s.state);
    out += '"';
    if (s.taskOrder) {
        putKey(out, first, "taskOrder");
        out += '[';
        for (std::size_t i = 0; i < s.taskOrder->size(); ++i) {
            if (i) out += ',';
            putString(out, (*s.taskOrder)[i]);
        }
        out += ']';
    }
    if (s.tasks) {
        putKey(out, first, "tasks");
        out += '{';
        bool firstTask = true;
        for (const auto& [id, item] : *s.tasks) {
            if (!firstTask) out += ',';
            firstTask = false;
            putString(out, id);
            out += ":{\"status\":";
            putString(out, item.status);
            out += ",\"title\":";
            putString(out, item.title);
            out += '}';
        }
        out += '}';
    }
    if (s.title) putKey(out, first, "title"), putString(out, *s.title);
    putKey(out, first, "total");
    out += std::to_string(s.total);
    putKey(out, first, "updatedAt"), putNumber(out, s.updatedAt);
    out += '}';
}

} // namespace

namespace {

bool parseInto(std::string_view bytes, StatusReader& reader) {
    // The parser takes a NUL byte for the end of the text: "{...}\0junk" would pass.
    if (bytes.find('\0') != std::string_view::npos) return false;
    try {
        if (!json::sax_parse(bytes, &reader, json::input_format_t::json, /*strict=*/true))
            return false;
    } catch (const json::exception&) {
        return false;
    }
    return reader.sawSessions;
}

} // namespace

std::optional<StatusFile> decodeStatus(std::string_view bytes) {
    StatusReader reader;
    if (!parseInto(bytes, reader)) return std::nullopt;
    return std::move(reader.result);
}

std::optional<StatusLine> decodeStatusLine(std::string_view bytes) {
    StatusLine line;
    StatusReader reader;
    reader.line = &line;
    if (!parseInto(bytes, reader) || !reader.sawNow || !reader.sawHost) return std::nullopt;
    line.status = std::move(reader.result);
    return line;
}

std::string encodeStatusLine(const StatusLine& line) {
    std::string out = encodeStatus(line.status);
    out.pop_back(); // the closing brace of the top-level object
    out += ",\"now\":";
    putNumber(out, line.now);
    out += ",\"host\":";
    putString(out, line.host);
    out += '}';
    return out;
}

std::string encodeStatus(const StatusFile& status) {
    std::string out;
    out.reserve(64 + status.sessions.size() * 400);
    out += "{\"sessions\":{";
    bool first = true;
    for (const auto& [key, session] : status.sessions) {
        if (!first) out += ',';
        first = false;
        putString(out, key);
        out += ':';
        encodeSession(out, session);
    }
    out += "}}";
    return out;
}

namespace Store {

StatusFile read() {
    auto bytes = Files::readFile(Paths::status());
    if (!bytes) return {};
    auto decoded = decodeStatus(*bytes);
    return decoded ? std::move(*decoded) : StatusFile{};
}

void update(const std::function<void(StatusFile&)>& change, const std::function<double()>& clock) {
    if (auto error = Files::makeDirectories(Paths::dir()))
        mwLog("status: cannot make " + Paths::dir() + ": " + error->message);
    // Held until the end of the update, however it ends. Without it the
    // update still goes ahead: losing a concurrent event beats losing this one.
    const auto lock = FileLock::acquire(Paths::lock(), FileLock::Wait::untilFree);
    if (!lock) mwLog("status: cannot lock " + Paths::lock() + ": " + lock.error().message);
    StatusFile status = read();
    change(status);
    const double cutoff = clock() - kStaleSeconds;
    std::erase_if(status.sessions, [&](const auto& kv) { return !(kv.second.updatedAt > cutoff); });
    if (auto error = Files::writeAtomic(Paths::status(), encodeStatus(status)))
        mwLog("status: cannot write " + Paths::status() + ": " + error->message);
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
