// SPDX-License-Identifier: MIT
// What `mothwatch hook` takes for an event: the whole of standard input must be
// one complete, valid JSON object however large it is and wherever a fault
// hides in it, and the members it reads count with their last value.
#include "core/Hook.h"
#include "core/JsonInput.h"
#include "core/Status.h"
#include "support/TestUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

using json = nlohmann::json;

namespace {

// Some megabytes of source text as the agent sends it: every line break,
// quote, backslash and tab escaped, some non-ASCII characters.
std::string bigText(std::size_t bytes) {
    const std::string line = "    if (a[\"key\"] == '\\\\') { return \"caf\u00e9\\t\u2026\"; }\n";
    std::string text;
    while (text.size() < bytes)
        text += line;
    return text;
}

// The JSON text of a payload with `tail` written verbatim as the last member.
std::string payload(const json& members, const std::string& tail = "") {
    std::string text = members.dump();
    if (tail.empty()) return text;
    text.pop_back();
    return text + (members.empty() ? "" : ",") + tail + "}";
}

struct Outcome {
    bool touched;
    std::optional<mw::Session> session;
};

// A full parse (nlohmann) of what JSON input takes: no NUL byte (nlohmann
// takes one for the end of the text) and no nesting deeper than 512.
json fullParse(const std::string& text) {
    const json refused(json::value_t::discarded);
    if (text.find('\0') != std::string::npos) return refused;
    bool tooDeep = false;
    const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        tooDeep = tooDeep || (opens && depth >= 512);
        return true;
    };
    json parsed = json::parse(text, limit, false);
    return tooDeep ? refused : parsed;
}

// Readings of an event: the text whole, and with every string the rules
// read less of shortened, however short.
const mw::Hook::Reading kWhole{.shortenFrom = static_cast<std::size_t>(-1)};
const mw::Hook::Reading kShortenAll{.shortenFrom = 0, .longFrom = 1};

} // namespace

namespace mw::Hook {
// What an event holds, for a failure's message.
void PrintTo(const Event& e, std::ostream* out) {
    json j;
    auto text = [&](const char* name, const std::optional<std::string>& t) {
        if (t) j[name] = t->size() > 80 ? t->substr(0, 80) + "..." : *t;
    };
    text("name", e.name), text("sessionId", e.sessionId), text("cwd", e.cwd);
    text("tool", e.tool), text("message", e.message), text("error", e.error);
    text("lastMessage", e.lastMessage), text("sessionTitle", e.sessionTitle);
    text("transcript", e.transcript), text("notificationType", e.notificationType);
    j["toolInput"] =
        e.toolInput.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200);
    if (e.toolResponse) j["toolResponse"] = e.toolResponse->dump().substr(0, 200);
    j["flags"] = {e.fromSubagent, e.taskNotification, e.backgroundRunning,
                  e.backgroundFirst.substr(0, 80)};
    *out << j.dump(-1, ' ', false, json::error_handler_t::replace);
}
} // namespace mw::Hook

namespace {

Outcome runHook(const std::string& input, const std::string& id) {
    mwtest::TempHome home;
    auto r = mwtest::runMothwatch({"hook"}, home.path(), {.stdinData = input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (!mwtest::fileExists(home.statusPath())) return {false, std::nullopt};
    auto status = mw::decodeStatus(mwtest::readFile(home.statusPath()));
    EXPECT_TRUE(status);
    if (!status || !status->sessions.count(id)) return {true, std::nullopt};
    return {true, status->sessions.at(id)};
}

} // namespace

TEST(HookInput, AFaultAnywhereInALargePayloadTouchesNothing) {
    const std::string content = bigText(3 * 1024 * 1024);
    const json write = {{"hook_event_name", "PreToolUse"},
                        {"session_id", "w"},
                        {"cwd", "/w/garden"},
                        {"tool_name", "Write"},
                        {"tool_input", {{"file_path", "/w/garden/big.cpp"}, {"content", content}}}};
    const std::string valid = json(content).dump();
    const std::string body = valid.substr(1, valid.size() - 2); // without its quotes
    // The same content in the response, but for one escape in the middle.
    std::string changed = body;
    changed.replace(changed.find("\\n", changed.size() / 2), 2, "\\q");
    struct Case {
        const char* why;
        std::string tail; // written after the members above
        bool touches;
    };
    const Case cases[] = {
        {"valid", R"("tool_response":{"content":")" + body + R"(","patch":[{"old":1}]})", true},
        {"unknown escape at the end", R"("tool_response":{"content":")" + body + R"(\q"})", false},
        {"a copy with one escape changed", R"("tool_response":{"content":")" + changed + "\"}",
         false},
        {"lone surrogate in the middle",
         R"("tool_response":{"content":")" + body.substr(0, body.size() / 2) + R"(\udc00)" +
             body.substr(body.size() / 2) + "\"}",
         false},
        {"raw tab at the end", R"("tool_response":")" + body + "\t\"", false},
        {"leading zero in a patch", R"("tool_response":{"patch":[{"oldStart":01}]})", false},
        {"number past double", R"("extra":[1,2,1e400])", false},
        {"truncated literal", R"("extra":{"userModified":fals})", false},
        {"integer past 64 bits", R"("extra":123456789012345678901234567890)", true},
        {"tiny number", R"("extra":-1e-400)", true},
        {"invalid UTF-8 at the end", "\"extra\":\"" + body + "\xc3\"", false},
        {"second object after it", R"("extra":1} {)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto outcome = runHook(payload(write, c.tail), "w");
        EXPECT_EQ(outcome.touched, c.touches);
        if (c.touches) {
            ASSERT_TRUE(outcome.session);
            EXPECT_EQ(outcome.session->action, "Editing big.cpp");
        }
    }
}

TEST(HookInput, MembersCountWithTheirLastValue) {
    struct Case {
        const char* why;
        std::string input;
        std::string id;
        std::optional<std::string> action;
        std::string project = "garden";
    };
    const std::string head = R"({"session_id":"s","cwd":"/w/garden",)";
    const Case cases[] = {
        {"event name repeated",
         head + R"("hook_event_name":"Stop","hook_event_name":"PreToolUse","tool_name":"LS"})", "s",
         "Searching the code"},
        {"session id repeated with another type",
         R"({"session_id":"s","session_id":5,"cwd":"/w/garden","hook_event_name":"PreToolUse"})",
         "default", "Working"},
        {"tool input repeated",
         head +
             R"("hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"/a/one.txt"},"tool_input":{"old_string":"x"}})",
         "s", "Editing files"},
        {"file path repeated inside the input",
         head +
             R"("hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/a/one.txt","file_path":"/a/two.txt"}})",
         "s", "Reading two.txt"},
        {"input after the tool name and a second tool name",
         head +
             R"("tool_input":{"command":"make all"},"hook_event_name":"PreToolUse","tool_name":"Read","tool_name":"Bash"})",
         "s", "Running make"},
        {"escaped member names",
         R"({"s\u0065ssion_id":"s","\u0063wd":"/w/g\u00e4rden","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"descr\u0069ption":"Build \"it\""}})",
         "s", "Build \"it\"", "g\u00e4rden"},
        {"byte order mark",
         "\xef\xbb\xbf" + head + R"("hook_event_name":"PreToolUse","tool_name":"Grep"})", "s",
         "Searching the code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto outcome = runHook(c.input, c.id);
        ASSERT_TRUE(outcome.session);
        EXPECT_EQ(outcome.session->action, c.action);
        EXPECT_EQ(outcome.session->project, c.project);
    }
}

TEST(HookInput, TaskToolsReadTheirWholeInputAndResponse) {
    const std::string big = json(bigText(512 * 1024)).dump();
    // The task list beside a large unrelated member, the id after a large text.
    const std::string input =
        R"({"hook_event_name":"PostToolUse","session_id":"t","cwd":"/w/garden","tool_name":"TaskCreate",)"
        R"("tool_input":{"notes":)" +
        big + R"(,"subject":"Ship it","activeForm":"Shipping it"},)" +
        R"("tool_response":{"log":)" + big + R"(,"task":{"id":12}}})";
    auto outcome = runHook(input, "t");
    ASSERT_TRUE(outcome.session);
    ASSERT_TRUE(outcome.session->tasks);
    EXPECT_EQ(outcome.session->tasks->at("12"), (mw::TaskItem{"Shipping it", "pending"}));
    EXPECT_EQ(outcome.session->total, 1);

    const std::string todos =
        R"({"hook_event_name":"PostToolUse","session_id":"t","cwd":"/w/garden","tool_name":"TodoWrite",)"
        R"("tool_input":{"todos":[{"content":"A","status":"completed"},)"
        R"({"content":"B","status":"in_progress","activeForm":"Doing B"}]},)"
        R"("tool_input":{"todos":[{"content":"C","status":"in_progress"}]}})";
    auto planned = runHook(todos, "t");
    ASSERT_TRUE(planned.session);
    EXPECT_EQ(planned.session->title, "C");
    EXPECT_EQ(planned.session->done, 0);
    EXPECT_EQ(planned.session->total, 1);
}

// The event read from raw bytes equals the event taken from a full parse of
// the same bytes, and is absent exactly when that parse fails or gives no object.
TEST(HookInput, EventFromBytesMatchesAFullParse) {
    auto deep = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const std::string cases[] = {
        "",
        "{}",
        " \t\r\n{ } \n",
        "[]",
        "\"PreToolUse\"",
        "{\"hook_event_name\":\"Stop\"} x",
        "\xef\xbb\xbf{\"hook_event_name\":\"Stop\"}",
        "\xef\xbb{\"hook_event_name\":\"Stop\"}",
        std::string("{\"hook_event_name\":\"Stop\"}\0", 27),
        std::string("{\"session_id\":\"a\0b\"}", 21),
        R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls","command":7}})",
        R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":"x","tool_input":{"file_path":"/a/b"}})",
        R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/a/b"},"tool_input":[1]})",
        R"({"tool_name":"TaskUpdate","tool_input":{"taskId":{"b":1,"a":[2.50,-0,1E2]},"status":"completed"},"tool_response":null})",
        R"({"tool_name":"TaskCreate","tool_response":"Task #12 created","tool_response":{"task":{"id":"9"}}})",
        R"({"tool_name":"TaskCreate","tool_input":{"subject":"x"},"tool_name":"Bash"})",
        R"({"tool_name":"TodoWrite","tool_input":{"todos":[{"status":"in_progress","content":"\ud83d\ude00"}]}})",
        R"({"hook_event_name":"Notification","message":"Claude \"needs\" you\n","message":null})",
        R"({"session_id":123456789012345678901234567890,"cwd":1e-400,"extra":[true,false,null]})",
        R"({"session_id":"s","extra":1e400})",
        R"({"session_id":"s","extra":"\ud800"})",
        R"({"session_id":"s","extra":"\u0041\/"})",
        R"({"se\u0073sion_id":"s","tool_response":)" + deep(511) + "}",
        R"({"se\u0073sion_id":"s","tool_response":)" + deep(512) + "}",
        R"({"se\u0073sion_id":"s","tool_response":)" + deep(50000) + "}",
        R"({"session_id":"s",})",
        R"({"session_id" "s"})",
        // Background work, names, subagents and the agent's own turns.
        R"({"hook_event_name":"Stop","background_tasks":[{"status":"running","description":"a","status":"completed"},{"description":"b","status":"running","description":"c"},{"status":"running","description":7},1,"x",null,[{"status":"running"}]]})",
        R"({"hook_event_name":"Stop","background_tasks":[{"status":"running"}],"background_tasks":{"status":"running"}})",
        R"({"hook_event_name":"Stop","background_tasks":[{"status":"running","description":"\u00e9\t"}],"background_tasks":[{"status":"running","description":"d"}]})",
        R"({"background_tasks":[{"status":"Running"},{"status":["running"]},{"status":"running","description":{"x":"y"}}]})",
        R"({"prompt":"<task-notification>\n<task-id>b1</task-id>"})",
        R"({"prompt":"\u003ctask-notification>"})",
        R"({"prompt":"<task-notification\u003e x"})",
        R"({"prompt":"<task-notif"})",
        R"({"prompt":" <task-notification>"})",
        R"({"prompt":"<task-notification>","prompt":["<task-notification>"]})",
        R"({"agent_id":"a1","agent_id":7})",
        R"({"agent_id":7,"agent_id":""})",
        R"({"session_title":"Fix \"login\"","transcript_path":"/h/.claude/projects/-w/s.jsonl","session_title":null})",
        R"({"session_title":"Garden","transcript_path":5})",
        // What the rules read of texts they need only the beginning of.
        R"({"tool_name":"Bash","tool_input":{"command":"ls -la /tmp","description":""}})",
        R"({"tool_name":"Bash","tool_input":{"command":"  ls -la"}})",
        R"({"tool_name":"Bash","tool_input":{"command":"l\u0073 -la"}})",
        R"({"tool_name":"Bash","tool_input":{"command":"ls\u0020-la"}})",
        R"({"tool_name":"Bash","tool_input":{"command":"ls\t-la x"}})",
        R"({"tool_name":"Bash","tool_input":{"command":"ls"}})",
        R"({"tool_name":"Bash","tool_input":{"command":["ls -la"],"x":{"command":"rm -rf"}}})",
        R"({"tool_name":"Bash","tool_input":{"description":"  Build \u2003it  ","command":"make"}})",
        R"({"tool_name":"Read","tool_input":{"file_path":"/a/b c/d e.txt","notebook_path":"/n"}})",
        R"({"tool_name":"Write","tool_input":{"file_path":"/a/x.c","content":"int main() {}\n"}})",
        R"({"tool_name":"Write","tool_input":{"content":"\q"}})",
        R"({"tool_name":"Write","tool_input":{"content":"\ud800"}})",
        R"({"tool_name":"Write","tool_response":{"content":"\u00e9\ud83d\ude00x"}})",
        "{\"tool_name\":\"Write\",\"tool_input\":{\"content\":\"\xc3\"}}",
        "{\"tool_name\":\"Write\",\"tool_input\":{\"content\":\"a\tb\"}}",
        "{\"tool_name\":\"Write\",\"tool_input\":{\"content\":\"a\x7f\"}}",
        R"({"prompt":"\u003c\u0074\u0061\u0073\u006b\u002d\u006e\u006f\u0074\u0069\u0066\u0069\u0063\u0061\u0074\u0069\u006f\u006e\u003e and more"})",
        R"({"prompt":"<task-notification>","prompt":"no"})",
        R"({"background_tasks":[{"status":"running","description":"  Watch  ","output":"\u0041 lots"}]})",
        R"({"background_tasks":[[{"status":"running","description":"nested"}]]})",
        R"({"background_tasks":{"status":"running","description":"not a list"}})",
        R"({"session_id":"s","message":"m","last_assistant_message":"the answer","hook_event_name":"StopFailure","error":"e"})",
        R"({"tool_input":{"file\u005fpath":"/a/escaped.txt"},"tool_name":"Read"})",
        R"({"tool\u005finput":{"command":"ls -la"},"tool_name":"Bash"})",
        R"({"tool_name":"TodoWrite","tool_input":{"todos":[{"content":"A long one","status":"in_progress","activeForm":"Doing A"}]}})",
        R"({"tool_name":"TaskCreate","tool_input":{"subject":"s"},"tool_response":{"task":{"id":"7"},"log":"long"}})",
        R"({"tool_name":"Bash","tool_response":{"stdout":"\ud800"}})",
        R"({"tool_name":"Bash","tool_response":{"stdout":"x"},"tool_response":["y"]})",
        R"({"extra":{"a":{"b":{"c":{"d":"\q"}}}}})",
        R"({"extra":{"a":{"b":{"c":{"d":"deep"}}}}, "tool_name":"LS"})",
        R"({"":"","\u0000":"x"})",
        "{\"hook_event_name\":\"Stop\"}\"",
        "{\"hook_event_name\":\"Stop\",\"x\":\"unterminated}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(
            json(text).dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200));
        const json parsed = fullParse(text);
        auto event = mw::Hook::parseEvent(text);
        ASSERT_EQ(event.has_value(), parsed.is_object());
        if (event) {
            EXPECT_TRUE(*event == mw::Hook::eventFrom(parsed));
        }
        EXPECT_EQ(mw::Hook::parseEvent(text, 0, kShortenAll), event) << "read shortened";
    }
}

// Long strings that the rules read only the beginning of, or none of, are
// read as before from a payload that leaves out what they do not need: the
// phrase of a long command, description or path, whether a long prompt is
// the agent's own turn, a long background task, and the content of a
// Write, an Edit's response, a command's output.
TEST(HookInput, LongTextsAreReadAsWhole) {
    const std::string big = bigText(64 * 1024);
    const std::string spaces(40000, ' ');
    auto text = [](const std::string& t) { return json(t).dump(); };
    auto event = [](const std::string& members) {
        return R"({"hook_event_name":"PreToolUse","session_id":"s","cwd":"/w/garden",)" + members +
               "}";
    };
    const std::string cases[] = {
        event(R"("tool_name":"Bash","tool_input":{"command":)" + text("cat > x <<'EOF'\n" + big) +
              "}"),
        event(R"("tool_name":"Bash","tool_input":{"command":)" + text(spaces + "ls -la " + big) +
              "}"),
        event(R"("tool_name":"Bash","tool_input":{"command":)" + text(big + " ls") + "}"),
        event(R"("tool_name":"Bash","tool_input":{"command":)" +
              text(std::string(5000, 'x') + " " + big) + "}"),
        event(R"("tool_name":"Bash","tool_input":{"command":"\u006cs)" +
              json(spaces + big).dump().substr(1) + "}"),
        event(R"("tool_name":"Bash","tool_input":{"description":)" + text(spaces + "Build " + big) +
              R"(,"command":"make"})"),
        event(R"("tool_name":"Bash","tool_input":{"description":)" +
              text("x" + spaces + "y" + big) + "}"),
        event(R"("tool_name":"Edit","tool_input":{"file_path":)" + text("/w/" + big + "/a.c") +
              R"(,"old_string":)" + text(big) + "}"),
        event(R"("tool_name":"Write","tool_input":{"file_path":"/w/a.c","content":)" + text(big) +
              R"(},"tool_response":{"type":"create","content":)" + text(big) + "}"),
        event(R"("tool_name":"Bash","tool_input":{"command":"make"},"tool_response":{"stdout":)" +
              text(big) + R"(,"stderr":"","interrupted":false})"),
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":)" +
            text("<task-notification>" + big) + "}",
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":)" +
            text(" <task-notification>" + big) + "}",
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"\u003ctask-notification\u003e)" +
            json(spaces + big).dump().substr(1) + "}",
        R"({"hook_event_name":"Stop","session_id":"s","background_tasks":[{"status":"running","description":)" +
            text(spaces + big) + R"(,"output":)" + text(big) + "}]}",
        R"({"hook_event_name":"StopFailure","session_id":"s","error":"x","last_assistant_message":)" +
            text(big) + "}",
        R"({"hook_event_name":"Notification","session_id":)" + text(big) + R"(,"message":)" +
            text(big) + "}",
        event(R"("tool_name":"Write","tool_input":{"content":)" + text(big) + R"(},"agent_id":)" +
              text(big) + R"(,"session_title":)" + text(big)),
        event(R"("tool_name":"TodoWrite","tool_input":{"todos":[{"content":)" + text(big) +
              R"(,"status":"in_progress","activeForm":)" + text(big) + "}]}"),
        event(R"("tool_name":)" + text(big) + R"(,"tool_input":{"content":)" + text(big) + "}"),
        event(R"("tool_name":"Write","tool_input":{"content":)" + text(big) + R"(,)" + text(big) +
              ":1}"),
    };
    for (const std::string& input : cases) {
        SCOPED_TRACE(input.substr(0, 160));
        const json parsed = fullParse(input);
        ASSERT_TRUE(parsed.is_object());
        const auto whole = mw::Hook::parseEvent(input, 0, kWhole);
        ASSERT_TRUE(whole);
        EXPECT_TRUE(*whole == mw::Hook::eventFrom(parsed));
        EXPECT_EQ(mw::Hook::parseEvent(input), whole);
        EXPECT_EQ(mw::Hook::parseEvent(input, 0, kShortenAll), whole);
        // A fault in the last line of the last long text: nothing is read.
        std::string broken = input;
        broken.insert(broken.rfind("; }"), "\\q");
        EXPECT_FALSE(fullParse(broken).is_object());
        EXPECT_FALSE(mw::Hook::parseEvent(broken));
        EXPECT_FALSE(mw::Hook::parseEvent(broken, 0, kShortenAll));
    }
}

// The escape check of skipped strings, 64 bytes at a time, agrees with its
// byte-by-byte reference and with JSON's rules, wherever an escape falls
// against the blocks (runs of backslashes, escapes split across blocks).
TEST(HookInput, StringEscapesAreCheckedAsByteByByte) {
    struct Case {
        std::string body; // up to the closing quote
        bool valid;
    };
    const std::string pad(60, 'x');
    std::vector<Case> cases = {
        {"", true},
        {R"(plain text)", true},
        {R"(\" \\ \/ \b \f \n \r \t)", true},
        {R"(\u0041\u00e9\u20AC\uFFFF\u0000)", true},
        {R"(\ud83d\ude00)", true},
        {R"(\uD800\uDC00\uDBFF\uDFFF)", true},
        {R"(\\\\\\\")", true},
        {R"(\q)", false},
        {R"(\x41)", false},
        {R"(\U0041)", false},
        {R"(\u004)", false},
        {R"(\u00g1)", false},
        {R"(\ud800)", false},
        {R"(\ud800x)", false},
        {R"(\ud800\n)", false},
        {R"(\ud800\u0041)", false},
        {R"(\ud800\ud800)", false},
        {R"(\udc00)", false},
        {R"(\ude00\ud83d)", false},
        {"\\\xc3\xa9", false},
        {"\\ ", false},
        {"\\\t", false},
        {"ends in a backslash \\", false},
        {R"(\u00e)", false},
        {R"(\ud83d\ude0)", false},
    };
    // Each case again with its escapes across a block's edge.
    for (std::size_t i = 0, n = cases.size(); i < n; ++i)
        for (std::size_t shift : {1, 3, 5, 6, 10, 58, 62, 63})
            cases.push_back({pad.substr(0, shift) + cases[i].body, cases[i].valid});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // As in a text: the closing quote and more after the body.
        const std::string text = c.body + "\" tail" + std::string(64, ' ');
        const std::string_view body(text.data(), c.body.size());
        EXPECT_EQ(mw::JsonInput::escapesValid(body), c.valid);
        EXPECT_EQ(mw::JsonInput::escapesValidByBytes(body), c.valid);
        // Where the string ends, found from its start (a valid body has no
        // control character and no quote that ends it early).
        const char* end = text.data() + text.size() - 64;
        const char* closing = c.valid ? text.data() + c.body.size() : nullptr;
        EXPECT_EQ(mw::JsonInput::stringEnd(text.data(), end), closing);
        EXPECT_EQ(mw::JsonInput::stringEndByBytes(text.data(), end), closing);
    }
    // Strings from a few characters that matter, of every length.
    std::mt19937 random(7);
    const std::string alphabet = R"(\\\\"uudD8cCe0aFnx)";
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 200, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        const std::size_t size = text.size();
        text += '"' + std::string(64, ' ');
        const std::string_view body(text.data(), size);
        ASSERT_EQ(mw::JsonInput::escapesValid(body), mw::JsonInput::escapesValidByBytes(body))
            << body;
        const char* end = text.data() + size + 1;
        ASSERT_EQ(mw::JsonInput::stringEnd(text.data(), end),
                  mw::JsonInput::stringEndByBytes(text.data(), end))
            << body;
    }
}

// Where a string ends, 64 bytes at a time: at its first quote that no
// backslash escapes, unless a control character, a bad escape or the end of
// the text comes first, wherever those fall against the blocks.
TEST(HookInput, StringEndsAreFoundAsByteByByte) {
    struct Case {
        std::string text; // from after the opening quote to the text's end
        std::optional<std::size_t> end;
    };
    std::vector<Case> cases = {
        {"\"", 0},
        {"abc\"def\"", 3},
        {R"(a\"b")", 4},
        {R"(a\\"b")", 3},
        {R"(a\\\"b")", 6},
        {"a\\u0022\"", 7},
        {"unterminated", std::nullopt},
        {"ends in a backslash \\", std::nullopt},
        {"escaped quote at the end \\\"", std::nullopt},
        {"tab\tbefore\"", std::nullopt},
        {"line\nbreak\"", std::nullopt},
        {std::string("nul\0\"", 5), std::nullopt},
        {"\x1f\"", std::nullopt},
        {"\x7f\"", 1},
        {"after the end\" \t", 13},
        {"bad escape \\q \"", std::nullopt},
        {"\\u12\"", std::nullopt},
        {"\\ud800\"", std::nullopt},
        {"\\ud800\\\"\"", std::nullopt},
        {"\xc3\xa9\xe2\x80\xa6\"", 5},
    };
    const std::string pad(64, 'x');
    for (std::size_t i = 0, n = cases.size(); i < n; ++i)
        for (std::size_t shift : {1, 5, 31, 32, 58, 62, 63, 64, 127})
            cases.push_back({pad.substr(0, shift % 64) + (shift >= 64 ? pad : "") + cases[i].text,
                             cases[i].end ? std::optional(*cases[i].end + shift) : std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.text).dump(-1, ' ', false, json::error_handler_t::replace));
        // Bytes past the text's end that would end the string: never read as its.
        const std::string text = c.text + std::string(64, '"');
        const char* end = text.data() + c.text.size();
        const char* expected = c.end ? text.data() + *c.end : nullptr;
        EXPECT_EQ(mw::JsonInput::stringEnd(text.data(), end), expected);
        EXPECT_EQ(mw::JsonInput::stringEndByBytes(text.data(), end), expected);
    }
}

namespace {

// The places a test's needs were asked about ("depth, name or value, the
// names" each), and what they answer: a name its first four bytes, a string
// under a member named "keep" whole, one named "five" its first five bytes,
// any other nothing.
std::vector<std::string> asked;

std::size_t testNeeds(const mw::JsonInput::StringPlace& at, std::string_view) {
    const int named = std::min(at.depth, mw::JsonInput::kNamedLevels);
    std::string place = std::to_string(at.depth) + (at.name ? "n" : "v");
    for (int i = 0; i < named; ++i)
        place += at.names[i].data() ? "/" + std::string(at.names[i]) : std::string("/[]");
    asked.push_back(place);
    const std::string_view last = named ? at.names[named - 1] : std::string_view();
    if (at.name) return 4;
    return last == "keep" ? mw::JsonInput::kWhole : last == "five" ? 5 : 0;
}

std::string places() {
    std::string out;
    for (const auto& place : asked)
        out += place + " ";
    return out;
}

} // namespace

// A text shortened for its reader: each long string it needs less of keeps a
// beginning that holds what it needs and is valid by itself, the rest of the
// text as it was; the reader is told where each string lies; a long string
// with any fault makes the text invalid, one kept whole is left to the parse.
TEST(JsonShortening, LongStringsKeepWhatTheirReaderNeeds) {
    using Outcome = mw::JsonInput::Shortened::Outcome;
    const mw::JsonInput::Shortening limits{.longFrom = 8};
    struct Case {
        std::string text;
        Outcome outcome;
        std::string shortened; // when shortened
        std::string places = "";
    };
    const Case cases[] = {
        {R"({"a":"0123456789","five":"0123456789","keep":"0123456789","b":"short"})",
         Outcome::shortened, R"({"a":"","five":"01234","keep":"0123456789","b":"short"})",
         "1v/a 1v/five 1v/keep "},
        // Names deeper than kNamedLevels are not told.
        {R"({"o":{"p":["0123456789",{"five":"abcdefghij"}]},"long name here":1})",
         Outcome::shortened, R"({"o":{"p":["",{"five":""}]},"long":1})",
         "3v/o/p/[] 4v/o/p/[] 1n/long name here "},
        // Beginnings never end within a character, an escape or a pair.
        {R"({"five":"abcd\u00e9xxxxx","five":"abc\ud83d\ude00xxxxx","five":"abcd\"xxxxxxx"})",
         Outcome::shortened, R"({"five":"abcd\u00e9","five":"abc\ud83d\ude00","five":"abcd\""})"},
        {"{\"five\":\"abcd\xc3\xa9xxxxxx\",\"five\":\"ab\xf0\x9f\x98\x80xxxxxx\"}",
         Outcome::shortened, "{\"five\":\"abcd\xc3\xa9\",\"five\":\"ab\xf0\x9f\x98\x80\"}"},
        // Faults in what is left out.
        {R"({"a":"0123456789\q"})", Outcome::invalid, ""},
        {R"({"a":"0123456789\ud800"})", Outcome::invalid, ""},
        {"{\"a\":\"0123456789\xc3\"}", Outcome::invalid, ""},
        {"{\"a\":\"0123456789\xed\xa0\x80\"}", Outcome::invalid, ""},
        {"{\"a\":\"0123456789\t\"}", Outcome::invalid, ""},
        {R"({"a":"0123456789)", Outcome::invalid, ""},
        {"{\"short\":\"\t\",\"b\":1}", Outcome::invalid, ""},
        {"{\"keep\":\"0123456789\xc3\"}", Outcome::whole, ""}, // its UTF-8 left to the parse
        {std::string(600, '[') + std::string(600, ']'), Outcome::invalid, ""},
        // An escaped name where names are told apart: not shortened at all.
        {R"({"\u0061":"0123456789"})", Outcome::whole, ""},
        {R"({"a":{"b":{"c":{"\u0064":"0123456789"}}}})", Outcome::shortened,
         R"({"a":{"b":{"c":{"\u0064":""}}}})"},
        // Outside strings, everything as it was, valid or not.
        {"\xef\xbb\xbf {\"a\" : \"0123456789\" , } x", Outcome::shortened,
         "\xef\xbb\xbf {\"a\" : \"\" , } x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        asked.clear();
        const auto result = mw::JsonInput::shortened(c.text, 0, testNeeds, limits);
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == Outcome::shortened) {
            EXPECT_EQ(result.text, c.shortened);
        }
        if (!c.places.empty()) {
            EXPECT_EQ(places(), c.places);
        }
    }
    // A long text met again is the text checked already, one that only
    // begins as it does is not; a text that keeps much is read whole.
    const std::string long1(70000, 'x'), long2 = long1 + "\\q";
    const std::string twice = R"({"a":")" + long1 + R"(","b":")" + long1 + "\"";
    EXPECT_EQ(mw::JsonInput::shortened(twice + "}", 0, testNeeds).text, R"({"a":"","b":""})");
    EXPECT_EQ(mw::JsonInput::shortened(twice + R"(,"c":")" + long2 + "\"}", 0, testNeeds).outcome,
              Outcome::invalid);
    std::string many = "{";
    for (int i = 0; i < 1000; ++i)
        many +=
            "\"keep\":\"" + std::string(1000, 'k') + "\",\"a\":\"" + std::string(1000, 'a') + "\",";
    many += "\"b\":1}";
    EXPECT_EQ(mw::JsonInput::shortened(many, 0, testNeeds).outcome, Outcome::whole);
}

namespace {

struct Text {
    std::string json;
    bool valid;
};

// The conformance table: JSON texts as the value of a Write's content, which
// the hook never reads, so only the check of the whole payload decides.
std::vector<Text> conformanceTable() {
    std::vector<Text> t;
    auto valid = [&](std::string text) { t.push_back({std::move(text), true}); };
    auto invalid = [&](std::string text) { t.push_back({std::move(text), false}); };
    auto str = [](const std::string& body) { return "\"" + body + "\""; };

    // Literals, containers, white space.
    for (const char* v : {"true", "false", "null", "[]", "{}", "[[]]", "[{}]", "{\"a\":{}}",
                          " [ 1 , 2 ] ", "\t{\r\n\"a\" :\t1 }\n", "[true,false,null]"})
        valid(v);
    for (const char* v : {"tru",
                          "nul",
                          "fals",
                          "True",
                          "NULL",
                          "nil",
                          "undefined",
                          "[",
                          "]",
                          "{",
                          "}",
                          "[1,]",
                          "[,1]",
                          "[1 2]",
                          "{\"a\":1,}",
                          "{,}",
                          "{\"a\"}",
                          "{\"a\" 1}",
                          "{a:1}",
                          "{'a':1}",
                          "['a']",
                          "{\"a\":1 \"b\":2}",
                          "[1]]",
                          "{\"a\":1}}",
                          "/* c */1",
                          "[1]//",
                          "",
                          " ",
                          "[\"a\"\"b\"]",
                          "1 2"})
        invalid(v);
    // Numbers at the edges of the grammar and of double.
    for (const char* v : {"0",
                          "-0",
                          "1",
                          "-1",
                          "0.0",
                          "-0.0",
                          "1e0",
                          "1E0",
                          "1e+0",
                          "1e-0",
                          "1.5e3",
                          "-1.5E-3",
                          "0.1e1",
                          "123456789012345678901234567890",
                          "-123456789012345678901234567890",
                          "1.7976931348623157e308",
                          "-1.7976931348623157e308",
                          "2.2250738585072014e-308",
                          "5e-324",
                          "1e-400",
                          "-1e-400",
                          "0e999999",
                          "0.000000000000000000001",
                          "9007199254740993",
                          "18446744073709551616",
                          "1e0000000000000000000002",
                          "0.95000000000000000000"})
        valid(v);
    for (const char* v :
         {"01",    "-01",      "00",        "+1",          "-",      ".1",      "1.",
          "1.e1",  "1e",       "1e+",       "1e-",         "--1",    "0x10",    "1_000",
          "NaN",   "Infinity", "-Infinity", "1e400",       "-1e400", "1.8e308", "1e309",
          "0.1.2", "1e1e1",    "1 .5",      "\xef\xbc\x91"})
        invalid(v);
    // Strings: every escape, and every character that is not one.
    for (const char* body : {"",
                             "plain",
                             "\\\"",
                             "\\\\",
                             "\\/",
                             "\\b",
                             "\\f",
                             "\\n",
                             "\\r",
                             "\\t",
                             "\\u0000",
                             "\\u0041",
                             "\\u00e9",
                             "\\u00E9",
                             "\\u20ac",
                             "\\uFFFF",
                             "\\uFEFF",
                             "\\ud83d\\ude00",
                             "\\uD800\\uDC00",
                             "\\uDBFF\\uDFFF",
                             "\\\\u0041",
                             "\\\\\\\\",
                             "caf\xc3\xa9",
                             "\xe2\x82\xac",
                             "\xf0\x9f\x98\x80",
                             "\xef\xbb\xbf",
                             "\x7f",
                             "a\\nb\\tc\\\"d\\\\e"})
        valid(str(body));
    for (int c = 0x20; c < 0x7f; ++c)
        if (!std::strchr("\"\\/bfnrtu", c)) invalid(str(std::string("\\") + static_cast<char>(c)));
    for (const char* body :
         {"\\", "\\u", "\\u0", "\\u00", "\\u004", "\\u004g", "\\ug041", "\\u0G41", "\\u-041",
          "\\u 041", "\\U0041", "\\x41", "\\\xc3\xa9", "\\\t"})
        invalid(str(body));
    // Surrogates in escapes: pairs only, high then low.
    for (const char* body :
         {"\\ud800", "\\udbff", "\\udc00", "\\udfff", "\\ud800x", "\\ud800\\n", "\\ud800\\u0041",
          "\\ud800\\ud800", "\\udc00\\ud800", "\\ude00\\ud83d", "\\ud83d\\u", "\\ud83d\\ude0",
          "\\ud83d\\uzzzz", "x\\ud83d", "\\ud83d\\\\ude00"})
        invalid(str(body));
    // Raw control characters in strings; outside them they are white space
    // or nothing JSON knows.
    for (int c = 0; c < 0x20; ++c) {
        invalid(str(std::string("a") + static_cast<char>(c) + "b"));
        if (c != '\t' && c != '\n' && c != '\r')
            invalid("[1," + std::string(1, static_cast<char>(c)) + "2]");
    }
    // UTF-8: invalid bytes, cut sequences, overlong forms, surrogates, past U+10FFFF.
    for (const char* bytes : {"\x80",
                              "\xbf",
                              "\xc0\x80",
                              "\xc1\xbf",
                              "\xc2",
                              "\xc2\x20",
                              "\xe0\x80\x80",
                              "\xe0\x9f\xbf",
                              "\xe2\x82",
                              "\xed\xa0\x80",
                              "\xed\xbf\xbf",
                              "\xf0\x80\x80\x80",
                              "\xf0\x8f\xbf\xbf",
                              "\xf0\x9f\x98",
                              "\xf4\x90\x80\x80",
                              "\xf5\x80\x80\x80",
                              "\xf8",
                              "\xfe",
                              "\xff",
                              "a\xc3(",
                              "\xe2\x28\xa1"}) {
        invalid(str(bytes));
        invalid(std::string("[") + bytes + "]");
    }
    for (const char* bytes :
         {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
          "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80"})
        valid(str(bytes));
    // A byte order mark stands only before the whole text, not before a value.
    invalid("\xef\xbb\xbf[1]");
    invalid("[\xef\xbb\xbf"
            "1]");
    // Duplicate keys: valid, the last counts for those who read them.
    for (const char* v : {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":{\"a\":[1,{\"a\":1,\"a\":1}]}}",
                          "{\"\":1,\"\":2}", "{\"a\\u0062\":1,\"ab\":2}"})
        valid(v);
    // Nesting: the content's value sits at depth 3, the limit is 512.
    auto nest = [](std::size_t levels, bool objects) {
        std::string open, close;
        for (std::size_t i = 0; i < levels; ++i) {
            open += objects ? "{\"k\":" : "[";
            close += objects ? "}" : "]";
        }
        return open + "0" + close;
    };
    for (const bool objects : {false, true}) {
        valid(nest(509, objects));
        valid(nest(510, objects));
        invalid(nest(511, objects));
        invalid(nest(100000, objects));
        invalid(nest(30, objects).substr(1));
        invalid(nest(30, objects) + (objects ? "}" : "]"));
    }
    // Truncation: every proper prefix of a text that uses all of the above.
    const std::string whole =
        R"({"a":[1,-2.5e-3,"x\u00e9\ud83d\ude00\n",true,false,null,{}],"b":"\""})";
    valid(whole);
    for (std::size_t n = 1; n < whole.size(); ++n)
        invalid(whole.substr(0, n));
    return t;
}

} // namespace

// The conformance table through the real hook, each text as the content of a
// Write (the hook reads only the file's name) large enough for the hook to
// leave out what it does not read before the parse: every valid text is
// recorded, every invalid one leaves the status file byte for byte as it
// was; and the table agrees with a full parse, so nothing refused before is
// accepted now, also when every string of it is one the hook leaves out.
TEST(HookInput, ConformanceTableOfSkippedContent) {
    const auto table = conformanceTable();
    ASSERT_GT(table.size(), 400u);
    mwtest::TempHome home;
    auto run = [&](const std::string& input) {
        auto r = mwtest::runMothwatch({"hook"}, home.path(), {.stdinData = input});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
    };
    run(R"({"hook_event_name":"UserPromptSubmit","session_id":"c","cwd":"/w/garden"})");
    std::size_t valid = 0;
    for (const auto& text : table) {
        SCOPED_TRACE(
            json(text.json).dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 120));
        // Large enough to be shortened first, a string text long enough to be
        // left out (plain characters after its opening quote keep it as
        // valid as it was).
        const std::string content = text.json.starts_with('"')
                                        ? "\"" + std::string(2000, 'x') + text.json.substr(1)
                                        : text.json;
        const std::string payload =
            R"({"hook_event_name":"PreToolUse","session_id":"c","cwd":"/w/garden","tool_name":"Write","tool_input":{"file_path":"/w/big.c","old_string":")" +
            std::string(20000, 'o') + R"(","content":)" + content + "}}";
        EXPECT_EQ(fullParse(payload).is_object(), text.valid) << "the table against a full parse";
        EXPECT_EQ(mw::Hook::parseEvent(payload, 0, kShortenAll).has_value(), text.valid)
            << "every string a long one";
        const std::string before = mwtest::readFile(home.statusPath());
        run(payload);
        const std::string after = mwtest::readFile(home.statusPath());
        if (!text.valid) {
            EXPECT_EQ(after, before);
            continue;
        }
        ++valid;
        auto status = mw::decodeStatus(after);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->sessions.at("c").action, "Editing big.c");
        EXPECT_NE(after, before);
        // Back to a state the next text changes again.
        run(R"({"hook_event_name":"UserPromptSubmit","session_id":"c","cwd":"/w/garden"})");
    }
    EXPECT_GT(valid, 80u) << "of " << table.size();
}
