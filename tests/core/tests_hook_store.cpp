// SPDX-License-Identifier: MIT
// The status file as the hook reads and writes it on every event: the
// streaming reader must skip what it does not know however deeply nested, and
// the writer must escape what needs it.
#include "core/Status.h"

#include <gtest/gtest.h>

using mw::decodeStatus;
using mw::encodeStatus;

namespace {
// The inner members of one valid session, without braces, so a case can append more members after
// the last one.
const std::string kGood =
    R"("id":"a","project":"p","state":"working","done":0,"total":0,"startedAt":1,"updatedAt":2)";
// The two extras carry their own commas: sessionExtra starts with one and topExtra ends with one.
// file("", "\"b\":1,") gives {"b":1,"sessions":{"a":{...}}}.
std::string file(const std::string& sessionExtra, const std::string& topExtra = "") {
    return "{" + topExtra + "\"sessions\":{\"a\":{" + kGood + sessionExtra + "}}}";
}
} // namespace

TEST(StatusStream, SkipsUnknownMembersAtEveryLevel) {
    struct Case {
        const char* why;
        std::string text;
        bool valid;
    };
    // Unknown members reuse known names, "sessions" and "title", at the wrong depth or with the
    // wrong type; a reader matching names without regard to depth would reject these files.
    // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum, and 1e999 is above the
    // largest double.
    const Case cases[] = {
        {"nested unknown in a session", file(R"(,"x":{"tasks":[{"a":[1,{"b":null}]}],"id":5})"),
         true},
        {"unknown array in a session", file(R"(,"y":[[],[{}],"s",true,null,-1.5e3])"), true},
        {"unknown top-level members", file("", R"("a":{"sessions":1},"b":[{"sessions":[]}],)"),
         true},
        {"unknown member of a task",
         file(R"(,"tasks":{"1":{"title":"t","status":"s","more":{"title":1}}})"), true},
        {"tasks as array", file(R"(,"tasks":[])"), false},
        {"order as object", file(R"(,"taskOrder":{})"), false},
        {"order with a nested array", file(R"(,"taskOrder":[[]])"), false},
        {"title as object", file(R"(,"title":{})"), false},
        {"done beyond 64 bits", file(R"(,"done":18446744073709551615)"), false},
        {"session as array", R"({"sessions":{"a":[]}})", false},
        {"task as text", file(R"(,"tasks":{"1":"t"})"), false},
        {"trailing garbage", file("") + "x", false},
        {"number too large", file(R"(,"endedAt":1e999)"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeStatus(c.text).has_value(), c.valid) << c.why;
}

TEST(StatusStream, EscapesRoundTrip) {
    mw::StatusFile f;
    mw::Session s;
    s.id = "key \"quoted\" \\ /";
    s.project = "caf\u00e9 \U0001F600";
    // The NUL is added as a char, because a string literal would be cut off there when converted
    // to std::string.
    s.title = std::string("tab\tnl\ncr\r nul") + '\0' + "\x01\x1f\x7f";
    s.startedAt = 1765000000.123456;
    s.updatedAt = 1e-7;
    s.tasks = std::map<std::string, mw::TaskItem>{{"\"", {"\\", "\n"}}};
    s.taskOrder = std::vector<std::string>{"\"", "\u2026"};
    // The map key repeats the session's id, so the quotes and backslash are escaped both as a
    // member name and as a value.
    f.sessions[s.id] = s;
    const std::string text = encodeStatus(f);
    auto back = decodeStatus(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, f);
    // Equal values could still be written differently; this also pins the text.
    EXPECT_EQ(encodeStatus(*back), text);
}
