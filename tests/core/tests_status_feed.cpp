// SPDX-License-Identifier: MIT
// `mothwatch status [--follow]`: the status file as JSON lines, read from a
// real child process under a temporary HOME while real hooks change the file.
#include "core/Status.h"
#include "core/StatusFeed.h"
#include "platform/posix/Files.h"
#include "support/TestUtil.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

const std::string kGarden = "8ed051c6-4c34-40df-81a0-4bca57d39c41";

std::string payload(const std::string& name) {
    return mwtest::readFile(mwtest::dataDir() + "/hook-events/" + name);
}

void hook(const mwtest::TempHome& home, const std::string& event) {
    auto r = mwtest::runMothwatch({"hook"}, home.path(), {.stdinData = payload(event)});
    ASSERT_EQ(r.status, 0) << r.err;
}

mw::StatusLine decoded(const std::string& line) {
    auto d = mw::decodeStatusLine(line);
    EXPECT_TRUE(d) << line.substr(0, 300);
    return d ? *d : mw::StatusLine{};
}

mw::Session session(const std::string& id, mw::HUDState state, double updatedAt) {
    mw::Session s = mw::newSession(id, "garden", updatedAt - 5);
    s.state = state;
    s.updatedAt = updatedAt;
    return s;
}

// `mothwatch status --follow` as a child whose output this test reads.
struct Follower : mwtest::LineChild {
    explicit Follower(const mwtest::TempHome& home)
        : mwtest::LineChild({mwtest::mothwatchExe(), "status", "--follow"},
                            {.env = {{"HOME", home.path()}}}) {}
};

} // namespace

TEST(StatusLine, EncodesTheFileFormatWithClockAndHost) {
    mw::StatusLine line;
    line.status.sessions["a"] = session("a", mw::HUDState::needs, 1700000000.125);
    line.status.sessions["a"].message = "Allow \"rm\"?\n";
    line.now = 1700000012.5;
    line.host = "devbox";
    const std::string text = mw::encodeStatusLine(line);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, whatever the texts hold";
    EXPECT_EQ(mw::decodeStatusLine(text), line);
    // Readers of the file take the line for a status file.
    EXPECT_EQ(mw::decodeStatus(text), line.status);

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> refused = {
        {"no clock", R"({"sessions":{},"host":"h"})"},
        {"no host", R"({"sessions":{},"now":1})"},
        {"clock as text", R"({"sessions":{},"now":"1","host":"h"})"},
        {"host as number", R"({"sessions":{},"now":1,"host":7})"},
        {"no sessions", R"({"now":1,"host":"h"})"},
        {"a bad session", R"({"sessions":{"a":{"id":"a"}},"now":1,"host":"h"})"},
        {"infinite clock", R"({"sessions":{},"now":1e999,"host":"h"})"},
        {"not JSON", "Usage: mothwatch [install]"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(mw::decodeStatusLine(c.text)) << c.name;
}

TEST(StatusCommand, OneLineOfTheFileAndExit) {
    mwtest::TempHome home;
    auto empty = mwtest::runMothwatch({"status"}, home.path());
    ASSERT_EQ(empty.status, 0) << empty.err;
    ASSERT_EQ(empty.out.back(), '\n');
    const double before = mw::nowSeconds();
    auto first = decoded(empty.out.substr(0, empty.out.size() - 1));
    EXPECT_TRUE(first.status.sessions.empty());
    EXPECT_EQ(first.host, mw::StatusFeed::hostName());
    EXPECT_LE(std::fabs(first.now - before), 30);

    hook(home, "UserPromptSubmit.json");
    hook(home, "PreToolUse-Bash.json");
    auto r = mwtest::runMothwatch({"status"}, home.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    auto line = decoded(r.out.substr(0, r.out.size() - 1));
    EXPECT_EQ(line.status, *mw::decodeStatus(mwtest::readFile(home.statusPath())));
    ASSERT_TRUE(line.status.sessions.count(kGarden));

    // A file that does not decode reads as no sessions, as everywhere else.
    mwtest::writeFile(home.statusPath(), "{\"sessions\":{\"x\":{}}}");
    auto bad = mwtest::runMothwatch({"status"}, home.path());
    EXPECT_EQ(bad.status, 0);
    EXPECT_TRUE(decoded(bad.out.substr(0, bad.out.size() - 1)).status.sessions.empty());
}

// The feed applies the application's rule, since only this machine can judge
// its processes: a session that claims its agent works or waits is left out
// once that agent has gone; a finished or stopped run stays news for its
// window (`claude -p` exits right after it finishes).
TEST(StatusCommand, SessionsWhoseAgentHasGoneWhileAtWorkAreLeftOut) {
    mwtest::TempHome home;
    const std::string stopped = "243614f9-10d6-40b2-ae1b-4a9fac30c475"; // Interrupt.json's
    const std::string waiting = "1bd88689-7395-4368-94fb-92b24625edf0";
    const std::string working = "a23c47c4-1aab-4fd4-bfbc-4105a886da19";
    mwtest::HookingProcess alive(home.path(), {payload("PermissionRequest-Bash.json")});
    mwtest::HookingProcess stops(home.path(), {payload("Interrupt.json")});
    mwtest::HookingProcess works(home.path(), {payload("PreToolUse-Bash-in-subagent.json")});
    ASSERT_TRUE(alive.ready() && stops.ready() && works.ready())
        << alive.err() << stops.err() << works.err();
    hook(home, "UserPromptSubmit.json"); // no agent named
    // A process of another namespace, under a pid that is free here.
    mw::Session contained = session("contained", mw::HUDState::working, mw::nowSeconds());
    const auto self = mw::Liveness::identify(getpid());
    ASSERT_TRUE(self);
    contained.pid = 0x7fffffff;
    contained.pidStart = self->start;
    contained.pidNs = self->ns + 1;
    mw::StatusFile file = *mw::decodeStatus(mwtest::readFile(home.statusPath()));
    file.sessions["contained"] = contained;
    mwtest::writeFile(home.statusPath(), mw::encodeStatus(file));

    auto sent = [&] {
        auto r = mwtest::runMothwatch({"status"}, home.path());
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> ids;
        for (const auto& [id, s] : decoded(r.out.substr(0, r.out.size() - 1)).status.sessions)
            ids.push_back(id);
        return ids;
    };
    auto sorted = [](std::vector<std::string> v) { return std::sort(v.begin(), v.end()), v; };
    EXPECT_EQ(sent(), sorted({waiting, stopped, working, kGarden, "contained"}));
    const auto recorded = mw::decodeStatus(mwtest::readFile(home.statusPath()))->sessions;
    ASSERT_TRUE(recorded.at(stopped).pid && recorded.at(working).pid);

    for (auto* agent : {&stops, &works}) {
        kill(agent->pid(), SIGKILL);
        ASSERT_TRUE(agent->waitExit(30));
    }
    EXPECT_EQ(sent(), sorted({waiting, stopped, kGarden, "contained"}));
    EXPECT_EQ(mw::decodeStatus(mwtest::readFile(home.statusPath()))->sessions.size(), 5u);
}

namespace {

std::size_t codePoints(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

} // namespace

// A line holds no more than a desktop takes of a remote, whatever the file
// holds: the first 50 sessions in the pill's order, texts of at most 200
// characters (a task's status 32), 100 tasks, no place value over 256 bytes,
// and 4 MB in all, the first sessions kept where that is too little.
TEST(StatusCommand, LinesHoldNoMoreThanADesktopTakes) {
    const double now = mw::nowSeconds();
    const std::string smile = "\xF0\x9F\x98\x80"; // 4 bytes, one character
    auto repeat = [](const std::string& text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += text;
        return out;
    };
    struct Case {
        const char* what;
        std::size_t sessions, tasks, textChars, taskChars;
        std::string unit; // of which texts are made
    };
    const Case cases[] = {
        {"60 sessions with endless texts and 150 tasks", 60, 150, 20000, 250, "x"},
        {"50 sessions whose capped texts pass 4 MB", 50, 100, 200, 200, smile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempHome home;
        stdfs::create_directories(home.mothwatchDir());
        mw::StatusFile file;
        for (std::size_t i = 0; i < c.sessions; ++i) {
            const std::string id = "s" + std::to_string(100 + i);
            mw::Session s = session(
                id,
                std::array{mw::HUDState::working, mw::HUDState::needs, mw::HUDState::done}[i % 3],
                now - static_cast<double>(i));
            const std::string text = repeat(c.unit, c.textChars);
            s.project = s.title.emplace(text);
            s.action = s.message = s.name = text;
            // A path too long to be one on every other session.
            s.transcript = i % 2 ? "/w/t.jsonl" : "/" + repeat("t", 5000);
            s.tasks.emplace();
            s.taskOrder.emplace();
            const std::string taskText = repeat(c.unit, c.taskChars);
            for (std::size_t t = 0; t < c.tasks; ++t) {
                const std::string task = std::to_string(t) + taskText;
                (*s.tasks)[task] = {taskText, repeat("w", 100)};
                s.taskOrder->push_back(task);
            }
            s.place.emplace();
            (*s.place)[mw::Place::tmuxPane] = "%" + std::to_string(i);
            (*s.place)[mw::Place::display] = std::string(300, ':');
            file.sessions[id] = s;
        }
        const std::string bytes = mw::encodeStatus(file);
        ASSERT_LE(bytes.size(), mw::Files::kDataFileLimit);
        mwtest::writeFile(home.statusPath(), bytes);

        auto once = mwtest::runMothwatch({"status"}, home.path());
        ASSERT_EQ(once.status, 0) << once.err;
        Follower follow(home);
        auto followed = follow.nextLine(30);
        ASSERT_TRUE(followed) << follow.err();
        for (const std::string& line : {once.out.substr(0, once.out.size() - 1), *followed}) {
            EXPECT_LE(line.size() + 1, std::size_t{4} << 20);
            const auto sent = decoded(line).status;
            ASSERT_FALSE(sent.sessions.empty());
            EXPECT_LE(sent.sessions.size(), 50u);
            // The first in the pill's order: needs, working, done, then the latest.
            std::vector<const mw::Session*> order;
            for (const auto& [id, s] : file.sessions)
                order.push_back(&s);
            std::stable_sort(order.begin(), order.end(),
                             [](auto a, auto b) { return mw::attentionBefore(*a, *b); });
            for (std::size_t i = 0; i < order.size(); ++i)
                EXPECT_EQ(sent.sessions.count(order[i]->id), i < sent.sessions.size() ? 1u : 0u)
                    << order[i]->id;
            for (const auto& [id, s] : sent.sessions) {
                SCOPED_TRACE(id);
                for (const std::string* text : {&s.project, &*s.title, &*s.action, &*s.message})
                    EXPECT_LE(codePoints(*text), 200u);
                ASSERT_TRUE(s.name);
                EXPECT_LE(codePoints(*s.name), 100u);
                const auto& transcript = file.sessions.at(id).transcript;
                EXPECT_EQ(s.transcript, transcript->size() > 4096 ? std::nullopt : transcript);
                ASSERT_TRUE(s.tasks && s.taskOrder);
                EXPECT_LE(s.tasks->size(), 100u);
                EXPECT_LE(s.taskOrder->size(), 100u);
                for (const auto& [task, item] : *s.tasks) {
                    EXPECT_LE(codePoints(task), 200u);
                    EXPECT_LE(codePoints(item.title), 200u);
                    EXPECT_LE(codePoints(item.status), 32u);
                }
                ASSERT_TRUE(s.place);
                EXPECT_EQ((*s.place)[mw::Place::display], "") << "too long to be real";
                EXPECT_EQ((*s.place)[mw::Place::tmuxPane],
                          file.sessions.at(id).place->values[mw::Place::tmuxPane]);
            }
        }
    }
}

TEST(StatusCommand, FollowWritesALineForEachChange) {
    mwtest::TempHome home;
    Follower follow(home);
    auto first = follow.nextLine(10);
    ASSERT_TRUE(first) << follow.err();
    EXPECT_TRUE(decoded(*first).status.sessions.empty());
    EXPECT_TRUE(stdfs::is_directory(home.mothwatchDir())) << "made so it can be watched";

    hook(home, "UserPromptSubmit.json");
    auto second = follow.nextLine(5);
    ASSERT_TRUE(second);
    auto line = decoded(*second);
    ASSERT_TRUE(line.status.sessions.count(kGarden));
    EXPECT_EQ(line.status.sessions[kGarden].state, mw::HUDState::working);

    hook(home, "Stop.json");
    auto third = follow.nextLine(5);
    ASSERT_TRUE(third);
    EXPECT_EQ(decoded(*third).status.sessions[kGarden].state, mw::HUDState::done);

    // Other files of the directory (the lock, the log) are not news.
    mwtest::writeFile(home.mothwatchDir() + "/mothwatch.log", "a line\n");
    mwtest::writeFile(home.mothwatchDir() + "/settings.json", "{}");
    EXPECT_FALSE(follow.nextLine(1)) << "a line without a change of the file";

    // The directory removed and made again by the next hook: still followed.
    stdfs::remove_all(home.mothwatchDir());
    auto gone = follow.nextLine(5);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(decoded(*gone).status.sessions.empty());
    hook(home, "PreToolUse-Edit.json");
    std::optional<std::string> back;
    for (int i = 0; i < 5 && !(back && decoded(*back).status.sessions.count(kGarden)); ++i)
        back = follow.nextLine(5);
    ASSERT_TRUE(back);
    EXPECT_TRUE(decoded(*back).status.sessions.count(kGarden));
    EXPECT_FALSE(follow.waitExit(0)) << "still following";
}

// A burst of changes makes a few lines, the last one holding the last change.
TEST(StatusCommand, FollowMergesChangesThatComeTogether) {
    mwtest::TempHome home;
    Follower follow(home);
    ASSERT_TRUE(follow.nextLine(10));
    mw::StatusFile status;
    constexpr int kChanges = 40;
    for (int i = 0; i < kChanges; ++i) {
        status.sessions["s" + std::to_string(i)] =
            session("s" + std::to_string(i), mw::HUDState::working, 1700000000 + i);
        ASSERT_EQ(mw::Files::writeAtomic(home.statusPath(), mw::encodeStatus(status)),
                  std::nullopt);
    }
    auto lines = follow.linesWithin(1.5);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 4u) << "changes less than 100 ms apart make one line";
    EXPECT_EQ(decoded(lines.back()).status, status);
}

// With nothing changing, a line still comes within the heartbeat, so the
// reader can tell a quiet machine from a dead link; and none before it.
TEST(StatusCommand, FollowBeatsWhileNothingChanges) {
    mwtest::TempHome home;
    Follower follow(home);
    auto first = follow.nextLine(10);
    ASSERT_TRUE(first);
    auto beat = follow.nextLine(mw::StatusFeed::kHeartbeatSeconds + 10);
    ASSERT_TRUE(beat) << "no line within the heartbeat";
    EXPECT_GE(decoded(*beat).now - decoded(*first).now, mw::StatusFeed::kHeartbeatSeconds - 1)
        << "a line came early without a change";
}

// The reader going away ends the command, also while it waits for a change;
// it ends by itself (status 0), not by SIGPIPE.
TEST(StatusCommand, FollowEndsWhenItsOutputCloses) {
    mwtest::TempHome home;
    {
        SCOPED_TRACE("idle");
        Follower follow(home);
        ASSERT_TRUE(follow.nextLine(10));
        follow.closeOutput();
        int signal = 0;
        auto exit = follow.waitExit(5, &signal);
        ASSERT_TRUE(exit) << "still running after its reader left";
        EXPECT_EQ(*exit, 0) << "signal " << signal;
    }
    {
        SCOPED_TRACE("writing");
        Follower follow(home);
        ASSERT_TRUE(follow.nextLine(10));
        follow.closeOutput();
        hook(home, "UserPromptSubmit.json");
        int signal = 0;
        auto exit = follow.waitExit(5, &signal);
        ASSERT_TRUE(exit);
        EXPECT_EQ(*exit, 0) << "signal " << signal;
    }
}

// The remote's transcripts are on the remote: its feed names a session by
// the title its agent wrote there, once written, unless its user gave it a
// name; a file that is not the agent's transcript names nothing.
TEST(StatusCommand, FollowNamesSessionsByTheirTranscripts) {
    mwtest::TempHome home;
    const std::string projects = home.path() + "/.claude/projects/-w-garden";
    stdfs::create_directories(projects);
    auto event = [&](const std::string& id, const std::string& transcript,
                     const std::string& extra = "") {
        auto r = mwtest::runMothwatch(
            {"hook"}, home.path(),
            {.stdinData = R"({"hook_event_name":"UserPromptSubmit","session_id":")" + id +
                          R"(","cwd":"/w/garden","transcript_path":")" + transcript + "\"" + extra +
                          "}"});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    const std::string title = R"({"type":"ai-title","aiTitle":"Fix login flow"})"
                              "\n";
    mwtest::writeFile(projects + "/t.jsonl", R"({"type":"mode"})"
                                             "\n");
    mwtest::writeFile(projects + "/u.jsonl", title);
    mwtest::writeFile(home.path() + "/outside.jsonl", title);
    event("t", projects + "/t.jsonl");
    event("u", projects + "/u.jsonl", R"(,"session_title":"Mine")");
    event("o", home.path() + "/outside.jsonl");

    Follower follow(home);
    auto first = follow.nextLine(10);
    ASSERT_TRUE(first) << follow.err();
    auto line = decoded(*first);
    EXPECT_FALSE(line.status.sessions.at("t").name);
    EXPECT_EQ(line.status.sessions.at("u").name, "Mine");
    EXPECT_FALSE(line.status.sessions.at("o").name);

    mwtest::writeFile(projects + "/t.jsonl", R"({"type":"mode"})"
                                             "\n" +
                                                 title);
    event("o", home.path() + "/outside.jsonl"); // a change of the file: a line
    std::optional<std::string> next;
    for (int i = 0; i < 5 && !(next && decoded(*next).status.sessions.at("t").name); ++i)
        next = follow.nextLine(5);
    ASSERT_TRUE(next);
    line = decoded(*next);
    EXPECT_EQ(line.status.sessions.at("t").name, "Fix login flow");
    EXPECT_EQ(line.status.sessions.at("u").name, "Mine");
    EXPECT_FALSE(line.status.sessions.at("o").name);
    // The file itself keeps what the hooks wrote.
    auto file = mw::decodeStatus(mwtest::readFile(home.statusPath()));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->sessions.at("t").name);
}
