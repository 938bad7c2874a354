#include "app/Status.h"

#include "platform/posix/Files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#define RAPIDJSON_SSE2 // strings are scanned sixteen bytes at a time
#endif
#include <rapidjson/reader.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

// RapidJSON 1.1.0 tests for room in its parse stack with `top + n > end`,
// which is null + n while the stack is not yet allocated: undefined, and
// fatal in the sanitizer builds. The same test without the null arithmetic,
// as later RapidJSON writes it, for the two kinds of item the reader pushes.
namespace rapidjson::internal {
template <>
template <>
inline void Stack<CrtAllocator>::Reserve<char>(size_t count) {
    if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(count) > stackEnd_ - stackTop_)) Expand<char>(count);
}
template <>
template <>
inline void Stack<CrtAllocator>::Reserve<SizeType>(size_t count) {
    if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(SizeType) * count) > stackEnd_ - stackTop_))
        Expand<SizeType>(count);
}
} // namespace rapidjson::internal

namespace mw {

using json = nlohmann::json;
using namespace std::string_view_literals;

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

// The members the decoder knows, by name, so that each key is looked at once.
enum class Member : unsigned char {
    Other, Sessions, Id, Project, State, Title, Action, Message, Done, Total, StartedAt, UpdatedAt,
    EndedAt, Tasks, TaskOrder, Status
};

Member memberOf(std::string_view k) {
    switch (k.size()) {
    case 2: return k == "id"sv ? Member::Id : Member::Other;
    case 4: return k == "done"sv ? Member::Done : Member::Other;
    case 5:
        if (k == "state"sv) return Member::State;
        if (k == "title"sv) return Member::Title;
        if (k == "total"sv) return Member::Total;
        if (k == "tasks"sv) return Member::Tasks;
        return Member::Other;
    case 6:
        if (k == "action"sv) return Member::Action;
        if (k == "status"sv) return Member::Status;
        return Member::Other;
    case 7:
        if (k == "project"sv) return Member::Project;
        if (k == "message"sv) return Member::Message;
        if (k == "endedAt"sv) return Member::EndedAt;
        return Member::Other;
    case 8: return k == "sessions"sv ? Member::Sessions : Member::Other;
    case 9:
        if (k == "startedAt"sv) return Member::StartedAt;
        if (k == "updatedAt"sv) return Member::UpdatedAt;
        if (k == "taskOrder"sv) return Member::TaskOrder;
        return Member::Other;
    default: return Member::Other;
    }
}

// A member of a session record (not merely a name the decoder knows elsewhere).
bool sessionMember(Member m) { return m >= Member::Id && m <= Member::TaskOrder; }

// Builds the records straight from a parser's events, without a document in
// between: every hook run decodes the whole file, so this is the hot path of
// the program. Any malformed value ends the parse (all or nothing); members it
// does not name are skipped, nested or not. Texts handed in are copied.
class StatusBuilder {
public:
    StatusFile result;
    bool sawSessions = false;

    bool null() { return scalar(Value::Null); }
    bool other() { return scalar(Value::Other); }
    bool integer(std::int64_t v) {
        integer_ = v;
        real_ = static_cast<double>(v);
        return scalar(Value::Integer);
    }
    bool unsignedInteger(std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return real(static_cast<double>(v));
        return integer(static_cast<std::int64_t>(v));
    }
    bool real(double v) {
        real_ = v;
        return scalar(Value::Real);
    }
    bool string(std::string_view v) {
        text_ = v;
        return scalar(Value::String);
    }

    bool startObject() {
        if (skip_ > 0) return ++skip_, true;
        switch (level_) {
        case Level::Start: level_ = Level::Top; return true;
        case Level::Top:
            if (member_ == Member::Sessions) {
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
            if (member_ == Member::Tasks) {
                session_.tasks.emplace();
                level_ = Level::Tasks;
                return true;
            }
            if (sessionMember(member_)) return false;
            return ++skip_, true;
        case Level::Tasks:
            task_ = TaskItem{};
            taskHave_ = 0;
            level_ = Level::Task;
            return true;
        case Level::Task: return ++skip_, true;
        default: return false;
        }
    }
    bool endObject() {
        if (skip_ > 0) return --skip_, true;
        switch (level_) {
        case Level::Top: level_ = Level::Done; return sawSessions;
        case Level::Sessions: level_ = Level::Top; return true;
        case Level::Session:
            if (have_ != kRequired) return false;
            // Files are written in key order: the end is the place to look first.
            result.sessions.insert_or_assign(result.sessions.end(), sessionKey_, std::move(session_));
            level_ = Level::Sessions;
            return true;
        case Level::Tasks: level_ = Level::Session; return true;
        case Level::Task:
            if (taskHave_ != 3) return false;
            session_.tasks->insert_or_assign(session_.tasks->end(), taskKey_, std::move(task_));
            level_ = Level::Tasks;
            return true;
        default: return false;
        }
    }
    bool startArray() {
        if (skip_ > 0) return ++skip_, true;
        switch (level_) {
        case Level::Top:
            if (member_ == Member::Sessions) return false;
            return ++skip_, true;
        case Level::Session:
            if (member_ == Member::TaskOrder) {
                session_.taskOrder.emplace().reserve(8); // grown once for a usual list
                level_ = Level::Order;
                return true;
            }
            if (sessionMember(member_)) return false;
            return ++skip_, true;
        case Level::Task: return ++skip_, true;
        default: return false;
        }
    }
    bool endArray() {
        if (skip_ > 0) return --skip_, true;
        if (level_ != Level::Order) return false;
        level_ = Level::Session;
        return true;
    }
    bool key(std::string_view k) {
        if (skip_ > 0) return true;
        switch (level_) {
        case Level::Sessions: sessionKey_.assign(k); break;
        case Level::Tasks: taskKey_.assign(k); break;
        default: member_ = memberOf(k); break;
        }
        return true;
    }

private:
    enum class Level { Start, Top, Sessions, Session, Tasks, Task, Order, Done };
    enum class Value { Null, Integer, Real, String, Other };
    // Bits of the required session members seen so far.
    enum : unsigned { kId = 1, kProject = 2, kState = 4, kDone = 8, kTotal = 16, kStarted = 32,
                      kUpdated = 64, kRequired = 127 };

    bool scalar(Value kind) {
        if (skip_ > 0) return true;
        switch (level_) {
        case Level::Top: return member_ != Member::Sessions;
        case Level::Session: return sessionValue(kind);
        case Level::Task:
            if (member_ == Member::Title || member_ == Member::Status) {
                if (kind != Value::String) return false;
                (member_ == Member::Title ? task_.title : task_.status).assign(text_);
                taskHave_ |= member_ == Member::Title ? 1u : 2u;
            }
            return true;
        case Level::Order:
            if (kind != Value::String) return false;
            session_.taskOrder->emplace_back(text_);
            return true;
        default: return false; // a scalar where an object must be
        }
    }

    bool sessionValue(Value kind) {
        auto text = [&](std::string& into, unsigned bit) {
            if (kind != Value::String) return false;
            into.assign(text_);
            have_ |= bit;
            return true;
        };
        auto optionalText = [&](std::optional<std::string>& into) {
            if (kind == Value::Null) return into.reset(), true;
            if (kind != Value::String) return false;
            into.emplace(text_);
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
        switch (member_) {
        case Member::Id: return text(session_.id, kId);
        case Member::Project: return text(session_.project, kProject);
        case Member::State: {
            if (kind != Value::String) return false;
            auto state = stateFromString(text_);
            if (!state) return false;
            session_.state = *state;
            have_ |= kState;
            return true;
        }
        case Member::Title: return optionalText(session_.title);
        case Member::Action: return optionalText(session_.action);
        case Member::Message: return optionalText(session_.message);
        case Member::Done: return integer(session_.done, kDone);
        case Member::Total: return integer(session_.total, kTotal);
        case Member::StartedAt: return number(session_.startedAt, kStarted);
        case Member::UpdatedAt: return number(session_.updatedAt, kUpdated);
        case Member::EndedAt:
            if (kind == Value::Null) return session_.endedAt.reset(), true;
            if (kind != Value::Integer && kind != Value::Real) return false;
            session_.endedAt = real_;
            return true;
        case Member::Tasks: return kind == Value::Null ? (session_.tasks.reset(), true) : false;
        case Member::TaskOrder:
            return kind == Value::Null ? (session_.taskOrder.reset(), true) : false;
        default: return true; // not ours: dropped
        }
    }

    Level level_ = Level::Start;
    int skip_ = 0; // depth inside a value that is skipped
    Member member_ = Member::Other;
    std::string sessionKey_, taskKey_;
    Session session_;
    TaskItem task_;
    unsigned have_ = 0, taskHave_ = 0;
    std::int64_t integer_ = 0;
    double real_ = 0;
    std::string_view text_;
};

// A "\udc00"-style escape of a lone low surrogate: the fast parser writes it
// as the bytes ED B0..BF xx, which are not UTF-8. Raw bytes of that form never
// get this far (the input is validated first), so this finds escapes only.
bool holdsLoneSurrogate(std::string_view s) {
    for (auto at = s.find('\xed'); at != std::string_view::npos; at = s.find('\xed', at + 1))
        if (at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) >= 0xa0) return true;
    return false;
}

// For a number out of the range of doubles: whether it is too small (read as
// zero) rather than too large. Out of range the two lie hundreds of decimal
// orders apart, so the order of the first significant digit decides.
bool underflows(const char* s, const char* end) {
    if (*s == '-') ++s;
    long integerDigits = 0; // from the first digit not 0 on
    long zerosAfterPoint = 0; // before the first digit not 0, when the integer part is 0
    bool seen = false;
    for (; s != end && *s >= '0' && *s <= '9'; ++s) {
        if (*s != '0') seen = true;
        if (seen) ++integerDigits;
    }
    if (s != end && *s == '.')
        for (++s; s != end && *s >= '0' && *s <= '9'; ++s) {
            if (seen) continue;
            if (*s == '0') ++zerosAfterPoint;
            else seen = true;
        }
    long exponent = 0;
    if (s != end && (*s == 'e' || *s == 'E')) {
        ++s;
        const bool negative = *s == '-';
        if (*s == '+' || *s == '-') ++s;
        for (; s != end; ++s) exponent = std::min(exponent * 10 + (*s - '0'), 1000000L);
        if (negative) exponent = -exponent;
    }
    // The value is 0.d... times ten to this.
    const long order = (integerDigits > 0 ? integerDigits : -zerosAfterPoint) + exponent;
    return order <= 0;
}

// Feeds RapidJSON's events to the builder.
struct FastEvents {
    StatusBuilder& b;
    bool unicodeEscapes; // whether the text holds any \u at all
    int depthLimit;      // nesting beyond it stops the parse, tooDeep set
    int depth = 0;
    bool tooDeep = false;
    bool enter() {
        if (++depth <= depthLimit) return true;
        tooDeep = true;
        return false;
    }
    bool Null() { return b.null(); }
    bool Bool(bool) { return b.other(); }
    // Numbers come as their text (see parseFast).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* const end = s + n;
        if (std::none_of(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
            if (*s == '-') {
                std::int64_t v = 0;
                if (std::from_chars(s, end, v).ec == std::errc{}) return b.integer(v);
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(s, end, v).ec == std::errc{}) return b.unsignedInteger(v);
            }
            // Past 64 bits: a double, as JSON readers take it.
        }
        double v = 0;
        const auto parsed = std::from_chars(s, end, v);
        if (parsed.ec == std::errc::result_out_of_range) {
            if (!underflows(s, end)) return false; // no JSON number for infinity
            v = *s == '-' ? -0.0 : 0.0;
        } else if (parsed.ec != std::errc{} || parsed.ptr != end) {
            return false;
        }
        return b.real(v);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        std::string_view v(s, n);
        return !(unicodeEscapes && holdsLoneSurrogate(v)) && b.string(v);
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        std::string_view v(s, n);
        return !(unicodeEscapes && holdsLoneSurrogate(v)) && b.key(v);
    }
    bool StartObject() { return enter() && b.startObject(); }
    bool EndObject(rapidjson::SizeType) { return --depth, b.endObject(); }
    bool StartArray() { return enter() && b.startArray(); }
    bool EndArray(rapidjson::SizeType) { return --depth, b.endArray(); }
};

// Feeds nlohmann's events to the builder: the slow path for what the fast
// parser cannot take (see decodeStatus).
class ThoroughEvents final : public nlohmann::json_sax<json> {
public:
    explicit ThoroughEvents(StatusBuilder& b) : b_(b) {}
    bool null() override { return b_.null(); }
    bool boolean(bool) override { return b_.other(); }
    bool number_integer(number_integer_t v) override { return b_.integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return b_.unsignedInteger(v); }
    bool number_float(number_float_t v, const string_t&) override { return b_.real(v); }
    bool string(string_t& v) override { return b_.string(v); }
    bool binary(binary_t&) override { return b_.other(); }
    bool start_object(std::size_t) override { return b_.startObject(); }
    bool end_object() override { return b_.endObject(); }
    bool start_array(std::size_t) override { return b_.startArray(); }
    bool end_array() override { return b_.endArray(); }
    bool key(string_t& k) override { return b_.key(k); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    StatusBuilder& b_;
};

std::optional<StatusFile> decodeThoroughly(std::string_view bytes) {
    StatusBuilder builder;
    ThoroughEvents events(builder);
    try {
        if (!json::sax_parse(bytes, &events, json::input_format_t::json, /*strict=*/true))
            return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!builder.sawSessions) return std::nullopt;
    return std::move(builder.result);
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), sixteen ASCII bytes at a time where it can. Without
// `kLowControls`, NUL and the bytes 0x1A to 0x1F fail too.
template <bool kLowControls = true>
bool validUtf8(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    // Bytes past ASCII, or (when they fail) below 0x20.
    auto notPlain = [](std::uint64_t w) {
        return kLowControls ? w & highs : (w | ((w - ones * 0x20) & ~w)) & highs;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        while (end - p >= 16) {
            std::uint64_t w[2];
            std::memcpy(w, p, 16);
            if (notPlain(w[0]) | notPlain(w[1])) break;
            p += 16;
        }
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            if (!kLowControls && (c == 0 || (c >= 0x1a && c < 0x20))) return false;
            ++p;
            continue;
        }
        int tail = 0;
        unsigned low = 0x80, high = 0xbf; // the range of the second byte
        if (c >= 0xc2 && c <= 0xdf) tail = 1;
        else if (c == 0xe0) tail = 2, low = 0xa0;
        else if (c == 0xed) tail = 2, high = 0x9f;
        else if (c >= 0xe1 && c <= 0xef) tail = 2;
        else if (c == 0xf0) tail = 3, low = 0x90;
        else if (c == 0xf4) tail = 3, high = 0x8f;
        else if (c >= 0xf1 && c <= 0xf3) tail = 3;
        else return false;
        if (end - p <= tail || p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= tail; ++i)
            if ((p[i] & 0xc0) != 0x80) return false;
        p += tail + 1;
    }
    return true;
}

// The bytes a JSON string cannot hold as they are: controls, quote, backslash.
constexpr auto kEscaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

// Whether eight bytes hold one that needs a closer look: a control, quote,
// backslash or any byte past ASCII. Never misses one; a false alarm only
// costs the byte-by-byte path.
bool needsLook(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below20 = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below20 | zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\'))) != 0;
}

// The decoder's working copy, kept for the next decode or encode of this
// thread: a hook run encodes right after it decodes, and memory already
// touched costs no page faults.
thread_local std::string spareBuffer;

// The encoder's output: a string grown ahead and written through a cursor,
// so that each piece costs a copy rather than a capacity check and a call.
class Writer {
public:
    explicit Writer(std::size_t expected) : s_(std::exchange(spareBuffer, {})) {
        s_.resize(s_.capacity() > 0 ? s_.capacity() : expected);
    }
    // Room for n more bytes, to be taken with advance().
    char* room(std::size_t n) {
        if (s_.size() - used_ < n) [[unlikely]]
            grow(n);
        return s_.data() + used_;
    }
    void advance(std::size_t n) { used_ += n; }
    void put(char c) {
        room(1)[0] = c;
        ++used_;
    }
    void put(std::string_view v) {
        std::memcpy(room(v.size()), v.data(), v.size());
        used_ += v.size();
    }
    std::size_t size() const { return used_; }
    void truncate(std::size_t size) { used_ = size; }
    std::string finish() && {
        s_.resize(used_);
        return std::move(s_);
    }

private:
    [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max(s_.size() * 2, used_ + n)); }
    std::string s_;
    std::size_t used_ = 0;
};

// Escapes as nlohmann's writer does (short forms where JSON has them, \u00xx
// otherwise, UTF-8 left as it is), so files written before and after match.
void putString(Writer& out, std::string_view text) {
    const std::size_t mark = out.size();
    const std::size_t n = text.size();
    const char* const d = text.data();
    // Most strings need nothing: find out at the cost of a few words.
    bool plain = true;
    if (n >= 8) {
        std::uint64_t word;
        for (std::size_t at = 0; plain && at + 8 < n; at += 8) {
            std::memcpy(&word, d + at, 8);
            plain = !needsLook(word);
        }
        std::memcpy(&word, d + n - 8, 8); // the last eight, overlapping
        plain = plain && !needsLook(word);
    } else {
        for (std::size_t at = 0; plain && at < n; ++at) {
            const auto c = static_cast<unsigned char>(d[at]);
            plain = c < 0x80 && !kEscaped[c];
        }
    }
    if (plain) {
        char* p = out.room(n + 2);
        p[0] = '"';
        std::memcpy(p + 1, d, n);
        p[n + 1] = '"';
        out.advance(n + 2);
        return;
    }
    bool checked = false; // the UTF-8 from the first byte past ASCII on
    out.put('"');
    std::size_t from = 0; // start of the bytes not yet written
    for (std::size_t at = 0;;) {
        while (n - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, d + at, 8);
            if (needsLook(word)) break;
            at += 8;
        }
        if (at >= n) break;
        const auto c = static_cast<unsigned char>(d[at]);
        if (c >= 0x80) {
            if (!checked && !validUtf8(text.substr(at))) {
                // Not UTF-8: the library replaces what is broken with U+FFFD.
                out.truncate(mark);
                out.put(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
                return;
            }
            checked = true;
            ++at;
            continue;
        }
        if (!kEscaped[c]) {
            ++at;
            continue;
        }
        out.put({d + from, at - from});
        switch (c) {
        case '"': out.put("\\\""sv); break;
        case '\\': out.put("\\\\"sv); break;
        case '\b': out.put("\\b"sv); break;
        case '\f': out.put("\\f"sv); break;
        case '\n': out.put("\\n"sv); break;
        case '\r': out.put("\\r"sv); break;
        case '\t': out.put("\\t"sv); break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.put({escape, sizeof escape});
        }
        }
        from = ++at;
    }
    out.put({d + from, n - from});
    out.put('"');
}

// The shortest digits that read back to the same double, laid out as
// nlohmann's writer lays them out (a fraction or an exponent always, so a
// reader never takes a time for an integer; plain decimals from 1e-4 up to
// below 1e15), so files written before and after match.
void putNumber(Writer& out, double value) {
    // Non-finite times cannot be written as JSON numbers: written as null the
    // file would not decode, so none is ever produced by us.
    if (!std::isfinite(value)) {
        out.put("null"sv);
        return;
    }
    char buf[64];
    char* p = buf;
    if (std::signbit(value)) *p++ = '-', value = -value;
    if (value == 0) {
        std::memcpy(p, "0.0", 3);
        out.put({buf, static_cast<std::size_t>(p - buf) + 3});
        return;
    }
    // Most times have a fraction and lie where both layouts agree: the
    // shortest form as std::to_chars picks it, if it has a point and no
    // exponent, is already the one wanted.
    if (value >= 1e-4 && value < 1e15) {
        char* const end = std::to_chars(p, buf + sizeof buf, value).ptr;
        if (std::memchr(p, 'e', static_cast<std::size_t>(end - p)) == nullptr &&
            std::memchr(p, '.', static_cast<std::size_t>(end - p)) != nullptr) {
            out.put({buf, static_cast<std::size_t>(end - buf)});
            return;
        }
    }
    // Scientific form: d[.ddd]e[+-]x, the digits then the exponent.
    char sci[32];
    const auto [sciEnd, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    (void)ec; // the buffer holds any double
    char digits[24];
    int len = 0;
    const char* q = sci;
    for (; *q != 'e'; ++q)
        if (*q != '.') digits[len++] = *q;
    int exponent = 0;
    std::from_chars(q + (q[1] == '+' ? 2 : 1), sciEnd, exponent);
    // value = 0.digits * 10^n
    const int n = exponent + 1;
    constexpr int kMinExp = -4, kMaxExp = 15;
    if (len <= n && n <= kMaxExp) {
        std::memcpy(p, digits, static_cast<std::size_t>(len));
        std::memset(p + len, '0', static_cast<std::size_t>(n - len));
        p += n;
        *p++ = '.', *p++ = '0';
    } else if (0 < n && n <= kMaxExp) {
        std::memcpy(p, digits, static_cast<std::size_t>(n));
        p[n] = '.';
        std::memcpy(p + n + 1, digits + n, static_cast<std::size_t>(len - n));
        p += len + 1;
    } else if (kMinExp < n && n <= 0) {
        *p++ = '0', *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(-n));
        p += -n;
        std::memcpy(p, digits, static_cast<std::size_t>(len));
        p += len;
    } else {
        *p++ = digits[0];
        if (len > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(len - 1));
            p += len - 1;
        }
        *p++ = 'e';
        int e = n - 1;
        *p++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        if (e < 10) *p++ = '0'; // at least two digits
        p = std::to_chars(p, buf + sizeof buf, e).ptr;
    }
    out.put({buf, static_cast<std::size_t>(p - buf)});
}

void putInteger(Writer& out, std::int64_t value) {
    char buf[24];
    out.put({buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf)});
}

// Members in the order the library's sorted objects used to write them; each
// name with its punctuation goes out in one piece.
void encodeSession(Writer& out, const Session& s) {
    out.put('{');
    if (s.action) out.put("\"action\":"sv), putString(out, *s.action), out.put(',');
    out.put("\"done\":"sv);
    putInteger(out, s.done);
    if (s.endedAt) out.put(",\"endedAt\":"sv), putNumber(out, *s.endedAt);
    out.put(",\"id\":"sv), putString(out, s.id);
    if (s.message) out.put(",\"message\":"sv), putString(out, *s.message);
    out.put(",\"project\":"sv), putString(out, s.project);
    out.put(",\"startedAt\":"sv), putNumber(out, s.startedAt);
    switch (s.state) {
    case HUDState::working: out.put(",\"state\":\"working\""sv); break;
    case HUDState::needs: out.put(",\"state\":\"needs\""sv); break;
    case HUDState::done: out.put(",\"state\":\"done\""sv); break;
    }
    if (s.taskOrder) {
        out.put(",\"taskOrder\":["sv);
        for (std::size_t i = 0; i < s.taskOrder->size(); ++i) {
            if (i) out.put(',');
            putString(out, (*s.taskOrder)[i]);
        }
        out.put(']');
    }
    if (s.tasks) {
        out.put(",\"tasks\":{"sv);
        bool firstTask = true;
        for (const auto& [id, item] : *s.tasks) {
            if (!firstTask) out.put(',');
            firstTask = false;
            putString(out, id);
            out.put(":{\"status\":"sv);
            putString(out, item.status);
            out.put(",\"title\":"sv);
            putString(out, item.title);
            out.put('}');
        }
        out.put('}');
    }
    if (s.title) out.put(",\"title\":"sv), putString(out, *s.title);
    out.put(",\"total\":"sv);
    putInteger(out, s.total);
    out.put(",\"updatedAt\":"sv), putNumber(out, s.updatedAt);
    out.put('}');
}

} // namespace

namespace {

// One fast parse of `text` (valid UTF-8, no NUL); nullopt with `tooDeep` set
// when its nesting passes `depthLimit` (checked only by the recursive parse).
template <unsigned kMode>
std::optional<StatusFile> parseFast(std::string_view text, int depthLimit, bool& tooDeep,
                                    bool& numberTooBig) {
    // Parsed in place: strings are unescaped inside this copy, never copied
    // again. The parser reads whole aligned blocks of sixteen bytes, so the
    // copy is padded with NULs to hold the last block entirely.
    std::string buffer = std::exchange(spareBuffer, {});
    buffer.clear();
    buffer.reserve(text.size() + text.size() / 8 + 4096); // room for the file to grow when written
    buffer.append(text).append(16, '\0');
    rapidjson::InsituStringStream stream(buffer.data());
    rapidjson::Reader reader;
    StatusBuilder builder;
    FastEvents events{builder, text.find("\\u"sv) != std::string_view::npos, depthLimit};
    // Numbers as text, read by std::from_chars: exact, and free of faults
    // RapidJSON 1.1.0 has in its own conversion.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | kMode;
    const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, events);
    tooDeep = events.tooDeep;
    numberTooBig = parsed.Code() == rapidjson::kParseErrorNumberTooBig;
    spareBuffer = std::move(buffer);
    if (parsed.IsError() || !builder.sawSessions) return std::nullopt;
    return std::move(builder.result);
}

} // namespace

std::optional<StatusFile> decodeStatus(std::string_view bytes) {
    // RapidJSON's string lengths are 32-bit. (A NUL fails here as it does below.)
    if (bytes.size() >= std::numeric_limits<rapidjson::SizeType>::max())
        return bytes.find('\0') == std::string_view::npos ? decodeThoroughly(bytes) : std::nullopt;
    std::string_view text = bytes;
    if (text.starts_with("\xef\xbb\xbf"sv)) text.remove_prefix(3); // a byte order mark is allowed
    // Checked whole, ahead of parsing: faster than the parser's check of each
    // string, and the same, since bytes past ASCII outside strings are
    // malformed anyway. So are the controls 0x1A to 0x1F anywhere, which the
    // parser's sixteen-byte string scan of this version lets through, and NUL,
    // which it would take for the end of the text (JSON allows none outside
    // strings, nor raw inside them).
    if (!validUtf8</*kLowControls=*/false>(text)) return std::nullopt;
    // The recursive parse is the faster; a file nested deeper than any we
    // write is read again by the iterative one, whose depth costs heap, not stack.
    bool tooDeep = false, numberTooBig = false;
    auto decoded = parseFast<0>(text, 64, tooDeep, numberTooBig);
    if (tooDeep)
        decoded = parseFast<rapidjson::kParseIterativeFlag>(text, std::numeric_limits<int>::max(),
                                                            tooDeep, numberTooBig);
    // RapidJSON also refuses finite numbers written with a large exponent or
    // many digits (0e400, 1 and 400 zeros then e-300): rare enough to read
    // again with the thorough parser rather than reject.
    if (numberTooBig) return decodeThoroughly(bytes);
    return decoded;
}

std::string encodeStatus(const StatusFile& status) {
    Writer out(64 + status.sessions.size() * 400);
    out.put("{\"sessions\":{"sv);
    bool first = true;
    for (const auto& [key, session] : status.sessions) {
        if (!first) out.put(',');
        first = false;
        putString(out, key);
        out.put(':');
        encodeSession(out, session);
    }
    out.put("}}"sv);
    return std::move(out).finish();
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
