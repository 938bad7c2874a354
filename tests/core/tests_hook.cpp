// SPDX-License-Identifier: MIT
// The hook's rules: activity phrases, shortening, task lists, id extraction,
// the effect of each event on a session and the agent process it records.
#include "core/Hook.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;
using mw::HUDState;
using mw::Session;
using mw::StatusFile;
using mw::TaskItem;
namespace Hook = mw::Hook;

namespace {

// Whole units are appended, so a unit of several bytes or code points is never split. A count of
// zero or less gives an empty string.
std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

} // namespace

// Checks describe(), which turns a tool's name and input into the phrase a session shows as its
// action.
TEST(HookDescribe, PhraseForEachTool) {
    struct Case {
        std::string tool;
        json input;
        std::string phrase;
    };
    // A member of the wrong type counts as missing: file_path 42 gives "Editing files", as no path
    // does. Of a path the last part is used, a trailing slash ignored, and "/" stays itself. A
    // command is cut at the first space after leading ones, so a tab or newline stays in the
    // phrase. An empty description falls back to the command, but one of spaces is taken, and
    // trimmed to nothing. Tool names are case-sensitive: "edit" is not Edit.
    const Case cases[] = {
        {"Edit", {{"file_path", "/src/app/main.cpp"}}, "Editing main.cpp"},
        {"MultiEdit", {{"file_path", "notes.txt"}}, "Editing notes.txt"},
        {"Write", json::object(), "Editing files"},
        {"Write", {{"file_path", ""}}, "Editing files"},
        {"Write", {{"file_path", 42}}, "Editing files"},
        {"NotebookEdit", {{"notebook_path", "/n/a.ipynb"}}, "Editing a.ipynb"},
        {"NotebookEdit", json::object(), "Editing a notebook"},
        {"NotebookEdit", {{"file_path", "/n/a.ipynb"}}, "Editing a notebook"},
        {"Read", {{"file_path", "/tmp/logs/"}}, "Reading logs"},
        {"Read", {{"file_path", "/"}}, "Reading /"},
        {"Read", {{"file_path", nullptr}}, "Reading files"},
        {"Bash", {{"description", "  Run the unit tests  "}}, "Run the unit tests"},
        {"Bash", {{"description", "   "}, {"command", "ls"}}, ""},
        {"Bash", {{"description", ""}, {"command", "   git  status"}}, "Running git"},
        {"Bash", {{"command", "git\tstatus"}}, "Running git\tstatus"},
        {"Bash", {{"command", "make\nrun"}}, "Running make\nrun"},
        {"Bash", {{"command", ""}}, "Running a command"},
        {"Bash", {{"command", "   "}}, "Running a command"},
        {"Bash", {{"command", 7}, {"description", false}}, "Running a command"},
        {"Grep", json::object(), "Searching the code"},
        {"Glob", json::object(), "Searching the code"},
        {"LS", json::object(), "Searching the code"},
        {"WebSearch", json::object(), "Searching the web"},
        {"WebFetch", json::object(), "Searching the web"},
        {"Task", json::object(), "Running a subagent"},
        {"Agent", json::object(), "Running a subagent"},
        {"TodoWrite", json::object(), "Planning"},
        {"TaskCreate", json::object(), "Planning"},
        {"TaskUpdate", json::object(), "Planning"},
        {"mcp__github__create_issue", json::object(), "Using github"},
        {"mcp__memory", json::object(), "Using memory"},
        {"mcp__", json::object(), "Using "},
        {"edit", json::object(), "Using edit"},
        {"Skill", json::object(), "Using Skill"},
        {"", json::object(), "Working"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hook::describe(c.tool, c.input), c.phrase) << c.tool << " " << c.input.dump();
}

// Every phrase is at most 60 characters: a long description is shortened, a
// long command, file name or tool name cut the same way (nothing trimmed).
TEST(HookDescribe, LongPhrasesAreCutAtSixtyCharacters) {
    const std::string longWord = repeat("x", 100);
    const std::string e = "e\u0301"; // one character of two code points
    struct Case {
        std::string tool;
        json input;
        std::string phrase;
    };
    // The limit covers the prefix and the ellipsis. "Running " takes 8 of the 60 characters and
    // leaves 52: a word of 52 fits, one of 100 becomes 51 and the ellipsis. "Using " takes 6, so
    // 53 remain beside the ellipsis. The accented letter counts once though it is two code points
    // and three bytes, and the spaces at the end of "b  " are kept.
    const Case cases[] = {
        {"Bash", {{"description", repeat("d", 61)}}, repeat("d", 59) + "\u2026"},
        {"Bash", {{"command", longWord + " arg"}}, "Running " + repeat("x", 51) + "\u2026"},
        {"Bash", {{"command", repeat("x", 52)}}, "Running " + repeat("x", 52)},
        {"Read", {{"file_path", "/a/" + longWord}}, "Reading " + repeat("x", 51) + "\u2026"},
        {"Edit", {{"file_path", "/a/" + repeat(e, 60)}}, "Editing " + repeat(e, 51) + "\u2026"},
        {"Edit", {{"file_path", "/a/" + repeat(e, 52)}}, "Editing " + repeat(e, 52)},
        {"Edit", {{"file_path", "/a/b  "}}, "Editing b  "},
        {"NotebookEdit", {{"notebook_path", longWord}}, "Editing " + repeat("x", 51) + "\u2026"},
        {longWord, json::object(), "Using " + repeat("x", 53) + "\u2026"},
        {"mcp__" + longWord + "__x", json::object(), "Using " + repeat("x", 53) + "\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hook::describe(c.tool, c.input), c.phrase) << c.tool << " " << c.input.dump();
}

// The characters counted here are what a reader sees as one: a letter with its combining marks, an
// emoji joined from several, or a flag made of two code points.
TEST(HookShorten, TrimsAndCountsUserPerceivedCharacters) {
    const std::string e = "e\u0301"; // e + combining acute: one character
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467"; // one emoji
    const std::string flag = "\U0001F1EB\U0001F1F7";                         // one flag
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // White space goes first, so 60 letters between newlines come back whole, and it includes the
    // Unicode kinds such as the no-break space. The ellipsis counts towards the limit: 61 letters
    // give 59 and the ellipsis. Five flags with a limit of 4 give three and the ellipsis; counting
    // code points would see ten. With a limit of 1 nothing but the ellipsis is left.
    const Case cases[] = {
        {" \t\n\r  ", 60, ""},
        {"\u00A0\u2003hello\u2028\u0085\u000B\u000C", 60, "hello"},
        {"  keep  inner   spaces  ", 60, "keep  inner   spaces"},
        {repeat("a", 60), 60, repeat("a", 60)},
        {repeat("a", 61), 60, repeat("a", 59) + "\u2026"},
        {"\n" + repeat("a", 60) + "\n", 60, repeat("a", 60)},
        {repeat(e, 60), 60, repeat(e, 60)},
        {repeat(e, 61), 60, repeat(e, 59) + "\u2026"},
        {repeat(family, 5), 3, repeat(family, 2) + "\u2026"},
        {repeat(flag, 4), 4, repeat(flag, 4)},
        {repeat(flag, 5), 4, repeat(flag, 3) + "\u2026"},
        {"ab", 1, "\u2026"},
        {"\u2026\u2026", 2, "\u2026\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hook::shorten(c.text, c.max), c.expected) << json(c.text).dump();
}

TEST(HookShorten, InvalidBytesAreKeptAndCountedOneEach) {
    // Neither byte can occur in UTF-8. They are passed through instead of being replaced, and the
    // spaces around them are still trimmed.
    EXPECT_EQ(Hook::shorten(" \xff\xfe ", 60), "\xff\xfe");
    // Three invalid bytes are three characters; with a limit of 2, one is kept beside the
    // ellipsis.
    EXPECT_EQ(Hook::shorten("\xff\xfe\xfd", 2), "\xff\u2026");
}

// The cut of shorten without its trimming: what is short enough stays exactly
// as it was, white space included. A character of endless combining marks is
// one character, but the bytes are bounded too (32 a character): the cut
// comes before the first character that would pass them.
TEST(HookShorten, CapKeepsWhiteSpaceAndBoundsBytes) {
    const std::string e = "e\u0301";
    const std::string acute = "\u0301";                // two bytes
    const std::string heavy = "e" + repeat(acute, 20); // one character, 41 bytes
    // One character of 200001 bytes, so a limit on characters alone would let it through.
    const std::string endless = "e" + repeat(acute, 100000);
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // With a limit of 4 characters the bytes may reach 4 * 32 = 128. Three heavy characters take
    // 123 bytes and pass; a fourth makes 164, so three and the ellipsis remain. The endless one
    // already exceeds the bound by itself, which leaves the ellipsis alone. "  padded  " has 10
    // characters: a limit of 10 keeps both ends, and 9 keeps the first 8 and adds the ellipsis. A
    // limit of 0 gives an empty text without an ellipsis.
    const Case cases[] = {
        {"  padded  ", 10, "  padded  "},
        {"  padded  ", 9, "  padded\u2026"},
        {repeat(e, 4), 4, repeat(e, 4)},
        {repeat(e, 5), 4, repeat(e, 3) + "\u2026"},
        {"", 1, ""},
        {"ab", 0, ""},
        {"ab" + endless, 4, "ab\u2026"},
        {endless, 4, "\u2026"},
        {repeat(heavy, 3), 4, repeat(heavy, 3)},             // 123 bytes of 128
        {repeat(heavy, 3) + "x", 4, repeat(heavy, 3) + "x"}, // 124 bytes
        {repeat(heavy, 4), 4, repeat(heavy, 3) + "\u2026"},  // 164 bytes
        {"x" + repeat(heavy, 3) + "y", 5, "x" + repeat(heavy, 3) + "y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hook::cap(c.text, c.max), c.expected) << json(c.text).dump();
}

// Ids up to 256 bytes stay as they are; longer ones keep their beginning (whole
// UTF-8 sequences) and a hash of all of it, so that they stay apart and the
// same id always gives the same key.
TEST(HookIds, LongIdsKeepTheirBeginningAndAHash) {
    // 256 bytes is the longest id that is kept as it is.
    const std::string exact = repeat("a", 256);
    EXPECT_EQ(Hook::capId(exact), exact);
    // The two ids differ in their last byte alone, far behind the part that is kept, so nothing
    // but the hash can tell their keys apart.
    const std::string long1 = repeat("a", 300) + "1", long2 = repeat("a", 300) + "2";
    const std::string key1 = Hook::capId(long1), key2 = Hook::capId(long2);
    // The parts add up to the limit: 237 bytes of the id, 3 for the ellipsis and 16 hexadecimal
    // digits make 256.
    EXPECT_EQ(key1.size(), 256u);
    EXPECT_NE(key1, key2);
    EXPECT_EQ(key1, Hook::capId(long1));
    EXPECT_EQ(key1.substr(0, 237), repeat("a", 237));
    EXPECT_EQ(key1.substr(237, 3), "\u2026");
    // FNV-1a 64 of the whole id, as hexadecimal digits.
    std::uint64_t h = 0xcbf29ce484222325u;
    // The bytes are taken as unsigned, so one above 127 would not be sign-extended into the upper
    // bits. The product wraps modulo 2 to the 64th, which the hash relies on.
    for (unsigned char c : long1)
        h = (h ^ c) * 0x100000001b3u;
    char hex[17];
    // Padded with zeros to 16 digits; without that a small hash would make a shorter key and the
    // comparison below would fail.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(key1.substr(240), hex);

    // Three-byte characters: the cut falls before the one that does not fit.
    const std::string wide = repeat("\u20ac", 100); // 300 bytes
    const std::string key = Hook::capId(wide);
    EXPECT_LE(key.size(), 256u);
    // 79 characters of three bytes fill the 237 bytes exactly.
    EXPECT_EQ(key.substr(0, 237), repeat("\u20ac", 79));
    // dump() throws on text that is not valid UTF-8, so a sequence cut in the middle would end the
    // test here.
    EXPECT_TRUE(json::parse(json(key).dump()).is_string()) << "valid UTF-8";
    // A key is within the limit itself, so capping it again changes nothing and a stored key can
    // be passed through capId without becoming another one.
    EXPECT_EQ(Hook::capId(key), key);
}

// A task id's text form: a number in its ordinary decimal form, so that 7, 7.0
// and 7e0 name one task.
TEST(HookIds, NumbersInTheirOrdinaryDecimalForm) {
    // Large integers keep all their digits: 18446744073709551615 has more than a double can hold.
    // Exponents are written out, so 1e21 becomes a 1 and 21 zeros, and negative zero becomes plain
    // 0. Text is taken as it stands: the string "7.0" remains "7.0" and so is not the same task as
    // the number 7.
    const std::pair<const char*, const char*> cases[] = {
        {"7", "7"},
        {"7.0", "7"},
        {"7e0", "7"},
        {"7.00e+0", "7"},
        {"1e2", "100"},
        {"1E2", "100"},
        {"0.5", "0.5"},
        {"-2.50", "-2.5"},
        {"1.5e-7", "0.00000015"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1e21", "1000000000000000000000"},
        {"\"7.0\"", "7.0"},
        {"true", "true"},
        {"null", "null"},
        {"[1.0]", "[1.0]"},
    };
    for (auto [text, id] : cases)
        EXPECT_EQ(Hook::idText(json::parse(text)), id) << text;

    // Through the hook's own parse: an update of 7.0 is an update of task 7.
    StatusFile status;
    // Builds the event as raw text, because 7.0 and 7e0 have to reach the parser in that spelling.
    // The members are spliced in unescaped and must be valid JSON. A failed ASSERT leaves the
    // lambda only, not the test.
    auto post = [&](const std::string& tool, const std::string& members) {
        auto event = Hook::parseEvent(R"({"hook_event_name":"PostToolUse","session_id":"s",)"
                                      R"("tool_name":")" +
                                      tool + "\"," + members + "}");
        ASSERT_TRUE(event);
        Hook::applyEvent(status, *event, 1765000000);
    };
    // Four spellings of one id in a row: 7 creates the task, 7.0 starts it, "7" renames it and 7e0
    // completes it. Were they kept apart, the map would hold more than one task and the counts
    // would not be 1 of 1.
    post("TaskCreate", R"("tool_input":{"subject":"Seven"},"tool_response":{"task":{"id":7}})");
    post("TaskUpdate", R"("tool_input":{"taskId":7.0,"status":"in_progress"})");
    post("TaskUpdate", R"("tool_input":{"taskId":"7","activeForm":"Doing seven"})");
    post("TaskUpdate", R"("tool_input":{"taskId":7e0,"status":"completed"})");
    const Session& s = status.sessions.at("s");
    EXPECT_EQ(s.tasks->size(), 1u);
    EXPECT_EQ(s.tasks->at("7"), (TaskItem{"Doing seven", "completed"}));
    EXPECT_EQ(s.taskOrder, (std::vector<std::string>{"7"}));
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.total, 1);
}

namespace {

// The title given here is the one before the tool is applied, so a test can tell a title that was
// kept from one that was cleared or replaced.
Session sessionWithTitle(std::optional<std::string> title) {
    Session s;
    s.id = "s";
    s.project = "p";
    s.title = std::move(title);
    return s;
}

// The items are objects, not pairs of a name and a value, so the library builds an array from the
// list.
json todos(std::initializer_list<json> items) {
    return {{"todos", json(items)}};
}

} // namespace

TEST(HookTasks, TodoWriteCountsAndPicksTheTaskInProgress) {
    const json done = {{"status", "completed"}, {"content", "A"}, {"activeForm", "Doing A"}};
    const json running = {{"status", "in_progress"},
                          {"content", "Write the tests"},
                          {"activeForm", "Writing the tests"}};
    const json pending = {{"status", "pending"}, {"content", "C"}};
    json runningNoForm = running;
    runningNoForm.erase("activeForm");
    // Has no content, and its activeForm is a number, so there is no text to make a title from.
    json runningBare = {{"status", "in_progress"}, {"activeForm", 5}};
    struct Case {
        const char* name;
        json input;
        std::int64_t done, total;
        std::optional<std::string> title;
    };
    // The title has three outcomes. The first item in progress sets it, from activeForm or else
    // content, and clears it when it has neither. A list that is empty or all completed clears it
    // too. With open items but none in progress, "Before" stays. One element that is not an object
    // makes the whole list count as empty, and an unknown status such as "blocked" adds to the
    // total alone.
    const Case cases[] = {
        {"one of each", todos({done, running, pending}), 1, 3, "Writing the tests"},
        {"no activeForm", todos({done, runningNoForm, pending}), 1, 3, "Write the tests"},
        {"neither text", todos({done, runningBare, pending}), 1, 3, std::nullopt},
        {"all completed", todos({done, done}), 2, 2, std::nullopt},
        {"none in progress", todos({pending, pending}), 0, 2, "Before"},
        {"first in progress wins", todos({running, runningNoForm}), 0, 2, "Writing the tests"},
        {"no todos", json::object(), 0, 0, std::nullopt},
        {"todos not an array", {{"todos", {{"a", 1}}}}, 0, 0, std::nullopt},
        {"an element is text", todos({running, "oops"}), 0, 0, std::nullopt},
        {"other status word", todos({{{"status", "blocked"}}, done}), 1, 2, "Before"},
    };
    for (const auto& c : cases) {
        Session s = sessionWithTitle("Before");
        Hook::applyTaskTool(s, "TodoWrite", c.input, nullptr);
        EXPECT_EQ(s.done, c.done) << c.name;
        EXPECT_EQ(s.total, c.total) << c.name;
        EXPECT_EQ(s.title, c.title) << c.name;
        EXPECT_FALSE(s.tasks) << c.name;
        EXPECT_FALSE(s.taskOrder) << c.name;
    }
}

TEST(HookTasks, ExtractIdLooksAtMembersThenTextThenJson) {
    struct Case {
        std::optional<json> response;
        std::optional<std::string> id;
    };
    // The members are tried in the order id, taskId, task_id, then the id inside task. A member
    // that is present wins even when it is null or true, and its text form becomes the id.
    // Otherwise the first "#" directly followed by digits counts, in any text at any depth: "# 3
    // and #x and #45b" gives 45. A bare number, boolean or null holds no id.
    const Case cases[] = {
        {json{{"id", "a1"}, {"taskId", "b"}}, "a1"},
        {json{{"taskId", 7}, {"task_id", "c"}}, "7"},
        {json{{"task_id", "c"}, {"task", {{"id", "d"}}}}, "c"},
        {json{{"task", {{"id", "1"}, {"subject", "x"}}}}, "1"},
        {json{{"task", {{"id", 12}}}}, "12"},
        {json{{"id", nullptr}}, "null"},
        {json{{"id", true}}, "true"},
        {json{{"id", 2.5}}, "2.5"},
        {json{{"id", 12.0}}, "12"},
        {json{{"id", {{"a", "b"}}}}, "{\"a\":\"b\"}"},
        {json{{"task", "x"}, {"note", "see #34 and #35"}}, "34"},
        {json{{"task", {{"name", "#8"}}}}, "8"},
        {json("Task #12 created successfully"), "12"},
        {json("# 3 and #x and #45b"), "45"},
        {json::array({"no", {{"k", "#9"}}}), "9"},
        {json("nothing here"), std::nullopt},
        {json(12), std::nullopt},
        {json(true), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::object(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A null pointer stands for a response that is absent, which is a different case from a
        // response that is JSON null.
        const json* r = c.response ? &*c.response : nullptr;
        EXPECT_EQ(Hook::extractId(r), c.id) << (r ? r->dump() : "absent");
    }
}

TEST(HookTasks, ExtractIdSurvivesDeepNesting) {
    json deep = json::array();
    json* cur = &deep;
    // Steps into the array just added. The pointer stays valid because nothing is appended to an
    // outer array after its inner one has been entered.
    for (int i = 0; i < 100000; ++i) {
        cur->push_back(json::array());
        cur = &cur->back();
    }
    // The one text sits in the innermost array, so finding 77 means going through all the levels;
    // a search that recursed once a level could run out of stack.
    cur->push_back("#77");
    EXPECT_EQ(Hook::extractId(&deep), "77");
    json wrapped = {{"id", nullptr}};
    // Moved, since copying the value would itself descend through the hundred thousand levels.
    wrapped["id"] = std::move(deep);
    auto id = Hook::extractId(&wrapped);
    ASSERT_TRUE(id);
    // The id is the JSON text of the whole value: 100001 arrays, the outermost and the 100000
    // added, make 200002 brackets, and "#77" with its quotes adds 5.
    EXPECT_EQ(id->size(), 200002u + 5u);
}

// One session goes through creation, updates and deletion, so each block starts from what the one
// before it left; inserting a call in the middle changes the expectations after it.
TEST(HookTasks, TaskCreateAndUpdateAccumulate) {
    Session s = sessionWithTitle(std::nullopt);
    const json created = {{"task", {{"id", 7}}}};
    Hook::applyTaskTool(s, "TaskCreate", {{"subject", "Fix login"}}, &created);
    ASSERT_TRUE(s.tasks);
    // The numeric id 7 of the response is stored under the key "7", and a new task begins as
    // pending.
    EXPECT_EQ(s.tasks->at("7"), (TaskItem{"Fix login", "pending"}));
    EXPECT_EQ(s.taskOrder, (std::vector<std::string>{"7"}));
    EXPECT_EQ(s.total, 1);

    const json text = "Task #12 created successfully";
    Hook::applyTaskTool(s, "TaskCreate", {{"activeForm", "Writing"}, {"subject", "Write"}}, &text);
    // The activeForm is preferred to the subject as the task's text.
    EXPECT_EQ(s.tasks->at("12"), (TaskItem{"Writing", "pending"}));
    // Creating an id again appends it again; the entry is replaced.
    Hook::applyTaskTool(s, "TaskCreate", {{"subject", 3}}, &created);
    // A subject that is no text falls back to "Task".
    EXPECT_EQ(s.tasks->at("7"), (TaskItem{"Task", "pending"}));
    // The total counts the entries of the map, not of the order: 7 stands twice in the order, but
    // there are two tasks.
    EXPECT_EQ(s.taskOrder, (std::vector<std::string>{"7", "12", "7"}));
    EXPECT_EQ(s.total, 2);

    const json noId = {{"ok", true}};
    // The four calls below must change nothing: a creation whose response has no id, one without a
    // response, an update without a taskId, and a tool that has nothing to do with tasks.
    Session before = s;
    Hook::applyTaskTool(s, "TaskCreate", {{"subject", "x"}}, &noId);
    Hook::applyTaskTool(s, "TaskCreate", {{"subject", "x"}}, nullptr);
    Hook::applyTaskTool(s, "TaskUpdate", {{"status", "completed"}}, nullptr);
    Hook::applyTaskTool(s, "Bash", {{"taskId", "7"}, {"status", "completed"}}, &created);
    EXPECT_EQ(s, before);

    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", 7}, {"status", "in_progress"}}, nullptr);
    // The number 7 finds the entry created as "7", and the task now in progress gives the title
    // its text.
    EXPECT_EQ(s.tasks->at("7").status, "in_progress");
    EXPECT_EQ(s.title, "Task");
    // An update changes just the members it brings: the text is replaced, the status stays
    // in_progress, and the title follows the new text.
    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", "7"}, {"activeForm", "Fixing login"}},
                        nullptr);
    EXPECT_EQ(s.tasks->at("7"), (TaskItem{"Fixing login", "in_progress"}));
    EXPECT_EQ(s.title, "Fixing login");

    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", 9}, {"status", "completed"}}, nullptr);
    // An update for an unknown id adds the task instead of being dropped, with "Task" for its
    // missing text.
    EXPECT_EQ(s.tasks->at("9"), (TaskItem{"Task", "completed"}));
    EXPECT_EQ(s.taskOrder, (std::vector<std::string>{"7", "12", "7", "9"}));
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.total, 3);

    // Deletion takes out both places of 7 in the order, so 7, 12, 7, 9 becomes 12, 9.
    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", "7"}, {"status", "deleted"}}, nullptr);
    EXPECT_FALSE(s.tasks->contains("7"));
    EXPECT_EQ(s.taskOrder, (std::vector<std::string>{"12", "9"}));
    EXPECT_EQ(s.total, 2);
    // No task in progress and not all complete: the heading stays.
    EXPECT_EQ(s.title, "Fixing login");

    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", "12"}, {"status", "deleted"}}, nullptr);
    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", "9"}, {"status", "deleted"}}, nullptr);
    // The map stays present but empty after the last deletion. Without tasks the counts fall to
    // zero and the title is cleared, unlike the deletion before, which left open work.
    ASSERT_TRUE(s.tasks);
    EXPECT_TRUE(s.tasks->empty());
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.total, 0);
    EXPECT_FALSE(s.title);
}

TEST(HookTasks, DeletingWithoutOrderKeepsOrderAbsent) {
    Session s = sessionWithTitle(std::nullopt);
    // Tasks without an order, a state TaskCreate does not produce in the test above. Deleting must
    // neither fail on the missing order nor create an empty one.
    s.tasks = std::map<std::string, TaskItem>{{"1", {"A", "pending"}}};
    Hook::applyTaskTool(s, "TaskUpdate", {{"taskId", "1"}, {"status", "deleted"}}, nullptr);
    EXPECT_FALSE(s.taskOrder);
    EXPECT_TRUE(s.tasks && s.tasks->empty());
}

TEST(HookTasks, RecountFollowsOrderThenMapOrder) {
    struct Case {
        const char* name;
        std::optional<std::map<std::string, TaskItem>> tasks;
        std::optional<std::vector<std::string>> order;
        std::int64_t done, total;
        std::optional<std::string> title;
    };
    // Two tasks are in progress, so the title shows which of them the recount met first.
    const std::map<std::string, TaskItem> two = {{"a", {"First", "in_progress"}},
                                                 {"b", {"Second", "in_progress"}},
                                                 {"c", {"Third", "completed"}}};
    // The order x, b, a skips the unknown x and takes b, so the title is "Second"; without an
    // order the map's own order gives a, "First". If an order exists but names no task in
    // progress, the map is not asked instead: with c alone in the order, "Old" stays although a
    // and b are running. The counts come from the whole map in each case, 1 of 3 here.
    const Case cases[] = {
        {"order decides", two, std::vector<std::string>{"x", "b", "a"}, 1, 3, "Second"},
        {"map order without order", two, std::nullopt, 1, 3, "First"},
        {"order without an in-progress id", two, std::vector<std::string>{"c"}, 1, 3, "Old"},
        {"no tasks", std::nullopt, std::nullopt, 0, 0, std::nullopt},
        {"all complete", std::map<std::string, TaskItem>{{"c", {"T", "completed"}}},
         std::vector<std::string>{"c"}, 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        Session s = sessionWithTitle("Old");
        // Wrong counts on purpose of comparison: 9 of 9 must be replaced in the rows, not added
        // to.
        s.done = 9;
        s.total = 9;
        s.tasks = c.tasks;
        s.taskOrder = c.order;
        mw::recount(s);
        EXPECT_EQ(s.done, c.done) << c.name;
        EXPECT_EQ(s.total, c.total) << c.name;
        EXPECT_EQ(s.title, c.title) << c.name;
    }
}

namespace {

// Both times are exact as doubles, so the tests can compare them for equality, and they differ, so
// a refreshed time is told from one that was kept.
constexpr double kBefore = 1000.0;
constexpr double kNow = 2000.5;

// Builds a session as it would stand in the given state: a message belongs to needs alone and an
// end to done alone. The counts 3 of 5 do not match the single task in the map, so a recount is
// visible: adding one task gives a total of 2, not 6.
Session stored(HUDState state) {
    Session s;
    s.id = "s1";
    s.project = "old";
    s.state = state;
    s.title = "Heading";
    s.action = "Reading files";
    if (state == HUDState::needs) s.message = "Claude needs your permission";
    s.done = 3;
    s.total = 5;
    s.startedAt = kBefore;
    s.updatedAt = kBefore;
    if (state == HUDState::done) s.endedAt = kBefore;
    s.tasks = std::map<std::string, TaskItem>{{"1", {"Heading", "in_progress"}}};
    s.taskOrder = std::vector<std::string>{"1"};
    return s;
}

// Members in extra replace those of the same name. The trailing slash of the directory must not
// matter, and the project comes out as "garden".
json event(const std::string& name, json extra = json::object()) {
    json e = {{"hook_event_name", name}, {"session_id", "s1"}, {"cwd", "/w/garden/"}};
    e.update(extra);
    return e;
}

} // namespace

// Each row: an event applied to a session in a given prior state, and what
// the session looks like afterwards (built from the prior session).
TEST(HookEvents, EffectOfEachEventOnEachPriorState) {
    // The expectation is written as a change to the prior session, so a field a row does not
    // mention must have stayed as it was.
    struct Case {
        const char* name;
        HUDState prior;
        json ev;
        std::function<void(Session&)> expect;
    };
    // A prompt replaces the record as a whole: title, message, counts, tasks and end are gone
    // whatever the state was. The project and updatedAt are filled in by the loop.
    auto fresh = [](Session& s) {
        s = Session{};
        s.id = "s1";
        s.state = HUDState::working;
        s.action = "Thinking";
        s.startedAt = kNow;
    };
    const json bash = {{"tool_name", "Bash"}, {"tool_input", {{"command", "make  test"}}}};
    // The effect depends on the prior state. A tool on needs resumes the run and keeps its start,
    // while a tool on done begins a new run. A late PostToolUse or the idle reminder does not wake
    // a finished session, but other notifications turn it to needs. A permission reminder leaves
    // the message of a waiting session alone, since that one may say more, and it sets the message
    // in the other states.
    const Case cases[] = {
        {"prompt on working", HUDState::working, event("UserPromptSubmit"), fresh},
        {"prompt on needs", HUDState::needs, event("UserPromptSubmit"), fresh},
        {"prompt on done", HUDState::done, event("UserPromptSubmit"), fresh},
        {"tool on working", HUDState::working, event("PreToolUse", bash),
         [](Session& s) { s.action = "Running make"; }},
        {"tool on needs", HUDState::needs, event("PreToolUse", bash),
         [](Session& s) {
             s.state = HUDState::working;
             s.message.reset();
             s.action = "Running make";
         }},
        {"tool on done starts a run", HUDState::done, event("PreToolUse", bash),
         [](Session& s) {
             s.state = HUDState::working;
             s.action = "Running make";
             // The start moves to now and the end is dropped, but the title, the counts and the
             // tasks of the finished run are kept; a prompt would clear them.
             s.startedAt = kNow;
             s.endedAt.reset();
         }},
        {"tool without name or input", HUDState::working, event("PreToolUse"),
         [](Session& s) { s.action = "Working"; }},
        {"after tool on working", HUDState::working, event("PostToolUse", bash), [](Session&) {}},
        {"after tool on needs", HUDState::needs, event("PostToolUse", bash),
         [](Session& s) {
             s.state = HUDState::working;
             s.message.reset();
         }},
        {"after tool on done", HUDState::done, event("PostToolUse", bash), [](Session&) {}},
        {"notification on working", HUDState::working,
         event("Notification", {{"message", "Claude needs your permission to use Bash"}}),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Claude needs your permission to use Bash";
         }},
        {"idle reminder on done", HUDState::done,
         event("Notification", {{"message", "Claude is waiting for your input"}}), [](Session&) {}},
        {"idle reminder any case", HUDState::done,
         event("Notification", {{"message", "Waiting For Your Input now"}}), [](Session&) {}},
        {"idle reminder on working", HUDState::working,
         event("Notification", {{"message", "Claude is waiting for your input"}}),
         [](Session& s) {
             // The same words that are ignored on a finished session count here, because the run
             // has not ended.
             s.state = HUDState::needs;
             s.message = "Claude is waiting for your input";
         }},
        {"notification on done", HUDState::done,
         event("Notification", {{"message", "  Permission please\n"}}),
         [](Session& s) {
             // The text is trimmed before it is stored.
             s.state = HUDState::needs;
             s.message = "Permission please";
         }},
        {"notification without text", HUDState::working, event("Notification"),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Waiting for you";
         }},
        {"notification with a number", HUDState::working, event("Notification", {{"message", 4}}),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Waiting for you";
         }},
        {"stop on working", HUDState::working, event("Stop"),
         [](Session& s) {
             s.state = HUDState::done;
             s.endedAt = kNow;
             s.action.reset();
         }},
        {"stop on needs", HUDState::needs, event("Stop"),
         [](Session& s) {
             s.state = HUDState::done;
             s.endedAt = kNow;
             s.action.reset();
             s.message.reset();
         }},
        {"stop again on done", HUDState::done, event("Stop"),
         [](Session& s) {
             // A second Stop moves the end to its own time.
             s.endedAt = kNow;
             s.action.reset();
         }},
        {"interrupt on working", HUDState::working, event("Interrupt"),
         [](Session& s) {
             s.state = HUDState::done;
             s.endedAt = kNow;
             s.action.reset();
             // This flag is what separates an interrupted run from a finished one; the state is
             // done for both.
             s.stopped = true;
         }},
        {"interrupt on needs", HUDState::needs, event("Interrupt"),
         [](Session& s) {
             s.state = HUDState::done;
             s.endedAt = kNow;
             s.action.reset();
             s.message.reset();
             s.stopped = true;
         }},
        {"interrupt on done", HUDState::done, event("Interrupt"), [](Session&) {}},
        {"permission request on working", HUDState::working, event("PermissionRequest", bash),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Claude needs your permission to use Bash";
         }},
        {"permission request on needs", HUDState::needs,
         event("PermissionRequest", {{"tool_name", "AskUserQuestion"}}),
         [](Session& s) { s.message = "Claude has a question for you"; }},
        {"failed turn on working", HUDState::working,
         event("StopFailure", {{"error", "rate_limit"}}),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Rate limited";
             // The failed turn has ended though it needs the user. The end time is what later
             // marks the next tool as a new run.
             s.endedAt = kNow;
             s.action.reset();
         }},
        {"failed turn on needs", HUDState::needs, event("StopFailure", {{"error", "server_error"}}),
         [](Session& s) {
             s.message = "API overloaded";
             s.endedAt = kNow;
             s.action.reset();
         }},
        {"permission reminder on working", HUDState::working,
         event("Notification", {{"message", "Claude needs your permission"},
                                {"notification_type", "permission_prompt"}}),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Claude needs your permission";
         }},
        {"permission reminder on needs", HUDState::needs,
         event("Notification", {{"message", "Claude Code needs your approval for the plan"},
                                {"notification_type", "permission_prompt"}}),
         [](Session&) {}},
        {"permission reminder on done", HUDState::done,
         event("Notification", {{"message", "Claude needs your permission"},
                                {"notification_type", "permission_prompt"}}),
         [](Session& s) {
             s.state = HUDState::needs;
             s.message = "Claude needs your permission";
         }},
        {"other reminder on needs", HUDState::needs,
         event("Notification", {{"message", "Claude needs your input"},
                                {"notification_type", "elicitation_dialog"}}),
         [](Session& s) { s.message = "Claude needs your input"; }},
    };
    for (const auto& c : cases) {
        // A new status for each row, so no row sees the effects of another.
        StatusFile status;
        status.sessions["s1"] = stored(c.prior);
        mw::Hook::applyEvent(status, c.ev, kNow);
        Session want = stored(c.prior);
        c.expect(want);
        // Set after the row's change, because a prompt's change replaces the whole session. It
        // also means that events whose row changes nothing still refresh the project and
        // updatedAt.
        want.project = "garden";
        want.updatedAt = kNow;
        ASSERT_EQ(status.sessions.size(), 1u) << c.name;
        EXPECT_EQ(status.sessions.at("s1"), want) << c.name;
    }
}

TEST(HookEvents, FirstEventCreatesTheSession) {
    StatusFile status;
    Hook::applyEvent(status,
                     {{"hook_event_name", "Notification"},
                      {"session_id", "n"},
                      {"cwd", "/"},
                      {"message", "Claude needs your permission to use Bash"}},
                     kNow);
    const Session& s = status.sessions.at("n");
    EXPECT_EQ(s.id, "n");
    // The root directory has no last part, so it is its own name, not the default "Claude".
    EXPECT_EQ(s.project, "/");
    EXPECT_EQ(s.state, HUDState::needs);
    EXPECT_EQ(s.message, "Claude needs your permission to use Bash");
    // A session created by an event starts with that event, even when the event is a notification
    // and not a prompt.
    EXPECT_EQ(s.startedAt, s.updatedAt);
    EXPECT_EQ(s.startedAt, kNow);
}

TEST(HookEvents, DefaultsForMissingOrMistypedMembers) {
    struct Case {
        json ev;
        std::string id, project;
    };
    // An id that is missing or no text goes to the session "default", and a directory that is
    // missing, empty or no text gives the project "Claude". In the third row the directory is an
    // array. A relative path is reduced to its last part as an absolute one is.
    const Case cases[] = {
        {{{"hook_event_name", "Stop"}}, "default", "Claude"},
        {{{"hook_event_name", "Stop"}, {"session_id", 5}, {"cwd", ""}}, "default", "Claude"},
        {{{"hook_event_name", "Stop"}, {"session_id", "x"}, {"cwd", {"a"}}}, "x", "Claude"},
        {{{"hook_event_name", "Stop"}, {"session_id", "x"}, {"cwd", "/Users/me/work/garden/"}},
         "x",
         "garden"},
        {{{"hook_event_name", "Stop"}, {"session_id", "x"}, {"cwd", "rel/dir"}}, "x", "dir"},
    };
    for (const auto& c : cases) {
        StatusFile status;
        Hook::applyEvent(status, c.ev, kNow);
        ASSERT_TRUE(status.sessions.contains(c.id)) << c.ev.dump();
        EXPECT_EQ(status.sessions.at(c.id).project, c.project) << c.ev.dump();
    }
    // An empty working directory also replaces a project the session had.
    StatusFile status;
    status.sessions["s1"] = stored(HUDState::working);
    Hook::applyEvent(status, {{"hook_event_name", "Stop"}, {"session_id", "s1"}}, kNow);
    // The stored project was "old", so the default is written over it and not merely used for new
    // sessions.
    EXPECT_EQ(status.sessions.at("s1").project, "Claude");
}

TEST(HookEvents, EventsWithoutEffectAndSessionEnd) {
    StatusFile original;
    original.sessions["s1"] = stored(HUDState::working);
    original.sessions["s2"] = stored(HUDState::done);
    original.sessions["s2"].id = "s2";
    // Event names are case-sensitive, so "stop" is not Stop, and a name that is a number or null
    // is as unknown as an empty one.
    for (json name : {json("SessionStart"), json("stop"), json(""), json(7), json(nullptr)}) {
        StatusFile status = original;
        json ev = event("x");
        ev["hook_event_name"] = name;
        // The id is one the file does not have, so an event that wrongly created a session would
        // show as a third entry.
        ev["session_id"] = "new";
        Hook::applyEvent(status, ev, kNow);
        EXPECT_EQ(status, original) << name.dump();
    }
    StatusFile status = original;
    // SessionEnd removes the session instead of finishing it. Sent again below, it finds no
    // session and must not create one in order to end it.
    Hook::applyEvent(status, event("SessionEnd"), kNow);
    EXPECT_EQ(status.sessions.size(), 1u);
    EXPECT_TRUE(status.sessions.contains("s2"));
    Hook::applyEvent(status, event("SessionEnd"), kNow);
    EXPECT_EQ(status.sessions.size(), 1u);
}

TEST(HookEvents, PromptClearsTasksTitleAndCounts) {
    StatusFile status;
    status.sessions["s1"] = stored(HUDState::needs);
    Hook::applyEvent(status, event("UserPromptSubmit"), kNow);
    const Session& s = status.sessions.at("s1");
    EXPECT_FALSE(s.tasks);
    EXPECT_FALSE(s.taskOrder);
    EXPECT_FALSE(s.title);
    EXPECT_FALSE(s.message);
    EXPECT_EQ(s.done, 0);
    EXPECT_EQ(s.total, 0);
    EXPECT_EQ(s.action, "Thinking");
}

TEST(HookEvents, PostToolUseOfPlanningToolsUpdatesTasks) {
    StatusFile status;
    status.sessions["s1"] = stored(HUDState::needs);
    Hook::applyEvent(status,
                     event("PostToolUse", {{"tool_name", "TaskCreate"},
                                           {"tool_input", {{"subject", "Ship it"}}},
                                           {"tool_response", {{"task", {{"id", "2"}}}}}}),
                     kNow);
    const Session& s = status.sessions.at("s1");
    // Any finished tool means the agent is no longer waiting, so needs turns to working for
    // planning tools too.
    EXPECT_EQ(s.state, HUDState::working);
    EXPECT_EQ(s.tasks->at("2"), (TaskItem{"Ship it", "pending"}));
    // Recounted from the map, which now holds the stored task 1 and the new task 2; the earlier
    // total of 5 is discarded.
    EXPECT_EQ(s.total, 2);
    EXPECT_EQ(s.action, "Reading files");
    // A tool input that is not an object counts as empty.
    Hook::applyEvent(status,
                     event("PostToolUse", {{"tool_name", "TodoWrite"}, {"tool_input", "x"}}), kNow);
    EXPECT_EQ(status.sessions.at("s1").total, 0);
}

TEST(HookEvents, APermissionRequestSaysWhatIsAsked) {
    struct Case {
        json tool;
        std::string message;
    };
    // Two tools have sentences of their own, matched by exact name, so the lower-case spelling
    // gets the general one. The message is cut at 60 characters: the words before the tool take
    // 36, which leaves 23 of the long name and the ellipsis. A tool that is empty or no text is
    // left out of the sentence.
    const Case cases[] = {
        {"AskUserQuestion", "Claude has a question for you"},
        {"ExitPlanMode", "Claude's plan is ready for review"},
        {"Bash", "Claude needs your permission to use Bash"},
        {"Write", "Claude needs your permission to use Write"},
        {"mcp__github__create_pull_request_review_comment",
         "Claude needs your permission to use mcp__github__create_pul\u2026"},
        {"askuserquestion", "Claude needs your permission to use askuserquestion"},
        {"", "Claude needs your permission"},
        {nullptr, "Claude needs your permission"},
        {42, "Claude needs your permission"},
    };
    for (const auto& c : cases) {
        StatusFile status;
        status.sessions["s1"] = stored(HUDState::working);
        Hook::applyEvent(status, event("PermissionRequest", {{"tool_name", c.tool}}), kNow);
        const Session& s = status.sessions.at("s1");
        EXPECT_EQ(s.state, HUDState::needs) << c.tool;
        EXPECT_EQ(s.message, c.message) << c.tool;
        EXPECT_EQ(s.action, "Reading files") << "the tool waiting keeps its phrase";
    }
}

// The agent's own words when it gave them (they are what its terminal
// shows), else a few of ours by the kind of error.
TEST(HookEvents, AFailedTurnSaysWhatStoppedIt) {
    const std::string tooLong =
        "Prompt is too long \u00b7 the request is ~210000 tokens (limit 200000) but this "
        "conversation is only ~3026 tokens";
    struct Case {
        json error, text;
        std::string message;
    };
    // A text that is not blank wins over the kind of error. Blank text, or a value that is no text
    // such as 401, falls back to the kind, and an unknown or mistyped kind to "Stopped by an
    // error". The long text is cut at 60 characters, 59 and the ellipsis; the middle dot is two
    // bytes but counts as one.
    const Case cases[] = {
        {"invalid_request", tooLong,
         "Prompt is too long \u00b7 the request is ~210000 tokens (limit 2\u2026"},
        {"rate_limit", "API Error: Request rejected (429)", "API Error: Request rejected (429)"},
        {"authentication_failed", "  Invalid API key\n", "Invalid API key"},
        {"rate_limit", nullptr, "Rate limited"},
        {"overloaded", nullptr, "API overloaded"},
        {"server_error", " \n ", "API overloaded"},
        {"authentication_failed", 401, "Not signed in"},
        {"billing_error", nullptr, "Stopped by an error"},
        {nullptr, nullptr, "Stopped by an error"},
        {7, "", "Stopped by an error"},
    };
    for (const auto& c : cases) {
        StatusFile status;
        status.sessions["s1"] = stored(HUDState::working);
        json ev = event("StopFailure", {{"error", c.error}});
        // A null text in the table stands for an event without the member, not for one that
        // carries null.
        if (!c.text.is_null()) ev["last_assistant_message"] = c.text;
        Hook::applyEvent(status, ev, kNow);
        const Session& s = status.sessions.at("s1");
        EXPECT_EQ(s.state, HUDState::needs) << ev.dump();
        EXPECT_EQ(s.message, c.message) << ev.dump();
        EXPECT_EQ(s.endedAt, kNow) << ev.dump();
        EXPECT_FALSE(s.stopped);
    }
}

// A stopped run stays stopped through what follows a finish (the idle
// reminder, a late PostToolUse) and ends with the next run or a finish.
TEST(HookEvents, AStoppedRunLastsUntilTheNextOne) {
    const json idle = {{"message", "Claude is waiting for your input"},
                       {"notification_type", "idle_prompt"}};
    struct Step {
        json ev;
        HUDState state;
        bool stopped;
        double startedAt;
    };
    const json bash = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}};
    const double t0 = kBefore, t1 = kNow, t2 = kNow + 1, t3 = kNow + 2;
    // The steps build on each other in one session. A repeated Interrupt leaves a stopped run
    // stopped, and the following tool begins a new run at t2. A Stop after an Interrupt turns the
    // stopped run into a finished one, and an Interrupt after that changes nothing. At the end, an
    // Interrupt after a failed turn leaves needs in place, because that turn was already over.
    const std::vector<std::pair<double, Step>> steps = {
        {t1, {event("Interrupt"), HUDState::done, true, t0}},
        {t1, {event("Notification", idle), HUDState::done, true, t0}},
        {t1, {event("PostToolUse", bash), HUDState::done, true, t0}},
        {t1, {event("Interrupt"), HUDState::done, true, t0}},
        {t2, {event("PreToolUse", bash), HUDState::working, false, t2}},
        {t2, {event("Interrupt"), HUDState::done, true, t2}},
        {t3, {event("UserPromptSubmit"), HUDState::working, false, t3}},
        {t3, {event("Interrupt"), HUDState::done, true, t3}},
        {t3, {event("Stop"), HUDState::done, false, t3}},
        // After the end there is nothing to stop: a finished run stays finished.
        {t3, {event("Interrupt"), HUDState::done, false, t3}},
        {t3, {event("UserPromptSubmit"), HUDState::working, false, t3}},
        {t3,
         {event("Notification", {{"message", "Permission please"}}), HUDState::needs, false, t3}},
        {t3, {event("Interrupt"), HUDState::done, true, t3}},
        {t3, {event("UserPromptSubmit"), HUDState::working, false, t3}},
        {t3, {event("StopFailure"), HUDState::needs, false, t3}},
        {t3, {event("Interrupt"), HUDState::needs, false, t3}},
    };
    StatusFile status;
    status.sessions["s1"] = stored(HUDState::working);
    for (const auto& [now, step] : steps) {
        Hook::applyEvent(status, step.ev, now);
        const Session& s = status.sessions.at("s1");
        const std::string name = step.ev["hook_event_name"];
        EXPECT_EQ(s.state, step.state) << name;
        EXPECT_EQ(s.stopped, step.stopped) << name;
        EXPECT_EQ(s.startedAt, step.startedAt) << name;
        // An ended run shows no phrase and has an end time, whether it was stopped or finished.
        if (s.state == HUDState::done) {
            EXPECT_FALSE(s.action) << name;
            EXPECT_TRUE(s.endedAt) << name;
        }
    }
}

// A tool after a turn that failed starts a new run, as after a finish.
TEST(HookEvents, AToolAfterAFailedTurnStartsANewRun) {
    StatusFile status;
    status.sessions["s1"] = stored(HUDState::working);
    Hook::applyEvent(status, event("StopFailure", {{"error", "rate_limit"}}), kNow);
    Hook::applyEvent(status, event("PreToolUse", {{"tool_name", "Read"}}), kNow + 5);
    const Session& s = status.sessions.at("s1");
    EXPECT_EQ(s.state, HUDState::working);
    // The start moves, unlike for a tool after a permission request, which keeps it: there the run
    // was only waiting, here it had ended with the failure.
    EXPECT_EQ(s.startedAt, kNow + 5);
    EXPECT_FALSE(s.endedAt);
    EXPECT_FALSE(s.message);
    EXPECT_EQ(s.action, "Reading files");
}

namespace {

// The shape of one entry of background_tasks, with the status "running" that makes it count.
json runningTask(const std::string& description, const std::string& type = "shell") {
    return {{"id", "b" + description},
            {"type", type},
            {"status", "running"},
            {"description", description}};
}

json stopWith(json tasks) {
    return event("Stop", {{"background_tasks", std::move(tasks)}});
}

// Arrives under the same event name as a prompt typed by the user; the text of the prompt is what
// sets it apart.
json taskNotification() {
    return event(
        "UserPromptSubmit",
        {{"prompt", "<task-notification>\n<task-id>b1</task-id>\n<status>completed</status>"
                    "\n</task-notification>"}});
}

} // namespace

// A turn that ends with background work still running leaves the run going
// on, and says what it waits for; the turn the agent starts by itself once
// the work is done belongs to the same run, whose end is the Stop without
// background work. A background subagent's tools do not take over the phrase.
TEST(HookEvents, BackgroundWorkKeepsTheRunGoing) {
    const json bash = {{"tool_name", "Bash"},
                       {"tool_input", {{"command", "sleep 15"}, {"description", "Build it"}}}};
    // The agent_id marks the tool as a subagent's. Without that member the same event would take
    // over the phrase.
    json subagentRead = {
        {"tool_name", "Read"}, {"tool_input", {{"file_path", "/w/notes.txt"}}}, {"agent_id", "a1"}};
    const json idle = {{"message", "Claude is waiting for your input"},
                       {"notification_type", "idle_prompt"}};
    struct Step {
        double now;
        json ev;
        HUDState state;
        std::optional<std::string> action;
        double startedAt;
        std::optional<double> endedAt;
        std::int64_t background;
    };
    const double t1 = kNow, t2 = kNow + 1, t3 = kNow + 20, t4 = kNow + 30;
    // The steps form one history. The Stop at t2 leaves one task running, so the run that began at
    // t1 stays open without an end. Each notification turn keeps that start and the count, and the
    // next Stop brings a new count, 3 and then 0. Only the empty list at t4 ends the run, 30 s
    // after its start. A prompt of the user's, an Interrupt and a failed turn reset the count to 0
    // at once.
    const Step steps[] = {
        {t1, event("UserPromptSubmit"), HUDState::working, "Thinking", t1, {}, 0},
        {t1, event("PreToolUse", bash), HUDState::working, "Build it", t1, {}, 0},
        {t2,
         stopWith({runningTask("Build it")}),
         HUDState::working,
         "Waiting for Build it",
         t1,
         {},
         1},
        {t2,
         event("PreToolUse", subagentRead),
         HUDState::working,
         "Waiting for Build it",
         t1,
         {},
         1},
        {t2,
         event("PostToolUse", subagentRead),
         HUDState::working,
         "Waiting for Build it",
         t1,
         {},
         1},
        {t3, event("Notification", idle), HUDState::working, "Waiting for Build it", t1, {}, 1},
        {t3, taskNotification(), HUDState::working, "Thinking", t1, {}, 1},
        {t3, event("PreToolUse", bash), HUDState::working, "Build it", t1, {}, 1},
        {t3,
         stopWith({runningTask("Build it"), runningTask("Lint", "subagent"), runningTask("x")}),
         HUDState::working,
         "Waiting for 3 background tasks",
         t1,
         {},
         3},
        {t3, taskNotification(), HUDState::working, "Thinking", t1, {}, 3},
        {t4, stopWith(json::array()), HUDState::done, {}, t1, t4, 0},
        // After the end, the agent's own turn starts a new run as any prompt does.
        {t4, taskNotification(), HUDState::working, "Thinking", t4, {}, 0},
        {t4,
         stopWith({runningTask("Build it")}),
         HUDState::working,
         "Waiting for Build it",
         t4,
         {},
         1},
        // A prompt of the user's while the work runs starts a new run.
        {t4 + 1, event("UserPromptSubmit"), HUDState::working, "Thinking", t4 + 1, {}, 0},
        // Without background work a subagent's tool is what the session does.
        {t4 + 1,
         event("PreToolUse", subagentRead),
         HUDState::working,
         "Reading notes.txt",
         t4 + 1,
         {},
         0},
        {t4 + 2,
         stopWith({runningTask("Build it")}),
         HUDState::working,
         "Waiting for Build it",
         t4 + 1,
         {},
         1},
        // Esc ends the run, whatever still runs.
        {t4 + 3, event("Interrupt"), HUDState::done, {}, t4 + 1, t4 + 3, 0},
        // A Stop with work running after the end starts a run that waits for it.
        {t4 + 4,
         stopWith({runningTask("Build it")}),
         HUDState::working,
         "Waiting for Build it",
         t4 + 4,
         {},
         1},
        {t4 + 5,
         event("StopFailure", {{"error", "rate_limit"}}),
         HUDState::needs,
         {},
         t4 + 4,
         t4 + 5,
         0},
    };
    // Begins without sessions, so the first prompt creates the one the steps follow.
    StatusFile status;
    for (const Step& step : steps) {
        Hook::applyEvent(status, step.ev, step.now);
        const Session& s = status.sessions.at("s1");
        SCOPED_TRACE(step.ev.dump().substr(0, 160));
        EXPECT_EQ(s.state, step.state);
        EXPECT_EQ(s.action, step.action);
        EXPECT_EQ(s.startedAt, step.startedAt);
        EXPECT_EQ(s.endedAt, step.endedAt);
        EXPECT_EQ(s.background, step.background);
        // A run that is still going or needs the user must not carry the stopped flag.
        EXPECT_FALSE(s.stopped && s.state != HUDState::done);
    }
    // A subagent's first tool while the session shows no phrase shows its own.
    Session quiet = stored(HUDState::working);
    quiet.title.reset();
    quiet.action.reset();
    // Background work is running but there is no phrase to protect, so the subagent's tool may
    // fill the gap.
    quiet.background = 1;
    status.sessions["s1"] = quiet;
    Hook::applyEvent(status, event("PreToolUse", subagentRead), kNow);
    EXPECT_EQ(status.sessions.at("s1").action, "Reading notes.txt");
}

// background_tasks of any shape: only objects whose status is "running"
// count; anything else, or no list at all, is a turn without background
// work, which ends the run. Phrases are capped as any other.
TEST(HookEvents, BackgroundTasksOfAnyShape) {
    json many = json::array();
    for (int i = 0; i < 10000; ++i)
        many.push_back(runningTask("task " + std::to_string(i)));
    const std::string huge(1 << 20, 'x');
    struct Case {
        const char* why;
        json tasks; // null: the member is left out
        std::optional<std::string> action;
    };
    // The status must be exactly "running", and the list must be an array with the objects
    // directly in it: an object in place of the list, or a task inside a nested array, does not
    // count. A single task is named by its trimmed description, or called "a background task" when
    // there is none. More than one are given as a number. For the huge description, "Waiting for "
    // takes 12 characters, and 47 letters and the ellipsis fill the 60.
    const Case cases[] = {
        {"absent (an older agent)", nullptr, std::nullopt},
        {"empty", json::array(), std::nullopt},
        {"a text", "running", std::nullopt},
        {"an object", runningTask("Build"), std::nullopt},
        {"not objects", {1, "running", nullptr, json::array({runningTask("Build")})}, std::nullopt},
        {"other statuses",
         {{{"status", "completed"}},
          {{"status", "killed"}},
          {{"status", "Running"}},
          {{"status", 7}},
          {{"description", "Build"}}},
         std::nullopt},
        {"one among others",
         {{{"status", "completed"}, {"description", "Old"}}, 4, runningTask("Build")},
         "Waiting for Build"},
        {"description trimmed", {runningTask("  Build\n")}, "Waiting for Build"},
        {"no description",
         {{{"status", "running"}, {"type", "shell"}}},
         "Waiting for a background task"},
        {"a description that is no text",
         {{{"status", "running"}, {"description", {1, 2}}}},
         "Waiting for a background task"},
        {"an empty description", {runningTask(" ")}, "Waiting for a background task"},
        {"ten thousand", many, "Waiting for 10000 background tasks"},
        {"a description of a megabyte",
         {runningTask(huge)},
         "Waiting for " + std::string(47, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        StatusFile status;
        status.sessions["s1"] = stored(HUDState::working);
        json ev = event("Stop");
        // A null in the table leaves the member out, which stands for an agent that does not send
        // the list.
        if (!c.tasks.is_null()) ev["background_tasks"] = c.tasks;
        Hook::applyEvent(status, ev, kNow);
        const Session& s = status.sessions.at("s1");
        EXPECT_EQ(s.action, c.action);
        // State and end follow from the phrase: if something counted as running, the run goes on
        // without an end, otherwise this Stop finishes it.
        EXPECT_EQ(s.state, c.action ? HUDState::working : HUDState::done);
        EXPECT_EQ(s.endedAt.has_value(), !c.action);
        if (s.action) {
            EXPECT_LE(s.action->size(), Hook::kPhraseChars * Hook::kBytesPerChar);
        }
        // Read from the bytes, the same event.
        const std::string text = ev.dump();
        auto parsed = Hook::parseEvent(text);
        ASSERT_TRUE(parsed);
        // An event can come from bytes or from a JSON value already built, as these tests do. Both
        // ways must give the same event, or the tests would check something the hook does not do
        // with real input.
        EXPECT_TRUE(*parsed == Hook::eventFrom(ev));
    }
}

// The session keeps the name its user gave (session_title, capped as a
// title) through fresh records until another comes, and records its
// transcript; a path too long to be real is left out.
TEST(HookEvents, TheSessionKeepsItsNameAndTranscript) {
    const std::string path = "/home/dev/.claude/projects/-w-garden/s1.jsonl";
    struct Step {
        json ev;
        std::optional<std::string> name, transcript;
    };
    // A member that is absent or of the wrong type keeps the old value, while a title of blanks
    // clears the name. 300 letters are cut to 99 and the ellipsis, a limit of 100 characters. A
    // path one byte over the limit is ignored and the one known before stays; it is not cut, as a
    // shortened path would name another file.
    const Step steps[] = {
        {event("UserPromptSubmit", {{"transcript_path", path}}), std::nullopt, path},
        {event("UserPromptSubmit", {{"session_title", "  Fix login flow "}}), "Fix login flow",
         path},
        {event("PreToolUse", {{"tool_name", "Read"}, {"session_title", 5}}), "Fix login flow",
         path},
        {event("Stop", {{"transcript_path", std::string(Hook::kPathBytes + 1, 'p')}}),
         "Fix login flow", path},
        {event("UserPromptSubmit"), "Fix login flow", path},
        {event("UserPromptSubmit", {{"session_title", std::string(300, 'n')}}),
         std::string(99, 'n') + "\u2026", path},
        {event("UserPromptSubmit", {{"session_title", "Water the beans"},
                                    {"transcript_path", "/home/dev/other.jsonl"}}),
         "Water the beans", "/home/dev/other.jsonl"},
        {event("UserPromptSubmit", {{"session_title", " "}}), std::nullopt,
         "/home/dev/other.jsonl"},
    };
    StatusFile status;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ev.dump().substr(0, 120));
        Hook::applyEvent(status, step.ev, kNow);
        const Session& s = status.sessions.at("s1");
        // Several steps are prompts, which start a fresh record, so the name and the transcript
        // have to be carried over into it.
        EXPECT_EQ(s.name, step.name);
        EXPECT_EQ(s.transcript, step.transcript);
    }
}

namespace {

// A pid that names no process: a child's, once it has been reaped.
pid_t endedPid() {
    // The waitpid is what makes the pid invalid: until it is reaped, an ended child still exists
    // as a zombie. The _exit keeps the child from running the rest of the test program.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

// The session names the agent process of its last event: looked up (one read
// of /proc) when the session holds none or another pid, and at each prompt,
// which starts a fresh record; kept as it is while the same pid comes again.
TEST(HookSender, TheSessionNamesTheProcessOfItsLastEvent) {
    int lookups = 0;
    // Stands in for the lookup and counts its calls, so the test can tell a value that was read
    // again from one that was kept.
    auto counted = [&](std::int64_t pid) {
        ++lookups;
        return mw::Liveness::identify(pid);
    };
    // The test process plays the agent, because it is certain to be running and can be identified
    // independently of the hook.
    const auto self = mw::Liveness::identify(getpid());
    ASSERT_TRUE(self);
    const Hook::Sender me{getpid(), counted};
    const json read = {{"tool_name", "Read"}};
    auto session = [&](const StatusFile& st) { return st.sessions.at("s1"); };
    auto process = [](const Session& s) {
        // The three fields name a process together; if one is missing, there is no process to
        // compare.
        return s.pid && s.pidStart && s.pidNs
                   ? std::optional(mw::Liveness::ProcessId{*s.pid, *s.pidStart, *s.pidNs})
                   : std::nullopt;
    };

    StatusFile status;
    Hook::applyEvent(status, event("UserPromptSubmit"), kNow, me);
    EXPECT_EQ(process(session(status)), self);
    Hook::applyEvent(status, event("PreToolUse", read), kNow, me);
    Hook::applyEvent(status, event("SessionStart"), kNow, me);
    // One lookup for three events: the prompt makes it, the tool finds the same pid already
    // stored, and SessionStart has no effect on the session.
    EXPECT_EQ(lookups, 1);

    // Trusted while the pid is the same; looked at again with the next prompt.
    status.sessions["s1"].pidStart = self->start + 1;
    Hook::applyEvent(status, event("PostToolUse", read), kNow, me);
    EXPECT_EQ(session(status).pidStart, self->start + 1);
    EXPECT_EQ(lookups, 1);
    Hook::applyEvent(status, event("UserPromptSubmit"), kNow, me);
    EXPECT_EQ(process(session(status)), self);
    // A prompt looks the process up even when the pid has not changed.
    EXPECT_EQ(lookups, 2);

    // Another pid that names no process of ours, or none at all: no process.
    Hook::applyEvent(status, event("PreToolUse", read), kNow, {endedPid(), counted});
    EXPECT_EQ(lookups, 3);
    // The lookup found nothing, so all three fields are emptied; keeping the old ones would tie
    // the session to a process that did not send its last event.
    EXPECT_EQ(session(status).pid, std::nullopt);
    EXPECT_EQ(session(status).pidStart, std::nullopt);
    EXPECT_EQ(session(status).pidNs, std::nullopt);
    Hook::applyEvent(status, event("PreToolUse", read), kNow, me);
    EXPECT_EQ(process(session(status)), self);
    Hook::applyEvent(status, event("PostToolUse", read), kNow, {std::nullopt, counted});
    // The fourth lookup belongs to the tool before, which found no stored pid. The event without a
    // pid empties the fields and has nothing to look up, so the count stays at 4.
    EXPECT_EQ(lookups, 4);
    EXPECT_EQ(process(session(status)), std::nullopt);
    EXPECT_EQ(session(status).pid, std::nullopt);
}
