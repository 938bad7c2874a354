// SPDX-License-Identifier: MIT
// The demo commands as a user runs them: real child processes writing the
// status file of a temporary HOME, observed while they play.
#include "core/Status.h"
#include "support/TestUtil.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using mw::HUDState;
using mw::Session;
using mw::StatusFile;

namespace {

// A demo command running in the background, its output going to a file.
class Background {
  public:
    // Constructing the object starts the command, so the declaration order in a test is the start
    // order. The output file is named after the command inside the home; two runs of one command
    // therefore need separate homes, or they would write to the same file.
    Background(const mwtest::TempHome& home, const std::string& command)
        : out_(home / (command + ".out")) {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Descriptors survive execl, so the redirection has to come first. Only standard
            // output goes to the file; standard error stays the test's own.
            dup2(fd, 1);
            setenv("HOME", home.path().c_str(), 1);
            execl(mwtest::mothwatchExe().c_str(), "mothwatch", command.c_str(), nullptr);
            // Reached when execl fails, since a successful one does not return. _exit leaves
            // without running the exit handlers and stream flushes the child copied from the test
            // process, and 127 then comes out of wait().
            _exit(127);
        }
        // Taken in the parent right after the fork, so at() counts from about the child's start. A
        // steady clock is not moved by changes of the wall clock.
        start_ = std::chrono::steady_clock::now();
    }
    // Covers a test that leaves early on a failed ASSERT: the child is killed and then reaped, so
    // it neither plays on nor stays a zombie. After wait() the pid is -1 and nothing happens here.
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Sleeps until `seconds` after the start.
    void at(double seconds) const {
        // The deadline is absolute: at(5.0) means 5000 ms after the start however long the checks
        // before it took, and a moment already past returns at once.
        std::this_thread::sleep_until(start_ +
                                      std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    }
    int wait() {
        int st = 0;
        waitpid(pid_, &st, 0);
        // A reaped pid may be given to another process, so it is forgotten here; otherwise the
        // destructor could signal a stranger.
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string output() const { return mwtest::readFile(out_); }

  private:
    std::string out_;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point start_;
};

// Returns a snapshot that later writes of the child do not change. A file that does not decode is
// a recorded failure and gives an empty StatusFile, on which a caller's sessions.at() throws.
StatusFile statusOf(const mwtest::TempHome& home) {
    auto decoded = mw::decodeStatus(mwtest::readFile(home.statusPath()));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : StatusFile{};
}

// The title "Old" and the counts 9 of 9 occur in none of the demo's expected states, so a field
// left over from this session shows up in a comparison.
Session someSession(const std::string& id, double now) {
    Session s;
    s.id = id;
    s.project = "p-" + id;
    s.state = HUDState::done;
    s.title = "Old";
    s.done = 9;
    s.total = 9;
    s.startedAt = now - 10;
    s.updatedAt = now;
    s.endedAt = now;
    return s;
}

void writeStatus(const mwtest::TempHome& home, const std::vector<std::string>& ids) {
    StatusFile st;
    const double now = mw::nowSeconds();
    for (const auto& id : ids)
        st.sessions[id] = someSession(id, now);
    mwtest::writeFile(home.statusPath(), mw::encodeStatus(st));
}

// Removes one session the way a hook does (a locked update from another process).
void endSession(const mwtest::TempHome& home, const std::string& id) {
    // The id is pasted into the JSON text without escaping, so it must hold no quotes or
    // backslashes.
    auto r = mwtest::runMothwatch(
        {"hook"}, home.path(),
        {.stdinData = R"({"hook_event_name":"SessionEnd","session_id":")" + id + "\"}"});
    ASSERT_EQ(r.status, 0);
}

const char* const kAdded = "Added 3 demo agents. They run for 45 seconds, then remove themselves: "
                           "click the bars under the pill to try the chips.\n";

} // namespace

TEST(Demo, ClearRemovesDemoSessionsOnly) {
    struct Case {
        std::vector<std::string> before, after;
    };
    // demo-other stays although it begins like the demo ids, so matching by prefix would fail
    // here. The expected ids stand in the order in which the sessions are iterated: demo-other
    // comes before real, the reverse of the first list.
    const Case cases[] = {
        {{"demo", "demo-larkspur", "demo-site", "demo-docs", "real", "demo-other"},
         {"demo-other", "real"}},
        {{"real"}, {"real"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        mwtest::TempHome home;
        writeStatus(home, c.before);
        auto r = mwtest::runMothwatch({"demo-clear"}, home.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Removed the demo agents.\n");
        std::vector<std::string> left;
        for (const auto& [id, s] : statusOf(home).sessions)
            left.push_back(id);
        EXPECT_EQ(left, c.after);
    }
}

// A second start resets the three agents to their starting values, whatever
// the first run left.
TEST(Demo, MultiDemoStartsFromItsTable) {
    mwtest::TempHome home;
    writeStatus(home, {"demo-larkspur", "demo-site", "demo-docs", "real"});
    Background demo(home, "demo-multi");
    // Late enough for the child to have written its table, and a second before the first tick at 2
    // s would change it.
    demo.at(1.0);
    StatusFile st = statusOf(home);
    ASSERT_EQ(st.sessions.size(), 4u);
    const Session& l = st.sessions.at("demo-larkspur");
    // The test cannot know the child's clock reading, so it takes the one stored with larkspur and
    // measures the other times from it: the start must lie exactly 256 s earlier, and the other
    // two agents must carry the same updatedAt.
    const double now = l.updatedAt;
    // The values are positional and follow the declaration order of Session; reordering its fields
    // shifts them. What comes after endedAt is set by name below.
    Session wantL{"demo-larkspur",
                  "larkspur",
                  HUDState::working,
                  "Running the tests",
                  std::nullopt,
                  std::nullopt,
                  3,
                  5,
                  now - 256,
                  now,
                  std::nullopt};
    Session wantS{"demo-site",
                  "mothwatch-site",
                  HUDState::needs,
                  std::nullopt,
                  std::nullopt,
                  "Claude's plan is ready for review",
                  1,
                  4,
                  now - 120,
                  now,
                  std::nullopt};
    wantL.name = "Fix the flaky tests";
    Session wantD{"demo-docs", "larkspur", HUDState::done, std::nullopt, std::nullopt, std::nullopt,
                  4,           4,          now - 400,      now,          now};
    wantD.stopped = true;
    wantD.name = "Release notes";
    EXPECT_EQ(l, wantL);
    EXPECT_EQ(st.sessions.at("demo-site"), wantS);
    EXPECT_EQ(st.sessions.at("demo-docs"), wantD);
    EXPECT_EQ(st.sessions.at("real").title, "Old");
    EXPECT_EQ(demo.output(), kAdded);
}

// The three-agent story, with the single demo beside it; two more runs show
// that removing agents while a run plays is respected. All four play at once
// (in separate homes) so the suite waits for the 45 s only once.
TEST(Demo, ScriptedStoriesPlayOut) {
    mwtest::TempHome homeMulti, homeSingle, homeRemoved, homeCleared;
    writeStatus(homeSingle, {"demo"});
    // Declared after the homes, the children are destroyed before them, so a failed ASSERT kills
    // the processes while their directories still exist. The four start almost together, and the
    // clock of multi alone times the checks.
    Background multi(homeMulti, "demo-multi");
    Background single(homeSingle, "demo");
    Background removed(homeRemoved, "demo-multi");
    Background cleared(homeCleared, "demo-multi");

    multi.at(1.0);
    {
        StatusFile st = statusOf(homeSingle);
        ASSERT_EQ(st.sessions.count("demo"), 1u);
        const Session& d = st.sessions.at("demo");
        // The old session was removed first: a fresh one.
        EXPECT_EQ(d.project, "Demo");
        EXPECT_EQ(d.state, HUDState::working);
        EXPECT_EQ(d.action, "Thinking");
        EXPECT_EQ(d.total, 0);
        EXPECT_FALSE(d.title);
        EXPECT_EQ(single.output(), "Working\u2026\n");
    }
    // Both removals come from other processes before the first tick at 2 s: one takes a single
    // agent through a hook event, the other clears the three by command. The later checks show
    // whether a tick brings them back.
    endSession(homeRemoved, "demo-larkspur");
    ASSERT_EQ(mwtest::runMothwatch({"demo-clear"}, homeCleared.path()).status, 0);

    // Ticks come every two seconds, so tick 2 falls at 4 s and tick 3 at 6 s. Checking at odd
    // seconds leaves a second on both sides for a slow machine.
    multi.at(5.0); // after tick 2
    EXPECT_EQ(statusOf(homeMulti).sessions.at("demo-larkspur").title, "Updating the docs");
    {
        // Copied rather than bound by reference: at() returns a reference into a temporary
        // StatusFile that is gone after this statement.
        const Session d = statusOf(homeSingle).sessions.at("demo");
        EXPECT_EQ(d.title, "Working out real swaps");
        EXPECT_EQ(d.done, 1);
        EXPECT_EQ(d.total, 4);
    }

    multi.at(11.0);
    {
        const Session d = statusOf(homeSingle).sessions.at("demo");
        EXPECT_EQ(d.state, HUDState::needs);
        EXPECT_EQ(d.message, "Claude has a question for you");
        EXPECT_EQ(d.title, "Rendering the sheet");
    }

    multi.at(13.0); // after tick 6
    {
        const Session l = statusOf(homeMulti).sessions.at("demo-larkspur");
        EXPECT_EQ(l.done, 4);
        EXPECT_EQ(l.title, "Updating the docs");
        EXPECT_EQ(statusOf(homeMulti).sessions.at("demo-site").state, HUDState::needs);
    }

    // Blocks until the single demo exits, which takes at least 14 s. The next check is at 17 s on
    // the absolute clock, so this wait does not push it back as long as the demo ends before then.
    EXPECT_EQ(single.wait(), 0);
    {
        const Session d = statusOf(homeSingle).sessions.at("demo");
        EXPECT_EQ(d.state, HUDState::done);
        EXPECT_EQ(d.done, 4);
        EXPECT_EQ(d.total, 4);
        EXPECT_FALSE(d.title);
        EXPECT_FALSE(d.message);
        // The single demo keeps its phrase when done, unlike larkspur below, whose finish clears
        // the action.
        EXPECT_EQ(d.action, "Thinking");
        ASSERT_TRUE(d.endedAt);
        EXPECT_EQ(*d.endedAt, d.updatedAt);
        // A lower bound, because a loaded machine can stretch the run but not shorten it.
        EXPECT_GE(*d.endedAt - d.startedAt, 14.0);
        EXPECT_EQ(single.output(), "Working\u2026\nNeeds you\u2026 (Ping)\n"
                                   "Done (Glass chime). Click the pill to dismiss.\n");
    }

    multi.at(17.0); // after tick 8
    // The home that lost larkspur is checked too: the story of site has to go on without its
    // neighbour.
    for (const auto* home : {&homeMulti, &homeRemoved}) {
        const Session s = statusOf(*home).sessions.at("demo-site");
        EXPECT_EQ(s.state, HUDState::working);
        EXPECT_EQ(s.title, "Deploying the preview");
        EXPECT_FALSE(s.message);
    }
    EXPECT_EQ(statusOf(homeRemoved).sessions.count("demo-larkspur"), 0u);
    EXPECT_TRUE(statusOf(homeCleared).sessions.empty());

    multi.at(21.0); // after tick 10: its turn ended, its tests run in the background
    {
        const Session l = statusOf(homeMulti).sessions.at("demo-larkspur");
        // Five of five tasks are done and the title is gone, yet the run has no end: the
        // background count of 1 keeps it working until tick 12.
        EXPECT_EQ(l.state, HUDState::working);
        EXPECT_EQ(l.action, "Waiting for Run the full test suite");
        EXPECT_EQ(l.background, 1);
        EXPECT_FALSE(l.title);
        EXPECT_FALSE(l.endedAt);
        EXPECT_EQ(l.done, 5);
    }

    multi.at(25.0); // after tick 12
    {
        StatusFile st = statusOf(homeMulti);
        const Session& l = st.sessions.at("demo-larkspur");
        EXPECT_EQ(l.state, HUDState::done);
        EXPECT_EQ(l.done, 5);
        EXPECT_EQ(l.total, 5);
        EXPECT_FALSE(l.title);
        EXPECT_FALSE(l.action);
        EXPECT_EQ(l.background, 0);
        EXPECT_EQ(l.name, "Fix the flaky tests");
        ASSERT_TRUE(l.endedAt);
        EXPECT_EQ(*l.endedAt, l.updatedAt);
    }

    multi.at(29.0); // ticks go on; a finished larkspur is left alone; site's turn failed
    for (const auto* home : {&homeMulti, &homeRemoved}) {
        StatusFile st = statusOf(*home);
        const Session& site = st.sessions.at("demo-site");
        EXPECT_EQ(site.state, HUDState::needs);
        EXPECT_EQ(site.message, "API Error: Repeated 529 Overloaded errors.");
        // A failed turn has an end although its state is needs, which sets it apart from an agent
        // that merely waits for an answer.
        ASSERT_TRUE(site.endedAt);
        EXPECT_EQ(*site.endedAt, site.updatedAt);
    }
    {
        StatusFile st = statusOf(homeMulti);
        EXPECT_EQ(st.sessions.at("demo-larkspur").state, HUDState::done);
        // Larkspur's updatedAt stays at its finish while site's was written later, so the ticks
        // after 24 s no longer touch the finished agent.
        EXPECT_GT(st.sessions.at("demo-site").updatedAt, st.sessions.at("demo-larkspur").updatedAt);
        EXPECT_TRUE(st.sessions.at("demo-docs").stopped);
    }

    // The three runs began together, so the second and third wait add next to nothing after the
    // first.
    EXPECT_EQ(multi.wait(), 0);
    EXPECT_EQ(removed.wait(), 0);
    EXPECT_EQ(cleared.wait(), 0);
    EXPECT_TRUE(statusOf(homeMulti).sessions.empty());
    EXPECT_EQ(multi.output(), std::string(kAdded) +
                                  "mothwatch-site is working again\n"
                                  "larkspur waits for its background tests\n"
                                  "larkspur finished (chime + glow)\n"
                                  "mothwatch-site stopped on an API error (Ping)\n"
                                  "Removed the demo agents.\n");
    // The two larkspur lines are missing: a step whose agent is gone prints nothing. In the
    // cleared home below no step has an agent left, and just the first and last lines remain.
    EXPECT_EQ(removed.output(), std::string(kAdded) +
                                    "mothwatch-site is working again\n"
                                    "mothwatch-site stopped on an API error (Ping)\n"
                                    "Removed the demo agents.\n");
    EXPECT_EQ(cleared.output(), std::string(kAdded) + "Removed the demo agents.\n");
}
