// SPDX-License-Identifier: MIT
// `mothwatch hook` as the agent runs it: a child process under a temporary
// HOME, fed real payloads on standard input.
#include "core/Status.h"
#include "platform/posix/Files.h"
#include "platform/posix/Liveness.h"
#include "support/TestUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using json = nlohmann::json;
using mw::HUDState;

namespace {

std::string fixture(const std::string& name) {
    return mwtest::readFile(mwtest::dataDir() + "/hook-events/" + name);
}

mw::StatusFile decodedStatus(const mwtest::TempHome& home) {
    auto decoded = mw::decodeStatus(mwtest::readFile(home.statusPath()));
    EXPECT_TRUE(decoded) << mwtest::readFile(home.statusPath());
    return decoded ? *decoded : mw::StatusFile{};
}

// Runs one hook and checks the contract with the agent: silent, status 0.
void hook(const mwtest::TempHome& home, const std::string& payload) {
    auto r = mwtest::runMothwatch({"hook"}, home.path(), {.stdinData = payload});
    EXPECT_EQ(r.status, 0) << payload.substr(0, 200);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

timespec mtimeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A hook child whose standard input stays open until release(): lets a test
// start many hooks and let them go at the same moment.
struct HeldHook {
    pid_t pid = -1;
    int stdinFd = -1;
};

HeldHook startHeld(const std::string& home) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) envStore.emplace_back(*e);
    envStore.push_back("HOME=" + home);
    std::vector<char*> envp;
    for (auto& s : envStore)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = mwtest::mothwatchExe();
    std::string arg = "hook";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    HeldHook h;
    if (posix_spawn(&h.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) h.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    h.stdinFd = in[1];
    return h;
}

void writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int waitExit(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Fills the status file to about `bytes` with recent sessions besides those it holds.
void writeLargeStatus(const mwtest::TempHome& home, std::size_t bytes) {
    mw::StatusFile status = decodedStatus(home);
    const std::size_t held = status.sessions.size();
    auto fill = [&](std::size_t count) {
        for (std::size_t i = status.sessions.size(); i < count; ++i) {
            mw::Session s =
                mw::newSession("filler-" + std::to_string(i), "project", mw::nowSeconds());
            s.action = "Running a command with a long enough description";
            status.sessions[s.id] = s;
        }
    };
    fill(held + 1000);
    const std::size_t perSession = mw::encodeStatus(status).size() / status.sessions.size();
    fill(bytes / perSession);
    mwtest::writeFile(home.statusPath(), mw::encodeStatus(status));
}

} // namespace

TEST(HookProcess, RealPayloadsTakeEffect) {
    mwtest::TempHome home;
    const std::string garden = "8ed051c6-4c34-40df-81a0-4bca57d39c41";
    hook(home, fixture("UserPromptSubmit.json"));
    auto st = decodedStatus(home);
    ASSERT_EQ(st.sessions.count(garden), 1u);
    EXPECT_EQ(st.sessions.at(garden).project, "garden");
    EXPECT_EQ(st.sessions.at(garden).action, "Thinking");

    struct Step {
        const char* file;
        std::function<void(const mw::Session&)> check;
    };
    const Step steps[] = {
        {"PreToolUse-Edit.json",
         [](const mw::Session& s) { EXPECT_EQ(s.action, "Editing notes.txt"); }},
        {"PreToolUse-Read.json",
         [](const mw::Session& s) { EXPECT_EQ(s.action, "Reading notes.txt"); }},
        {"PreToolUse-Bash.json",
         [](const mw::Session& s) { EXPECT_EQ(s.action, "List files in the working directory"); }},
        {"PostToolUse-TaskCreate.json",
         [](const mw::Session& s) {
             ASSERT_TRUE(s.tasks);
             EXPECT_EQ(s.tasks->at("1").status, "pending");
             EXPECT_EQ(s.taskOrder, (std::vector<std::string>{"1"}));
             EXPECT_EQ(s.total, 1);
         }},
        {"PostToolUse-TaskUpdate.json",
         [](const mw::Session& s) {
             EXPECT_EQ(s.tasks->at("1").status, "in_progress");
             EXPECT_EQ(s.title, s.tasks->at("1").title);
         }},
        {"Notification-permission_prompt.json",
         [](const mw::Session& s) { EXPECT_EQ(s.state, HUDState::needs); }},
        {"PostToolUse-Bash.json",
         [](const mw::Session& s) { EXPECT_EQ(s.state, HUDState::working); }},
        {"Stop.json",
         [](const mw::Session& s) {
             EXPECT_EQ(s.state, HUDState::done);
             EXPECT_TRUE(s.endedAt);
             EXPECT_FALSE(s.action);
         }},
        {"Notification-idle_prompt.json",
         [](const mw::Session& s) { EXPECT_EQ(s.state, HUDState::done); }},
    };
    for (const auto& step : steps) {
        json payload = json::parse(fixture(step.file));
        payload["session_id"] = garden; // one session through the whole story
        hook(home, payload.dump());
        auto now = decodedStatus(home);
        ASSERT_EQ(now.sessions.count(garden), 1u) << step.file;
        SCOPED_TRACE(step.file);
        step.check(now.sessions.at(garden));
    }
    json end = json::parse(fixture("SessionEnd.json"));
    end["session_id"] = garden;
    hook(home, end.dump());
    EXPECT_EQ(decodedStatus(home).sessions.count(garden), 0u);
}

// The whole recorded run, in the order the agent started its hooks.
TEST(HookProcess, RecordedRunEndsInThePredictedState) {
    mwtest::TempHome home;
    std::ifstream in(mwtest::dataDir() + "/hook-events/sequence-todowrite.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    ASSERT_GT(lines.size(), 2u);
    ASSERT_EQ(json::parse(lines.back())["hook_event_name"], "SessionEnd");
    const std::string id = json::parse(lines.front())["session_id"];
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        hook(home, lines[i]);
        if (json::parse(lines[i])["tool_name"] == "TodoWrite" &&
            json::parse(lines[i])["hook_event_name"] == "PostToolUse" && i < 6) {
            const mw::Session s = decodedStatus(home).sessions.at(id);
            EXPECT_EQ(s.title, "Inspecting the project");
            EXPECT_EQ(s.done, 0);
            EXPECT_EQ(s.total, 3);
        }
    }
    auto st = decodedStatus(home);
    ASSERT_EQ(st.sessions.size(), 1u);
    const mw::Session& s = st.sessions.at(id);
    EXPECT_EQ(s.project, "garden");
    EXPECT_EQ(s.state, HUDState::done);
    EXPECT_EQ(s.done, 3);
    EXPECT_EQ(s.total, 3);
    EXPECT_FALSE(s.title);
    EXPECT_FALSE(s.action);
    EXPECT_FALSE(s.message);
    EXPECT_FALSE(s.tasks);
    ASSERT_TRUE(s.endedAt);
    EXPECT_GT(*s.endedAt, s.startedAt);
    EXPECT_EQ(*s.endedAt, s.updatedAt);
    hook(home, lines.back());
    EXPECT_TRUE(decodedStatus(home).sessions.empty());
}

namespace {

std::vector<std::string> sequence(const std::string& name) {
    std::ifstream in(mwtest::dataDir() + "/hook-events/sequence-" + name + ".jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Runs one hook as the agent does: the test's process names itself in
// CLAUDE_PID and is the hook's parent.
void hookFromHere(const mwtest::TempHome& home, const std::string& payload) {
    auto r = mwtest::runMothwatch(
        {"hook"}, home.path(),
        {.stdinData = payload, .env = {{"CLAUDE_PID", std::to_string(getpid())}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

} // namespace

// Whole recorded runs where the agent waits for the user, is stopped with Esc
// or fails on API errors: the session after each event, as the pill shows it.
TEST(HookProcess, RecordedWaitsStopsAndFailures) {
    struct After {
        HUDState state;
        std::optional<std::string> message;
        bool ended; // the run is over: endedAt set
        bool stopped = false;
    };
    const auto working = After{HUDState::working, std::nullopt, false};
    const auto done = After{HUDState::done, std::nullopt, true};
    const auto needs = [](std::string message) { return After{HUDState::needs, message, false}; };
    const auto failed = [](std::string message) { return After{HUDState::needs, message, true}; };
    // The state after each event from the first prompt to the last event
    // before SessionEnd.
    const std::vector<std::pair<std::string, std::vector<After>>> runs = {
        {"permission",
         {working, working, needs("Claude needs your permission to use Bash"),
          needs("Claude needs your permission to use Bash"), working, done}},
        {"question",
         {working, working, needs("Claude has a question for you"),
          needs("Claude has a question for you"), working, done}},
        {"plan",
         {working, working, needs("Claude's plan is ready for review"),
          needs("Claude's plan is ready for review"), working, done}},
        {"interrupt", {working, working, After{HUDState::done, std::nullopt, true, true}}},
        {"kill-mid-tool", {working, working}},
        {"api-error",
         {working, failed("Prompt is too long \u00b7 the request is ~210000 tokens (limit 2\u2026"),
          working, failed("API Error: Request rejected (429) \u00b7 Number of request token\u2026"),
          working, failed("API Error: Repeated 529 Overloaded errors. The API is at ca\u2026"),
          working, failed("Invalid API key \u00b7 Fix external API key"), working, done}},
    };
    const auto agent = mw::Liveness::identify(getpid());
    ASSERT_TRUE(agent);
    for (const auto& [name, expected] : runs) {
        SCOPED_TRACE(name);
        mwtest::TempHome home;
        const auto lines = sequence(name);
        ASSERT_FALSE(lines.empty());
        const std::string id = json::parse(lines.front())["session_id"];
        std::size_t step = 0;
        for (const auto& line : lines) {
            const std::string event = json::parse(line)["hook_event_name"];
            hookFromHere(home, line);
            if (event == "SessionStart") continue;
            if (event == "SessionEnd") {
                EXPECT_TRUE(decodedStatus(home).sessions.empty());
                continue;
            }
            ASSERT_LT(step, expected.size()) << event;
            const After& want = expected[step++];
            SCOPED_TRACE(event + " (" + std::to_string(step) + ")");
            const mw::Session s = decodedStatus(home).sessions.at(id);
            EXPECT_EQ(s.state, want.state);
            EXPECT_EQ(s.message, want.message);
            EXPECT_EQ(s.stopped, want.stopped);
            EXPECT_EQ(s.endedAt.has_value(), want.ended);
            EXPECT_EQ(s.pid, agent->pid);
            EXPECT_EQ(s.pidStart, agent->start);
            EXPECT_EQ(s.pidNs, agent->ns);
        }
        EXPECT_EQ(step, expected.size());
    }
}

// Whole recorded runs with background work and with names: a turn that
// leaves a background command or subagent running keeps the run going, with
// what it waits for as the phrase (the subagent's tools leave it alone), and
// the agent's own turn after the work belongs to that run; one finish in
// all. The name the user gave stays with the session.
TEST(HookProcess, RecordedBackgroundWorkAndNames) {
    struct After {
        HUDState state;
        std::optional<std::string> action;
        std::optional<std::string> name = std::nullopt;
    };
    const auto working = [](std::string action) { return After{HUDState::working, action}; };
    const auto done = After{HUDState::done, std::nullopt};
    const std::string shell = "Waiting for Run slow job in background";
    const std::string helper = "Waiting for Check the notes";
    // The state after each event that has an effect, from the first prompt on.
    const std::vector<std::pair<std::string, std::vector<After>>> runs = {
        {"background-command",
         {working("Thinking"), working("Run slow job in background"),
          working("Run slow job in background"), working(shell), working("Thinking"), done}},
        {"background-agent",
         {working("Thinking"), working("Running a subagent"), working("Running a subagent"),
          working(helper), working(helper), working(helper), working(helper), working(helper),
          working("Thinking"), done}},
        {"rename",
         {{HUDState::working, "Thinking", "Garden beds"},
          {HUDState::done, std::nullopt, "Garden beds"},
          {HUDState::working, "Thinking", "Water the beans"},
          {HUDState::done, std::nullopt, "Water the beans"}}},
        {"ai-title",
         {working("Thinking"), working("Check the login flow"), working("Check the login flow"),
          done}},
    };
    for (const auto& [name, expected] : runs) {
        SCOPED_TRACE(name);
        mwtest::TempHome home;
        const auto lines = sequence(name);
        ASSERT_FALSE(lines.empty());
        const std::string id = json::parse(lines.front())["session_id"];
        const std::string transcript = json::parse(lines.front())["transcript_path"];
        std::size_t step = 0;
        std::optional<double> startedAt;
        for (const auto& line : lines) {
            const std::string event = json::parse(line)["hook_event_name"];
            hook(home, line);
            if (event == "SessionEnd") {
                EXPECT_TRUE(decodedStatus(home).sessions.empty());
                continue;
            }
            const auto sessions = decodedStatus(home).sessions;
            if (event == "SessionStart" || event.starts_with("Subagent")) {
                // Not the hook's events: they change nothing.
                ASSERT_EQ(sessions.size(), step == 0 ? 0u : 1u) << event;
                continue;
            }
            ASSERT_LT(step, expected.size()) << event;
            const After& want = expected[step++];
            SCOPED_TRACE(event + " (" + std::to_string(step) + ")");
            const mw::Session s = sessions.at(id);
            EXPECT_EQ(s.state, want.state);
            EXPECT_EQ(s.action, want.action);
            EXPECT_EQ(s.name, want.name);
            EXPECT_EQ(s.transcript, transcript);
            EXPECT_EQ(s.endedAt.has_value(), s.state == HUDState::done);
            if (s.action && s.action->starts_with("Waiting for")) {
                EXPECT_GT(s.background, 0);
            }
            if (s.state == HUDState::done) {
                EXPECT_EQ(s.background, 0);
            }
            // One run from the first prompt to the finish, unless the user prompts again.
            const bool usersPrompt =
                event == "UserPromptSubmit" &&
                !json::parse(line)["prompt"].get<std::string>().starts_with("<task-notification>");
            if (!startedAt || usersPrompt) startedAt = s.startedAt;
            EXPECT_EQ(s.startedAt, *startedAt);
        }
        EXPECT_EQ(step, expected.size());
    }
}

// CLAUDE_PID names the agent, whose process started the hook. Anything else
// there (not a pid, no such process, a process beside the hook, another
// user's) records no process: the session behaves as one of an agent that
// does not say, and the hook stays silent.
TEST(HookProcess, TheAgentsPidIsTakenOnlyWhenItIsTheHooksAncestor) {
    pid_t sibling = fork();
    if (sibling == 0) {
        pause();
        _exit(0);
    }
    pid_t otherUser = -1;
    if (geteuid() == 0) {
        otherUser = fork();
        if (otherUser == 0) {
            if (setgid(65534) == 0 && setuid(65534) == 0) pause();
            _exit(0);
        }
    }
    const auto self = mw::Liveness::identify(getpid());
    const auto parent = mw::Liveness::identify(getppid());
    ASSERT_TRUE(self && parent);
    struct Case {
        std::string pid;
        std::optional<mw::Liveness::ProcessId> recorded;
    };
    std::vector<Case> cases = {
        {std::to_string(getpid()), self},
        {std::to_string(getppid()), parent}, // through another generation
        {"\x01unset", std::nullopt},
        {"", std::nullopt},
        {"claude", std::nullopt},
        {"0", std::nullopt},
        {"-" + std::to_string(getpid()), std::nullopt},
        {std::to_string(getpid()) + " ", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2147483647", std::nullopt},
        {std::to_string(sibling), std::nullopt},
    };
    if (otherUser > 0) cases.push_back({std::to_string(otherUser), std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE("CLAUDE_PID=" + c.pid);
        mwtest::TempHome home;
        auto r = mwtest::runMothwatch(
            {"hook"}, home.path(),
            {.stdinData = fixture("UserPromptSubmit.json"), .env = {{"CLAUDE_PID", c.pid}}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        const mw::Session s =
            decodedStatus(home).sessions.at("8ed051c6-4c34-40df-81a0-4bca57d39c41");
        EXPECT_EQ(s.pid, c.recorded ? std::optional(c.recorded->pid) : std::nullopt);
        EXPECT_EQ(s.pidStart, c.recorded ? std::optional(c.recorded->start) : std::nullopt);
        EXPECT_EQ(s.pidNs, c.recorded ? std::optional(c.recorded->ns) : std::nullopt);
        EXPECT_EQ(s.action, "Thinking");
    }
    for (pid_t child : {sibling, otherUser}) {
        if (child <= 0) continue;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

// Where the agent runs comes from the environment it gives every hook: each
// event records the place of the agent that sent it, a value too long to be
// a real one, or that is not UTF-8, is left out rather than cut or mended, and an agent whose
// environment names nothing leaves no place.
TEST(HookProcess, RecordsWhereTheAgentRuns) {
    mwtest::TempHome home;
    const std::string id = "8ed051c6-4c34-40df-81a0-4bca57d39c41";
    auto hookWith = [&](const std::map<std::string, std::string>& env) {
        auto r = mwtest::runMothwatch({"hook"}, home.path(),
                                      {.stdinData = fixture("PreToolUse-Bash.json"), .env = env});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        return decodedStatus(home).sessions.at(id).place;
    };
    using P = mw::Place;
    const std::string longPath = "unix:/tmp/" + std::string(P::kMaxBytes, 'k');
    auto place = hookWith({{"TMUX", "/tmp/tmux-0/default,812,0"},
                           {"TMUX_PANE", "%3"},
                           {"WINDOWID", "4194317"},
                           {"DISPLAY", ":7"},
                           {"TERM_PROGRAM", "tmux"},
                           {"GNOME_TERMINAL_SCREEN", "/org/gnome/Terminal/screen/\xff"},
                           {"SSH_CONNECTION", "192.0.2.1 50022 192.0.2.9 22"},
                           {"KITTY_WINDOW_ID", "1"},
                           {"KITTY_LISTEN_ON", longPath},
                           {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(place);
    EXPECT_EQ((*place)[P::tmux], "/tmp/tmux-0/default,812,0");
    EXPECT_EQ((*place)[P::tmuxPane], "%3");
    EXPECT_EQ((*place)[P::windowId], "4194317");
    EXPECT_EQ((*place)[P::display], ":7");
    EXPECT_EQ((*place)[P::termProgram], "tmux");
    EXPECT_EQ((*place)[P::sshConnection], "192.0.2.1 50022 192.0.2.9 22");
    EXPECT_EQ((*place)[P::kittyWindowId], "1");
    EXPECT_EQ((*place)[P::kittyListenOn], "") << "a cut socket name would name another";
    EXPECT_EQ((*place)[P::gnomeTerminalScreen], "") << "nor would a mended one";
    EXPECT_EQ((*place)[P::waylandDisplay], "");
    EXPECT_EQ((*place)[P::swaySock], "");

    // The same session resumed in another terminal: its place now.
    place = hookWith(
        {{"SWAYSOCK", "/run/user/1000/sway-ipc.1000.77.sock"}, {"WAYLAND_DISPLAY", "wayland-1"}});
    ASSERT_TRUE(place);
    EXPECT_EQ((*place)[P::tmuxPane], "");
    EXPECT_EQ((*place)[P::swaySock], "/run/user/1000/sway-ipc.1000.77.sock");

    EXPECT_FALSE(hookWith({}));
}

// Input the agent should never send, or that an attacker might: the hook stays
// silent, exits 0 and the status file stays decodable.
TEST(HookProcess, BadInputNeverBreaksTheFile) {
    std::string deepArray(100000, '[');
    deepArray += std::string(100000, ']');
    const std::string deepResponse =
        R"({"hook_event_name":"PostToolUse","session_id":"deep","tool_name":"TaskCreate","tool_response":)" +
        deepArray + "}";
    const std::string deepId =
        R"({"hook_event_name":"PostToolUse","session_id":"deep","tool_name":"TaskCreate","tool_response":{"id":)" +
        deepArray + "}}";
    std::string deepObject;
    for (int i = 0; i < 100000; ++i)
        deepObject += "{\"a\":";
    deepObject += "1" + std::string(100000, '}');
    const std::string big = std::string(50 * 1024 * 1024, 'a');
    const std::string bigWrite =
        R"({"hook_event_name":"PreToolUse","session_id":"big","tool_name":"Write","tool_input":{"file_path":"/w/big.txt","content":")" +
        big + "\"}}";
    struct Case {
        const char* name;
        std::string input;
        bool touches; // a JSON object: the update runs
    };
    const Case cases[] = {
        {"empty", "", false},
        {"not JSON", "hello, world", false},
        {"truncated object", R"({"hook_event_name":"Stop","session_id":"x")", false},
        {"array", R"([{"hook_event_name":"Stop"}])", false},
        {"string", R"("Stop")", false},
        {"deep array", deepArray, false},
        {"deep object", deepObject, false},
        {"deep response", deepResponse, false},
        {"deep id", deepId, false},
        {"50 MB of text", big, false},
        {"50 MB Write", bigWrite, true},
        {"invalid UTF-8", "{\"hook_event_name\":\"Stop\",\"session_id\":\"\xff\xfe\"}", false},
        {"NUL byte", std::string("{\"hook_event_name\":\"Stop\"}\0x", 28), false},
        {"wrong types",
         R"({"hook_event_name":"PreToolUse","session_id":["x"],"cwd":7,"tool_name":{},"tool_input":"x"})",
         true},
        {"wrong task types",
         R"({"hook_event_name":"PostToolUse","session_id":"t","tool_name":"TodoWrite","tool_input":{"todos":[{"status":1,"activeForm":[]}, 3]}})",
         true},
        {"unknown event", R"({"hook_event_name":"PostToolBatch","session_id":"u"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mwtest::TempHome fresh;
        hook(fresh, c.input);
        EXPECT_EQ(mwtest::fileExists(fresh.mothwatchDir()), c.touches);

        mwtest::TempHome home;
        hook(home, fixture("UserPromptSubmit.json"));
        const timespec before = mtimeOf(home.statusPath());
        const std::string bytesBefore = mwtest::readFile(home.statusPath());
        hook(home, c.input);
        auto st = decodedStatus(home);
        EXPECT_TRUE(st.sessions.count("8ed051c6-4c34-40df-81a0-4bca57d39c41"));
        if (!c.touches) {
            EXPECT_TRUE(sameTime(before, mtimeOf(home.statusPath())));
            EXPECT_EQ(mwtest::readFile(home.statusPath()), bytesBefore);
        }
    }
}

namespace {

// `levels` arrays and objects, one inside the other (objects at odd levels
// when `mixed`), around a 1.
std::string nested(std::size_t levels, bool mixed) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        const bool object = mixed && i % 2;
        open += object ? "{\"k\":" : "[";
        close += object ? '}' : ']';
    }
    std::reverse(close.begin(), close.end());
    return open + "1" + close;
}

} // namespace

// Nesting deeper than 512 arrays and objects, counted from the top, makes a
// status file or a payload invalid wherever it hides (a member nobody reads,
// a session's, a task's); 512 levels are fine. 16 MB of nesting cost no
// memory per level: the hook and `mothwatch status` get through such a file
// within a 256 MB address space (the file is replaced, as any invalid one).
TEST(HookProcess, NestingPastTheLimitIsInvalidAtAnyDepthAndSize) {
    const double now = mw::nowSeconds();
    auto statusWith = [&](const std::string& where, const std::string& value) {
        mw::StatusFile status;
        mw::Session s = mw::newSession("a", "garden", now);
        s.tasks.emplace();
        (*s.tasks)["1"] = {"Check", "pending"};
        status.sessions["a"] = s;
        std::string text = mw::encodeStatus(status);
        const std::string member = "\"x\":" + value;
        if (where == "top") return text.insert(text.size() - 1, "," + member);
        if (where == "session") return text.insert(text.find("\"done\""), member + ",");
        return text.insert(text.find("\"status\""), member + ","); // a task's
    };
    const std::size_t limit = 512;
    const std::size_t big = (16 << 20) / 2 - 1000; // levels of a 16 MB file
    struct Case {
        const char* what;
        std::string where;
        std::size_t levels; // of the member's value
        bool mixed;
        bool valid;
    };
    // The value sits at depth 2 at the top, 4 in a session, 6 in a task.
    const Case cases[] = {
        {"arrays at the limit", "top", limit - 1, false, true},
        {"arrays past the limit", "top", limit, false, false},
        {"objects and arrays at the limit in a session", "session", limit - 3, true, true},
        {"objects and arrays past the limit in a session", "session", limit - 2, true, false},
        {"past the limit in a task", "task", limit - 4, true, false},
        {"16 MB of arrays", "top", big, false, false},
        {"16 MB of objects and arrays", "top", big / 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempHome home;
        std::filesystem::create_directories(home.mothwatchDir());
        const std::string file = statusWith(c.where, nested(c.levels, c.mixed));
        ASSERT_LE(file.size(), mw::Files::kDataFileLimit);
        mwtest::writeFile(home.statusPath(), file);
        // Within a bounded address space, unless the sanitizers need theirs.
        auto bounded = [&](const std::string& args, const std::string& input) {
#ifdef MW_SANITIZED
            const std::string limitSpace;
#else
            const std::string limitSpace = "ulimit -v 262144; ";
#endif
            return mwtest::run(
                {"sh", "-c", limitSpace + "exec \"$0\" " + args, mwtest::mothwatchExe()},
                {.stdinData = input, .env = {{"HOME", home.path()}}});
        };
        auto shown = bounded("status", "");
        EXPECT_EQ(shown.status, 0) << shown.err;
        auto line = mw::decodeStatusLine(shown.out.substr(0, shown.out.find('\n')));
        ASSERT_TRUE(line) << shown.out.substr(0, 200);
        EXPECT_EQ(line->status.sessions.count("a"), c.valid ? 1u : 0u);

        json other = json::parse(fixture("Stop.json"));
        other["session_id"] = "other";
        auto r = bounded("hook", other.dump());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        auto status = decodedStatus(home);
        EXPECT_EQ(status.sessions.count("other"), 1u) << "the event was not recorded";
        EXPECT_EQ(status.sessions.count("a"), c.valid ? 1u : 0u);
    }

    // A payload: its tool_input's members sit at depth 3.
    for (const bool mixed : {false, true}) {
        for (const std::size_t levels : {limit - 2, limit - 1, big}) {
            SCOPED_TRACE(std::to_string(levels) + (mixed ? " levels, mixed" : " levels"));
            mwtest::TempHome home;
            const std::string write =
                R"({"hook_event_name":"PreToolUse","session_id":"w","cwd":"/w/garden","tool_name":"Write","tool_input":{"file_path":"/w/a.txt","content":)" +
                nested(levels, mixed) + "}}";
            hook(home, write);
            EXPECT_EQ(mwtest::fileExists(home.statusPath()), levels < limit - 1);
        }
    }
}

namespace {

// A session whose task list is full: 1000 tasks whose titles are at the
// hook's cap in bytes (100 characters of 32 bytes), updated `age` seconds ago.
mw::Session fullSession(const std::string& id, mw::HUDState state, double age) {
    mw::Session s = mw::newSession(id, "garden", mw::nowSeconds() - age - 60);
    s.state = state;
    s.updatedAt = mw::nowSeconds() - age;
    s.tasks.emplace();
    s.taskOrder.emplace();
    for (int i = 0; i < 1000; ++i) {
        const std::string task = std::to_string(i);
        (*s.tasks)[task] = {std::string(3200, static_cast<char>('a' + i % 26)), "pending"};
        s.taskOrder->push_back(task);
    }
    mw::recount(s);
    return s;
}

std::size_t logLines(const mwtest::TempHome& home, const std::string& containing) {
    const std::string log = mwtest::readFile(home.mothwatchDir() + "/mothwatch.log");
    std::size_t n = 0;
    for (auto at = log.find(containing); at != std::string::npos; at = log.find(containing, at + 1))
        ++n;
    return n;
}

} // namespace

// Texts are capped but the file is not: five full task lists come to 16 MB,
// the most any reader takes. An event that would make the file larger makes
// room instead: the oldest finished sessions go first, then the oldest tasks
// of the largest session; every other session stays, the file stays
// readable, and one line in the log says what went.
TEST(HookProcess, AFileAtTheReadersLimitMakesRoomAndSaysSo) {
    struct Case {
        const char* what;
        std::vector<mw::Session> sessions; // the file before the event
        std::vector<std::string> gone;     // sessions the event's room takes
        std::string trimmed;               // the session that loses tasks, if any
    };
    using S = mw::HUDState;
    const Case cases[] = {
        {"the oldest finished session goes",
         {fullSession("done-old", S::done, 3000), fullSession("done-new", S::done, 2000),
          fullSession("work-old", S::working, 4000), fullSession("needs", S::needs, 100),
          fullSession("work-new", S::working, 10)},
         {"done-old"},
         ""},
        {"no finished session: the largest loses its oldest tasks",
         {fullSession("a", S::working, 300), fullSession("b", S::needs, 200),
          fullSession("c", S::working, 100), fullSession("d", S::working, 50),
          fullSession("e", S::working, 10)},
         {},
         "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempHome home;
        std::filesystem::create_directories(home.mothwatchDir());
        mw::StatusFile file;
        for (const auto& s : c.sessions)
            file.sessions[s.id] = s;
        if (!c.trimmed.empty()) {
            // One session larger than the others.
            mw::Session& larger = file.sessions.at(c.trimmed);
            for (auto& [id, task] : *larger.tasks)
                task.title += std::string(400, 'z');
        }
        // Filled to just below the limit: the event's new session passes it.
        std::string bytes = mw::encodeStatus(file);
        ASSERT_LT(bytes.size(), mw::Files::kDataFileLimit);
        mw::Session& filler = file.sessions.at(c.sessions.back().id);
        filler.title = std::string(mw::Files::kDataFileLimit - bytes.size() - 100, 'f');
        bytes = mw::encodeStatus(file);
        ASSERT_LE(bytes.size(), mw::Files::kDataFileLimit);
        ASSERT_GT(bytes.size(), mw::Files::kDataFileLimit - 200);
        mwtest::writeFile(home.statusPath(), bytes);

        json event = json::parse(fixture("PostToolUse-TaskCreate.json"));
        event["session_id"] = "event";
        event["tool_input"]["activeForm"] = std::string(3200, 'x');
        hook(home, event.dump());
        const std::string written = mwtest::readFile(home.statusPath());
        EXPECT_LE(written.size(), mw::Files::kDataFileLimit);
        auto status = decodedStatus(home);
        ASSERT_TRUE(status.sessions.count("event")) << "the event was not recorded";
        EXPECT_EQ(status.sessions.at("event").total, 1);
        for (const auto& s : c.sessions) {
            const bool gone = std::count(c.gone.begin(), c.gone.end(), s.id) > 0;
            EXPECT_EQ(status.sessions.count(s.id), gone ? 0u : 1u) << s.id;
            if (gone || !status.sessions.count(s.id)) continue;
            const mw::Session& kept = status.sessions.at(s.id);
            if (s.id == c.trimmed) {
                // Its oldest tasks went, its newest stayed, and it still adds up.
                ASSERT_TRUE(kept.tasks && kept.taskOrder);
                EXPECT_LT(kept.tasks->size(), 1000u);
                EXPECT_EQ(kept.tasks->count("0"), 0u);
                EXPECT_EQ(kept.tasks->count("999"), 1u);
                EXPECT_EQ(kept.taskOrder->size(), kept.tasks->size());
                EXPECT_EQ(kept.total, static_cast<std::int64_t>(kept.tasks->size()));
            } else {
                EXPECT_EQ(kept.tasks->size(), 1000u) << s.id;
            }
        }
        EXPECT_EQ(logLines(home, "16 MB"), 1u)
            << mwtest::readFile(home.mothwatchDir() + "/mothwatch.log");

        // The next event reads the file and keeps all that is in it.
        hook(home, fixture("UserPromptSubmit.json"));
        auto next = decodedStatus(home);
        EXPECT_EQ(next.sessions.size(), status.sessions.size() + 1);
        EXPECT_LE(mwtest::readFile(home.statusPath()).size(), mw::Files::kDataFileLimit);
    }
}

TEST(HookProcess, LargePayloadIsRecorded) {
    mwtest::TempHome home;
    json p = json::parse(fixture("PreToolUse-Edit.json"));
    p["tool_input"]["new_string"] = std::string(8 * 1024 * 1024, 'z');
    hook(home, p.dump());
    auto st = decodedStatus(home);
    ASSERT_EQ(st.sessions.size(), 1u);
    EXPECT_EQ(st.sessions.begin()->second.action, "Editing notes.txt");
}

namespace {

// The event of task `task` created in the session "session-<session>".
std::string taskCreated(int session, int task) {
    return json{{"hook_event_name", "PostToolUse"},
                {"session_id", "session-" + std::to_string(session)},
                {"cwd", "/w/project-" + std::to_string(session)},
                {"tool_name", "TaskCreate"},
                {"tool_input", {{"subject", "Task " + std::to_string(task)}}},
                {"tool_response", {{"task", {{"id", std::to_string(task)}}}}}}
        .dump();
}

} // namespace

// 500 hooks for 25 sessions, let go together: every event is recorded or, when
// it waited the whole lock wait, logged as not recorded (never lost without a
// word); the release build records all of them. A reader polling the file
// without a lock never sees a partial or broken file.
TEST(HookProcess, ConcurrentHooksLoseNothing) {
    mwtest::TempHome home;
    constexpr int kSessions = 25, kPerSession = 20;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, broken{0};
    std::thread reader([&] {
        while (!stop) {
            auto bytes = mw::Files::readFile(home.statusPath());
            if (!bytes) continue; // not written yet
            ++reads;
            if (!mw::decodeStatus(*bytes)) ++broken;
        }
    });
    std::vector<std::pair<HeldHook, std::string>> hooks;
    for (int k = 0; k < kPerSession; ++k) {
        for (int s = 0; s < kSessions; ++s) {
            const std::string p = taskCreated(s, k);
            HeldHook h = startHeld(home.path());
            ASSERT_GT(h.pid, 0);
            hooks.emplace_back(h, p);
        }
    }
    for (auto& [h, payload] : hooks)
        writeAll(h.stdinFd, payload);
    for (auto& [h, payload] : hooks)
        close(h.stdinFd); // all go now
    int failures = 0;
    for (auto& [h, payload] : hooks)
        failures += waitExit(h.pid) != 0;
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";

    const std::string log = mwtest::readFile(home.mothwatchDir() + "/mothwatch.log");
    std::size_t dropped = 0;
    for (auto at = log.find("this change is not recorded"); at != std::string::npos;
         at = log.find("this change is not recorded", at + 1))
        ++dropped;
    std::size_t recorded = 0;
    auto st = decodedStatus(home);
    for (const auto& [id, s] : st.sessions) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(s.tasks);
        ASSERT_TRUE(s.taskOrder);
        EXPECT_EQ(s.taskOrder->size(), s.tasks->size());
        EXPECT_EQ(s.total, static_cast<std::int64_t>(s.tasks->size()));
        recorded += s.tasks->size();
    }
    EXPECT_EQ(recorded + dropped, static_cast<std::size_t>(kSessions * kPerSession));
#ifndef MW_SANITIZED
    // At full speed the queue is far shorter than the lock wait.
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(st.sessions.size(), static_cast<size_t>(kSessions));
#endif
}

namespace {

// Whether a process waits for a flock (its event in line for the lock).
bool waitsForALock(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string syscall = mwtest::readFile(base + "/syscall");
#if defined(__x86_64__)
    if (syscall.rfind("73 ", 0) == 0) return true; // flock
#endif
    return mwtest::readFile(base + "/wchan").find("lock") != std::string::npos;
}

} // namespace

// Events of one session that come while the lock is held elsewhere are
// recorded in the order they came, however long the holder takes: 500 of
// them, 25 sessions' tasks in 20 rounds, each round let go once the one
// before waits for the lock; the holder is slower than the lock wait. None
// is lost and each session's task order is the order of its events.
TEST(HookProcess, EventsThatWaitForTheLockAreRecordedInTheOrderTheyCame) {
    mwtest::TempHome home;
    hook(home, fixture("UserPromptSubmit.json"));
    const int holder = open((home.mothwatchDir() + "/status.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    constexpr int kSessions = 25, kRounds = 20;
    std::vector<pid_t> hooks;
    for (int k = 0; k < kRounds; ++k) {
        std::vector<pid_t> round;
        for (int s = 0; s < kSessions; ++s) {
            const std::string p = taskCreated(s, k);
            HeldHook h = startHeld(home.path());
            ASSERT_GT(h.pid, 0);
            writeAll(h.stdinFd, p);
            close(h.stdinFd);
            round.push_back(h.pid);
        }
        // Each has come: it waits for the lock, and still does a moment later.
        auto waiting = [&] {
            return std::all_of(round.begin(), round.end(), [](pid_t pid) {
                return waitsForALock(pid) || waitpid(pid, nullptr, WNOHANG) == pid;
            });
        };
        for (int tries = 0; tries < 2000 && !waiting(); ++tries)
            usleep(5000);
        usleep(30000);
        for (int tries = 0; tries < 2000 && !waiting(); ++tries)
            usleep(5000);
        hooks.insert(hooks.end(), round.begin(), round.end());
    }
    usleep(3500000); // past the lock wait: the first hooks gave up waiting
    close(holder);
    int failures = 0;
    for (pid_t pid : hooks)
        failures += waitExit(pid) != 0;
    EXPECT_EQ(failures, 0);
    // Whatever is left waiting goes in with the next event.
    hook(home, fixture("Stop.json"));
    auto st = decodedStatus(home);
    const std::string log = mwtest::readFile(home.mothwatchDir() + "/mothwatch.log");
    EXPECT_EQ(log.find("not recorded"), std::string::npos) << log.substr(0, 2000);
    for (int s = 0; s < kSessions; ++s) {
        const std::string id = "session-" + std::to_string(s);
        SCOPED_TRACE(id);
        ASSERT_TRUE(st.sessions.count(id));
        const mw::Session& session = st.sessions.at(id);
        ASSERT_TRUE(session.taskOrder);
        std::vector<std::string> expected;
        for (int k = 0; k < kRounds; ++k)
            expected.push_back(std::to_string(k));
        EXPECT_EQ(*session.taskOrder, expected);
        EXPECT_EQ(session.total, kRounds);
    }
}

// An event that waits in the queue has the effect it would have had in its
// own update, every member of it: each recorded run, cut after each of its
// events and handed event by event to a holder of the lock, leaves the file
// that run leaves when each event takes the lock itself (the times aside).
TEST(HookProcess, EventsMadeFromTheQueueHaveTheirWholeEffect) {
    auto withoutTimes = [](mw::StatusFile status) {
        for (auto& [key, s] : status.sessions) {
            s.startedAt = s.updatedAt = 0;
            if (s.endedAt) s.endedAt = 0;
        }
        return mw::encodeStatus(status); // what differs, readable
    };
    for (const char* name :
         {"todowrite", "permission", "question", "plan", "api-error", "interrupt",
          "background-command", "background-agent", "rename", "ai-title"}) {
        SCOPED_TRACE(name);
        const auto lines = sequence(name);
        ASSERT_FALSE(lines.empty());
        mwtest::TempHome direct;
        std::vector<std::string> after;
        for (const auto& line : lines) {
            hook(direct, line);
            after.push_back(withoutTimes(decodedStatus(direct)));
        }
        for (std::size_t cut = 0; cut < lines.size(); ++cut) {
            SCOPED_TRACE(json::parse(lines[cut])["hook_event_name"].get<std::string>() + " (" +
                         std::to_string(cut + 1) + ")");
            mwtest::TempHome queued;
            std::filesystem::create_directories(queued.mothwatchDir());
            const int holder = open((queued.mothwatchDir() + "/status.lock").c_str(),
                                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX), 0);
            std::vector<pid_t> hooks;
            for (std::size_t i = 0; i <= cut; ++i) {
                HeldHook h = startHeld(queued.path());
                ASSERT_GT(h.pid, 0);
                writeAll(h.stdinFd, lines[i]);
                close(h.stdinFd);
                // Queued (a waiter has queued its event) before the next comes.
                for (int tries = 0; tries < 2000 && !waitsForALock(h.pid); ++tries)
                    usleep(1000);
                hooks.push_back(h.pid);
            }
            EXPECT_FALSE(std::filesystem::exists(queued.statusPath()))
                << "made before the lock was free";
            close(holder);
            for (pid_t pid : hooks)
                EXPECT_EQ(waitExit(pid), 0);
            EXPECT_EQ(withoutTimes(decodedStatus(queued)), after[cut]);
            EXPECT_EQ(mwtest::readFile(queued.mothwatchDir() + "/mothwatch.log"), "");
        }
    }
}

// A hook that dies while it holds the status lock leaves nothing locked. A
// large status file keeps the real hook inside the lock long enough for the
// test to see it there.
TEST(HookProcess, HookKilledInsideTheLockDoesNotBlockTheNext) {
    mwtest::TempHome home;
    hook(home, fixture("UserPromptSubmit.json"));
    writeLargeStatus(home, 12 << 20);
    const std::string lockPath = home.mothwatchDir() + "/status.lock";
    const int probe = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    bool killedInside = false;
    for (int attempt = 0; attempt < 50 && !killedInside; ++attempt) {
        HeldHook h = startHeld(home.path());
        ASSERT_GT(h.pid, 0);
        writeAll(h.stdinFd, fixture("Stop.json"));
        close(h.stdinFd);
        int st = 0;
        for (;;) {
            if (waitpid(h.pid, &st, WNOHANG) == h.pid) break; // done before it was seen inside
            if (flock(probe, LOCK_EX | LOCK_NB) != 0) {
                kill(h.pid, SIGKILL);
                waitpid(h.pid, &st, 0);
                killedInside = WIFSIGNALED(st);
                break;
            }
            flock(probe, LOCK_UN);
            usleep(500);
        }
    }
    ASSERT_TRUE(killedInside);

    auto r = mwtest::runMothwatch({"hook"}, home.path(),
                                  {.stdinData = fixture("Stop.json"), .timeoutSeconds = 30});
    EXPECT_EQ(r.status, 0);
    auto status = decodedStatus(home);
    ASSERT_EQ(status.sessions.count("8ed051c6-4c34-40df-81a0-4bca57d39c41"), 1u);
    EXPECT_EQ(status.sessions.at("8ed051c6-4c34-40df-81a0-4bca57d39c41").state, HUDState::done);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    close(probe);
}

// The agent ends hooks with SIGTERM (those of its last event within
// milliseconds, any hook past its timeout). One that comes while the status
// file is being replaced waits for the replacement: no temporary file stays
// behind and no update is cut in half; the hook still ends by the signal.
TEST(HookProcess, TerminationWaitsForTheReplacedFile) {
    mwtest::TempHome home;
    hook(home, fixture("UserPromptSubmit.json"));
    writeLargeStatus(home, 8 << 20);
    // How long one hook takes here, to spread the signals over its whole run.
    const auto t0 = std::chrono::steady_clock::now();
    hook(home, fixture("PreToolUse-Bash.json"));
    const auto run = std::chrono::steady_clock::now() - t0;
    std::mt19937 random(12345);
    int terminated = 0;
    for (int i = 0; i < 40; ++i) {
        HeldHook h = startHeld(home.path());
        ASSERT_GT(h.pid, 0);
        writeAll(h.stdinFd, fixture(i % 2 ? "Stop.json" : "PreToolUse-Bash.json"));
        close(h.stdinFd);
        std::this_thread::sleep_for(run * std::uniform_real_distribution<>(0.0, 1.2)(random));
        kill(h.pid, SIGTERM);
        int st = 0;
        waitpid(h.pid, &st, 0);
        terminated += WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM;
    }
    std::vector<std::string> temporary;
    for (const auto& e : std::filesystem::directory_iterator(home.mothwatchDir()))
        if (e.path().filename().string().starts_with(".status.json."))
            temporary.push_back(e.path().filename());
    EXPECT_TRUE(temporary.empty()) << ::testing::PrintToString(temporary);
    EXPECT_GT(terminated, 0);
    EXPECT_GT(decodedStatus(home).sessions.size(), 1000u);
}

// A write that fails (file size limit) keeps the previous file as it was, and
// the hook still exits 0 when its caller left SIGXFSZ deadly (the default).
TEST(HookProcess, FailedWriteKeepsThePreviousFile) {
    for (const char* trap : {"trap '' XFSZ; ", ""}) {
        SCOPED_TRACE(*trap ? "SIGXFSZ ignored by the caller" : "SIGXFSZ as default");
        mwtest::TempHome home;
        hook(home, fixture("UserPromptSubmit.json"));
        const std::string before = mwtest::readFile(home.statusPath());
        const std::string cmd =
            std::string(trap) + "ulimit -f 0; exec \"" + mwtest::mothwatchExe() + "\" hook";
        auto r = mwtest::run({"bash", "-c", cmd},
                             {.stdinData = fixture("Stop.json"), .env = {{"HOME", home.path()}}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(mwtest::readFile(home.statusPath()), before);
        EXPECT_EQ(decodedStatus(home).sessions.begin()->second.state, HUDState::working);
        // No temporary file is left behind (nor a log: no byte can be written).
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator(home.mothwatchDir()))
            ++entries;
        EXPECT_EQ(entries, 2u); // status.json and status.lock
    }
}

// The status file is transient: readers need only the atomic rename, so the
// hook never waits for a disk to flush it (milliseconds on a laptop's disk,
// under the lock every parallel agent queues for). The user's own files
// (Claude Code's settings) are still flushed before they are replaced.
TEST(HookProcess, TheStatusFileIsNotFlushedToTheDisk) {
    if (mwtest::run({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
    mwtest::TempHome home;
    mwtest::TempDir traces;
    auto flushes = [&](const std::vector<std::string>& args, const std::string& input) {
        const std::string trace = traces / "trace";
        std::vector<std::string> argv = {"strace",
                                         "-f",
                                         "-qq",
                                         "-e",
                                         "trace=fsync,fdatasync,sync_file_range",
                                         "-o",
                                         trace,
                                         mwtest::mothwatchExe()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The leak checker of a sanitized build cannot run under a tracer.
        auto r =
            mwtest::run(argv, {.stdinData = input,
                               .env = {{"HOME", home.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string calls = mwtest::readFile(trace);
        return std::count(calls.begin(), calls.end(), '\n');
    };
    EXPECT_EQ(flushes({"hook"}, fixture("UserPromptSubmit.json")), 0);
    EXPECT_EQ(flushes({"hook"}, fixture("Stop.json")), 0);
    EXPECT_TRUE(mwtest::fileExists(home.statusPath()));
    EXPECT_GT(flushes({"connect"}, ""), 0) << "the settings must still reach the disk";
}

// The hook starts on every tool call: the executable must not pull in a GUI
// toolkit or the desktop bus (the application module loads those itself).
TEST(HookProcess, ExecutableLinksNoGuiLibrary) {
    auto r = mwtest::run({"ldd", mwtest::mothwatchExe()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* lib : {"libQt", "libX", "libxcb", "libdbus", "libGL", "libgtk", "libpulse"})
        EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
}

namespace {

// User-perceived characters of the texts the tests below make: ASCII and "…".
std::size_t chars(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

// The agents' commands, projects and tasks are the user's business: the data
// directory the hook makes is 0700 and its files 0600 under any umask; a
// directory the user made keeps its mode.
TEST(HookProcess, DataDirectoryAndFilesArePrivate) {
    const std::string cmd = "umask 000; exec \"" + mwtest::mothwatchExe() + "\" hook";
    mwtest::TempHome home;
    for (const char* file : {"UserPromptSubmit.json", "Stop.json"}) {
        auto r = mwtest::run({"bash", "-c", cmd},
                             {.stdinData = fixture(file), .env = {{"HOME", home.path()}}});
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(mwtest::modeOf(home.mothwatchDir()), 0700u);
    EXPECT_EQ(mwtest::modeOf(home.statusPath()), 0600u);
    EXPECT_EQ(mwtest::modeOf(home.mothwatchDir() + "/status.lock"), 0600u);

    mwtest::TempHome own;
    std::filesystem::create_directories(own.mothwatchDir());
    chmod(own.mothwatchDir().c_str(), 0750);
    auto r = mwtest::run({"bash", "-c", cmd}, {.stdinData = fixture("UserPromptSubmit.json"),
                                               .env = {{"HOME", own.path()}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mwtest::modeOf(own.mothwatchDir()), 0750u);
    EXPECT_EQ(mwtest::modeOf(own.statusPath()), 0600u);
}

// Whatever stands in the status file's place, the hook neither waits on it
// nor reads through it: anything but a regular file of at most 16 MB counts
// as an undecodable file, which the update replaces with its own change.
TEST(HookProcess, StatusFileThatIsNoRegularFileNeverHoldsTheHook) {
    const std::string garden = "8ed051c6-4c34-40df-81a0-4bca57d39c41";
    mwtest::TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void(const mwtest::TempHome&)> place;
    };
    const Case cases[] = {
        {"a FIFO",
         [](const mwtest::TempHome& h) {
             std::filesystem::remove(h.statusPath());
             ASSERT_EQ(mkfifo(h.statusPath().c_str(), 0600), 0);
         }},
        {"a link to /dev/zero",
         [](const mwtest::TempHome& h) {
             std::filesystem::remove(h.statusPath());
             std::filesystem::create_symlink("/dev/zero", h.statusPath());
         }},
        {"a link to a valid file elsewhere",
         [&](const mwtest::TempHome& h) {
             std::filesystem::rename(h.statusPath(), elsewhere / "status.json");
             std::filesystem::create_symlink(elsewhere / "status.json", h.statusPath());
         }},
        {"a valid file over 16 MB",
         [](const mwtest::TempHome& h) {
             const std::string valid = mwtest::readFile(h.statusPath());
             mwtest::writeFile(h.statusPath(), valid + std::string(17 << 20, ' '));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempHome home;
        hook(home, fixture("UserPromptSubmit.json"));
        c.place(home);
        json other = json::parse(fixture("Stop.json"));
        other["session_id"] = "other";
        auto r = mwtest::runMothwatch({"hook"}, home.path(),
                                      {.stdinData = other.dump(), .timeoutSeconds = 20});
        EXPECT_EQ(r.status, 0) << "the hook waited until it was killed";
        EXPECT_EQ(r.out + r.err, "");
        struct stat st {};
        ASSERT_EQ(lstat(home.statusPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        auto status = decodedStatus(home);
        EXPECT_EQ(status.sessions.count("other"), 1u);
        EXPECT_EQ(status.sessions.count(garden), 0u) << "built on a file it must not read";
    }
    EXPECT_EQ(mw::decodeStatus(mwtest::readFile(elsewhere / "status.json"))->sessions.size(), 1u);
}

// A link at the status lock's place (dangling, or to a file of the user's):
// hooks let go together replace it by a lock file, take the lock on it in
// turn and so lose none of each other's updates; the file the link named is
// left alone and nothing is logged.
TEST(HookProcess, ALinkedStatusLockIsReplacedAndTaken) {
    mwtest::TempDir elsewhere;
    const std::string kept = elsewhere / "kept";
    mwtest::writeFile(kept, "the user's");
    for (const std::string& target : {elsewhere / "gone", kept}) {
        SCOPED_TRACE(target);
        mwtest::TempHome home;
        std::filesystem::create_directories(home.mothwatchDir());
        const std::string lock = home.mothwatchDir() + "/status.lock";
        std::filesystem::create_symlink(target, lock);
        constexpr int kSessions = 20;
        std::vector<HeldHook> hooks;
        for (int s = 0; s < kSessions; ++s) {
            hooks.push_back(startHeld(home.path()));
            ASSERT_GT(hooks.back().pid, 0);
            json p = json::parse(fixture("UserPromptSubmit.json"));
            p["session_id"] = "session-" + std::to_string(s);
            writeAll(hooks.back().stdinFd, p.dump());
        }
        for (auto& h : hooks)
            close(h.stdinFd); // all go now
        for (auto& h : hooks)
            EXPECT_EQ(waitExit(h.pid), 0);
        EXPECT_EQ(decodedStatus(home).sessions.size(), static_cast<std::size_t>(kSessions));
        EXPECT_EQ(mwtest::readFile(home.mothwatchDir() + "/mothwatch.log"), "");
        struct stat st {};
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "gone"));
        EXPECT_EQ(mwtest::readFile(kept), "the user's");
    }
}

// Another process holds the status lock for good: the hook gives up waiting
// after a bounded wait (the agent would kill it), says so in the log, exits
// 0 and leaves the file alone; its event waits in the queue, and the next
// update makes it before its own.
TEST(HookProcess, LockHeldElsewhereTheHookGivesUp) {
    mwtest::TempHome home;
    hook(home, fixture("UserPromptSubmit.json"));
    const std::string before = mwtest::readFile(home.statusPath());
    const int holder = open((home.mothwatchDir() + "/status.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto r = mwtest::runMothwatch({"hook"}, home.path(),
                                  {.stdinData = fixture("Stop.json"), .timeoutSeconds = 30});
    close(holder);
    EXPECT_EQ(r.status, 0) << "the hook waited until it was killed";
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(mwtest::readFile(home.statusPath()), before);
    const std::string log = mwtest::readFile(home.mothwatchDir() + "/mothwatch.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("status.lock"), std::string::npos) << log;
    EXPECT_NE(log.find("waits in"), std::string::npos) << log;

    json other = json::parse(fixture("UserPromptSubmit.json"));
    other["session_id"] = "other";
    hook(home, other.dump());
    auto status = decodedStatus(home);
    EXPECT_EQ(status.sessions.size(), 2u);
    EXPECT_EQ(status.sessions.at("8ed051c6-4c34-40df-81a0-4bca57d39c41").state, HUDState::done)
        << "the event that waited";
    EXPECT_EQ(mwtest::readFile(home.mothwatchDir() + "/status.queue"), "");
}

// Every text the hook stores from an event is bounded, however large it comes:
// 10 MB of it leave a status file of a few kilobytes, holding the text's
// beginning and an ellipsis.
TEST(HookProcess, TextsOfAnySizeAreCapped) {
    const std::string huge(10 << 20, 'x');
    const std::string hugeOther = std::string(10 << 20, 'x') + "y";
    std::string combining; // combining acute accents: one character with the x before them
    for (int i = 0; i < (5 << 20); ++i)
        combining += "\u0301";
    auto event = [](const char* name, json members) {
        json e = {{"hook_event_name", name}, {"session_id", "s"}, {"cwd", "/w/garden"}};
        e.update(members);
        return e;
    };
    auto only = [](const mw::StatusFile& f) -> const mw::Session& {
        return f.sessions.begin()->second;
    };
    auto capped = [](const std::optional<std::string>& text, std::size_t limit) {
        ASSERT_TRUE(text);
        EXPECT_EQ(chars(*text), limit);
        EXPECT_TRUE(text->ends_with("x\u2026")) << text->substr(0, 80);
    };
    struct Case {
        const char* what;
        std::vector<json> events;
        std::function<void(const mw::StatusFile&)> check;
    };
    const Case cases[] = {
        {"file path of an edit",
         {event("PreToolUse",
                {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/w/" + huge}}}})},
         [&](const mw::StatusFile& f) {
             capped(only(f).action, 60);
             EXPECT_TRUE(only(f).action->starts_with("Editing xx"));
         }},
        {"file path of a read",
         {event("PreToolUse", {{"tool_name", "Read"}, {"tool_input", {{"file_path", huge}}}})},
         [&](const mw::StatusFile& f) { capped(only(f).action, 60); }},
        {"command",
         {event("PreToolUse",
                {{"tool_name", "Bash"}, {"tool_input", {{"command", huge + " -x"}}}})},
         [&](const mw::StatusFile& f) {
             capped(only(f).action, 60);
             EXPECT_TRUE(only(f).action->starts_with("Running xx"));
         }},
        {"description",
         {event("PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"description", huge}}}})},
         [&](const mw::StatusFile& f) { capped(only(f).action, 60); }},
        {"tool name",
         {event("PreToolUse", {{"tool_name", huge}})},
         [&](const mw::StatusFile& f) { capped(only(f).action, 60); }},
        {"server of a tool",
         {event("PreToolUse", {{"tool_name", "mcp__" + huge + "__call"}})},
         [&](const mw::StatusFile& f) { capped(only(f).action, 60); }},
        {"working directory",
         {event("UserPromptSubmit", {{"cwd", "/w/" + huge + "/"}})},
         [&](const mw::StatusFile& f) { capped(only(f).project, 100); }},
        {"one character of 10 MB",
         {event("UserPromptSubmit", {{"cwd", "/w/x" + combining}}),
          event("Notification", {{"cwd", "/w/x" + combining}, {"message", "x" + combining}})},
         [&](const mw::StatusFile& f) {
             EXPECT_EQ(only(f).project, "\u2026");
             EXPECT_EQ(only(f).message, "\u2026");
         }},
        {"notification",
         {event("Notification", {{"message", huge}})},
         [&](const mw::StatusFile& f) { capped(only(f).message, 60); }},
        {"tool a permission is asked for",
         {event("PermissionRequest", {{"tool_name", huge}})},
         [&](const mw::StatusFile& f) {
             capped(only(f).message, 60);
             EXPECT_TRUE(only(f).message->starts_with("Claude needs your permission to use xx"));
         }},
        {"text of a failed turn",
         {event("StopFailure", {{"last_assistant_message", huge}, {"error", huge}})},
         [&](const mw::StatusFile& f) { capped(only(f).message, 60); }},
        {"title of a todo",
         {event("PostToolUse",
                {{"tool_name", "TodoWrite"},
                 {"tool_input",
                  {{"todos",
                    {{{"status", "in_progress"}, {"content", "c"}, {"activeForm", huge}}}}}}})},
         [&](const mw::StatusFile& f) { capped(only(f).title, 100); }},
        {"subject, id and status of a task",
         {event("PostToolUse", {{"tool_name", "TaskCreate"},
                                {"tool_input", {{"subject", huge}}},
                                {"tool_response", {{"task", {{"id", huge}}}}}}),
          event("PostToolUse",
                {{"tool_name", "TaskUpdate"},
                 {"tool_input", {{"taskId", hugeOther}, {"status", huge}, {"activeForm", huge}}}})},
         [&](const mw::StatusFile& f) {
             const mw::Session& s = only(f);
             ASSERT_TRUE(s.tasks);
             ASSERT_EQ(s.tasks->size(), 2u) << "two long ids stay apart";
             for (const auto& [id, task] : *s.tasks) {
                 EXPECT_LE(id.size(), 256u);
                 EXPECT_TRUE(id.starts_with("xxxx"));
                 capped(task.title, 100);
                 EXPECT_LE(task.status.size(), 256u);
             }
             ASSERT_TRUE(s.taskOrder);
             EXPECT_EQ(s.taskOrder->size(), 2u);
         }},
        {"id found in a task's response text",
         {event("PostToolUse",
                {{"tool_name", "TaskCreate"},
                 {"tool_response", "Task #" + std::string(10 << 20, '7') + " made"}})},
         [&](const mw::StatusFile& f) {
             ASSERT_TRUE(only(f).tasks);
             EXPECT_LE(only(f).tasks->begin()->first.size(), 256u);
         }},
        {"session id",
         {event("UserPromptSubmit", {{"session_id", huge}}),
          event("UserPromptSubmit", {{"session_id", hugeOther}}),
          event("Stop", {{"session_id", huge}})},
         [&](const mw::StatusFile& f) {
             ASSERT_EQ(f.sessions.size(), 2u) << "two long ids stay apart";
             int done = 0;
             for (const auto& [key, s] : f.sessions) {
                 EXPECT_LE(key.size(), 256u);
                 EXPECT_EQ(key, s.id);
                 done += s.state == HUDState::done;
             }
             EXPECT_EQ(done, 1) << "the same long id names the same session";
         }},
        {"name, transcript and background work",
         {event("UserPromptSubmit", {{"session_title", huge}, {"transcript_path", huge}}),
          event("Stop", {{"background_tasks",
                          {{{"status", "running"}, {"description", huge}}}}})},
         [&](const mw::StatusFile& f) {
             capped(only(f).name, 100);
             EXPECT_FALSE(only(f).transcript) << "a path too long to be real is left out";
             capped(only(f).action, 60);
             EXPECT_TRUE(only(f).action->starts_with("Waiting for xx"));
             EXPECT_EQ(only(f).background, 1);
         }},
        {"ten thousand tasks in the background",
         {event("Stop", {{"background_tasks", [] {
                              json tasks = json::array();
                              for (int i = 0; i < 10000; ++i)
                                  tasks.push_back({{"id", "b" + std::to_string(i)},
                                                   {"status", "running"},
                                                   {"description", "Task number " +
                                                                       std::to_string(i)}});
                              return tasks;
                          }()}})},
         [&](const mw::StatusFile& f) {
             EXPECT_EQ(only(f).action, "Waiting for 10000 background tasks");
             EXPECT_EQ(only(f).background, 10000);
             EXPECT_EQ(only(f).state, HUDState::working);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempHome home;
        for (const json& e : c.events)
            hook(home, e.dump());
        EXPECT_LT(std::filesystem::file_size(home.statusPath()), 8192u);
        c.check(decodedStatus(home));
    }
}

// A task list keeps its first 1000 tasks: a new task beyond them is left out,
// the tasks it has still change.
TEST(HookProcess, TaskListKeepsItsFirstThousandTasks) {
    mwtest::TempHome home;
    mw::StatusFile f;
    mw::Session s = mw::newSession("s", "garden", mw::nowSeconds());
    s.tasks.emplace();
    s.taskOrder.emplace();
    for (int i = 0; i < 1000; ++i) {
        (*s.tasks)[std::to_string(i)] = mw::TaskItem{"Task " + std::to_string(i), "pending"};
        s.taskOrder->push_back(std::to_string(i));
    }
    s.total = 1000;
    f.sessions["s"] = s;
    std::filesystem::create_directories(home.mothwatchDir());
    mwtest::writeFile(home.statusPath(), mw::encodeStatus(f));
    auto task = [](const char* tool, json input, json response) {
        json e = {{"hook_event_name", "PostToolUse"},
                  {"session_id", "s"},
                  {"cwd", "/w/garden"},
                  {"tool_name", tool},
                  {"tool_input", input}};
        if (!response.is_null()) e["tool_response"] = response;
        return e.dump();
    };
    hook(home, task("TaskCreate", {{"subject", "New"}}, {{"task", {{"id", "1000"}}}}));
    hook(home, task("TaskUpdate", {{"taskId", "1001"}, {"status", "pending"}}, nullptr));
    hook(home, task("TaskUpdate", {{"taskId", "999"}, {"status", "in_progress"}}, nullptr));
    hook(home, task("TaskCreate", {{"subject", "Again"}}, {{"task", {{"id", "5"}}}}));
    const mw::Session after = decodedStatus(home).sessions.at("s");
    EXPECT_EQ(after.tasks->size(), 1000u);
    EXPECT_EQ(after.tasks->count("1000") + after.tasks->count("1001"), 0u);
    EXPECT_EQ(after.tasks->at("999").status, "in_progress");
    EXPECT_EQ(after.tasks->at("5").title, "Again");
    EXPECT_EQ(after.taskOrder->size(), 1000u);
    EXPECT_EQ(after.total, 1000);
    EXPECT_EQ(after.title, "Task 999");
}
