// SPDX-License-Identifier: MIT
#pragma once
// The status decoder the program had before its reader moved to simdjson:
// nlohmann's event parser driving the same rules, with the members added since
// and the nesting limit of JSON input (512 arrays and objects). The fuzz
// targets hold the current decoder to it, input by input.
#include "core/Status.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace mwfuzz {

using json = nlohmann::json;
using namespace std::string_view_literals;
using mw::HUDState;
using mw::Session;
using mw::stateFromString;
using mw::StatusFile;
using mw::TaskItem;

// Decodes status JSON as a stream: referenceDecode feeds the bytes through sax_parse to a
// StatusReader, whose callbacks walk a state machine and fill a StatusFile; a callback that
// returns false ends the decoding with no result. Opening and closing containers moves level_,
// key() keeps the name, and the value events fill shared fields before scalar() stores the value
// where level_ says. Values of unknown members are counted through with skip_ and dropped.
// referenceParse stands apart: it builds a plain json tree under the same NUL and nesting limits.
// A StatusReader serves one document, since nothing returns it to Level::Start.
inline constexpr int kMaxDepth = 512;

// A full parse of what JSON input takes: no NUL byte (nlohmann takes one for
// the end of the text) and no nesting deeper than kMaxDepth; discarded otherwise.
inline json referenceParse(std::string_view bytes) {
    const json refused(json::value_t::discarded);
    if (bytes.find('\0') != std::string_view::npos) return refused;
    bool tooDeep = false;
    // The callback's depth counts the containers already open, 0 for the outermost, so depth 512
    // is the 513th nested one, the same one at which StatusReader's depth_ passes kMaxDepth. It
    // returns true even then, because false would only drop that value from the tree and let the
    // rest pass.
    const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        tooDeep = tooDeep || (opens && depth >= kMaxDepth);
        return true;
    };
    // With exceptions turned off, malformed text also comes back as a discarded value, so a caller
    // has one refusal to test for.
    json parsed = json::parse(bytes, limit, false);
    return tooDeep ? refused : parsed;
}

class StatusReader final : public nlohmann::json_sax<json> {
  public:
    StatusFile result;
    bool sawSessions = false;

    bool null() override { return scalar(Value::Null); }
    bool boolean(bool v) override {
        flag_ = v;
        return scalar(Value::Bool);
    }
    // Fills both integer_ and real_, since the member decides later which is read: "done" takes
    // the integer, "startedAt" the double.
    bool number_integer(number_integer_t v) override {
        integer_ = v;
        real_ = static_cast<double>(v);
        return scalar(Value::Integer);
    }
    bool number_unsigned(number_unsigned_t v) override {
        // Non-negative integers arrive here. One above the signed range, such as
        // 9223372036854775808, becomes a Real: "updatedAt" still takes it, "done" refuses it.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return scalar(Value::Real, static_cast<double>(v));
        integer_ = static_cast<std::int64_t>(v);
        real_ = static_cast<double>(v);
        return scalar(Value::Integer);
    }
    bool number_float(number_float_t v, const string_t& token) override {
        // 1e400 parses as infinity, which could never be written back.
        if (!std::isfinite(v)) return false;
        // An integer beyond 64 bits comes here too, without a fraction or exponent.
        if (token.find_first_of(".eE") != std::string::npos && v == std::trunc(v) && v >= -0x1p63 &&
            v < 0x1p63) {
            // 3.0 and 1e3 reach this as 3 and 1000, while 1.5 stays Real. The token test matters
            // for -9223372036854775809: it rounds to exactly -0x1p63 and would pass the range
            // test, though the written integer does not fit. The upper bound is strict because
            // 0x1p63 itself would overflow the cast.
            integer_ = static_cast<std::int64_t>(v);
            real_ = v;
            return scalar(Value::IntegralReal);
        }
        return scalar(Value::Real, v);
    }
    bool string(string_t& v) override {
        // Borrows the parser's own string; scalar() moves it out or ignores it before this event
        // returns, so the pointer is never read later.
        text_ = &v;
        return scalar(Value::String);
    }
    bool binary(binary_t&) override { return scalar(Value::Other); }

    bool start_object(std::size_t) override {
        // Counted before the skip test, so nesting inside dropped values meets the limit too.
        if (++depth_ > kMaxDepth) return false;
        // While skipping, only the balance is kept: for an unknown member {"a":[1]}, skip_ goes 1,
        // 2, 1, 0, and level_ stays at the container that holds the member.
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
            // The previous session was moved from, so a fresh one and cleared bits keep its
            // members from leaking into this one.
            session_ = Session{};
            have_ = 0;
            level_ = Level::Session;
            return true;
        case Level::Session:
            if (member_ == "tasks"sv) {
                // Replaces the tasks of an earlier "tasks" member in the same session. An empty
                // object leaves an empty map, which differs from no tasks at all.
                session_.tasks.emplace();
                level_ = Level::Tasks;
                return true;
            }
            if (member_ == "place"sv) {
                session_.place.emplace();
                level_ = Level::Place;
                return true;
            }
            // A member the decoder knows must not hold an object, so "title":{} refuses the whole
            // file, where an unknown name is merely passed over.
            if (known(member_)) return false;
            return ++skip_, true;
        case Level::Place:
            if (mw::Place::keyOf(member_)) return false;
            return ++skip_, true;
        case Level::Tasks:
            task_ = TaskItem{};
            taskHave_ = 0;
            level_ = Level::Task;
            return true;
        case Level::Task:
            // Passed over under any name, "title" and "status" included; such a value sets no bit
            // in taskHave_, so the task still needs a string for each.
            return ++skip_, true;
        default:
            return false;
        }
    }
    bool end_object() override {
        --depth_;
        if (skip_ > 0) return --skip_, true;
        switch (level_) {
        case Level::Top:
            level_ = Level::Done;
            // An object without "sessions" is refused here, even when it is otherwise sound JSON.
            return sawSessions;
        case Level::Sessions:
            level_ = Level::Top;
            return true;
        case Level::Session:
            if (have_ != kRequired) return false;
            // Stored under the key in the "sessions" object, not under the session's "id" member;
            // a repeated key keeps the last session.
            result.sessions.insert_or_assign(sessionKey_, std::move(session_));
            level_ = Level::Sessions;
            return true;
        case Level::Tasks:
            level_ = Level::Session;
            return true;
        case Level::Place:
            // A place in which no known key was set counts as no place.
            if (session_.place->empty()) session_.place.reset();
            level_ = Level::Session;
            return true;
        case Level::Task:
            // Bit 1 is the title and bit 2 the status, so 3 means both were seen.
            if (taskHave_ != 3) return false;
            session_.tasks->insert_or_assign(taskKey_, std::move(task_));
            level_ = Level::Tasks;
            return true;
        default:
            return false;
        }
    }
    // Only "taskOrder" opens an array that is read. An array standing for the document, a session,
    // a task or an entry of the order falls to the default and is refused.
    bool start_array(std::size_t) override {
        if (++depth_ > kMaxDepth) return false;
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
        case Level::Place:
            if (mw::Place::keyOf(member_)) return false;
            return ++skip_, true;
        default:
            return false;
        }
    }
    bool end_array() override {
        --depth_;
        if (skip_ > 0) return --skip_, true;
        if (level_ != Level::Order) return false;
        level_ = Level::Session;
        return true;
    }
    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        switch (level_) {
        case Level::Sessions:
            // Session and task keys are kept apart from member_, which the inner members overwrite
            // before end_object needs the key.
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
    // Names the innermost container being read; the containers of a skipped value do not change
    // it.
    enum class Level { Start, Top, Sessions, Session, Tasks, Task, Order, Place, Done };
    // IntegralReal: written with a fraction or exponent, an integer within 64 bits.
    enum class Value { Null, Bool, Integer, IntegralReal, Real, String, Other };
    // Bits of the required session members seen so far.
    enum : unsigned {
        kId = 1,
        kProject = 2,
        kState = 4,
        kDone = 8,
        kTotal = 16,
        kStarted = 32,
        kUpdated = 64,
        // The sum of the seven bits above. A session lacking only "updatedAt" reaches 63 and is
        // refused; a new required member needs its own bit here.
        kRequired = 127
    };

    // Must list the names sessionMember handles: one left out would have an object or array value
    // silently skipped instead of refused.
    static bool known(const std::string& m) {
        return m == "id"sv || m == "project"sv || m == "state"sv || m == "title"sv ||
               m == "action"sv || m == "message"sv || m == "done"sv || m == "total"sv ||
               m == "startedAt"sv || m == "updatedAt"sv || m == "endedAt"sv || m == "tasks"sv ||
               m == "taskOrder"sv || m == "pid"sv || m == "pidStart"sv || m == "pidNs"sv ||
               m == "stopped"sv || m == "place"sv || m == "background"sv || m == "name"sv ||
               m == "transcript"sv;
    }

    bool scalar(Value kind, double real = 0) {
        // Other numeric kinds have set real_ already, and the default 0 must not overwrite it.
        if (kind == Value::Real) real_ = real;
        if (skip_ > 0) return true;
        switch (level_) {
        case Level::Top:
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
        case Level::Place:
            if (auto key = mw::Place::keyOf(member_)) {
                if (kind != Value::String) return false;
                (*session_.place)[*key] = std::move(*text_);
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

    bool sessionMember(Value kind) {
        const std::string& m = member_;
        auto text = [&](std::string& into, unsigned bit) {
            if (kind != Value::String) return false;
            into = std::move(*text_);
            have_ |= bit;
            return true;
        };
        // Null clears the value, so a null after an earlier text for the same member leaves it
        // unset.
        auto optionalText = [&](std::optional<std::string>& into) {
            if (kind == Value::Null) return into.reset(), true;
            if (kind != Value::String) return false;
            into = std::move(*text_);
            return true;
        };
        auto integer = [&](std::int64_t& into, unsigned bit) {
            if (kind != Value::Integer && kind != Value::IntegralReal) return false;
            into = integer_;
            have_ |= bit;
            return true;
        };
        auto optionalInteger = [&](std::optional<std::int64_t>& into) {
            if (kind == Value::Null) return into.reset(), true;
            if (kind != Value::Integer && kind != Value::IntegralReal) return false;
            into = integer_;
            return true;
        };
        // Takes any numeric kind, whereas the integer helpers refuse Real, so 1.5 suits
        // "startedAt" but not "total".
        auto number = [&](double& into, unsigned bit) {
            if (kind != Value::Integer && kind != Value::IntegralReal && kind != Value::Real)
                return false;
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
            if (kind != Value::Integer && kind != Value::IntegralReal && kind != Value::Real)
                return false;
            session_.endedAt = real_;
            return true;
        }
        if (m == "pid"sv) return optionalInteger(session_.pid);
        if (m == "pidStart"sv) return optionalInteger(session_.pidStart);
        if (m == "pidNs"sv) return optionalInteger(session_.pidNs);
        if (m == "stopped"sv) {
            if (kind != Value::Null && kind != Value::Bool) return false;
            // The kind is tested first because flag_ may still hold an earlier boolean when the
            // value is null.
            session_.stopped = kind == Value::Bool && flag_;
            return true;
        }
        // Objects are handled in start_object, so of the scalars only null is accepted here;
        // "taskOrder" and "place" follow the same rule.
        if (m == "tasks"sv) return kind == Value::Null ? (session_.tasks.reset(), true) : false;
        if (m == "taskOrder"sv)
            return kind == Value::Null ? (session_.taskOrder.reset(), true) : false;
        if (m == "place"sv) return kind == Value::Null ? (session_.place.reset(), true) : false;
        if (m == "background"sv) {
            if (kind == Value::Null) return session_.background = 0, true;
            if (kind != Value::Integer && kind != Value::IntegralReal) return false;
            session_.background = integer_;
            return true;
        }
        if (m == "name"sv) return optionalText(session_.name);
        if (m == "transcript"sv) return optionalText(session_.transcript);
        return true; // not ours: dropped
    }

    Level level_ = Level::Start;
    int depth_ = 0; // arrays and objects open
    int skip_ = 0;  // depth inside a value that is skipped
    std::string member_, sessionKey_, taskKey_;
    Session session_;
    TaskItem task_;
    unsigned have_ = 0, taskHave_ = 0;
    std::int64_t integer_ = 0;
    double real_ = 0;
    bool flag_ = false;
    string_t* text_ = nullptr;
};

inline std::optional<StatusFile> referenceDecode(std::string_view bytes) {
    // The parser takes a NUL byte for the end of the text: "{...}\0junk" would pass.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    StatusReader reader;
    try {
        // Strict parsing also refuses text after the closing brace.
        if (!json::sax_parse(bytes, &reader, json::input_format_t::json, /*strict=*/true))
            return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!reader.sawSessions) return std::nullopt;
    // The result is a member of a local, which a plain return would copy.
    return std::move(reader.result);
}

} // namespace mwfuzz
