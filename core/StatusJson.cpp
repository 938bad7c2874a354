// SPDX-License-Identifier: MIT
#include "core/StatusJson.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mw::StatusJson {

namespace {

namespace od = JsonInput::od;
using json = nlohmann::json;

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

bool isNull(od::value& value) {
    bool null = false;
    return !value.is_null().get(null) && null;
}

// Where the text that starts at `raw` (after its opening quote) ends: at its
// closing quote, or at its first backslash when it holds an escape. Looks at
// 16 bytes at a time, as the reader's padding allows.
const char* plainEnd(const char* raw) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (;; raw += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
        if (const int stops = _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash))))
            return raw + __builtin_ctz(static_cast<unsigned>(stops));
    }
#else
    while (*raw != '"' && *raw != '\\')
        ++raw;
    return raw;
#endif
}

// A string value. One without escapes (most are) is its bytes as they stand
// in the text, plain; only one with escapes is decoded. Either way the value
// is consumed: the reader's skipping of a value left alone checks nothing.
bool readText(od::value value, Text& into) {
    const std::string_view token = value.raw_json_token();
    if (!token.empty() && token[0] == '"') {
        const char* end = plainEnd(token.data() + 1);
        if (*end == '"') {
            od::raw_json_string checked;
            into = {{token.data() + 1, static_cast<std::size_t>(end - token.data() - 1)}, true};
            return !value.get_raw_json_string().get(checked);
        }
    }
    into.plain = false;
    return !value.get_string().get(into.text);
}

// Whether a value is a string, as readText would read it; a string with an
// escape has its escapes checked, not decoded.
bool isText(od::value value) {
    const std::string_view token = value.raw_json_token();
    od::raw_json_string raw;
    if (value.get_raw_json_string().get(raw)) return false;
    return *plainEnd(token.data() + 1) == '"' ||
           JsonInput::escapesValid(JsonInput::stringText(token));
}

// Whether a member's value whose token is `token` and that is left
// unconsumed is followed by what follows a member's value: the reader skips
// such a value by moving on, and would take anything after it.
bool memberEnds(std::string_view token) {
    const char next = token.data()[token.size()];
    return next == ',' || next == '}';
}

// A member name, as readText reads a string.
bool readKey(od::field& field, Text& into) {
    const char* raw = reinterpret_cast<const char*>(field.key().raw());
    const char* end = plainEnd(raw);
    if (*end == '"') {
        into = {{raw, static_cast<std::size_t>(end - raw)}, true};
        return true;
    }
    into.plain = false;
    return !field.unescaped_key().get(into.text);
}

bool memberName(od::field& field, std::string_view& name) {
    Text text;
    if (!readKey(field, text)) return false;
    name = text.text;
    return true;
}

// A member name as it stands in the text, with its closing quote: a name
// without escapes is one of ours exactly when its bytes from the opening
// quote on are these.
struct QuotedName {
    char bytes[16] = {};
    std::size_t size = 0;
    template <std::size_t N> consteval QuotedName(const char (&name)[N]) : size(N) {
        static_assert(N <= 16);
        for (std::size_t i = 0; i + 1 < N; ++i)
            bytes[i] = name[i];
        bytes[N - 1] = '"';
    }
};

std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether the name whose text starts at `raw` is `Name`, without escapes. Reads
// at most 16 bytes from `raw`, as the reader's padding allows.
template <QuotedName Name> bool rawIs(const char* raw) {
    constexpr std::size_t n = Name.size;
    if constexpr (n <= 8) {
        constexpr std::uint64_t mask = n == 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << 8 * n) - 1;
        return ((word(raw) ^ word(Name.bytes)) & mask) == 0;
    } else {
        return word(raw) == word(Name.bytes) && word(raw + n - 8) == word(Name.bytes + n - 8);
    }
}

// The members of a session that the file format names.
enum class Member {
    id,
    project,
    state,
    title,
    action,
    message,
    done,
    total,
    startedAt,
    updatedAt,
    endedAt,
    tasks,
    taskOrder,
    pid,
    pidStart,
    pidNs,
    stopped,
    place,
    background,
    name,
    transcript,
    other
};

// Whether `name`, of the known's length, is `known`: a comparison of a size
// fixed at compile time, made in place.
template <std::size_t N> bool sameAs(std::string_view name, const char (&known)[N]) {
    return std::memcmp(name.data(), known, N - 1) == 0;
}

// The member whose name's text starts at `raw`, when it is written without
// escapes; Member::other for any other name.
Member memberAt(const char* raw) {
    switch (raw[0]) {
    case 'a':
        return rawIs<"action">(raw) ? Member::action : Member::other;
    case 'b':
        return rawIs<"background">(raw) ? Member::background : Member::other;
    case 'd':
        return rawIs<"done">(raw) ? Member::done : Member::other;
    case 'e':
        return rawIs<"endedAt">(raw) ? Member::endedAt : Member::other;
    case 'i':
        return rawIs<"id">(raw) ? Member::id : Member::other;
    case 'm':
        return rawIs<"message">(raw) ? Member::message : Member::other;
    case 'n':
        return rawIs<"name">(raw) ? Member::name : Member::other;
    case 'p':
        return rawIs<"project">(raw)    ? Member::project
               : rawIs<"pid">(raw)      ? Member::pid
               : rawIs<"pidStart">(raw) ? Member::pidStart
               : rawIs<"pidNs">(raw)    ? Member::pidNs
               : rawIs<"place">(raw)    ? Member::place
                                        : Member::other;
    case 's':
        return rawIs<"state">(raw)       ? Member::state
               : rawIs<"startedAt">(raw) ? Member::startedAt
               : rawIs<"stopped">(raw)   ? Member::stopped
                                         : Member::other;
    case 't':
        return rawIs<"title">(raw)        ? Member::title
               : rawIs<"total">(raw)      ? Member::total
               : rawIs<"tasks">(raw)      ? Member::tasks
               : rawIs<"taskOrder">(raw)  ? Member::taskOrder
               : rawIs<"transcript">(raw) ? Member::transcript
                                          : Member::other;
    case 'u':
        return rawIs<"updatedAt">(raw) ? Member::updatedAt : Member::other;
    default:
        return Member::other;
    }
}

Member memberOf(std::string_view name) {
    // By length first: each comparison is then of a known size.
    auto is = [&](const auto& known) { return sameAs(name, known); };
    switch (name.size()) {
    case 2:
        return is("id") ? Member::id : Member::other;
    case 3:
        return is("pid") ? Member::pid : Member::other;
    case 4:
        return is("done") ? Member::done : is("name") ? Member::name : Member::other;
    case 5:
        switch (name[0]) {
        case 's':
            return is("state") ? Member::state : Member::other;
        case 't':
            return is("title")   ? Member::title
                   : is("total") ? Member::total
                   : is("tasks") ? Member::tasks
                                 : Member::other;
        case 'p':
            return is("pidNs") ? Member::pidNs : is("place") ? Member::place : Member::other;
        default:
            return Member::other;
        }
    case 6:
        return is("action") ? Member::action : Member::other;
    case 7:
        return is("project")   ? Member::project
               : is("message") ? Member::message
               : is("endedAt") ? Member::endedAt
               : is("stopped") ? Member::stopped
                               : Member::other;
    case 8:
        return is("pidStart") ? Member::pidStart : Member::other;
    case 10:
        return is("background")   ? Member::background
               : is("transcript") ? Member::transcript
                                  : Member::other;
    case 9:
        return is("startedAt")   ? Member::startedAt
               : is("updatedAt") ? Member::updatedAt
               : is("taskOrder") ? Member::taskOrder
                                 : Member::other;
    default:
        return Member::other;
    }
}

// The member `field` names, its name read once: as it stands when it has no
// escape, decoded only when it has one. False when the name is not valid.
bool memberOfField(od::field& field, Member& member) {
    const char* raw = reinterpret_cast<const char*>(field.key().raw());
    if ((member = memberAt(raw)) != Member::other) return true;
    if (*plainEnd(raw) == '"') return true; // a name of another's
    std::string_view name;
    if (field.unescaped_key().get(name)) return false;
    member = memberOf(name);
    return true;
}

// The value of an integer token of at most 18 digits (no fraction, no
// exponent, no leading zero), as a full parse reads it; nullopt for any
// other, which the parser then reads.
std::optional<std::int64_t> plainInteger(std::string_view token) {
    std::size_t i = token.size();
    while (i > 0 && (token[i - 1] == ' ' || token[i - 1] == '\t' || token[i - 1] == '\n' ||
                     token[i - 1] == '\r'))
        --i;
    const bool negative = !token.empty() && token[0] == '-';
    const std::size_t from = negative ? 1 : 0;
    if (i <= from || i - from > 18 || (token[from] == '0' && i - from > 1)) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t at = from; at < i; ++at) {
        if (token[at] < '0' || token[at] > '9') return std::nullopt;
        value = value * 10 + (token[at] - '0');
    }
    return negative ? -value : value;
}

// A count: an integer, or a number written with a fraction or an exponent
// whose value is an integer within 64 bits (other writers give 3.0 for 3).
bool readCount(od::value& value, std::int64_t& into) {
    const std::string_view token = value.raw_json_token();
    if (const auto plain = plainInteger(token); plain && memberEnds(token))
        return into = *plain, true;
    if (token.find_first_of(".eE") == std::string_view::npos) return !value.get_int64().get(into);
    double real;
    if (!JsonInput::Reader::number(value, real) || real != std::trunc(real) || real < -0x1p63 ||
        real >= 0x1p63)
        return false;
    into = static_cast<std::int64_t>(real);
    return true;
}

// Absent when null; a member may be given as null for absent.
bool readOptionalText(od::value value, std::optional<Text>& into) {
    if (isNull(value)) return into.reset(), true;
    return readText(value, into.emplace());
}

// False when absent: a reader that knows nothing of the flag sees a done run.
bool readFlag(od::value value, bool& into) {
    if (isNull(value)) return into = false, true;
    return !value.get_bool().get(into);
}

// Orders entries by key and keeps the last of each key, as a map filled in
// file order would; entries written by us are in order already.
template <class Entry> void orderByKey(std::vector<Entry>& entries, std::size_t from) {
    auto begin = entries.begin() + static_cast<std::ptrdiff_t>(from);
    auto byKey = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    if (std::adjacent_find(begin, entries.end(), [](const Entry& a, const Entry& b) {
            return !(a.first < b.first);
        }) == entries.end())
        return;
    std::stable_sort(begin, entries.end(), byKey);
    // Of each run of equal keys keep the last: reverse, keep the first, reverse.
    std::reverse(begin, entries.end());
    entries.erase(std::unique(begin, entries.end(),
                              [](const Entry& a, const Entry& b) { return a.first == b.first; }),
                  entries.end());
    begin = entries.begin() + static_cast<std::ptrdiff_t>(from);
    std::reverse(begin, entries.end());
}

// Spans into the stores are taken once the whole file is read (the stores
// grow while it is); until then a session holds index ranges.
struct Ranges {
    std::size_t tasksFrom = 0, tasksTo = 0, orderFrom = 0, orderTo = 0, placeFrom = 0, placeTo = 0;
};

class FileReader {
  public:
    // With `whole`, only the sessions under those keys keep their members.
    FileReader(JsonInput::Reader& reader, StatusLine* line,
               std::optional<std::span<const std::string>> whole = std::nullopt)
        : reader_(reader), line_(line), whole_(whole) {
        // Room for as many entries as the file can hold as we write it (a
        // session takes 100 bytes and more, a task 30, an id in an order 3):
        // growing by doubling would copy and touch twice the memory.
        const std::size_t size = reader.size();
        const std::size_t sessions = size / 100 + 1;
        if (whole) {
            // Most are copied, their entries small.
            view_.copied.reserve(sessions);
            view_.sessions.reserve(whole->size());
            ranges_.reserve(whole->size());
        } else {
            view_.sessions.reserve(sessions);
            ranges_.reserve(sessions);
        }
        view_.taskStore.reserve(size / 30 + 1);
        view_.orderStore.reserve(size / 30 + 1);
    }

    std::optional<StatusView> read() {
        od::object root;
        if (reader_.document().get_object().get(root)) return std::nullopt;
        bool sawSessions = false, sawNow = false, sawHost = false;
        for (auto member : root) {
            od::field field;
            std::string_view name;
            if (std::move(member).get(field) || !memberName(field, name)) return std::nullopt;
            if (name != "sessions") {
                if (line_ && name == "now") {
                    if (!JsonInput::Reader::number(field.value(), line_->now)) return std::nullopt;
                    sawNow = true;
                } else if (line_ && name == "host") {
                    Text host;
                    if (!readText(field.value(), host)) return std::nullopt;
                    line_->host = host.text;
                    sawHost = true;
                } else if (!reader_.validate(field.value())) {
                    return std::nullopt;
                }
                continue;
            }
            // A repeated "sessions" member counts with its last value.
            sawSessions = true;
            view_.sessions.clear();
            view_.copied.clear();
            ranges_.clear();
            if (!readSessions(field.value())) return std::nullopt;
        }
        if (!sawSessions || !reader_.atEnd()) return std::nullopt;
        if (line_ && !(sawNow && sawHost)) return std::nullopt;
        return finish();
    }

    // A session kept whole, read from its own bytes (from a text of which
    // `readable` bytes from them on may be read), by the rules read() reads
    // it by in a file; its texts without escapes are views of those bytes.
    bool readKept(const Text& key, std::string_view bytes, std::size_t readable) {
        od::object object;
        SessionView session;
        Ranges ranges;
        if (!reader_.open(bytes, readable) || reader_.document().get_object().get(object) ||
            !readSession(object, session, ranges) || !reader_.atEnd())
            return false;
        session.bytes = bytes;
        view_.sessions.emplace_back(key, session);
        ranges_.push_back(ranges);
        return true;
    }

    // Sessions only checked, in key order.
    void setCopied(std::vector<CopiedEntry> copied) { view_.copied = std::move(copied); }

    // The view of what was read, its spans made.
    StatusView finish() {
        for (std::size_t i = 0; i < view_.sessions.size(); ++i) {
            SessionView& s = view_.sessions[i].second;
            const Ranges& r = ranges_[i];
            if (s.tasks)
                s.tasks = std::span(view_.taskStore).subspan(r.tasksFrom, r.tasksTo - r.tasksFrom);
            if (s.taskOrder)
                s.taskOrder =
                    std::span(view_.orderStore).subspan(r.orderFrom, r.orderTo - r.orderFrom);
            if (s.place)
                s.place = std::span(view_.placeStore).subspan(r.placeFrom, r.placeTo - r.placeFrom);
        }
        // Ordered only now: until here each session lines up with its ranges.
        orderByKey(view_.sessions, 0);
        orderByKey(view_.copied, 0);
        return std::move(view_);
    }

  private:
    bool readSessions(od::value value) {
        od::object sessions;
        if (value.get_object().get(sessions)) return false;
        for (auto entry : sessions) {
            od::field field;
            Text key;
            od::object object;
            SessionView session;
            Ranges ranges;
            if (std::move(entry).get(field) || !readKey(field, key)) return false;
            const char* start = field.value().raw_json_token().data();
            keep_ = !whole_ || std::find(whole_->begin(), whole_->end(), key.text) != whole_->end();
            const char* end = nullptr;
            if (field.value().get_object().get(object) || !readSession(object, session, ranges) ||
                reader_.document().current_location().get(end))
                return false;
            while (end > start && isSpace(end[-1]))
                --end;
            session.bytes = {start, static_cast<std::size_t>(end - start)};
            if (!keep_) {
                // Checked; what it holds stays in its bytes.
                view_.copied.push_back({key, {session.updatedAt, session.bytes}});
                continue;
            }
            view_.sessions.emplace_back(key, session);
            ranges_.push_back(ranges);
        }
        return true;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // One session object. Members it does not name are checked and dropped; a
    // repeated member counts with its last value. A session that is not kept
    // (keep_) is checked by the same rules, but of its values only updatedAt
    // is read.
    bool readSession(od::object object, SessionView& s, Ranges& r) {
        unsigned have = 0;
        for (auto member : object) {
            od::field field;
            Member name;
            if (std::move(member).get(field) || !memberOfField(field, name)) return false;
            od::value& value = field.value();
            bool ok;
            switch (name) {
            case Member::id:
                ok = text(value, s.id), have |= kId;
                break;
            case Member::project:
                ok = text(value, s.project), have |= kProject;
                break;
            case Member::state: {
                Text text;
                auto state = readText(value, text) ? stateFromString(text.text) : std::nullopt;
                ok = state.has_value();
                if (ok) s.state = *state, have |= kState;
                break;
            }
            case Member::title:
                ok = optionalText(value, s.title);
                break;
            case Member::action:
                ok = optionalText(value, s.action);
                break;
            case Member::message:
                ok = optionalText(value, s.message);
                break;
            case Member::done:
                ok = count(value, s.done), have |= kDone;
                break;
            case Member::total:
                ok = count(value, s.total), have |= kTotal;
                break;
            case Member::startedAt:
                ok = time(value, s.startedAt), have |= kStarted;
                break;
            case Member::updatedAt:
                ok = JsonInput::Reader::number(value, s.updatedAt), have |= kUpdated;
                break;
            case Member::endedAt:
                ok = isNull(value) ? (s.endedAt.reset(), true) : time(value, s.endedAt.emplace());
                break;
            case Member::tasks:
                ok = readTasks(value, s, r);
                break;
            case Member::taskOrder:
                ok = readOrder(value, s, r);
                break;
            case Member::pid:
                ok = optionalCount(value, s.pid);
                break;
            case Member::pidStart:
                ok = optionalCount(value, s.pidStart);
                break;
            case Member::pidNs:
                ok = optionalCount(value, s.pidNs);
                break;
            case Member::stopped:
                ok = readFlag(value, s.stopped);
                break;
            case Member::place:
                ok = readPlace(value, s, r);
                break;
            case Member::background:
                ok = isNull(value) ? (s.background = 0, true) : count(value, s.background);
                break;
            case Member::name:
                ok = optionalText(value, s.name);
                break;
            case Member::transcript:
                ok = optionalText(value, s.transcript);
                break;
            case Member::other:
                ok = reader_.validate(value); // not ours: checked, then dropped
                break;
            }
            if (!ok) return false;
        }
        return have == kRequired;
    }

    // The readers of values, which of a session not kept only check.
    bool text(od::value value, Text& into) { return keep_ ? readText(value, into) : isText(value); }
    bool optionalText(od::value value, std::optional<Text>& into) {
        if (keep_) return readOptionalText(value, into);
        return isText(value) || isNull(value);
    }
    bool count(od::value& value, std::int64_t& into) {
        const std::string_view token = value.raw_json_token();
        return keep_ || !plainInteger(token) || !memberEnds(token) ? readCount(value, into) : true;
    }
    bool optionalCount(od::value value, std::optional<std::int64_t>& into) {
        if (isNull(value)) return into.reset(), true;
        return count(value, into.emplace());
    }
    bool time(od::value value, double& into) {
        if (keep_) return JsonInput::Reader::number(value, into);
        return memberEnds(value.raw_json_token()) ? JsonInput::Reader::isNumber(value)
                                                  : JsonInput::Reader::number(value, into);
    }

    bool readTasks(od::value value, SessionView& s, Ranges& r) {
        if (isNull(value)) return s.tasks.reset(), true;
        od::object tasks;
        if (value.get_object().get(tasks)) return false;
        s.tasks.emplace();
        r.tasksFrom = view_.taskStore.size();
        for (auto member : tasks) {
            od::field field;
            Text id;
            od::object object;
            TaskView task;
            if (std::move(member).get(field) || !readKey(field, id) ||
                field.value().get_object().get(object) || !readTask(object, task))
                return false;
            if (keep_) view_.taskStore.emplace_back(id, task);
        }
        orderByKey(view_.taskStore, r.tasksFrom);
        r.tasksTo = view_.taskStore.size();
        return true;
    }

    bool readTask(od::object object, TaskView& task) {
        unsigned have = 0;
        for (auto member : object) {
            od::field field;
            if (std::move(member).get(field)) return false;
            const char* raw = reinterpret_cast<const char*>(field.key().raw());
            std::string_view name;
            if (rawIs<"title">(raw))
                name = "title";
            else if (rawIs<"status">(raw))
                name = "status";
            else if (!memberName(field, name))
                return false;
            if (name == "title") {
                if (!text(field.value(), task.title)) return false;
                have |= 1;
            } else if (name == "status") {
                if (!text(field.value(), task.status)) return false;
                have |= 2;
            } else if (!reader_.validate(field.value())) {
                return false;
            }
        }
        return have == 3;
    }

    // Known members must be texts; an empty one counts as absent, and a
    // place without any value as no place. Others are checked and dropped.
    bool readPlace(od::value value, SessionView& s, Ranges& r) {
        s.place.reset();
        if (isNull(value)) return true;
        od::object place;
        if (value.get_object().get(place)) return false;
        r.placeFrom = view_.placeStore.size();
        for (auto member : place) {
            od::field field;
            std::string_view name;
            if (std::move(member).get(field) || !memberName(field, name)) return false;
            const auto key = Place::keyOf(name);
            if (!key) {
                if (!reader_.validate(field.value())) return false;
                continue;
            }
            Text text;
            if (!readText(field.value(), text)) return false;
            if (keep_) view_.placeStore.emplace_back(*key, text);
        }
        // The last value of a key counts, also when it is empty.
        orderByKey(view_.placeStore, r.placeFrom);
        auto& store = view_.placeStore;
        store.erase(std::remove_if(store.begin() + static_cast<std::ptrdiff_t>(r.placeFrom),
                                   store.end(),
                                   [](const PlaceEntry& e) { return e.second.text.empty(); }),
                    store.end());
        r.placeTo = view_.placeStore.size();
        if (r.placeTo > r.placeFrom) s.place.emplace();
        return true;
    }

    bool readOrder(od::value value, SessionView& s, Ranges& r) {
        if (isNull(value)) return s.taskOrder.reset(), true;
        od::array order;
        if (value.get_array().get(order)) return false;
        s.taskOrder.emplace();
        r.orderFrom = view_.orderStore.size();
        for (auto element : order) {
            od::value id;
            if (std::move(element).get(id)) return false;
            if (keep_ ? !readText(id, view_.orderStore.emplace_back()) : !isText(id)) return false;
        }
        r.orderTo = view_.orderStore.size();
        return true;
    }

    JsonInput::Reader& reader_;
    StatusLine* line_;
    std::optional<std::span<const std::string>> whole_;
    bool keep_ = true; // the session being read keeps its members
    StatusView view_;
    std::vector<Ranges> ranges_; // beside view_.sessions, in file order
};

// The names of the members, by Member.
constexpr std::string_view kMemberNames[] = {
    "id",       "project",   "state",     "title",   "action",     "message",   "done",
    "total",    "startedAt", "updatedAt", "endedAt", "tasks",      "taskOrder", "pid",
    "pidStart", "pidNs",     "stopped",   "place",   "background", "name",      "transcript"};
static_assert(std::size(kMemberNames) == static_cast<std::size_t>(Member::other));

// Where a string's text that starts at `p` stops being plain: at its closing
// quote, a backslash or a control character; `end` when the text ends
// first. Looks at 16 bytes at a time, as the padding after the text allows.
const char* plainStop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  lastControl = _mm_set1_epi8(0x1f);
    for (; p < end; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes));
        if (const int bits = _mm_movemask_epi8(stops)) {
            const char* at = p + __builtin_ctz(static_cast<unsigned>(bits));
            return at < end ? at : end;
        }
    }
    return end;
#else
    for (; p < end; ++p)
        if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return p;
    return end;
#endif
}

// The length of the number token of the usual form at `p` (digits, at most
// one point between them and a minus before them, no leading zero: the form
// JsonInput::Reader::isNumber takes at once), with no fraction when `integer`
// and then at most 18 digits (see plainInteger); 0 when what is there is not
// one, or is 32 characters or more. Looks at 32 bytes at once, as the padding after the
// text allows; the caller sees to what follows.
std::size_t plainNumber(const char* p, bool integer) {
    std::uint32_t digits = 0, points = 0, minus = 0;
#if defined(__SSE2__)
    auto classify = [](const char* q, std::uint32_t& point, std::uint32_t& sign) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // c - '0' below 10, unsigned: as signed bytes, past 0x80 below 0x8a.
        const __m128i offset = _mm_xor_si128(_mm_sub_epi8(bytes, _mm_set1_epi8('0')),
                                             _mm_set1_epi8(static_cast<char>(0x80)));
        point = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
        sign = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'))));
        return static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmplt_epi8(offset, _mm_set1_epi8(static_cast<char>(0x8a)))));
    };
    std::uint32_t highPoints, highMinus;
    digits = classify(p, points, minus) | classify(p + 16, highPoints, highMinus) << 16;
    points |= highPoints << 16;
    minus |= highMinus << 16;
#else
    for (std::size_t i = 0; i < 32; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        digits |= static_cast<std::uint32_t>(c - '0' < 10) << i;
        points |= static_cast<std::uint32_t>(c == '.') << i;
        minus |= static_cast<std::uint32_t>(c == '-') << i;
    }
#endif
    const std::uint32_t others = ~(digits | points | minus);
    if (!others) return 0;
    const auto n = static_cast<std::size_t>(__builtin_ctz(others));
    const std::uint32_t inside = (std::uint32_t(1) << n) - 1;
    digits &= inside, points &= inside, minus &= inside;
    const std::size_t first = minus & 1; // the first digit
    if ((minus & ~1u) || (points & (points - 1)) || !(digits >> first & 1) ||
        (points && (integer || !(digits & points << 1))))
        return 0;
    if (integer && n - first > 18) return 0;
    const bool leadingZero = p[first] == '0' && n > first + 1 && !(points >> (first + 1) & 1);
    return leadingZero ? 0 : n;
}

// The value of a token plainNumber takes, correctly rounded as the parser
// reads these: where its digits fit in 53 bits and it has at most 22 after
// the point, their quotient by a power of ten, both exact as doubles (so the
// quotient is rounded once); where they fit in 64 bits, the quotient in
// 128-bit integers, rounded to the nearest (ties to even) by its remainder;
// the standard library's reading else.
double decimalValue(std::string_view token) {
    static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Its form is known: a minus, digits, and a point only between digits.
    const std::size_t first = token[0] == '-';
    const std::size_t point = std::min(token.find('.'), token.size());
    const auto count = static_cast<int>(token.size() - first - (point < token.size()));
    const int after = point < token.size() ? static_cast<int>(token.size() - point - 1) : 0;
    std::uint64_t digits = 0;
    if (count <= 19) {
        for (std::size_t i = first; i < point; ++i)
            digits = digits * 10 + static_cast<std::uint64_t>(token[i] - '0');
        for (std::size_t i = point + 1; i < token.size(); ++i)
            digits = digits * 10 + static_cast<std::uint64_t>(token[i] - '0');
    }
    const bool negative = token[0] == '-';
    if (count <= 19 && digits <= std::uint64_t(1) << 53 && after <= 22) {
        const double value = static_cast<double>(digits) / kTens[after];
        return negative ? -value : value;
    }
    if (count <= 19 && after <= 19) {
        // digits · 2^64 / 10^after: its top 53 bits, then the next one and
        // whether anything is left below it decide the rounding.
        static constexpr auto kWholeTens = [] {
            std::array<std::uint64_t, 20> tens{1};
            for (std::size_t k = 1; k < tens.size(); ++k)
                tens[k] = tens[k - 1] * 10;
            return tens;
        }();
        const std::uint64_t ten = kWholeTens[static_cast<std::size_t>(after)];
        __extension__ typedef unsigned __int128 u128;
        const u128 scaled = u128(digits) << 64;
        const u128 quotient = scaled / ten;
        const bool remainder = scaled % ten != 0;
        const auto high = static_cast<std::uint64_t>(quotient >> 64);
        const int bits = high ? 128 - __builtin_clzll(high)
                              : 64 - __builtin_clzll(static_cast<std::uint64_t>(quotient));
        if (bits >= 55) {
            const int shift = bits - 53;
            auto mantissa = static_cast<std::uint64_t>(quotient >> shift);
            const bool half = (quotient >> (shift - 1)) & 1;
            const bool below = remainder || (quotient & ((u128(1) << (shift - 1)) - 1)) != 0;
            int exponent = shift - 64; // value = mantissa · 2^exponent
            if (half && (below || (mantissa & 1)) && ++mantissa == std::uint64_t(1) << 53)
                mantissa >>= 1, ++exponent;
            const std::uint64_t word = static_cast<std::uint64_t>(exponent + 52 + 1023) << 52 |
                                       (mantissa & ((std::uint64_t(1) << 52) - 1)) |
                                       static_cast<std::uint64_t>(negative) << 63;
            double value;
            std::memcpy(&value, &word, sizeof value);
            return value;
        }
    }
    double value = 0;
    std::from_chars(token.data(), token.data() + token.size(), value);
    return value;
}

// A status file in the form Writer writes it, checked in one scan of its
// bytes: `{"sessions":{` and the sessions in the order of their keys, no
// white space, no member this format does not name, none twice, keys and
// member names without escapes, counts and times in their usual form (see
// plainNumber). What it takes FileReader takes too, with the same sessions,
// bytes and times; anything else it leaves to FileReader (it says only "not
// in that form", never "invalid"), so that a file another writer wrote is
// judged exactly as before. Its UTF-8 is not looked at here.
class WrittenScan {
  public:
    // `text` must be followed by kPadding readable bytes.
    explicit WrittenScan(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    // Fills `copied` with the sessions not under `keys` and `kept` with the
    // bytes of those under them, both in key order.
    bool run(std::span<const std::string> keys, std::vector<CopiedEntry>& copied,
             std::vector<std::pair<Text, std::string_view>>& kept) {
        if (!take("{\"sessions\":{")) return false;
        if (!take('}')) {
            std::string_view last;
            do {
                Text key;
                if (!plainName(key.text) ||
                    ((!copied.empty() || !kept.empty()) && !(last < key.text)) || !take(':'))
                    return false;
                key.plain = true;
                last = key.text;
                Copied session;
                if (!readSession(session)) return false;
                if (std::find(keys.begin(), keys.end(), key.text) != keys.end())
                    kept.emplace_back(key, session.bytes);
                else
                    copied.push_back({key, session});
            } while (take(','));
            if (!take('}')) return false;
        }
        return take('}') && p_ == end_;
    }

  private:
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool take(std::string_view s) {
        if (static_cast<std::size_t>(end_ - p_) < s.size() ||
            std::memcmp(p_, s.data(), s.size()) != 0)
            return false;
        p_ += s.size();
        return true;
    }
    // The next character ends a member's value.
    bool memberEnds() const { return p_ < end_ && (*p_ == ',' || *p_ == '}'); }

    // A string without escapes, its text into `into`.
    bool plainName(std::string_view& into) {
        if (!take('"')) return false;
        const char* stop = plainStop(p_, end_);
        if (stop == end_ || *stop != '"') return false;
        into = {p_, static_cast<std::size_t>(stop - p_)};
        p_ = stop + 1;
        return true;
    }
    // A string, its escapes checked as FileReader checks the texts of a
    // session it copies.
    bool text() {
        if (!take('"')) return false;
        const char* stop = plainStop(p_, end_);
        if (stop != end_ && *stop == '\\') stop = JsonInput::stringEnd(p_, end_);
        if (!stop || stop == end_ || *stop != '"') return false;
        p_ = stop + 1;
        return true;
    }
    bool optionalText() { return take("null") || text(); }
    // A count or a time of the usual form, and what follows it ends the member.
    bool number(bool integer, double* into = nullptr) {
        const std::size_t n = plainNumber(p_, integer);
        const char* after = p_ + n;
        if (!n || after >= end_ || (*after != ',' && *after != '}')) return false;
        if (into) *into = decimalValue({p_, n});
        p_ = after;
        return true;
    }
    bool count() { return number(true); }
    bool optionalCount() { return take("null") || count(); }
    bool time(double* into = nullptr) { return number(false, into); }

    bool readSession(Copied& session) {
        const char* from = p_;
        if (!take('{')) return false;
        std::uint32_t seen = 0;
        do {
            // `"name":` in one look.
            if (*p_ != '"') return false;
            const Member member = memberAt(p_ + 1);
            if (member == Member::other) return false;
            const auto bit = std::uint32_t(1) << static_cast<unsigned>(member);
            const char* value = p_ + kMemberNames[static_cast<std::size_t>(member)].size() + 3;
            if ((seen & bit) || value > end_ || value[-1] != ':') return false;
            seen |= bit;
            p_ = value;
            if (!this->value(member, session)) return false;
        } while (take(','));
        constexpr std::uint32_t required =
            1u << static_cast<unsigned>(Member::id) | 1u << static_cast<unsigned>(Member::project) |
            1u << static_cast<unsigned>(Member::state) | 1u << static_cast<unsigned>(Member::done) |
            1u << static_cast<unsigned>(Member::total) |
            1u << static_cast<unsigned>(Member::startedAt) |
            1u << static_cast<unsigned>(Member::updatedAt);
        if ((seen & required) != required || !take('}')) return false;
        session.bytes = {from, static_cast<std::size_t>(p_ - from)};
        return true;
    }

    bool value(Member member, Copied& session) {
        switch (member) {
        case Member::id:
        case Member::project:
            return text();
        case Member::state: {
            std::string_view state;
            return plainName(state) && stateFromString(state);
        }
        case Member::title:
        case Member::action:
        case Member::message:
        case Member::name:
        case Member::transcript:
            return optionalText();
        case Member::done:
        case Member::total:
            return count();
        case Member::background:
        case Member::pid:
        case Member::pidStart:
        case Member::pidNs:
            return optionalCount();
        case Member::startedAt:
            return time();
        case Member::updatedAt:
            return time(&session.updatedAt);
        case Member::endedAt:
            return take("null") || time();
        case Member::stopped:
            return take("true") || take("false") || take("null");
        case Member::tasks:
            return take("null") || tasks();
        case Member::taskOrder:
            return take("null") || order();
        case Member::place:
            return take("null") || place();
        case Member::other:
            break;
        }
        return false;
    }

    bool tasks() {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view id;
            if (!plainName(id) || !take(':') || !take('{')) return false;
            unsigned seen = 0;
            do {
                if (!take('"')) return false;
                unsigned bit;
                if (rawIs<"title">(p_))
                    bit = 1, p_ += 6;
                else if (rawIs<"status">(p_))
                    bit = 2, p_ += 7;
                else
                    return false;
                if (p_ > end_ || (seen & bit) || !take(':') || !text()) return false;
                seen |= bit;
            } while (take(','));
            if (seen != 3 || !take('}')) return false;
        } while (take(','));
        return take('}');
    }

    bool order() {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            if (!text()) return false;
        } while (take(','));
        return take(']');
    }

    bool place() {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view name, value;
            // Its values are read as texts even where the session is only checked.
            if (!plainName(name) || !Place::keyOf(name) || !take(':') || !plainName(value))
                return false;
        } while (take(','));
        return take('}');
    }

    const char* p_;
    const char* const end_;
};

// Writers of single values follow the JSON library's own output (its escaping
// and its shortest exact form of doubles); only the punctuation is ours.
void putString(std::string& out, std::string_view text) {
    // Text without control characters, quote or backslash is written by the
    // library exactly as it is (as UTF-8); printable ASCII is known to be
    // such text without a look at the encoding. Spare those the copy into a
    // document. The check runs to the end without branching per byte.
    unsigned escape = 0;
    for (unsigned char c : text)
        escape |= (c < 0x20) | (c > 0x7e) | (c == '"') | (c == '\\');
    if (!escape) {
        const std::size_t at = out.size();
        out.resize(at + text.size() + 2);
        char* p = out.data() + at;
        *p = '"';
        std::copy(text.begin(), text.end(), p + 1);
        p[text.size() + 1] = '"';
        return;
    }
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void putNumber(std::string& out, double value) {
    // The digits the library's serializer writes for a double, without a
    // document around it. A non-finite time would be written as null (and the
    // file would not decode): none is ever produced.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char digits[64];
    out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, value));
}

void putInteger(std::string& out, std::int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void putString(std::string& out, const std::string& text) {
    putString(out, std::string_view(text));
}

void putString(std::string& out, const Text& text) {
    if (!text.plain) return putString(out, text.text);
    out += '"';
    out += text.text;
    out += '"';
}

// A place's non-empty values in key order; nothing when it has none.
template <class Key> void putPlace(std::string& out, const std::optional<Place>& place, Key key) {
    if (!place || place->empty()) return;
    key(",\"place\":{");
    bool first = true;
    for (std::size_t i = 0; i < Place::count; ++i) {
        const std::string& value = place->values[i];
        if (value.empty()) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += Place::fields[i].name;
        out += "\":";
        putString(out, value);
    }
    out += '}';
}

// Members in the order the library's sorted objects used to write them.
void putSession(std::string& out, const Session& s) {
    // Each name comes with the comma before it, left off for the first.
    bool first = true;
    auto key = [&](std::string_view commaAndName) {
        out += commaAndName.substr(first ? 1 : 0);
        first = false;
    };
    out += '{';
    if (s.action) key(",\"action\":"), putString(out, *s.action);
    if (s.background) key(",\"background\":"), putInteger(out, s.background);
    key(",\"done\":"), putInteger(out, s.done);
    if (s.endedAt) key(",\"endedAt\":"), putNumber(out, *s.endedAt);
    key(",\"id\":"), putString(out, s.id);
    if (s.message) key(",\"message\":"), putString(out, *s.message);
    if (s.name) key(",\"name\":"), putString(out, *s.name);
    if (s.pid) key(",\"pid\":"), putInteger(out, *s.pid);
    if (s.pidNs) key(",\"pidNs\":"), putInteger(out, *s.pidNs);
    if (s.pidStart) key(",\"pidStart\":"), putInteger(out, *s.pidStart);
    putPlace(out, s.place, key);
    key(",\"project\":"), putString(out, s.project);
    key(",\"startedAt\":"), putNumber(out, s.startedAt);
    key(",\"state\":\""), out += toString(s.state), out += '"';
    if (s.stopped) key(",\"stopped\":true");
    if (s.taskOrder) {
        key(",\"taskOrder\":[");
        for (std::size_t i = 0; i < s.taskOrder->size(); ++i) {
            if (i) out += ',';
            putString(out, (*s.taskOrder)[i]);
        }
        out += ']';
    }
    if (s.tasks) {
        key(",\"tasks\":{");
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
    if (s.title) key(",\"title\":"), putString(out, *s.title);
    key(",\"total\":"), putInteger(out, s.total);
    if (s.transcript) key(",\"transcript\":"), putString(out, *s.transcript);
    key(",\"updatedAt\":"), putNumber(out, s.updatedAt);
    out += '}';
}

} // namespace

const SessionView* StatusView::find(std::string_view key) const {
    auto it = std::lower_bound(
        sessions.begin(), sessions.end(), key,
        [](const auto& entry, std::string_view k) { return entry.first.text < k; });
    return it != sessions.end() && it->first.text == key ? &it->second : nullptr;
}

bool open(JsonInput::Reader& reader, std::string_view text, std::size_t readable) {
    // Below this size the parser's index of the text is small whatever it
    // holds, and its own walk finds any nesting too deep.
    constexpr std::size_t kCheckedFirst = 1 << 20;
    if (text.size() >= kCheckedFirst && !JsonInput::nestedWithin(text)) return false;
    return reader.open(text, readable);
}

std::optional<StatusView> read(JsonInput::Reader& reader, StatusLine* line) {
    return FileReader(reader, line).read();
}

std::optional<StatusView> readAround(JsonInput::Reader& reader, std::span<const std::string> keys) {
    return FileReader(reader, nullptr, keys).read();
}

std::optional<StatusView> openAround(JsonInput::Reader& reader, std::string_view text,
                                     std::size_t readable, std::span<const std::string> keys) {
    if (readable >= text.size() + JsonInput::kPadding) {
        std::vector<CopiedEntry> copied;
        std::vector<std::pair<Text, std::string_view>> kept;
        copied.reserve(text.size() / 100 + 1);
        // The texts with escapes of a session read whole are views of the
        // reader's buffer, which the next session read replaces.
        auto escapes = [](const auto& entry) {
            return entry.second.find('\\') != std::string_view::npos;
        };
        if (WrittenScan(text).run(keys, copied, kept) &&
            simdjson::validate_utf8(text.data(), text.size()) &&
            (kept.size() <= 1 || std::none_of(kept.begin(), kept.end(), escapes))) {
            FileReader file(reader, nullptr, keys);
            bool read = true;
            for (const auto& [key, bytes] : kept)
                read = read && file.readKept(
                                   key, bytes,
                                   readable - static_cast<std::size_t>(bytes.data() - text.data()));
            if (read) {
                file.setCopied(std::move(copied));
                return file.finish();
            }
        }
    }
    if (!open(reader, text, readable)) return std::nullopt;
    return readAround(reader, keys);
}

Session toSession(const SessionView& v) {
    Session s;
    s.id = v.id.text;
    s.project = v.project.text;
    s.state = v.state;
    if (v.title) s.title.emplace(v.title->text);
    if (v.action) s.action.emplace(v.action->text);
    if (v.message) s.message.emplace(v.message->text);
    s.done = v.done;
    s.total = v.total;
    s.startedAt = v.startedAt;
    s.updatedAt = v.updatedAt;
    s.endedAt = v.endedAt;
    if (v.tasks) {
        auto& tasks = s.tasks.emplace();
        for (const auto& [id, task] : *v.tasks)
            tasks.emplace_hint(
                tasks.end(), id.text,
                TaskItem{std::string(task.title.text), std::string(task.status.text)});
    }
    if (v.taskOrder) {
        auto& order = s.taskOrder.emplace();
        order.reserve(v.taskOrder->size());
        for (const Text& id : *v.taskOrder)
            order.emplace_back(id.text);
    }
    s.pid = v.pid;
    s.pidStart = v.pidStart;
    s.pidNs = v.pidNs;
    s.stopped = v.stopped;
    if (v.place) {
        Place& place = s.place.emplace();
        for (const auto& [key, value] : *v.place)
            place[key] = value.text;
    }
    s.background = v.background;
    if (v.name) s.name.emplace(v.name->text);
    if (v.transcript) s.transcript.emplace(v.transcript->text);
    return s;
}

std::vector<std::string_view> Pieces::views() const {
    std::vector<std::string_view> views;
    views.reserve(pieces_.size());
    for (const Piece& p : pieces_)
        views.emplace_back(p.text ? p.text : own_.data() + p.from, p.size);
    return views;
}

std::string Pieces::joined() const {
    std::string out;
    out.reserve(size_);
    for (std::string_view view : views())
        out += view;
    return out;
}

Writer::Writer(std::size_t expectedSize) {
    // Copied sessions stay where they are: the writer's own bytes are few
    // unless it is given sessions to write.
    own_.reserve(std::min<std::size_t>(expectedSize, 1 << 16) + 64);
    own_ += "{\"sessions\":{";
}

void Writer::add(std::string_view key, const Session& session) {
    if (!first_) own_ += ',';
    first_ = false;
    putString(own_, key);
    own_ += ':';
    putSession(own_, session);
}

void Writer::endOwn() {
    if (own_.size() == ownFrom_) return;
    pieces_.push_back({nullptr, ownFrom_, own_.size() - ownFrom_});
    written_ += own_.size() - ownFrom_;
    ownFrom_ = own_.size();
}

void Writer::copy(const Text& key, std::string_view bytes) {
    // What comes between the two copies in the text read is what this
    // writer writes between them (a comma, the plain key quoted, a colon):
    // the copy before goes on over it.
    if (!first_ && ownFrom_ == own_.size() && !pieces_.empty() && pieces_.back().text &&
        key.plain) {
        Pieces::Piece& last = pieces_.back();
        const char* lastEnd = last.text + last.size;
        const std::size_t between = key.text.size() + 4;
        if (bytes.data() - lastEnd == static_cast<std::ptrdiff_t>(between) && lastEnd[0] == ',' &&
            lastEnd[1] == '"' && lastEnd[between - 2] == '"' && lastEnd[between - 1] == ':' &&
            std::string_view(lastEnd + 2, key.text.size()) == key.text) {
            last.size += between + bytes.size();
            written_ += between + bytes.size();
            return;
        }
    }
    if (!first_) own_ += ',';
    first_ = false;
    putString(own_, key);
    own_ += ':';
    endOwn();
    pieces_.push_back({bytes.data(), 0, bytes.size()});
    written_ += bytes.size();
}

Pieces Writer::finishPieces() {
    own_ += "}}";
    endOwn();
    Pieces pieces;
    pieces.own_ = std::move(own_);
    pieces.pieces_ = std::move(pieces_);
    pieces.size_ = written_;
    return pieces;
}

std::string Writer::finish() {
    if (pieces_.empty()) {
        own_ += "}}";
        return std::move(own_);
    }
    return finishPieces().joined();
}

std::string Writer::finishLine(double now, std::string_view host) {
    own_ += "},\"now\":";
    putNumber(own_, now);
    own_ += ",\"host\":";
    putString(own_, host);
    own_ += '}';
    if (pieces_.empty()) return std::move(own_);
    endOwn();
    Pieces pieces;
    pieces.own_ = std::move(own_);
    pieces.pieces_ = std::move(pieces_);
    pieces.size_ = written_;
    return pieces.joined();
}

} // namespace mw::StatusJson
