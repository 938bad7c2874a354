// SPDX-License-Identifier: MIT
// Status decoding at the level of single JSON values: a member the reader
// skips must still be valid JSON, a member it reads converts exactly, and a
// repeated member counts with its last value.
#include "core/Status.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <optional>

using mw::decodeStatus;

namespace {
// These members open a test session and are valid on their own, so a test can blame a failed
// decode on what it adds. The text has no braces and no trailing comma because withMember()
// supplies both. Its values done 0 and startedAt 1 are also what the Case defaults of
// ReadMembersConvertExactly expect, so change them together.
const std::string kGood =
    R"("id":"a","project":"p","state":"working","done":0,"total":0,"startedAt":1,"updatedAt":2)";
// The text is spliced in raw, so broken JSON reaches the decoder as written. It follows kGood, so
// a name that kGood already holds becomes a repeated member and the added value is the one that
// counts: "done":1.5 is judged although "done":0 came first. One call may add several members
// separated by commas, but not an empty text, which would leave a trailing comma.
std::string withMember(const std::string& member) {
    return "{\"sessions\":{\"a\":{" + kGood + "," + member + "}}}";
}
} // namespace

// Here the added member is named x, which the decoder does not read, so only its JSON syntax and
// number range can decide whether the file decodes. The faulty value is often put inside an array
// or object to show that nested values are checked as well.
TEST(StatusValues, SkippedMembersAreValidatedInFull) {
    struct Case {
        const char* why;
        std::string member;
        bool valid;
    };
    // Raw literals pass backslashes on for the decoder to unescape, while the ordinary literals
    // put real bytes into the file, such as a tab or C0 AF, a two-byte form of the slash. Range
    // counts even for a skipped number: 1e400 exceeds the largest double, about 1.8e308, and is
    // refused, while 1e-400 merely underflows towards zero and passes.
    const Case cases[] = {
        {"integer past 64 bits", R"("x":123456789012345678901234567890)", true},
        {"negative integer past 64 bits", R"("x":-9223372036854775809)", true},
        {"tiny number", R"("x":1e-400)", true},
        {"number past double", R"("x":[1e400])", false},
        {"exponent of many digits past double", R"("x":[1e9000000000000000000000])", false},
        {"zero with an exponent of many digits", R"("x":0e9000000000000000000000)", true},
        {"leading zero", R"("x":{"y":01})", false},
        {"bare minus", R"("x":[-])", false},
        {"fraction without digits", R"("x":1.)", false},
        {"truncated true", R"("x":[tru])", false},
        {"null with a tail", R"("x":nullx)", false},
        {"unknown escape", R"("x":"a\qb")", false},
        {"short unicode escape", R"("x":"\u12")", false},
        {"lone high surrogate", R"("x":["\ud800"])", false},
        {"surrogate pair", R"("x":"\ud83d\ude00")", true},
        {"escaped NUL", R"("x":"\u0000")", true},
        {"invalid escape in a key", R"("x":{"\q":1})", false},
        {"control character deep inside", "\"x\":[[{\"y\":\"\t\"}]]", false},
        {"overlong UTF-8", "\"x\":\"\xc0\xaf\"", false},
        {"UTF-8 surrogate", "\"x\":\"\xed\xa0\x80\"", false},
        {"four-byte UTF-8", "\"x\":\"\xf0\x9f\x98\x80\"", true},
        {"trailing comma", R"("x":[1,])", false},
        {"missing colon", R"("x":{"y" 1})", false},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all the wrong cases; nothing
    // here reads the decoded value, so going on needs no guard.
    for (const auto& c : cases)
        EXPECT_EQ(decodeStatus(withMember(c.member)).has_value(), c.valid) << c.why;
}

// Both names used here, done and startedAt, already stand in kGood, so these cases work through
// the rule that the last of a repeated member counts.
TEST(StatusValues, ReadMembersConvertExactly) {
    struct Case {
        const char* why;
        std::string member;
        bool valid;
        // The defaults equal kGood's own values. A case about a count therefore also checks that
        // startedAt stayed 1, and a case about a time that done stayed 0. For refused cases they
        // are not looked at.
        double startedAt = 1;
        std::int64_t done = 0;
    };
    // The limits are chosen where rounding decides. 9007199254740993 is 2^53 + 1, halfway between
    // two doubles, and goes to the even one, ...992. As a double, 9.223372036854775807e18 becomes
    // 2^63, one more than an int64 holds, so it is refused, while -9.223372036854775808e18 is
    // exactly -2^63 and fits. 1.0000000000000002 is the next double above 1, so its fraction
    // survives parsing and the count is refused.
    const Case cases[] = {
        {"negative zero count", R"("done":-0)", true, 1, 0},
        {"largest count", R"("done":9223372036854775807)", true, 1, 9223372036854775807},
        {"smallest count", R"("done":-9223372036854775808)", true, 1, INT64_MIN},
        // Other writers give integral counts as doubles: they read as integers.
        {"count with a zero fraction", R"("done":1.0)", true, 1, 1},
        {"count with an exponent", R"("done":1e2)", true, 1, 100},
        {"count of negative zero", R"("done":-0.0)", true, 1, 0},
        {"count of zero with an exponent of many digits", R"("done":0e90000000000000000000)", true,
         1, 0},
        {"smallest count as a double", R"("done":-9.223372036854775808e18)", true, 1, INT64_MIN},
        {"count with a fraction", R"("done":1.5)", false},
        {"count with a tiny fraction", R"("done":1.0000000000000002)", false},
        {"count as a double past int64", R"("done":9.223372036854775807e18)", false},
        {"count far past int64", R"("done":1e300)", false},
        {"count past int64", R"("done":9223372036854775808)", false},
        {"time as an integer past 64 bits", R"("startedAt":18446744073709551617)", true,
         18446744073709551616.0},
        {"time past 2^53 rounds to nearest even", R"("startedAt":9007199254740993)", true,
         9007199254740992.0},
        {"time with an upper-case exponent", R"("startedAt":1.5E3)", true, 1500},
        {"time of negative zero", R"("startedAt":-0.0)", true, -0.0},
        {"time that rounds to zero", R"("startedAt":1e-400)", true, 0},
        // Exponents of more than 18 digits: a full parse reads these as zero.
        {"zero with a huge exponent", R"("startedAt":0.0e90000000000000000000000)", true, 0},
        {"negative zero with a huge exponent", R"("startedAt":-0e+90000000000000000000)", true,
         -0.0},
        {"time with a huge negative exponent", R"("startedAt":12e-900000000000000000000)", true, 0},
        {"time with a huge exponent", R"("startedAt":1e900000000000000000000)", false},
        // Exponents made long by leading zeros.
        {"zero with a long exponent", R"("startedAt":-0.0e000000000000002000000000000000)", true,
         -0.0},
        {"time with a long exponent", R"("startedAt":1.5e+00000000000000000000003)", true, 1500},
        {"time with a long negative exponent", R"("startedAt":15e-00000000000000000000001)", true,
         1.5},
        {"time below double with a long exponent", R"("startedAt":1e-00000000000000000000400)",
         true, 0},
        {"time past double with a long exponent", R"("startedAt":1e00000000000000000000400)",
         false},
        {"count with a long exponent", R"("done":3e0000000000000000000000)", true, 1, 3},
        {"exponent without digits", R"("startedAt":19E)", false},
        {"zero with an exponent without digits", R"("startedAt":0e+)", false},
        {"shortest time text", R"("startedAt":1765000000.123456)", true, 1765000000.123456},
        // More than 19 significant digits, read correctly rounded.
        {"time of many digits", R"("startedAt":0.95000000000000000000)", true, 0.95},
        {"negative time of many digits",
         R"("startedAt":-0.3333333333333333333333333333333333333333333333333333330)", true,
         -1.0 / 3},
        {"time of many digits and an exponent", R"("startedAt":0.12345678901234567890123e1)", true,
         0.12345678901234567890123e1},
        {"large time of many digits", R"("startedAt":1765000000.12345600000000000000001)", true,
         1765000000.123456},
    };
    for (const auto& c : cases) {
        auto decoded = decodeStatus(withMember(c.member));
        // ASSERT ends the test on a mismatch, because the lines below dereference the result. A
        // case that was rightly refused has nothing more to compare and is passed over.
        ASSERT_EQ(decoded.has_value(), c.valid) << c.why;
        if (!decoded) continue;
        const mw::Session& s = decoded->sessions.at("a");
        // The comparison is exact, without a tolerance, so a result that is off by one unit in the
        // last place fails.
        EXPECT_EQ(s.startedAt, c.startedAt) << c.why;
        // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign; the sign bit
        // can.
        EXPECT_EQ(std::signbit(s.startedAt), std::signbit(c.startedAt)) << c.why;
        EXPECT_EQ(s.done, c.done) << c.why;
    }
}

// A file whose counts and process numbers some other writer gave as doubles
// decodes (instead of every session being dropped at the next update) and is
// written back with integers.
TEST(StatusValues, IntegralDoubleCountsAreWrittenBackAsIntegers) {
    // The counts use three spellings of a whole number: a zero fraction, an exponent, and a
    // fraction that the exponent makes whole, as 1.5e3 gives 1500. The value of pidNs is larger
    // than a signed 32-bit integer can hold, so narrowing on the way would show.
    auto decoded = decodeStatus(R"({"sessions":{"a":{"id":"a","project":"p","state":"working",)"
                                R"("done":3.0,"total":5e0,"startedAt":1,"updatedAt":2,)"
                                R"("pid":4242.0,"pidStart":1.5e3,"pidNs":4026531836e0}}})");
    ASSERT_TRUE(decoded);
    const mw::Session& s = decoded->sessions.at("a");
    EXPECT_EQ(s.done, 3);
    EXPECT_EQ(s.total, 5);
    EXPECT_EQ(s.pid, 4242);
    EXPECT_EQ(s.pidStart, 1500);
    EXPECT_EQ(s.pidNs, 4026531836);
    const std::string text = mw::encodeStatus(*decoded);
    // The comma in the searched text ends the number: "done":3, is not found in "done":3.0, so a
    // count written back as a double fails. This also needs another member to follow each of these
    // in the output.
    for (const char* member : {"\"done\":3,", "\"total\":5,", "\"pid\":4242,", "\"pidStart\":1500,",
                               "\"pidNs\":4026531836,"})
        EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
}

TEST(StatusValues, EscapedNamesAndRepeatedMembers) {
    // Names and texts compare after unescaping.
    auto escaped = decodeStatus(
        R"({"s\u0065ssions":{"a":{"\u0069d":"a","project":"p","state":"work\u0069ng","done":0,)"
        R"("total":0,"startedAt":1,"updatedAt":2,"t\u0069tle":"\u00e9\n"}}})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->sessions.at("a").state, mw::HUDState::working);
    EXPECT_EQ(escaped->sessions.at("a").title, "\u00e9\n");

    // A repeated member counts with its last value, at every level.
    auto repeated = decodeStatus(
        "{\"sessions\":{\"gone\":{" + kGood + "}},\"sessions\":{\"a\":{" + kGood +
        R"(,"title":"first","title":null,"done":3,"done":1,"tasks":{"1":{"title":"x","status":"a","status":"b"}}},)" +
        "\"a\":{" + kGood + R"(,"total":4}}})");
    ASSERT_TRUE(repeated);
    // One session is left: the second sessions object replaces the first instead of being merged
    // with it, so the key gone has vanished.
    ASSERT_EQ(repeated->sessions.size(), 1u);
    const mw::Session& a = repeated->sessions.at("a");
    // The total of 4 stands only in the second object under key a, which shows that this is the
    // one kept.
    EXPECT_EQ(a.total, 4);
    EXPECT_FALSE(a.tasks) << "the second object under key a replaced the first";

    // With a single object under key a, the repeats now lie within one session. The null after
    // "first" clears the title, done runs 0, 3, 1 counting the one in kGood, and the status inside
    // the task ends as b.
    auto lastWins = decodeStatus(withMember(
        R"("title":"first","title":null,"done":3,"done":1,"tasks":{"1":{"title":"x","status":"a","status":"b"}})"));
    ASSERT_TRUE(lastWins);
    const mw::Session& s = lastWins->sessions.at("a");
    EXPECT_FALSE(s.title);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.tasks->at("1").status, "b");

    // A repeated member of the wrong type still spoils the file.
    EXPECT_FALSE(decodeStatus(withMember(R"("done":1,"done":"1")")));
    // The same holds at the top level: a good first sessions object does not make up for an array
    // given later under that name.
    EXPECT_FALSE(decodeStatus("{\"sessions\":{},\"sessions\":[]}"));
}

TEST(StatusValues, WhiteSpaceAroundTokens) {
    // JSON allows exactly four white space characters: space, tab, carriage return and line feed.
    // They may also stand before and after the outermost value.
    EXPECT_TRUE(decodeStatus(" \t\r\n{ \"sessions\" : { } } \n"));
    // This puts spaces inside a skipped value as well as around members that are read, so both
    // ways through the decoder have to accept them.
    EXPECT_TRUE(decodeStatus("{\"sessions\":{\"a\":{ " + kGood + " , \"x\" : [ 1 , { } ] }}}"));
    // A form feed is white space to C's isspace() but not to JSON, so a decoder that relied on
    // that function would wrongly accept this.
    EXPECT_FALSE(decodeStatus("{\"sessions\":{}}\f"));
    // After the outermost object only white space may follow; a second value spoils the file even
    // if it is valid by itself.
    EXPECT_FALSE(decodeStatus("{\"sessions\":{}} {}"));
}

// The agent's process and the stopped flag: integers and a boolean, or null
// for absent, anything else spoils the file like any other mistyped member.
TEST(StatusValues, AgentProcessAndStoppedMembers) {
    struct Case {
        const char* why;
        std::string members;
        bool valid;
        // Values are given in this order, so a case that sets only a later one must pass
        // std::nullopt for those before it. Those left out at the end are expected to be absent.
        std::optional<std::int64_t> pid, pidStart, pidNs;
        bool stopped = false;
    };
    // kGood has none of these members, so what is decoded comes from the case alone. 9.3e18 is a
    // whole number but lies above the int64 limit of about 9.22e18, hence refused like a fraction.
    const Case cases[] = {
        {"all of them", R"("pid":4242,"pidStart":987654321,"pidNs":4026531836,"stopped":true)",
         true, 4242, 987654321, 4026531836, true},
        {"nulls", R"("pid":null,"pidStart":null,"pidNs":null,"stopped":null)", true},
        {"stopped false", R"("stopped":false)", true},
        {"only a pid", R"("pid":7)", true, 7},
        {"negative and zero kept as read", R"("pid":-3,"pidStart":0)", true, -3, 0},
        {"largest integer", R"("pidNs":9223372036854775807)", true, std::nullopt, std::nullopt,
         INT64_MAX},
        {"pid as text", R"("pid":"4242")", false},
        // Integral doubles as other writers give them: the integers they are.
        {"pid with a zero fraction", R"("pid":4242.0)", true, 4242},
        {"start with an exponent", R"("pidStart":1e5)", true, std::nullopt, 100000},
        {"pid with a fraction", R"("pid":4242.5)", false},
        {"namespace as a double past int64", R"("pidNs":9.3e18)", false},
        {"namespace past int64", R"("pidNs":9223372036854775808)", false},
        {"namespace as its link", R"("pidNs":"pid:[4026531836]")", false},
        {"stopped as a number", R"("stopped":1)", false},
        {"stopped as text", R"("stopped":"true")", false},
    };
    for (const auto& c : cases) {
        auto decoded = decodeStatus(withMember(c.members));
        ASSERT_EQ(decoded.has_value(), c.valid) << c.why;
        if (!decoded) continue;
        const mw::Session& s = decoded->sessions.at("a");
        // These compare optionals, so absent and zero differ: "pidStart":0 must come back as 0 and
        // not as no value.
        EXPECT_EQ(s.pid, c.pid) << c.why;
        EXPECT_EQ(s.pidStart, c.pidStart) << c.why;
        EXPECT_EQ(s.pidNs, c.pidNs) << c.why;
        EXPECT_EQ(s.stopped, c.stopped) << c.why;
    }
}

// Where the agent runs: a nested object of texts under known names, written
// only with the values it has, in name order; an empty value is no value,
// and a place without values is no place.
TEST(StatusValues, PlaceMembers) {
    struct Case {
        const char* why;
        std::string members;
        bool valid;
        // The map lists only the values that are expected to be set; the loop below demands an
        // empty text for the other keys.
        std::map<mw::Place::Key, std::string> values; // empty: no place
        std::string written;                          // the place member as written back
    };
    using P = mw::Place;
    // The first case gives its members as windowId, tmuxPane, tmux and expects them back as tmux,
    // tmuxPane, windowId, so the written order cannot simply be the order read. In the repeated
    // case the late empty display removes ":0" and leaves swaySock as the only value.
    const Case cases[] = {
        {"tmux in an xterm",
         R"("place":{"windowId":"4194317","tmuxPane":"%3","tmux":"/tmp/tmux-0/default,812,0"})",
         true,
         {{P::windowId, "4194317"}, {P::tmuxPane, "%3"}, {P::tmux, "/tmp/tmux-0/default,812,0"}},
         R"("place":{"tmux":"/tmp/tmux-0/default,812,0","tmuxPane":"%3","windowId":"4194317"})"},
        {"null", R"("place":null)", true, {}, ""},
        {"empty object", R"("place":{})", true, {}, ""},
        {"only empty values", R"("place":{"display":""})", true, {}, ""},
        {"unknown names are checked and dropped",
         R"("place":{"later":{"x":[1]},"display":":0"})",
         true,
         {{P::display, ":0"}},
         R"("place":{"display":":0"})"},
        {"the last of a repeated name counts, empty too",
         R"("place":{"display":":0","swaySock":"/s","display":""})",
         true,
         {{P::swaySock, "/s"}},
         R"("place":{"swaySock":"/s"})"},
        {"escapes",
         R"("place":{"sshConnection":"10.0.0.1 5\"1 10.0.0.2 22"})",
         true,
         {{P::sshConnection, "10.0.0.1 5\"1 10.0.0.2 22"}},
         R"("place":{"sshConnection":"10.0.0.1 5\"1 10.0.0.2 22"})"},
        {"a known value as a number", R"("place":{"windowId":4194317})", false},
        {"a place as text", R"("place":"xterm")", false},
        {"an unknown member that is no JSON", R"("place":{"x":tru})", false},
    };
    for (const auto& c : cases) {
        auto decoded = decodeStatus(withMember(c.members));
        ASSERT_EQ(decoded.has_value(), c.valid) << c.why;
        if (!decoded) continue;
        const mw::Session& s = decoded->sessions.at("a");
        // The expected map decides whether there must be a place at all, so {"display":""} has to
        // decode to none and not to a place full of empty texts.
        ASSERT_EQ(s.place.has_value(), !c.values.empty()) << c.why;
        if (s.place)
            for (std::size_t k = 0; k < P::count; ++k) {
                // The index serves as the Key, as the position in values and as the position in
                // fields, so these three must keep the same order.
                auto want = c.values.find(static_cast<P::Key>(k));
                EXPECT_EQ(s.place->values[k], want == c.values.end() ? "" : want->second)
                    << c.why << ": " << P::fields[k].name;
            }
        // Writing the decoded status back shows what was dropped: unknown names and empty values
        // must not turn up again.
        const std::string text = mw::encodeStatus(*decoded);
        if (c.written.empty())
            EXPECT_EQ(text.find("place"), std::string::npos) << c.why << ": " << text;
        else
            // In name order among the session's members: after the id, before the project.
            EXPECT_NE(text.find(R"("id":"a",)" + c.written + R"(,"project")"), std::string::npos)
                << c.why << ": " << text;
        // Reading the written text again must give an equal status. An emptied place passes
        // because it was already no place after the first decode.
        EXPECT_EQ(decodeStatus(text), decoded) << c.why;
    }
}

// The background work a turn ended with, the session's name and its
// transcript: a count and two texts, null for absent; written only when
// there is something to say, each in name order among the session's members.
TEST(StatusValues, BackgroundNameAndTranscriptMembers) {
    struct Case {
        const char* why;
        std::string members;
        bool valid;
        std::int64_t background = 0;
        std::optional<std::string> name, transcript;
    };
    // Zero and empty are treated differently here: a background of 0 equals absence and is not
    // written, while an empty name is a value, kept apart from null and written back. Places
    // differ in this, as an empty text there counts as no value.
    const Case cases[] = {
        {"all of them",
         R"("transcript":"/home/a/.claude/projects/-w/s.jsonl","name":"Fix login","background":3)",
         true, 3, "Fix login", "/home/a/.claude/projects/-w/s.jsonl"},
        {"nulls", R"("background":null,"name":null,"transcript":null)", true},
        {"no background work is no member", R"("background":0)", true},
        {"an empty name is a name", R"("name":"")", true, 0, ""},
        {"escapes", R"("name":"Fix \"login\"\n")", true, 0, "Fix \"login\"\n"},
        {"the last of a repeated member counts", R"("background":2,"background":1,"name":"x")",
         true, 1, "x"},
        {"a count written as a double", R"("background":2.0)", true, 2},
        {"a count with a fraction", R"("background":1.5)", false},
        {"a count as text", R"("background":"1")", false},
        {"background work as a list", R"("background":[{"id":"b"}])", false},
        {"a name as a number", R"("name":7)", false},
        {"a transcript as an object", R"("transcript":{"path":"/x"})", false},
    };
    for (const auto& c : cases) {
        auto decoded = decodeStatus(withMember(c.members));
        ASSERT_EQ(decoded.has_value(), c.valid) << c.why;
        if (!decoded) continue;
        const mw::Session& s = decoded->sessions.at("a");
        EXPECT_EQ(s.background, c.background) << c.why;
        EXPECT_EQ(s.name, c.name) << c.why;
        EXPECT_EQ(s.transcript, c.transcript) << c.why;
        const std::string text = mw::encodeStatus(*decoded);
        // These three compare two truths, so they fail both when a member is missing and when one
        // is written without need. The quotes and the colon keep a value with the same word from
        // matching.
        EXPECT_EQ(text.find("\"background\":") != std::string::npos, c.background != 0) << text;
        EXPECT_EQ(text.find("\"name\":") != std::string::npos, c.name.has_value()) << text;
        EXPECT_EQ(text.find("\"transcript\":") != std::string::npos, c.transcript.has_value())
            << text;
        // Omitting a zero background loses nothing, since a file without that member reads as 0
        // again.
        EXPECT_EQ(decodeStatus(text), decoded) << c.why;
    }
    // In name order, as the other members.
    const std::string text = mw::encodeStatus(*decodeStatus(withMember(cases[0].members)));
    // Starting at 0 works for the first name too, because the text opens with a brace and no
    // member can stand at position 0.
    std::size_t last = 0;
    // The list must itself be in name order. It need not be complete: startedAt and state are left
    // out, and only the relative order of the named members is checked.
    for (const char* member :
         {"background", "done", "id", "name", "project", "total", "transcript", "updatedAt"}) {
        const std::size_t at = text.find("\"" + std::string(member) + "\":");
        // This has to stop the test, since npos is the largest size_t and a missing member would
        // pass the greater-than check below.
        ASSERT_NE(at, std::string::npos) << member;
        EXPECT_GT(at, last) << member << " in " << text;
        last = at;
    }
}
