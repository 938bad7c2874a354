// SPDX-License-Identifier: MIT
#include "app/Status.h"

#include "app/JsonInput.h"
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

// Keeps the record of sessions as one JSON file in a directory under the home directory, and
// converts it to and from text, including a one-line form that also carries a time and a host.
// Decoding walks the document once, from readStatus down through readSession to the small readers,
// and a failure at any level rejects the whole input. Encoding appends straight to one string,
// top-level object first, then session by session. Store::update ties the two together: lock,
// read, let the caller change the result, drop stale sessions, write everything back. Problems
// there are logged and the update carries on.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace Paths {
const std::string& dir() {
    // Built on the first call and then fixed for the life of the process, so a home directory that
    // changes later is not noticed. The other paths are derived from this one in the same way.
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
    // Rounding down, not towards zero, keeps times before 1970 right: -0.5 becomes -1 and prints
    // as 23:59:59 of the day before. gmtime_r gives UTC, which is what makes the fixed +0000 below
    // true.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

void say(std::string_view line) {
    // Written by length, because a string_view need not end in a zero byte. The flush below lets a
    // reader at the other end of a pipe see each line at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void mwLog(std::string_view message) {
    const std::string path = Files::join(Paths::dir(), "mothwatch.log");
    // The line is put together first, newline included, so that it goes out in a single append.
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
    // Reached only by a value outside the enumerators. The fallback is still a word that
    // stateFromString accepts, so what is written can be read back.
    return "working";
}

// A larger number ranks higher: needs, then working, then done. A value outside the enumerators
// ranks below them all.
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

// The exact inverse of toString, case included, so the two must change together. A word missing
// here makes readSession fail, and with it the decoding of the whole file.
std::optional<HUDState> stateFromString(std::string_view text) {
    if (text == "working") return HUDState::working;
    if (text == "needs") return HUDState::needs;
    if (text == "done") return HUDState::done;
    return std::nullopt;
}

namespace {

namespace od = JsonInput::od;

// Bits of the required session members seen so far.
enum : unsigned {
    kId = 1,
    kProject = 2,
    kState = 4,
    kDone = 8,
    kTotal = 16,
    kStarted = 32,
    kUpdated = 64,
    // All seven bits together: 1+2+4+8+16+32+64. A new required member needs its own bit and a
    // larger sum here; optional members have none.
    kRequired = 127
};

bool isNull(od::value& value) {
    bool null = false;
    // An error from the null test counts as "not null", so the caller goes on to its typed read,
    // and that read decides whether the input is rejected.
    return !value.is_null().get(null) && null;
}

bool readText(od::value value, std::string& into) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    into = text;
    return true;
}

// Absent when null; a member may be given as null for absent.
bool readOptionalText(od::value value, std::optional<std::string>& into) {
    // The reset matters for a repeated member: a title given first as text and then as null ends
    // up absent.
    if (isNull(value)) return into.reset(), true;
    // The optional is filled before the read, so a failed read leaves an empty string in it.
    // Callers give up the whole decode then, so nobody sees it.
    return readText(value, into.emplace());
}

bool readTask(JsonInput::Reader& reader, od::object object, TaskItem& task) {
    unsigned have = 0;
    for (auto member : object) {
        od::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
        if (name == "title") {
            if (!readText(field.value(), task.title)) return false;
            have |= 1;
        } else if (name == "status") {
            if (!readText(field.value(), task.status)) return false;
            have |= 2;
        } else if (!reader.validate(field.value())) {
            return false;
        }
    }
    // Bit 1 stands for the title and bit 2 for the status, so 3 means both were present. A title
    // given twice still leaves 1 and fails, which a plain count of members would miss.
    return have == 3;
}

bool readTasks(JsonInput::Reader& reader, od::value value,
               std::optional<std::map<std::string, TaskItem>>& into) {
    if (isNull(value)) return into.reset(), true;
    od::object tasks;
    if (value.get_object().get(tasks)) return false;
    // Starts a new map, so a repeated "tasks" member replaces the earlier one instead of merging
    // with it. An empty object leaves an empty map, which is distinct from absent and is written
    // back as {}.
    auto& map = into.emplace();
    for (auto member : tasks) {
        od::field field;
        std::string_view id;
        od::object object;
        TaskItem task;
        if (std::move(member).get(field) || field.unescaped_key().get(id)) return false;
        std::string key(id);
        if (field.value().get_object().get(object) || !readTask(reader, object, task)) return false;
        // Assigns over an existing entry, so the last of two tasks with the same id wins.
        map.insert_or_assign(std::move(key), std::move(task));
    }
    return true;
}

bool readOrder(od::value value, std::optional<std::vector<std::string>>& into) {
    if (isNull(value)) return into.reset(), true;
    od::array order;
    if (value.get_array().get(order)) return false;
    auto& ids = into.emplace();
    for (auto element : order) {
        od::value id;
        // Each element is read straight into a newly appended string. Ids are neither compared
        // with the tasks nor checked for duplicates, so users of the list must cope with both.
        if (std::move(element).get(id) || !readText(id, ids.emplace_back())) return false;
    }
    return true;
}

// One session object. Members it does not name are checked and dropped; a
// repeated member counts with its last value.
bool readSession(JsonInput::Reader& reader, od::object object, Session& s) {
    unsigned have = 0;
    for (auto member : object) {
        od::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
        od::value& value = field.value();
        // Both helpers return true on success, hence the negation of the error code. The bit is
        // set even if the read fails, which does no harm because the session is then rejected
        // anyway.
        auto time = [&](double& into, unsigned bit) {
            have |= bit;
            return !value.get_double().get(into);
        };
        auto count = [&](std::int64_t& into, unsigned bit) {
            have |= bit;
            return !value.get_int64().get(into);
        };
        bool ok;
        if (name == "id") {
            ok = readText(value, s.id), have |= kId;
        } else if (name == "project") {
            ok = readText(value, s.project), have |= kProject;
        } else if (name == "state") {
            std::string_view text;
            // A value that is not a string and a word that is not a known state both end as
            // nullopt, so one test covers them.
            auto state = value.get_string().get(text) ? std::nullopt : stateFromString(text);
            ok = state.has_value();
            if (ok) s.state = *state, have |= kState;
        } else if (name == "title") {
            ok = readOptionalText(value, s.title);
        } else if (name == "action") {
            ok = readOptionalText(value, s.action);
        } else if (name == "message") {
            ok = readOptionalText(value, s.message);
        } else if (name == "done") {
            ok = count(s.done, kDone);
        } else if (name == "total") {
            ok = count(s.total, kTotal);
        } else if (name == "startedAt") {
            ok = time(s.startedAt, kStarted);
        } else if (name == "updatedAt") {
            ok = time(s.updatedAt, kUpdated);
        } else if (name == "endedAt") {
            ok = isNull(value) ? (s.endedAt.reset(), true)
                               : !value.get_double().get(s.endedAt.emplace());
        } else if (name == "tasks") {
            ok = readTasks(reader, value, s.tasks);
        } else if (name == "taskOrder") {
            ok = readOrder(value, s.taskOrder);
        } else {
            ok = reader.validate(value); // not ours: checked, then dropped
        }
        if (!ok) return false;
    }
    // Without "done", for instance, the bits add up to 127 - 8 = 119 and the session is refused.
    return have == kRequired;
}

// The whole file, all or nothing. A repeated "sessions" member counts with its
// last value, as does a session id given twice. With `line`, the top-level
// members "now" (a number) and "host" (a text) of a status line are required
// and taken too.
std::optional<StatusFile> readStatus(JsonInput::Reader& reader, StatusLine* line = nullptr) {
    StatusFile result;
    bool sawSessions = false, sawNow = false, sawHost = false;
    od::object root;
    if (reader.document().get_object().get(root)) return std::nullopt;
    for (auto member : root) {
        od::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) return std::nullopt;
        if (name != "sessions") {
            // Without `line`, "now" and "host" are treated like unknown members, so the text of a
            // status line also decodes as a plain status.
            if (line && name == "now") {
                if (field.value().get_double().get(line->now)) return std::nullopt;
                sawNow = true;
            } else if (line && name == "host") {
                if (!readText(field.value(), line->host)) return std::nullopt;
                sawHost = true;
            } else if (!reader.validate(field.value())) {
                return std::nullopt;
            }
            continue;
        }
        od::object sessions;
        if (field.value().get_object().get(sessions)) return std::nullopt;
        sawSessions = true;
        // Drops what an earlier "sessions" member put in; otherwise the two would be merged.
        result.sessions.clear();
        for (auto entry : sessions) {
            od::field sessionField;
            std::string_view id;
            od::object object;
            Session session;
            if (std::move(entry).get(sessionField) || sessionField.unescaped_key().get(id))
                return std::nullopt;
            std::string key(id);
            if (sessionField.value().get_object().get(object) ||
                !readSession(reader, object, session))
                return std::nullopt;
            // The map key comes from the member name and is not compared with the session's own
            // id.
            result.sessions.insert_or_assign(std::move(key), std::move(session));
        }
    }
    // An empty "sessions" object is fine, a missing one is not. The end can be checked only after
    // the loop has consumed the root object; it refuses anything that follows it.
    if (!sawSessions || !reader.atEnd()) return std::nullopt;
    if (line && !(sawNow && sawHost)) return std::nullopt;
    return result;
}

// Writers of single values go through the JSON library, so escaping and the
// shortest exact form of doubles are its own; only the punctuation is ours.
void putString(std::string& out, const std::string& text) {
    // Printable ASCII without quote or backslash is written by the library
    // exactly as it is: spare the copy into a document for the common case.
    const bool verbatim = std::all_of(text.begin(), text.end(), [](char c) {
        // Bytes of non-ASCII text fail this range whether char is signed (negative) or unsigned
        // (above 0x7e), so they go to the library. An empty text passes and is written as two
        // quotes.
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
    // `first` belongs to one object and must start out true. It lets optional members be skipped
    // without a stray comma, whichever member comes first.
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
    // The comma operator puts key and value under the same condition. An absent optional is left
    // out entirely, not written as null, though the reader takes either.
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
    // Comes before "tasks" because a capital O sorts ahead of a small s.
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

std::optional<StatusFile> decodeStatus(std::string_view bytes, std::size_t readable) {
    JsonInput::Reader reader;
    if (!reader.open(bytes, readable)) return std::nullopt;
    return readStatus(reader);
}

std::optional<StatusLine> decodeStatusLine(std::string_view bytes) {
    JsonInput::Reader reader;
    if (!reader.open(bytes, 0)) return std::nullopt;
    StatusLine line;
    // "now" and "host" arrive through the pointer, the sessions through the return value. On
    // failure `line` may be half filled, and it is discarded.
    auto status = readStatus(reader, &line);
    if (!status) return std::nullopt;
    line.status = std::move(*status);
    return line;
}

std::string encodeStatusLine(const StatusLine& line) {
    // Relies on encodeStatus ending in the top-level brace with nothing after it, not even a
    // newline: {"sessions":{}} is cut to {"sessions":{} and then continued with the two extra
    // members.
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
    // A rough guess that only saves reallocations: two sessions reserve 864 bytes, and longer ones
    // still fit because the string grows.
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
    auto bytes = Files::readFilePadded(Paths::status(), JsonInput::kPadding);
    // A file that cannot be read and one that does not decode both give an empty status, so
    // callers cannot tell them from a file without sessions.
    if (!bytes) return {};
    auto decoded = decodeStatus(bytes->view(), bytes->size() + bytes->padding());
    return decoded ? std::move(*decoded) : StatusFile{};
}

void update(const std::function<void(StatusFile&)>& change, const std::function<double()>& clock) {
    // Must come first, since the lock file and the status file both live in this directory.
    if (auto error = Files::makeDirectories(Paths::dir()))
        mwLog("status: cannot make " + Paths::dir() + ": " + error->message);
    // Held until the end of the update, however it ends. Without it the
    // update still goes ahead: losing a concurrent event beats losing this one.
    const auto lock = FileLock::acquire(Paths::lock(), FileLock::Wait::untilFree);
    if (!lock) mwLog("status: cannot lock " + Paths::lock() + ": " + lock.error().message);
    // Read only after the lock is requested: a copy read earlier could miss another process's
    // change, and writing it back would undo that change.
    StatusFile status = read();
    change(status);
    const double cutoff = clock() - kStaleSeconds;
    // Runs after the change, so a session just added must carry a recent updatedAt or it is
    // dropped at once. One exactly at the cutoff goes as well. The negated comparison also removes
    // a NaN time, which a plain <= would keep.
    std::erase_if(status.sessions, [&](const auto& kv) { return !(kv.second.updatedAt > cutoff); });
    if (auto error = Files::writeAtomic(Paths::status(), encodeStatus(status)))
        mwLog("status: cannot write " + Paths::status() + ": " + error->message);
}

} // namespace Store

std::string formatDuration(double seconds) {
    std::int64_t s = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Converting a double beyond the int64 range is undefined, so values from just below 2^63
        // are clamped. NaN, infinities and negative durations skip this and stay at 0.
        s = seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(seconds);
    }
    char buf[64];
    // Fractions are already cut off and the leading unit is not padded: 59.9 gives 0:59, 3599
    // gives 59:59 and 3725 gives 1:02:05.
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    return buf;
}

} // namespace mw
