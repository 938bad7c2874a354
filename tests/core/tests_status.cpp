// SPDX-License-Identifier: MIT
// The status file: its JSON form, the locked update with pruning, the log and
// the duration formatter.
#include "core/Status.h"
#include "core/StatusJson.h"
#include "core/Store.h"
#include "platform/posix/Descriptor.h"
#include "support/TestUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mw;
using nlohmann::json;

namespace {

// Paths are fixed for the life of a process, so the whole test binary shares
// one temporary HOME and each test starts from an empty data directory.
class StatusTest : public ::testing::Test {
  protected:
    static mwtest::TempHome& home() { return mwtest::processHome(); }
    // Each test finds no data directory at all, not an empty one, so a test that needs the
    // directory before the first update has to create it itself.
    void SetUp() override {
        std::filesystem::remove_all(home().mothwatchDir());
        // A fatal failure in SetUp keeps the test body from running, so no test writes a status
        // file unless Paths points into the temporary HOME.
        ASSERT_EQ(Paths::status(), home().statusPath());
    }
};

// Starts ten seconds before its last update, so a start time can be worked out from the argument:
// 1700000000.5 gives 1699999990.5, the text that a case further down searches for. No optional
// member is set, which lets a test name exactly the ones it adds.
Session sample(const std::string& id, double updatedAt) {
    Session s;
    s.id = id;
    s.project = "garden";
    s.state = HUDState::working;
    s.startedAt = updatedAt - 10;
    s.updatedAt = updatedAt;
    return s;
}

// The line breaks and spaces between members make this valid JSON that the encoder would not
// produce itself, so decoding and encoding it changes the bytes but not the values.
const char* kFull = R"({"sessions":{"a":{"id":"a","project":"p","state":"done","title":"T",
  "action":"A","message":"M","done":2,"total":5,"startedAt":1700000000.123456,
  "updatedAt":1700000001.5,"endedAt":1700000002.25,
  "tasks":{"1":{"title":"one","status":"in_progress"}},"taskOrder":["1"]}}})";

} // namespace

TEST(StatusJson, FullSessionRoundTripsExactly) {
    auto decoded = decodeStatus(kFull);
    ASSERT_TRUE(decoded);
    const Session& s = decoded->sessions.at("a");
    EXPECT_EQ(s.state, HUDState::done);
    EXPECT_EQ(*s.title, "T");
    EXPECT_EQ(s.startedAt, 1700000000.123456);
    EXPECT_EQ(s.tasks->at("1").status, "in_progress");
    auto again = decodeStatus(encodeStatus(*decoded));
    ASSERT_TRUE(again);
    // The round trip is compared twice: as values here, so no member is lost or altered, and then
    // as bytes, so equal values encode to the same text.
    EXPECT_EQ(*again, *decoded);
    EXPECT_EQ(encodeStatus(*again), encodeStatus(*decoded));
}

TEST(StatusJson, WritesCompactShortestNumbersAndLeavesAbsentFieldsOut) {
    StatusFile f;
    Session s = sample("x", 1765000000.123456);
    s.done = 3;
    s.total = 7;
    f.sessions["x"] = s;
    std::string text = encodeStatus(f);
    // These searches for a line break and a space cover the whole text and work only because no
    // value in the sample holds either. A sample project with a space in its name would fail here
    // without any fault in the layout.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_NE(text.find("\"updatedAt\":1765000000.123456"), std::string::npos) << text;
    // The comma belongs to the check: it shows the number ends after the 3 instead of going on as
    // 3.0.
    EXPECT_NE(text.find("\"done\":3,"), std::string::npos) << text;
    for (const char* absent : {"title", "action", "message", "endedAt", "tasks", "taskOrder"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

// The agent's process and the stopped flag are written only when there:
// without them a session's bytes are what they always were.
TEST(StatusJson, NewOptionalMembersAreWrittenOnlyWhenPresent) {
    auto decoded = decodeStatus(kFull);
    ASSERT_TRUE(decoded);
    // Pins the exact bytes: members sorted by name in byte order, which puts taskOrder before
    // tasks because a capital O sorts below a small s, and times in their shortest form, so
    // 1700000001.5 gets no trailing zeros.
    const std::string before =
        R"({"sessions":{"a":{"action":"A","done":2,"endedAt":1700000002.25,"id":"a",)"
        R"("message":"M","project":"p","startedAt":1700000000.123456,"state":"done",)"
        R"("taskOrder":["1"],"tasks":{"1":{"status":"in_progress","title":"one"}},"title":"T",)"
        R"("total":5,"updatedAt":1700000001.5}}})";
    EXPECT_EQ(encodeStatus(*decoded), before);

    Session& s = decoded->sessions.at("a");
    s.pid = 4242;
    s.pidStart = 987654321;
    s.pidNs = 4026531836;
    s.stopped = true;
    const std::string text = encodeStatus(*decoded);
    // The sorted order fixes where the new members land. The three pid members go between message
    // and project, and pidNs comes before pidStart because N sorts before S.
    EXPECT_NE(text.find(R"("message":"M","pid":4242,"pidNs":4026531836,"pidStart":987654321,)"
                        R"("project":"p")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("state":"done","stopped":true,"taskOrder")"), std::string::npos) << text;
    auto again = decodeStatus(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *decoded);

    // A false stopped flag is left out like an absent optional, so clearing it and resetting the
    // three pid members must bring back the earlier bytes exactly.
    s.stopped = false;
    s.pid.reset();
    s.pidStart.reset();
    s.pidNs.reset();
    EXPECT_EQ(encodeStatus(*decoded), before);
}

TEST(StatusJson, DoublesSurviveManyRewrites) {
    StatusFile f;
    // The values stress number formatting in different ways: 0.1 has no exact binary form, 1e-7 is
    // very small, and the sum 1765432109.1 + 1e-6 is whatever double the addition yields, not a
    // number chosen for its short text.
    for (double t : {0.1, 1765432109.987654, 1e-7, 1765432109.1 + 1e-6, 123456789.000001}) {
        f.sessions["s"] = sample("s", t);
        for (int i = 0; i < 5; ++i)
            f = *decodeStatus(encodeStatus(f));
        // Compared with exact equality after five rewrites, each built on the last, so even a loss
        // in the final bit would show. A tolerance here would hide the drift the test is after.
        EXPECT_EQ(f.sessions.at("s").updatedAt, t);
    }
}

TEST(StatusJson, NullOptionalMembersReadAsAbsentAndUnknownMembersAreDropped) {
    // Unknown members stand at both levels, color inside the session and extra beside sessions,
    // and neither makes the file invalid. The times 1 and 2 are written as integers and still read
    // as times.
    auto decoded = decodeStatus(R"({"sessions":{"a":{"id":"a","project":"p","state":"working",
      "done":0,"total":0,"startedAt":1,"updatedAt":2,"endedAt":null,"title":null,
      "color":"red"}},"extra":1})");
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->sessions.at("a").endedAt);
    EXPECT_FALSE(decoded->sessions.at("a").title);
    std::string text = encodeStatus(*decoded);
    EXPECT_EQ(text.find("endedAt"), std::string::npos);
    EXPECT_EQ(text.find("color"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(StatusJson, DecodingIsAllOrNothing) {
    // Holds the required members without the surrounding braces, so a case can append one more
    // member after a comma and change nothing else. The case then fails or passes for that member
    // alone.
    const std::string good =
        R"("id":"a","project":"p","state":"working","done":0,"total":0,"startedAt":1,"updatedAt":2)";
    struct Case {
        const char* why;
        std::string text;
        bool valid;
    };
    // The nesting cases count the outer object too: 511 arrays inside it make a depth of 512,
    // which is accepted, and 512 arrays make 513, which is refused. The exponent cases differ in
    // value, not form: 0e400 is simply zero, while 1e400 is beyond a double. The NUL case passes
    // its length of 17, that is 15 bytes of object, the NUL and an x, because a string built from
    // the bare literal would end at the NUL.
    const Case cases[] = {
        {"empty sessions", R"({"sessions":{}})", true},
        {"good session", "{\"sessions\":{\"a\":{" + good + "}}}", true},
        {"empty object", "{}", false},
        {"not JSON", "{\"sessions\":", false},
        {"array", "[]", false},
        {"sessions not object", R"({"sessions":[]})", false},
        {"capital state",
         R"({"sessions":{"a":{"id":"a","project":"p","state":"Working","done":0,"total":0,"startedAt":1,"updatedAt":2}}})",
         false},
        {"done as text",
         R"({"sessions":{"a":{"id":"a","project":"p","state":"working","done":"0","total":0,"startedAt":1,"updatedAt":2}}})",
         false},
        {"fractional total",
         R"({"sessions":{"a":{"id":"a","project":"p","state":"working","done":0,"total":1.5,"startedAt":1,"updatedAt":2}}})",
         false},
        {"missing project",
         R"({"sessions":{"a":{"id":"a","state":"working","done":0,"total":0,"startedAt":1,"updatedAt":2}}})",
         false},
        {"time as text",
         R"({"sessions":{"a":{"id":"a","project":"p","state":"working","done":0,"total":0,"startedAt":"1","updatedAt":2}}})",
         false},
        {"task lacks status",
         "{\"sessions\":{\"a\":{" + good + R"(,"tasks":{"1":{"title":"t"}}}}})", false},
        {"order holds number", "{\"sessions\":{\"a\":{" + good + R"(,"taskOrder":[1]}}})", false},
        {"one bad session spoils all", "{\"sessions\":{\"a\":{" + good + R"(},"b":{"id":"b"}}})",
         false},
        {"invalid UTF-8", "{\"sessions\":{\"a\":{" + good + ",\"title\":\"\xff\"}}}", false},
        {"raw control in a string",
         "{\"sessions\":{\"a\":{" + good + ",\"title\":\"0123456789abcdef\x1b\"}}}", false},
        {"lone surrogate escape", "{\"sessions\":{\"a\":{" + good + ",\"x\":\"\\udc00\"}}}", false},
        {"NUL after the object", std::string("{\"sessions\":{}}\0x", 17), false},
        {"byte order mark", "\xef\xbb\xbf{\"sessions\":{}}", true},
        {"done past int64", "{\"sessions\":{\"a\":{" + good + ",\"done\":9223372036854775808}}}",
         false},
        {"time with a large exponent", "{\"sessions\":{\"a\":{" + good + ",\"endedAt\":0e400}}}",
         true},
        {"infinite time", "{\"sessions\":{\"a\":{" + good + ",\"endedAt\":1e400}}}", false},
        {"nesting at the limit skipped",
         "{\"sessions\":{},\"x\":" + std::string(511, '[') + std::string(511, ']') + "}", true},
        {"nesting past the limit",
         "{\"sessions\":{},\"x\":" + std::string(512, '[') + std::string(512, ']') + "}", false},
        {"deep nesting",
         "{\"sessions\":{},\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         false},
        // A value that something other than a comma or the end follows.
        {"text and a colon", "{\"sessions\":{\"a\":{" + good + R"(,"title":"t":{"x":1}}}})", false},
        {"count and a colon", "{\"sessions\":{\"a\":{" + good + R"(,"pid":1:2}}})", false},
        {"time and an object", "{\"sessions\":{\"a\":{" + good + R"(,"endedAt":1 {}}}})", false},
        {"a colon that ends the session",
         R"({"sessions":{"":{"done":4,"id":"","project":"":},"total":1,"updatedAt":1,"startedAt":1,"state":"done"}}})",
         false},
        {"a count and a colon that ends the session",
         R"({"sessions":{"":{"id":"","project":"","done":4:},"total":1,"updatedAt":1,"startedAt":1,"state":"done"}}})",
         false},
        {"a time and a colon that ends the session",
         R"({"sessions":{"":{"id":"","project":"","done":4,"startedAt":1:},"total":1,"updatedAt":1,"state":"done"}}})",
         false},
        {"first member and a colon",
         R"({"sessions":{"a":{"id":"a":"b","project":"p","state":"working","done":0,"total":0,"startedAt":1,"updatedAt":2}}})",
         false},
        {"updated time and a colon",
         R"({"sessions":{"a":{"id":"a","project":"p","state":"working","done":0,"total":0,"startedAt":1,"updatedAt":2:3}}})",
         false},
        {"task title and a colon",
         "{\"sessions\":{\"a\":{" + good + R"(,"tasks":{"1":{"title":"t":1,"status":"s"}}}}})",
         false},
        {"order element and a colon",
         "{\"sessions\":{\"a\":{" + good + R"(,"taskOrder":["1":2]}}})", false},
    };
    for (const auto& c : cases) {
        // Three ways of reading have to give the same verdict on each text. If one were more
        // lenient, an update could keep a session that a plain read then refuses, and with it the
        // whole file.
        EXPECT_EQ(decodeStatus(c.text).has_value(), c.valid) << c.why;
        // The same for the update of another session, which only checks this one.
        JsonInput::Reader reader;
        // No case has a session under this key, so each session present goes down the path that
        // checks it without reading it whole.
        const std::string other = "zz";
        EXPECT_EQ(StatusJson::open(reader, c.text, 0) &&
                      StatusJson::readAround(reader, std::span(&other, 1)).has_value(),
                  c.valid)
            << c.why << " (checked only)";
        // And for the update's own reading, which scans a file in the written form.
        const std::string padded = c.text + std::string(JsonInput::kPadding, '\0');
        // The view ends at the text proper while the buffer goes on with the padding. The reader
        // is told the full size separately, so the zero bytes are room to read into and not part
        // of the JSON.
        const std::string_view text(padded.data(), c.text.size());
        // With "zz" the session "a" is only checked and passed over; with "a" it is read whole. A
        // fault inside it must be found on both routes.
        for (const std::string key : {"zz", "a"}) {
            JsonInput::Reader around;
            EXPECT_EQ(
                StatusJson::openAround(around, text, padded.size(), std::span(&key, 1)).has_value(),
                c.valid)
                << c.why << " (around " << key << ")";
        }
    }
}

namespace {

// What the update reads of a file: the same by the scan of the written form
// as by the parse. Returns whether the scan took the file (the reader then
// indexed only the sessions read whole).
bool readsAroundAsTheParse(const std::string& file, const std::vector<std::string>& keys,
                           const std::string& why) {
    // Both readers work on this one buffer. That is needed further down, where the copied ranges
    // are compared by address, and the buffer has to outlive both results because they point into
    // it.
    const std::string padded = file + std::string(JsonInput::kPadding, '\0');
    const std::string_view text(padded.data(), file.size());
    JsonInput::Reader parsed, scanned;
    // A text that does not open counts as no result, so a refusal in open and one in readAround
    // look alike to the comparison that follows.
    auto expected = StatusJson::open(parsed, text, padded.size())
                        ? StatusJson::readAround(parsed, keys)
                        : std::nullopt;
    auto got = StatusJson::openAround(scanned, text, padded.size(), keys);
    EXPECT_EQ(got.has_value(), expected.has_value()) << why;
    // Also the way out when both refuse the file, which is agreement and no failure. A false
    // return therefore means either that the file was refused or that the parse read it, and the
    // callers that expect false accept both.
    if (!got || !expected) return false;
    EXPECT_EQ(got->copied.size(), expected->copied.size()) << why;
    // Bounded by the shorter list, so a difference in length is reported by the check above and
    // does not lead to an access past the end.
    for (std::size_t i = 0; i < std::min(got->copied.size(), expected->copied.size()); ++i) {
        const auto& [key, copied] = got->copied[i];
        EXPECT_EQ(key.text, expected->copied[i].first.text) << why;
        EXPECT_EQ(key.plain, expected->copied[i].first.plain) << why;
        // Bit for bit: the update prunes by it.
        EXPECT_EQ(
            std::memcmp(&copied.updatedAt, &expected->copied[i].second.updatedAt, sizeof(double)),
            0)
            << why << ": " << copied.updatedAt << " " << expected->copied[i].second.updatedAt;
        // Compares addresses, not contents: both readers must mark the same stretch of the shared
        // buffer as the bytes to carry over.
        EXPECT_EQ(copied.bytes.data(), expected->copied[i].second.bytes.data()) << why;
        EXPECT_EQ(copied.bytes.size(), expected->copied[i].second.bytes.size()) << why;
    }
    EXPECT_EQ(got->sessions.size(), expected->sessions.size()) << why;
    for (std::size_t i = 0; i < std::min(got->sessions.size(), expected->sessions.size()); ++i) {
        EXPECT_EQ(got->sessions[i].first.text, expected->sessions[i].first.text) << why;
        EXPECT_EQ(StatusJson::toSession(got->sessions[i].second),
                  StatusJson::toSession(expected->sessions[i].second))
            << why;
        EXPECT_EQ(got->sessions[i].second.bytes, expected->sessions[i].second.bytes) << why;
    }
    // When the parse has read the file, its reader covers the whole text or the text less the 3
    // bytes of a byte order mark, so adding 3 reaches at least the file's size and the result is
    // false. A scan leaves the reader with only the sessions read whole, which must come out more
    // than 3 bytes smaller.
    return scanned.size() + 3 < file.size(); // the parse skips no more than a byte order mark
}

// Changes the first match only. A text that is not found is reported as a failure, since the case
// would otherwise run on the unchanged file and test nothing of what its name says.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

} // namespace

// The update reads a file as the writer writes it in one scan of its bytes;
// whatever that scan takes, the parse takes with the same sessions, bytes and
// times, and whatever else is in the file (white space, other members, keys
// out of order, escapes where the writer writes none, numbers in another
// form, bad bytes) goes to the parse, which judges it as before.
TEST(StatusJson, TheUpdateReadsTheWrittenFormAsTheParseDoes) {
    StatusFile f;
    // This session sets the optional members as well, and its title holds quotes, a line break and
    // characters outside ASCII. The other three are bare samples, so the file mixes sessions with
    // and without escapes.
    Session full = sample("a", 1799101998.1880054);
    full.title = "Writing \"the\" tests\n\u00e9 \xf0\x9f\x90\x9b";
    full.action = "Running make";
    full.message = "waits";
    full.done = 1;
    full.total = 4;
    full.endedAt = 1799101999.25;
    full.tasks.emplace();
    (*full.tasks)["1"] = {"Task \"one\"", "completed"};
    (*full.tasks)["2"] = {"Task two", "pending"};
    full.taskOrder = std::vector<std::string>{"2", "1"};
    full.pid = 4242;
    full.pidStart = 123456789012345;
    full.pidNs = 4026531836;
    full.stopped = true;
    full.place.emplace();
    (*full.place)[Place::display] = ":0";
    full.background = 2;
    full.name = "garden";
    full.transcript = "/home/dev/.claude/projects/x.jsonl";
    f.sessions["a"] = full;
    f.sessions["b"] = sample("b", 1700000000.5);
    // The sum is not the double nearest to 0.3 and needs 17 digits to write. As the start lies ten
    // seconds earlier, this session and the next also bring negative times into the file.
    f.sessions["c"] = sample("c", 0.1 + 0.2);
    f.sessions["d"] = sample("d", 0.001);
    const std::string written = encodeStatus(f);
    // The key sets cover no match, one match and several. The loop below adds a set that is out of
    // order and holds an absent key, so the caller's keys need not be sorted or present.
    const std::vector<std::string> none = {"zz"}, a = {"a"}, ab = {"a", "b"}, cd = {"c", "d"};

    // Taken by the scan, the sessions under the keys read whole.
    for (const auto& keys : {none, a, cd, std::vector<std::string>{"d", "zz", "b"}})
        EXPECT_TRUE(readsAroundAsTheParse(written, keys, "as written"));
    EXPECT_TRUE(readsAroundAsTheParse(R"({"sessions":{}})", a, "no sessions"));
    // Ends right after the colon so that a time can be appended. The members are not in the order
    // the writer uses, and the scan is still expected to take them: the order matters for the
    // session keys, not for the members within a session.
    const std::string good =
        R"("id":"x","project":"p","state":"done","done":0,"total":0,"startedAt":-0,"updatedAt":)";
    // Several of these have more digits than a double holds. 9007199254740993 is 2^53 + 1 and lies
    // halfway between two doubles, and the last one lies just below the midpoint between 1 and the
    // next double, so rounding before the final digits are seen could give another result than the
    // parse.
    for (const char* time : {"0.95000000000000000000", "1799101998.1880054", "-0", "0", "0.5",
                             "9007199254740993", "9007199254740992.5",
                             "12345678901234567890123456789.5", "1.00000000000000011102230246251"})
        EXPECT_TRUE(readsAroundAsTheParse("{\"sessions\":{\"x\":{" + good + time + "}}}", none,
                                          std::string("the time ") + time));
    // Times of every length and point place, read bit for bit as the parse reads them.
    std::string many = "{\"sessions\":{";
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    // A xorshift generator with a fixed start, so each run builds the same file and a failure can
    // be repeated. The start must not be zero, because shifting and xoring zero yields zero for
    // ever.
    auto next = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
    for (int i = 0; i < 20000; ++i) {
        // The first digit is 1 to 9 because JSON allows no leading zero in a longer number; the
        // digits after it are free.
        std::string time = std::to_string(next() % 9 + 1);
        const int digits = static_cast<int>(next() % 19) + 1;
        while (static_cast<int>(time.size()) < digits)
            time += static_cast<char>('0' + next() % 10);
        // The point goes in only where a digit stands on both sides. For a time of 5 digits the
        // draw is 0 to 6: 1 to 4 place a point, while 0, 5 and 6 leave an integer. A single digit
        // never gets one.
        if (const auto at = next() % (time.size() + 2); at > 0 && at < time.size())
            time.insert(at, ".");
        char key[16];
        // Padding with zeros keeps the keys in byte order as the index grows, which the scan
        // requires. Without it k10 would follow k9 in the file but sort before it, and the whole
        // file would go to the parse.
        std::snprintf(key, sizeof key, "k%06d", i);
        many += std::string(i ? "," : "") + "\"" + key + "\":{" + good + (i % 2 ? "-" : "") + time +
                "}";
    }
    EXPECT_TRUE(readsAroundAsTheParse(many + "}}", none, "many times"));
    // One session with only the required members. Each text in the loop below is put in front of
    // its id, so the optional members under test come first in the session.
    const std::string minimal = "{\"sessions\":{\"x\":{" + good + "1}}}";
    // A null, an empty object or list and a false flag are not what the writer produces for an
    // absent member, yet the scan is expected to take them and agree with the parse.
    for (const char* nulls : {R"("title":null,"endedAt":null,"pid":null,"stopped":null)",
                              R"("tasks":null,"taskOrder":null,"place":null,"background":null)",
                              R"("tasks":{},"taskOrder":[],"place":{},"stopped":false)",
                              R"("place":{"display":""},"message":"\ud83d\udc1b")"})
        EXPECT_TRUE(readsAroundAsTheParse(
            replaced(minimal, "\"id\"", std::string(nulls) + ",\"id\""), none, nulls));
    // Two sessions read whole, one with escapes: left to the parse (each
    // session's escaped texts would be in a buffer of its own).
    EXPECT_FALSE(readsAroundAsTheParse(written, ab, "two read whole, escapes in one"));

    // Not in the written form: the parse reads them, valid or not.
    struct Case {
        const char* why;
        std::string text;
    };
    // Each text is the written file with one thing changed. Some stay valid, such as the 19-digit
    // count or the escaped key, and only have to be left to the parse. The 33-character time marks
    // a length limit of the scan: a time of 31 characters was taken above. The case without a
    // project includes the start time 1699999990.5 in its search so that it hits session b and not
    // the first session.
    const Case others[] = {
        {"white space after a colon", replaced(written, "\"id\":\"b\"", "\"id\": \"b\"")},
        {"a line break at the end", written + "\n"},
        {"a byte order mark", "\xef\xbb\xbf" + written},
        {"keys out of order",
         replaced(replaced(written, "\"b\":{", "\"q\":{"), "\"id\":\"b\"", "\"id\":\"q\"")},
        {"a key twice", replaced(written, "\"c\":{", "\"b\":{")},
        {"a member twice", replaced(written, "\"id\":\"b\"", "\"id\":\"b\",\"id\":\"B\"")},
        {"another member", replaced(written, "\"id\":\"b\"", "\"id\":\"b\",\"color\":[1,{}]")},
        {"another top-level member", replaced(written, "{\"sessions\"", "{\"x\":1,\"sessions\"")},
        {"a count as 1.0", replaced(written, "\"pid\":4242", "\"pid\":4242.0")},
        {"a count of 19 digits", replaced(written, "\"pid\":4242", "\"pid\":1234567890123456789")},
        {"a count past 64 bits", replaced(written, "\"pid\":4242", "\"pid\":12345678901234567890")},
        {"a count with a leading zero", replaced(written, "\"pid\":4242", "\"pid\":04242")},
        {"a count as text", replaced(written, "\"pid\":4242", "\"pid\":\"4242\"")},
        {"a time with an exponent",
         replaced(written, "\"endedAt\":1799101999.25", "\"endedAt\":1.79e9")},
        {"a time past double", replaced(written, "\"endedAt\":1799101999.25", "\"endedAt\":1e400")},
        {"a time of 33 characters", replaced(written, "\"endedAt\":1799101999.25",
                                             "\"endedAt\":1234567890123456789012345678901.5")},
        {"a time ending in a point",
         replaced(written, "\"endedAt\":1799101999.25", "\"endedAt\":1799101999.")},
        {"a minus alone", replaced(written, "\"endedAt\":1799101999.25", "\"endedAt\":-")},
        {"two points", replaced(written, "\"endedAt\":1799101999.25", "\"endedAt\":1.2.5")},
        {"a capital state", replaced(written, "\"state\":\"working\"", "\"state\":\"Working\"")},
        {"an escaped state",
         replaced(written, "\"state\":\"working\"", "\"state\":\"w\\u006frking\"")},
        {"an escaped key", replaced(written, "\"b\":{", "\"\\u0062\":{")},
        {"an escaped member name", replaced(written, "\"id\":\"b\"", "\"\\u0069d\":\"b\"")},
        {"an escaped place value",
         replaced(written, "\"display\":\":0\"", "\"display\":\"\\u003a0\"")},
        {"another place member",
         replaced(written, "\"display\":\":0\"", "\"display\":\":0\",\"xdg\":\"x\"")},
        {"a place value not a text", replaced(written, "\"display\":\":0\"", "\"display\":0")},
        {"a task with another member",
         replaced(written, "\"status\":\"pending\"", "\"status\":\"pending\",\"x\":1")},
        {"a task without status", replaced(written, "\"status\":\"pending\",", "")},
        {"a task title twice",
         replaced(written, "\"status\":\"pending\"", "\"status\":\"pending\",\"title\":\"t\"")},
        {"an order of numbers", replaced(written, "[\"2\",\"1\"]", "[2,1]")},
        {"an order with a trailing comma", replaced(written, "[\"2\",\"1\"]", "[\"2\",\"1\",]")},
        {"stopped as 1", replaced(written, "\"stopped\":true", "\"stopped\":1")},
        {"stopped as truth", replaced(written, "\"stopped\":true", "\"stopped\":truth")},
        {"an id as null", replaced(written, "\"id\":\"b\"", "\"id\":null")},
        {"no project", replaced(written, "\"project\":\"garden\",\"startedAt\":1699999990.5",
                                "\"startedAt\":1699999990.5")},
        {"an empty session", replaced(written, "\"b\":{", "\"b0\":{},\"b\":{")},
        {"invalid UTF-8 in a text", replaced(written, "Running make", "Running \xc3\x28make")},
        {"an overlong encoding", replaced(written, "Running make", "Running \xc0\xafmake")},
        {"a raw control character", replaced(written, "Running make", "Running\tmake")},
        {"a bad escape", replaced(written, "Running make", "Running \\x make")},
        {"a lone low surrogate", replaced(written, "Running make", "Running \\udc00 make")},
        {"a lone high surrogate", replaced(written, "Running make", "Running \\ud800 make")},
        {"a backslash at a text's end", replaced(written, "Running make\"", "Running make\\\"")},
        {"cut short", written.substr(0, written.size() - 1)},
        {"cut in a text", written.substr(0, written.find("Running") + 3)},
        {"one brace too many", written + "}"},
        {"a NUL after it", written + std::string(1, '\0')},
    };
    // Trying no key, one and two puts the changed spot both in sessions that are only checked and
    // in sessions read whole.
    for (const Case& c : others)
        for (const auto& keys : {none, a, ab})
            EXPECT_FALSE(readsAroundAsTheParse(c.text, keys, c.why)) << c.why;
}

// Room is made in order: the least recently updated finished sessions, then
// the oldest tasks (strays the order does not list, then the order's first)
// of whichever session is largest at the time, then the oldest sessions of
// any state; no more goes than the limit asks for.
TEST(StatusRoom, TheOldestFinishedSessionsThenTheLargestSessionsOldestTasks) {
    // Builds tasks t100 upwards, completed except for the last, which is in progress, plus one
    // pending stray that taskOrder does not name. The number of tasks is therefore one more than
    // the argument, and each carries a title of 100 characters so that tasks make up most of a
    // session's size.
    auto withTasks = [](const std::string& id, HUDState state, double updatedAt, int tasks) {
        Session s = sample(id, updatedAt);
        s.state = state;
        s.tasks.emplace();
        s.taskOrder.emplace();
        for (int i = 0; i < tasks; ++i) {
            const std::string task = "t" + std::to_string(100 + i);
            (*s.tasks)[task] = {std::string(100, 'x'),
                                i == tasks - 1 ? "in_progress" : "completed"};
            s.taskOrder->push_back(task);
        }
        (*s.tasks)["stray"] = {"not in the order", "pending"};
        recount(s);
        return s;
    };
    StatusFile file;
    // work-1 has the oldest update, 50, but is still working, while done-1 and done-2 are finished
    // at 100 and 200. Room made purely by age would take work-1 first and fail the checks below.
    for (const Session& s : {withTasks("done-1", HUDState::done, 100, 10),
                             withTasks("done-2", HUDState::done, 200, 10),
                             withTasks("work-1", HUDState::working, 50, 40),
                             withTasks("work-2", HUDState::needs, 300, 20)})
        file.sessions[s.id] = s;
    const std::size_t full = encodeStatus(file).size();
    // Works on a copy, so each limit starts from the full file and the blocks below do not depend
    // on their order. The size check applies to each limit tried.
    auto fitted = [&](std::size_t limit) {
        StatusFile f = file;
        const Store::Room room = Store::makeRoom(f, limit);
        EXPECT_LE(encodeStatus(f).size(), limit);
        return std::pair(f, room);
    };
    {
        // A limit equal to the encoded size is enough: nothing is removed and the description
        // stays empty.
        auto [f, room] = fitted(full);
        EXPECT_EQ(f, file);
        EXPECT_EQ(room.describe(), "");
    }
    {
        auto [f, room] = fitted(full - 10);
        // Ten bytes too many cost a whole session, as a finished one is removed entire and not
        // trimmed. The second finished session stays because the first already made enough room.
        EXPECT_EQ(room.sessions, 1u);
        EXPECT_EQ(f.sessions.count("done-1"), 0u) << "the older finished one";
        EXPECT_EQ(f.sessions.size(), 3u);
    }
    {
        // Both finished ones are not enough: work-1, the largest, loses tasks.
        auto [f, room] = fitted(encodeStatus(file).size() - 4000);
        // A task takes roughly 150 bytes with its place in the order, so two finished sessions of
        // ten tasks free less than the 4000 bytes asked for, and the rest has to come from tasks.
        EXPECT_EQ(room.sessions, 2u);
        EXPECT_GT(room.tasks, 0u);
        const Session& trimmed = f.sessions.at("work-1");
        EXPECT_EQ(trimmed.tasks->count("stray"), 0u) << "strays go first";
        EXPECT_EQ(trimmed.tasks->count("t100"), 0u);
        // t139 is the last of the 40 tasks from t100 on and the one in progress. Trimming starts
        // at the front of the order, so the current task is the last to be reached.
        EXPECT_EQ(trimmed.tasks->count("t139"), 1u);
        EXPECT_EQ(trimmed.total, static_cast<std::int64_t>(trimmed.tasks->size()));
        // With the pending stray gone, only the task in progress is unfinished, hence done is one
        // below total. Both counts must follow the tasks that remain and not keep their earlier
        // values.
        EXPECT_EQ(trimmed.done, trimmed.total - 1);
        EXPECT_EQ(trimmed.title, std::string(100, 'x'));
        // 20 ordered tasks and the stray: the smaller session has lost nothing, not even the
        // stray, because trimming looks at the largest session and not at strays across the file.
        EXPECT_EQ(f.sessions.at("work-2").tasks->size(), 21u);
        EXPECT_NE(room.describe().find("tasks"), std::string::npos) << room.describe();
    }
    {
        // Nothing but sessions without tasks is left to take: the oldest goes.
        auto [f, room] = fitted(200);
        // Two sessions do not fit into 200 bytes even without tasks, so the one updated at 50 goes
        // and the one updated at 300 stays.
        ASSERT_EQ(f.sessions.size(), 1u) << encodeStatus(f);
        EXPECT_EQ(f.sessions.begin()->first, "work-2");
    }
}

TEST_F(StatusTest, UpdateCreatesDirectoryAndWritesTheChange) {
    // The time has to be the present one, since the update prunes by age after the change and
    // would drop a sample with an old fixed time.
    Store::update([](StatusFile& f) { f.sessions["a"] = sample("a", nowSeconds()); });
    auto decoded = decodeStatus(mwtest::readFile(home().statusPath()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sessions.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(Paths::lock().c_str(), &st), 0);
    // The lock is a separate file that serves only to be locked. It stays empty, and the data
    // never passes through it.
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(StatusTest, PruningKeepsOnlySessionsStrictlyNewerThanSixHours) {
    // A fixed clock handed to the update makes the boundary exact. Six hours are 21600 seconds, so
    // an age of 21599 stays and 21600 goes; with the real clock the time spent in the test would
    // shift the edge.
    const double clock = 1765000000.0;
    StatusFile f;
    f.sessions["fresh"] = sample("fresh", clock - 21599);
    f.sessions["edge"] = sample("edge", clock - 21600);
    f.sessions["old"] = sample("old", clock - 30000);
    mwtest::writeFile(home().statusPath(), encodeStatus(f));
    // The change itself adds a session with an old updatedAt: it is not exempt.
    Store::update([&](StatusFile& s) { s.sessions["mine"] = sample("mine", clock - 22000); },
                  [&] { return clock; });
    auto after = Store::read();
    ASSERT_EQ(after.sessions.size(), 1u);
    EXPECT_TRUE(after.sessions.count("fresh"));
}

TEST_F(StatusTest, InvalidFileIsReplacedByTheChangeAlone) {
    // Content that does not decode counts as an empty file for the change, so the update neither
    // fails nor keeps any of the broken text.
    mwtest::writeFile(home().statusPath(), "{ not json");
    Store::update([](StatusFile& f) { f.sessions["A"] = sample("A", nowSeconds()); });
    auto after = decodeStatus(mwtest::readFile(home().statusPath()));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->sessions.size(), 1u);
    EXPECT_TRUE(after->sessions.count("A"));
}

TEST_F(StatusTest, ConcurrentUpdatesInOneProcessLoseNothing) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([i] {
            // Each update reads, changes and rewrites the whole file. Two that overlapped would
            // start from the same sessions, and the later write would drop what the earlier one
            // added, leaving fewer than ten.
            Store::update([i](StatusFile& f) {
                std::string id = "s" + std::to_string(i);
                f.sessions[id] = sample(id, nowSeconds());
            });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Store::read().sessions.size(), 10u);
}

TEST_F(StatusTest, UpdateWaitsForTheLockHolderAndBuildsOnItsResult) {
    std::atomic<bool> inside{false};
    std::thread holder([&] {
        Store::update([&](StatusFile& f) {
            inside = true;
            // The pause comes before the session is added, while the lock is held. A second update
            // that did not wait would read the file in this time and miss "first".
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            f.sessions["first"] = sample("first", nowSeconds());
        });
    });
    // The flag is set inside the change, so once it is seen the other thread already holds the
    // lock. Without this wait the main thread could win the lock and find no "first".
    while (!inside)
        std::this_thread::yield();
    Store::update([](StatusFile& f) {
        EXPECT_TRUE(f.sessions.count("first"));
        f.sessions["second"] = sample("second", nowSeconds());
    });
    holder.join();
    EXPECT_EQ(Store::read().sessions.size(), 2u);
}

TEST_F(StatusTest, AChangeThatThrowsLeavesTheFileAndReleasesTheLock) {
    Store::update([](StatusFile& f) { f.sessions["a"] = sample("a", nowSeconds()); });
    const std::string before = mwtest::readFile(home().statusPath());
    auto openDescriptors = [] {
        // Listing the directory opens a descriptor of its own, which is counted in both calls and
        // so cancels out in the comparison.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto descriptors = openDescriptors();
    EXPECT_THROW(Store::update([](StatusFile&) { throw std::runtime_error("change failed"); }),
                 std::runtime_error);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(mwtest::readFile(home().statusPath()), before);
    // The next writer (here a descriptor of its own) gets the lock at once.
    const int other = ::open(Paths::lock().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, so this separate open conflicts with a
    // lock left behind even within the same process. LOCK_NB turns such a conflict into an
    // immediate failure instead of a hang.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
    ::close(other);
}

namespace {

// Counts line breaks and not messages, so a message that contains a break counts as two lines. A
// log that does not exist counts as 0.
std::size_t logLines() {
    const std::string log = Paths::dir() + "/mothwatch.log";
    if (!mwtest::fileExists(log)) return 0;
    const std::string text = mwtest::readFile(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST_F(StatusTest, LogCreatesThenAppendsLinesUnchanged) {
    // The directory has to be there first, since logging does not create it.
    std::filesystem::create_directories(home().mothwatchDir());
    const std::string log = home().mothwatchDir() + "/mothwatch.log";
    mwLog("first");
    std::string one = mwtest::readFile(log);
    EXPECT_TRUE(
        std::regex_match(one, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 first\n)")))
        << one;
    mwLog("two\nlines");
    std::string both = mwtest::readFile(log);
    EXPECT_EQ(both.substr(0, one.size()), one);
    // 26 is the length of the prefix: 19 characters of date and time, a space, 5 for the offset
    // and another space. What follows must be the message with its own line break untouched.
    EXPECT_EQ(both.substr(one.size() + 26), "two\nlines\n");
}

// Processes that log at the same moment into a new log all keep their line:
// none replaces the file another one has just made.
TEST_F(StatusTest, ConcurrentFirstLinesAreAllKept) {
    std::filesystem::create_directories(home().mothwatchDir());
    constexpr int kWriters = 16;
    for (int round = 0; round < 20; ++round) {
        // Only the creation of the log is contested, so each round starts without one. The outcome
        // depends on timing, which is why the test repeats it.
        std::filesystem::remove(home().mothwatchDir() + "/mothwatch.log");
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kWriters; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                // The read returns only when no write end of the pipe is open any more. Each child
                // has to close its inherited copy first, or the children would wait for one
                // another and never start.
                char c;
                (void)!::read(go[0], &c, 1); // all start together when the pipe closes
                mwLog("writer " + std::to_string(i));
                // Leaves without the exit handlers and stream buffers inherited from the test
                // process, which would otherwise run or be flushed once more in each child.
                _exit(0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        // Waiting for each child before counting makes sure that the writers have finished, and
        // leaves no ended processes behind between rounds.
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
        ASSERT_EQ(logLines(), static_cast<std::size_t>(kWriters)) << "round " << round;
    }
}

TEST_F(StatusTest, LogWithoutDataDirectoryDoesNothing) {
    mwLog("lost");
    EXPECT_FALSE(mwtest::fileExists(home().mothwatchDir()));
}

// What the agents do is the user's business: the directory and every file the
// store writes in it are private, whatever the umask; a directory the user
// made keeps the mode they gave it.
TEST_F(StatusTest, DataDirectoryAndFilesArePrivate) {
    // With 022, files created with the usual default modes would be readable by others, so the
    // modes checked below must come from the store itself. The mask applies to the whole process
    // and is put back before the checks, so a failing one does not leave it changed.
    const mode_t umaskBefore = ::umask(022);
    Store::update([](StatusFile& f) { f.sessions["a"] = sample("a", nowSeconds()); });
    mwLog("first line");
    ::umask(umaskBefore);
    EXPECT_EQ(mwtest::modeOf(Paths::dir()), 0700u);
    for (const std::string& file :
         {Paths::status(), Paths::lock(), Paths::dir() + "/mothwatch.log"})
        EXPECT_EQ(mwtest::modeOf(file), 0600u) << file;

    std::filesystem::remove_all(Paths::dir());
    std::filesystem::create_directories(Paths::dir());
    ::chmod(Paths::dir().c_str(), 0751);
    Store::update([](StatusFile& f) { f.sessions["a"] = sample("a", nowSeconds()); });
    // The store sets the mode only of a directory it creates. 0751 is neither its own 0700 nor a
    // usual default, so a reset would be noticed; the status file inside is still private.
    EXPECT_EQ(mwtest::modeOf(Paths::dir()), 0751u);
    EXPECT_EQ(mwtest::modeOf(Paths::status()), 0600u);
}

// Whatever stands in the status file's place that is not a regular file of at
// most 16 MB reads as no sessions at once, and the next update replaces it
// with its own change, never writing through it.
TEST_F(StatusTest, StatusFileThatIsNoRegularFileCountsAsUndecodable) {
    StatusFile one;
    one.sessions["old"] = sample("old", nowSeconds());
    const std::string valid = encodeStatus(one);
    mwtest::TempDir elsewhere;
    // Lies outside the data directory, so clearing that directory between cases does not touch it
    // and its content can be checked at the end.
    const std::string target = elsewhere / "status.json";
    // Valid JSON beyond the limit: white space after a valid file.
    std::string large = valid + std::string(16 * 1024 * 1024, ' ');
    struct Case {
        const char* what;
        std::function<void()> place;
    };
    // A plain open would block on the FIFO until a writer came, and reading /dev/zero would never
    // end, so these cases also show that the read returns. The oversized file is valid JSON with
    // trailing spaces, so only its size can rule it out.
    const Case cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo(Paths::status().c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [] { std::filesystem::create_symlink("/dev/zero", Paths::status()); }},
        {"a link to a valid file",
         [&] {
             mwtest::writeFile(target, valid);
             std::filesystem::create_symlink(target, Paths::status());
         }},
        {"a valid file over the limit", [&] { mwtest::writeFile(Paths::status(), large); }},
        {"a directory", [] { std::filesystem::create_directories(Paths::status() + "/x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the tree takes away a link itself and not what it points to, so one case cannot
        // disturb the target of another.
        std::filesystem::remove_all(Paths::dir());
        std::filesystem::create_directories(Paths::dir());
        c.place();
        EXPECT_TRUE(Store::read().sessions.empty());
        Store::update([](StatusFile& f) { f.sessions["new"] = sample("new", nowSeconds()); });
        // Whatever was there before must now be a file holding only the new session. Where a
        // directory still stands in that place, there is no file to check and the case rests on
        // the empty read above.
        const bool replaced = !std::filesystem::is_directory(Paths::status());
        if (replaced) {
            auto after = decodeStatus(mwtest::readFile(Paths::status()));
            ASSERT_TRUE(after);
            EXPECT_EQ(after->sessions.size(), 1u);
            EXPECT_TRUE(after->sessions.count("new"));
        }
    }
    EXPECT_EQ(mwtest::readFile(target), valid) << "the link's target is left alone";
}

TEST_F(StatusTest, LogNeverAppendsThroughALink) {
    std::filesystem::create_directories(Paths::dir());
    mwtest::TempDir elsewhere;
    mwtest::writeFile(elsewhere / "file", "mine\n");
    std::filesystem::create_symlink(elsewhere / "file", Paths::dir() + "/mothwatch.log");
    mwLog("a line");
    // The line is given up rather than written to the target: the file behind the link keeps its
    // one line.
    EXPECT_EQ(mwtest::readFile(elsewhere / "file"), "mine\n");
}

// A writer killed between making its temporary file and the rename leaves it:
// the next update removes those older than a minute, not younger ones (a
// writer that could not lock may still be at work on one).
TEST_F(StatusTest, UpdateRemovesLeftoverTemporaryFiles) {
    std::filesystem::create_directories(Paths::dir());
    auto leftover = [](const std::string& name, int ageSeconds) {
        const std::string path = Paths::dir() + "/" + name;
        // The content is cut off in the middle, as a writer stopped half way would leave it. It is
        // never valid JSON, so taking it for the status file would be noticed.
        mwtest::writeFile(path, "{\"sessions\":{");
        mwtest::setAge(path, ageSeconds);
        return path;
    };
    // The ages lie on either side of the limit of one minute, 120 and 10 seconds, far enough from
    // it that a slow run does not move a file across.
    const std::string old = leftover(".status.json.Ab12Cd", 120);
    const std::string young = leftover(".status.json.Ef34Gh", 10);
    Store::update([](StatusFile& f) { f.sessions["a"] = sample("a", nowSeconds()); });
    EXPECT_FALSE(mwtest::fileExists(old));
    EXPECT_TRUE(mwtest::fileExists(young));
    EXPECT_EQ(Store::read().sessions.size(), 1u);
}

// A lock held elsewhere for longer than the agent would wait: the update gives
// up after a bounded time with one line in the log and leaves the file alone.
TEST_F(StatusTest, UpdateGivesUpWhenTheLockStaysHeld) {
    Store::update([](StatusFile& f) { f.sessions["a"] = sample("a", nowSeconds()); });
    const std::string before = mwtest::readFile(Paths::status());
    const std::size_t linesBefore = logLines();
    // Kept in a named variable so that the lock is held until the test ends. The update below then
    // meets a holder that never lets go while it waits.
    auto holder = FileLock::acquire(Paths::lock(), FileLock::Wait::no);
    ASSERT_TRUE(holder);
    bool ran = false;
    Store::update([&](StatusFile& f) {
        ran = true;
        f.sessions["b"] = sample("b", nowSeconds());
    });
    // Giving up means the change is not called at all, so a caller cannot take a change that ran
    // as one that was saved.
    EXPECT_FALSE(ran);
    EXPECT_EQ(mwtest::readFile(Paths::status()), before);
    // Counted against the number before, so exactly one line is added however often the lock was
    // tried while waiting.
    EXPECT_EQ(logLines(), linesBefore + 1);
    const std::string log = mwtest::readFile(Paths::dir() + "/mothwatch.log");
    EXPECT_NE(log.find("status.lock"), std::string::npos) << log;
}

TEST(StatusLog, TimestampIsUtc) {
    // The fraction is cut off and not rounded: 7.9 seconds past the minute show as 07. The fixed
    // +0000 means the result does not depend on the machine's time zone.
    EXPECT_EQ(logTimestamp(1738314307.9), "2025-01-31 09:05:07 +0000");
}

TEST(FormatDuration, Table) {
    // Seconds are cut down to whole ones, minutes get a leading zero only behind an hour, and
    // hours run on past a day: 90061 is 25 hours and 61 seconds, so 25:01:01. A negative duration
    // shows as zero, and one too large for a 64-bit count is held at the highest,
    // 9223372036854775807 seconds, which gives the long last entry.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},       {59.9, "0:59"},      {61, "1:01"}, {3599, "59:59"},
        {3600, "1:00:00"}, {90061, "25:01:01"}, {-5, "0:00"}, {1e300, "2562047788015215:30:07"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(formatDuration(in), out) << in;
    // A value that is not a number fails each comparison, so checks for too small or too large
    // would let it through, and converting it to an integer is undefined. It needs handling of its
    // own and shows as zero.
    EXPECT_EQ(formatDuration(std::nan("")), "0:00");
}
