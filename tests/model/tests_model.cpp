// SPDX-License-Identifier: MIT
// The pill's model: reload, visibility, order, alerts and the user's clicks, with
// a fake clock and status files written by the test.
#include "model/PillModel.h"
#include "platform/posix/Liveness.h"
#include "support/QtTestUtil.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mw;

namespace {

constexpr double kLaunch = 1765000000.0;

// A session as the test writes it; times relative to the launch.
struct S {
    std::string id;
    HUDState state = HUDState::working;
    double started = -100; // startedAt = kLaunch + started
    double updated = -1;   // updatedAt = kLaunch + updated
    std::optional<double> ended;
    bool stopped = false;
    // The agent's process as the hook records it; each member may be absent.
    std::optional<std::int64_t> pid, pidStart, pidNs;
};

Session toSession(const S& s) {
    Session r;
    r.id = s.id;
    r.project = "p-" + s.id;
    r.state = s.state;
    r.startedAt = kLaunch + s.started;
    r.updatedAt = kLaunch + s.updated;
    if (s.ended) r.endedAt = kLaunch + *s.ended;
    r.stopped = s.stopped;
    r.pid = s.pid;
    r.pidStart = s.pidStart;
    r.pidNs = s.pidNs;
    return r;
}

using mwtest::waitUntil;

// What the link of "devbox" hands the model: `sessions` in the remote's own
// clock, which was `ahead` seconds ahead of ours when they were written
// (times of S are relative to the launch on that clock) and is `aheadNow`
// ahead now (default: the same), decoded and corrected as the link does it.
Remote::Batch devbox(std::uint64_t connection, const std::vector<S>& sessions, double ahead = 0,
                     double connectedAt = kLaunch, std::optional<double> aheadNow = {}) {
    StatusLine line;
    line.now = kLaunch + aheadNow.value_or(ahead);
    line.host = "devbox";
    for (const S& s : sessions) {
        Session r = toSession(s);
        r.startedAt += ahead;
        r.updatedAt += ahead;
        if (r.endedAt) *r.endedAt += ahead;
        line.status.sessions[s.id] = r;
    }
    const double offset = Remote::clockOffset(std::nullopt, line.now, kLaunch);
    return {"devbox", connection, connectedAt, offset, Remote::sessions(line, "devbox", offset)};
}

// Paths are fixed for the life of a process, so the whole binary shares one
// temporary HOME; each test starts from an empty data directory.
class ModelTest : public ::testing::Test {
  protected:
    static mwtest::TempHome& home() { return mwtest::processHome(); }

    void SetUp() override {
        mwtest::coreApp();
        std::filesystem::remove_all(home().mothwatchDir());
        std::filesystem::create_directories(home().mothwatchDir());
        ASSERT_EQ(Paths::status(), home().statusPath());
    }

    void write(const std::vector<S>& sessions) {
        StatusFile f;
        for (const auto& s : sessions)
            f.sessions[s.id] = toSession(s);
        mwtest::writeFile(home().statusPath(), encodeStatus(f));
    }

    std::unique_ptr<PillModel> makeModel(int chipIntervalMs = 4000) {
        PillModel::Services services;
        services.clock = [this] { return clock; };
        services.playDone = [this] { ++doneSounds; };
        services.playNeeds = [this] { ++pings; };
        services.openDesktopApp = [this] { ++opened; };
        services.prefs = [this] { return prefs; };
        services.reloadLook = [this] { ++lookReloads; };
        services.chipIntervalMs = chipIntervalMs;
        services.readInPass = true; // each reload() reads what the test just wrote
        services.remoteSessions = [this] { return remote; };
        auto model = std::make_unique<PillModel>(services);
        model->onDone = [this] { ++glows; };
        return model;
    }

    std::string mainId(const PillModel& m) { return m.session() ? m.session()->id : "-"; }
    std::string otherIds(const PillModel& m) {
        std::string ids;
        for (const auto& s : m.others())
            ids += s.id;
        return ids;
    }
    std::string log() {
        std::string path = home().mothwatchDir() + "/mothwatch.log";
        return mwtest::fileExists(path) ? mwtest::readFile(path) : "";
    }
    // Log lines that hold `text`.
    int logLines(const std::string& text) {
        int n = 0;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // A model that reads `path` on its reader thread, as the application's.
    std::unique_ptr<PillModel> makeReadingModel(const std::string& path) {
        PillModel::Services services;
        services.clock = [this] { return clock; };
        services.playDone = [this] { ++doneSounds; };
        services.playNeeds = [this] { ++pings; };
        services.prefs = [this] { return prefs; };
        services.reloadLook = [] {};
        services.statusPath = [path] { return path; };
        return std::make_unique<PillModel>(services);
    }
    // A pass, then the one that brings what it read.
    static void passAndRead(PillModel& model) {
        model.reload();
        ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    }

    double clock = kLaunch;
    PrefsData prefs;
    std::vector<Remote::Batch> remote; // what the live remotes give, pass by pass
    int doneSounds = 0, pings = 0, glows = 0, opened = 0, lookReloads = 0;
};

} // namespace

// Each case: the file at start, then files read by later passes; the alerts
// counted after the last pass.
TEST_F(ModelTest, AlertsFollowStateChanges) {
    using H = HUDState;
    struct Case {
        const char* why;
        std::vector<std::vector<S>> passes; // passes[0] is read by start()
        int done, needs;
    };
    const S before{"a", H::working, -100, -1};
    const S after{"a", H::working, 5, 6};
    auto as = [](S s, H state, std::optional<double> ended = {}) {
        s.state = state;
        s.ended = ended;
        return s;
    };
    // Ended by the user (Esc): a done run that was stopped.
    auto stoppedAt = [](S s, double ended) {
        s.state = H::done;
        s.ended = ended;
        s.stopped = true;
        return s;
    };
    const Case cases[] = {
        {"done at start is silent", {{as(before, H::done, -10)}}, 0, 0},
        {"needs at start is silent", {{as(before, H::needs)}}, 0, 0},
        {"new run first seen done", {{}, {as(after, H::done, 7)}}, 1, 0},
        {"new run first seen needing", {{}, {as(after, H::needs)}}, 0, 1},
        {"older run first seen after start", {{}, {before}, {S{"b", H::needs, -50, -2}}}, 0, 0},
        {"started exactly at launch counts as older", {{}, {S{"a", H::needs, 0, 1}}}, 0, 0},
        {"working to needs", {{before}, {as(before, H::needs)}}, 0, 1},
        {"needs, working, needs again",
         {{before}, {as(before, H::needs)}, {before}, {as(before, H::needs)}},
         0,
         2},
        {"needs to done", {{as(before, H::needs)}, {as(before, H::done, 3)}}, 1, 0},
        {"done to needs", {{as(before, H::done, 3)}, {as(before, H::needs)}}, 0, 1},
        {"done re-read with the same end",
         {{before}, {as(before, H::done, 3)}, {as(before, H::done, 3)}, {as(before, H::done, 3)}},
         1,
         0},
        {"second finish with a new end",
         {{before}, {as(before, H::done, 3)}, {as(before, H::done, 9)}},
         2,
         0},
        {"done without end, then with one",
         {{before}, {as(before, H::done)}, {as(before, H::done, 4)}},
         2,
         0},
        {"two finish in one pass",
         {{before, S{"b", H::working, -60, -2}},
          {as(before, H::done, 3), S{"b", H::done, -60, 3, 3}}},
         2,
         0},
        {"stopped: no chime, no glow", {{before}, {stoppedAt(before, 3)}}, 0, 0},
        {"stopped re-read", {{before}, {stoppedAt(before, 3)}, {stoppedAt(before, 3)}}, 0, 0},
        {"stopped while it needed the user",
         {{as(before, H::needs)}, {stoppedAt(before, 3)}},
         0,
         0},
        {"new run first seen stopped", {{}, {stoppedAt(after, 7)}}, 0, 0},
        {"stopped, then a new run that finishes",
         {{before}, {stoppedAt(before, 3)}, {after}, {as(after, H::done, 9)}},
         1,
         0},
        {"stopped, then a new run that needs the user",
         {{before}, {stoppedAt(before, 3)}, {as(after, H::needs)}},
         0,
         1},
        {"file gone and back: nothing new",
         {{as(before, H::needs)}, {}, {as(before, H::needs)}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        doneSounds = pings = glows = 0;
        clock = kLaunch;
        write(c.passes[0]);
        auto model = makeModel();
        model->start();
        EXPECT_TRUE(model->primed());
        for (size_t i = 1; i < c.passes.size(); ++i) {
            clock += 10;
            write(c.passes[i]);
            model->reload();
        }
        EXPECT_EQ(doneSounds, c.done);
        EXPECT_EQ(glows, c.done);
        EXPECT_EQ(pings, c.needs);
    }
}

// A session whose agent this machine's process table knows to be gone does
// not show while it claims to work or wait, and raises nothing; its finished
// run shows as any other (an agent may exit right after it finishes). Real
// processes: one running, one exited and reaped, one killed but not reaped.
TEST_F(ModelTest, WhatTheProcessTableSaysOfTheAgent) {
    using H = HUDState;
    mwtest::LineChild running({"sleep", "600"}), exited({"sleep", "600"}), zombie({"sleep", "600"});
    const auto live = Liveness::identify(running.pid());
    const auto dead = Liveness::identify(exited.pid());
    const auto dying = Liveness::identify(zombie.pid());
    const auto ns = Liveness::ownPidNamespace();
    ASSERT_TRUE(live && dead && dying && ns);
    kill(exited.pid(), SIGKILL);
    ASSERT_TRUE(exited.waitExit(10));
    kill(zombie.pid(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return Liveness::check(*dying) == Liveness::Verdict::gone; }));

    using I = std::optional<std::int64_t>;
    struct Case {
        const char* why;
        I pid, pidStart, pidNs;
        bool shown; // while working or needing the user
    };
    const std::int64_t other = *ns + 1;
    const Case cases[] = {
        {"running", live->pid, live->start, *ns, true},
        {"exited and reaped", dead->pid, dead->start, *ns, false},
        {"killed, not reaped yet", dying->pid, dying->start, *ns, false},
        {"pid reused by another process", live->pid, live->start + 1, *ns, false},
        {"another pid namespace", dead->pid, dead->start, other, true},
        {"another namespace, pid reused", live->pid, live->start + 1, other, true},
        {"no members", {}, {}, {}, true},
        {"pid alone", dead->pid, {}, {}, true},
        {"no namespace", dead->pid, dead->start, {}, true},
        {"pid zero", 0, dead->start, *ns, true},
        {"negative pid", -dead->pid, dead->start, *ns, true},
        {"pid past any pid_t", std::int64_t{1} << 40, dead->start, *ns, true},
        {"negative start time", dead->pid, -1, *ns, true},
    };
    for (const auto& c : cases) {
        for (H state : {H::working, H::needs, H::done}) {
            SCOPED_TRACE(std::string(c.why) + ", " + toString(state));
            doneSounds = pings = glows = 0;
            clock = kLaunch;
            // "m" stays main (it needs the user and was updated last), so the
            // agent's session, started after the launch, can only be an other.
            const S main{"m", H::needs, -100, -1};
            write({main});
            auto model = makeModel();
            model->start();
            clock += 10;
            S agent{"a", state, 5, 6};
            if (state == H::done) agent.ended = 6;
            agent.pid = c.pid;
            agent.pidStart = c.pidStart;
            agent.pidNs = c.pidNs;
            write({main, agent});
            model->reload();
            const bool shown = c.shown || state == H::done;
            EXPECT_EQ(mainId(*model), "m");
            EXPECT_EQ(otherIds(*model), shown ? "a" : "");
            EXPECT_EQ(pings, state == H::needs && shown ? 1 : 0);
            EXPECT_EQ(doneSounds, state == H::done ? 1 : 0);
        }
    }
}

// The process table is looked at on every pass, not only when the file
// changed: a session leaves within one pass of its agent's end. A new agent
// for the same session (resumed) shows again.
TEST_F(ModelTest, ASessionLeavesOnThePassAfterItsAgentEnds) {
    mwtest::LineChild first({"sleep", "600"}), second({"sleep", "600"});
    const auto a = Liveness::identify(first.pid());
    const auto b = Liveness::identify(second.pid());
    ASSERT_TRUE(a && b);
    auto agentSession = [](const Liveness::ProcessId& p, HUDState state) {
        S s{"a", state, -100, -1};
        s.pid = p.pid;
        s.pidStart = p.start;
        s.pidNs = p.ns;
        return s;
    };
    write({agentSession(*a, HUDState::working), S{"z", HUDState::working, -300, -200}});
    auto model = makeModel();
    model->start();
    EXPECT_EQ(mainId(*model), "a");
    EXPECT_EQ(otherIds(*model), "z");

    kill(first.pid(), SIGKILL);
    ASSERT_TRUE(first.waitExit(10));
    clock += 0.5;
    model->reload(); // the file is the same
    EXPECT_EQ(mainId(*model), "z");
    EXPECT_EQ(otherIds(*model), "");
    model->reload();
    EXPECT_EQ(mainId(*model), "z");

    clock += 10;
    write({agentSession(*b, HUDState::needs), S{"z", HUDState::working, -300, -200}});
    model->reload();
    EXPECT_EQ(otherIds(*model), "a");
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(doneSounds + glows, 0);
}

TEST_F(ModelTest, AlertActionsFollowThePreferencesOfTheMoment) {
    struct Case {
        bool doneSound, glow, needsSound;
        int sounds, glowsSeen, pingsSeen;
    };
    const Case cases[] = {
        {true, true, true, 1, 1, 1},  {false, true, true, 0, 1, 1},   {true, false, true, 1, 0, 1},
        {true, true, false, 1, 1, 0}, {false, false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.doneSound << c.glow << c.needsSound);
        doneSounds = pings = glows = 0;
        prefs = PrefsData{};
        write({{"a", HUDState::working}, {"b", HUDState::working}});
        auto model = makeModel();
        model->start();
        // Changed after start: read afresh at the alert.
        prefs.doneSound = c.doneSound;
        prefs.glow = c.glow;
        prefs.needsSound = c.needsSound;
        write({{"a", HUDState::done, -100, 1, 1}, {"b", HUDState::needs, -100, 1}});
        model->reload();
        EXPECT_EQ(doneSounds, c.sounds);
        EXPECT_EQ(glows, c.glowsSeen);
        EXPECT_EQ(pings, c.pingsSeen);
    }
}

TEST_F(ModelTest, VisibilityWindowsAreStrict) {
    using H = HUDState;
    struct Case {
        const char* why;
        S session;
        bool shown;
    };
    // The clock stands at kLaunch; times are relative to it.
    const Case cases[] = {
        {"working updated 3599 s ago", {"a", H::working, -4000, -3599}, true},
        {"working updated 3600 s ago", {"a", H::working, -4000, -3600}, false},
        {"needs updated 3599.5 s ago", {"a", H::needs, -4000, -3599.5}, true},
        {"needs updated 3600 s ago", {"a", H::needs, -4000, -3600}, false},
        {"done ended 599 s ago", {"a", H::done, -4000, -1, -599}, true},
        {"done ended 600 s ago", {"a", H::done, -4000, -1, -600}, false},
        {"done without end, updated 599 s ago", {"a", H::done, -4000, -599}, true},
        {"done without end, updated 600 s ago", {"a", H::done, -4000, -600}, false},
        {"done ended long ago but updated now", {"a", H::done, -4000, -1, -700}, false},
        {"updated in the future", {"a", H::working, 0, 30}, true},
        {"stopped ended 599 s ago", {"a", H::done, -4000, -1, -599, true}, true},
        {"stopped ended 600 s ago", {"a", H::done, -4000, -1, -600, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        write({c.session});
        auto model = makeModel();
        model->start();
        EXPECT_EQ(model->session().has_value(), c.shown);
        EXPECT_TRUE(model->others().empty());
    }
}

TEST_F(ModelTest, MainSessionAndOthersOrder) {
    using H = HUDState;
    struct Case {
        const char* why;
        std::vector<S> sessions;
        std::string main, others;
    };
    const Case cases[] = {
        {"needs beats a fresher working",
         {{"w", H::working, -50, -1}, {"n", H::needs, -60, -100}},
         "n",
         "w"},
        {"working beats done",
         {{"d", H::done, -50, -1, -1}, {"w", H::working, -60, -300}},
         "w",
         "d"},
        {"freshest of a rank", {{"a", H::working, -50, -20}, {"b", H::working, -60, -5}}, "b", "a"},
        {"ties keep the file's order",
         {{"x", H::working, -50, -5}, {"y", H::working, -60, -5}},
         "x",
         "y"},
        {"others by start, then id",
         {{"m", H::needs, -10, -1},
          {"c", H::done, -30, -2, -2},
          {"b", H::working, -30, -3},
          {"a", H::working, -20, -1}},
         "m",
         "bca"},
        {"none visible", {{"old", H::working, -9000, -5000}}, "-", ""},
        {"no file at all", {}, "-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(home().statusPath());
        if (!c.sessions.empty()) write(c.sessions);
        auto model = makeModel();
        model->start();
        EXPECT_EQ(mainId(*model), c.main);
        EXPECT_EQ(otherIds(*model), c.others);
        EXPECT_EQ(model->mainId().value_or("-"), c.main);
    }
}

TEST_F(ModelTest, MainSessionStaysWhileVisible) {
    write({{"a", HUDState::working, -50, -1}});
    auto model = makeModel();
    model->start();
    ASSERT_EQ(mainId(*model), "a");
    // b turns to needs: a stays main, b joins the others.
    write({{"a", HUDState::working, -50, -1}, {"b", HUDState::needs, -20, 0}});
    model->reload();
    EXPECT_EQ(mainId(*model), "a");
    EXPECT_EQ(otherIds(*model), "b");
    // a is filtered out: b becomes main.
    clock += 3600;
    write({{"a", HUDState::working, -50, -1}, {"b", HUDState::needs, -20, 3599}});
    model->reload();
    EXPECT_EQ(mainId(*model), "b");
    EXPECT_EQ(otherIds(*model), "");
}

TEST_F(ModelTest, BrokenFileShowsNothingAndClosesChips) {
    write({{"a", HUDState::working}, {"b", HUDState::working, -50}});
    auto model = makeModel();
    model->start();
    model->openChips();
    ASSERT_TRUE(model->chipsOpen());
    for (const char* text : {"{\"sessions\":", "", "[]"}) {
        mwtest::writeFile(home().statusPath(), text);
        model->reload();
        EXPECT_FALSE(model->session()) << text;
        EXPECT_TRUE(model->others().empty()) << text;
        EXPECT_FALSE(model->chipsOpen()) << text;
        EXPECT_FALSE(model->chipTimerActive()) << text;
    }
}

TEST_F(ModelTest, PublishesOnlyChangesButTheClockEveryPass) {
    write({{"a", HUDState::working}, {"b", HUDState::working, -50}});
    auto model = makeModel();
    int sessionSignals = 0, othersSignals = 0, nowSignals = 0;
    std::vector<bool> animated;
    QObject::connect(model.get(), &PillModel::sessionChanged, [&](bool a) {
        ++sessionSignals;
        animated.push_back(a);
    });
    QObject::connect(model.get(), &PillModel::othersChanged, [&] { ++othersSignals; });
    QObject::connect(model.get(), &PillModel::nowChanged, [&] { ++nowSignals; });
    model->start();
    for (int i = 0; i < 3; ++i) {
        clock += 0.5;
        model->reload();
        EXPECT_EQ(model->now(), clock);
    }
    EXPECT_EQ(sessionSignals, 1);
    EXPECT_EQ(othersSignals, 1);
    EXPECT_EQ(nowSignals, 4);
    EXPECT_EQ(lookReloads, 4);
    // A field of the main session changes: published again.
    write({{"a", HUDState::working, -100, 0}, {"b", HUDState::working, -50}});
    model->reload();
    EXPECT_EQ(sessionSignals, 2);
    EXPECT_EQ(othersSignals, 1);
    // A pick publishes inside the animation.
    model->pick("b");
    EXPECT_EQ(animated, (std::vector<bool>{false, false, true}));
}

TEST_F(ModelTest, ClickAndHide) {
    using H = HUDState;
    const S working{"a", H::working, -100, -1};
    const S needs{"a", H::needs, -100, -1};
    const S doneEnded{"a", H::done, -100, -1, -1};
    const S doneOpen{"a", H::done, -100, -1};
    const S stopped{"a", H::done, -100, -1, -1, true};
    const S other{"z", H::working, -300, -200};
    enum Action { Click, Hide };
    struct Case {
        const char* why;
        std::vector<S> first;
        Action action;
        std::string mainAfter; // right after the action
        std::vector<S> later;  // a later file, read after the action
        std::string mainLater;
        int opens;
    };
    S newRun = working;
    newRun.started = -5;
    S doneLater = doneOpen;
    doneLater.updated = -1;
    const Case cases[] = {
        {"click on working: unchanged, app opened",
         {working, other},
         Click,
         "a",
         {working, other},
         "a",
         1},
        {"click on needs: unchanged", {needs}, Click, "a", {needs}, "a", 1},
        {"click on done: dismissed, next becomes main",
         {doneEnded, other},
         Click,
         "z",
         {doneEnded, other},
         "z",
         1},
        {"dismissed run comes back when it finishes again",
         {doneEnded},
         Click,
         "-",
         {S{"a", H::done, -100, 0, 0}},
         "a",
         1},
        {"hide working: gone, back while it needs", {working}, Hide, "-", {needs}, "a", 0},
        {"hide working: a new run shows", {working}, Hide, "-", {newRun}, "a", 0},
        {"hide needs: stays while it needs", {needs}, Hide, "a", {needs}, "a", 0},
        {"hide needs: gone once it works again", {needs}, Hide, "a", {working}, "-", 0},
        {"hide done without end: stays", {doneOpen}, Hide, "a", {doneLater}, "a", 0},
        {"hide done with end: gone", {doneEnded}, Hide, "-", {doneEnded}, "-", 0},
        {"click on stopped: dismissed like done",
         {stopped, other},
         Click,
         "z",
         {stopped, other},
         "z",
         1},
        {"hide stopped: gone", {stopped}, Hide, "-", {stopped}, "-", 0},
        {"click without a session does nothing", {}, Click, "-", {}, "-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        opened = 0;
        write(c.first);
        auto model = makeModel();
        model->start();
        if (c.action == Click)
            model->click();
        else
            model->dismiss();
        EXPECT_EQ(mainId(*model), c.mainAfter);
        write(c.later);
        model->reload();
        EXPECT_EQ(mainId(*model), c.mainLater);
        EXPECT_EQ(opened, c.opens);
    }
}

TEST_F(ModelTest, HiddenWorkingRunReturnsWhenItNeedsAndHidesAgain) {
    write({{"a", HUDState::working, -100, -1}});
    auto model = makeModel();
    model->start();
    model->dismiss();
    EXPECT_FALSE(model->session());
    const std::pair<HUDState, std::string> steps[] = {
        {HUDState::needs, "a"}, {HUDState::working, "-"}, {HUDState::done, "a"}};
    for (const auto& [state, main] : steps) {
        write({{"a", state, -100, 0}});
        model->reload();
        EXPECT_EQ(mainId(*model), main) << toString(state);
    }
}

TEST_F(ModelTest, BarsAndChips) {
    write({{"m", HUDState::needs, -10, -1},
           {"b", HUDState::working, -30, -3},
           {"c", HUDState::working, -20, -2}});
    auto model = makeModel();
    model->start();
    ASSERT_EQ(mainId(*model), "m");
    ASSERT_EQ(otherIds(*model), "bc");

    model->openChips();
    model->openChips();
    EXPECT_TRUE(model->chipsOpen());
    EXPECT_EQ(model->chipsToken(), 2);
    EXPECT_TRUE(model->chipTimerActive());

    // Picking c makes it main although m sorts first; m joins the others.
    model->pick("c");
    EXPECT_FALSE(model->chipsOpen());
    EXPECT_FALSE(model->chipTimerActive());
    EXPECT_EQ(mainId(*model), "c");
    EXPECT_EQ(otherIds(*model), "bm");
    model->reload();
    EXPECT_EQ(mainId(*model), "c");

    // The picked session leaves: back to the first in order.
    write({{"m", HUDState::needs, -10, -1}, {"b", HUDState::working, -30, -3}});
    model->reload();
    EXPECT_EQ(mainId(*model), "m");
    EXPECT_EQ(model->chipsToken(), 2);

    EXPECT_NE(log().find("bars clicked, 2 other agents\n"), std::string::npos) << log();
    EXPECT_NE(log().find("chip clicked: c\n"), std::string::npos) << log();
}

TEST_F(ModelTest, BarsWithoutOthersOnlyLog) {
    write({{"m", HUDState::working}});
    auto model = makeModel();
    model->start();
    int chipSignals = 0;
    QObject::connect(model.get(), &PillModel::chipsOpenChanged, [&] { ++chipSignals; });
    model->openChips();
    EXPECT_FALSE(model->chipsOpen());
    EXPECT_EQ(model->chipsToken(), 0);
    EXPECT_FALSE(model->chipTimerActive());
    EXPECT_EQ(chipSignals, 0);
    EXPECT_NE(log().find(" bars clicked, 0 other agents\n"), std::string::npos) << log();
}

TEST_F(ModelTest, LastOtherLeavingClosesTheChips) {
    write({{"m", HUDState::working, -10}, {"b", HUDState::working, -30}});
    auto model = makeModel();
    model->start();
    model->openChips();
    std::vector<bool> animated;
    QObject::connect(model.get(), &PillModel::chipsOpenChanged,
                     [&](bool a) { animated.push_back(a); });
    write({{"m", HUDState::working, -10}});
    model->reload();
    EXPECT_FALSE(model->chipsOpen());
    EXPECT_FALSE(model->chipTimerActive());
    EXPECT_EQ(animated, std::vector<bool>{true});
}

TEST_F(ModelTest, ChipTimerClosesAndEachOpeningRestartsIt) {
    write({{"m", HUDState::working, -10}, {"b", HUDState::working, -30}});
    auto model = makeModel(/*chipIntervalMs=*/150);
    model->start();
    model->openChips();
    ASSERT_TRUE(model->chipsOpen());
    EXPECT_TRUE(waitUntil([&] { return !model->chipsOpen(); }));
    // Reopening gives a new token and a running timer again.
    model->openChips();
    EXPECT_EQ(model->chipsToken(), 2);
    EXPECT_TRUE(model->chipTimerActive());
    EXPECT_TRUE(waitUntil([&] { return !model->chipsOpen(); }));
}

TEST_F(ModelTest, TimersRunAtHalfASecondAndFourSeconds) {
    write({{"m", HUDState::working, -10}, {"b", HUDState::working, -30}});
    auto model = makeModel();
    model->start();
    model->openChips();
    const auto timers = model->findChildren<QTimer*>();
    bool found = false;
    for (QTimer* t : timers)
        if (t->isSingleShot()) {
            found = true;
            EXPECT_EQ(t->interval(), 4000);
        } else {
            EXPECT_EQ(t->interval(), 500);
        }
    EXPECT_TRUE(found);
}

TEST_F(ModelTest, StartKeepsReloading) {
    auto model = makeModel();
    model->start();
    EXPECT_FALSE(model->session());
    int reloads = 0;
    model->onReload = [&] { ++reloads; };
    write({{"a", HUDState::working}});
    EXPECT_TRUE(waitUntil([&] { return model->session().has_value() && reloads >= 1; }));
    EXPECT_EQ(mainId(*model), "a");
}

TEST_F(ModelTest, ChipTimerOfAModelThatIsGoneDoesNothing) {
    write({{"m", HUDState::working, -10}, {"b", HUDState::working, -30}});
    auto model = makeModel(/*chipIntervalMs=*/20);
    model->start();
    model->openChips();
    model.reset();
    int ticks = 0;
    QTimer later;
    later.setSingleShot(true);
    QObject::connect(&later, &QTimer::timeout, [&] { ++ticks; });
    later.start(60);
    EXPECT_TRUE(waitUntil([&] { return ticks == 1; }));
}

// Whatever stands where the status file should be, the model neither waits
// nor runs out of memory: the file counts as no sessions, the reason is
// logged once however often it is looked at, and a good file replacing it
// shows again.
TEST_F(ModelTest, HostileStatusFilesCountAsNoSessionsAndAreLoggedOnce) {
    mwtest::TempDir dir;
    const std::string good = dir / "good.json";
    StatusFile goodFile;
    goodFile.sessions["a"] = toSession({"a", HUDState::working, -100, -1});
    mwtest::writeFile(good, encodeStatus(goodFile));
    const std::string big = encodeStatus(StatusFile{{{"b", [] {
                                                          Session s = toSession({"b"});
                                                          s.project = std::string(50 << 20, 'p');
                                                          return s;
                                                      }()}}});
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO nobody writes to",
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "a symbolic link, not followed"},
        {"a link to a good file",
         [&](const std::string& p) { std::filesystem::create_symlink(good, p); },
         "a symbolic link, not followed"},
        {"a 50 MB file", [&](const std::string& p) { mwtest::writeFile(p, big); },
         "larger than 16 MB"},
        {"a file that does not decode",
         [](const std::string& p) { mwtest::writeFile(p, "{\"sessions\":{\"a\":"); },
         "it does not decode"},
        {"a good session beside 16 MB of nesting",
         [&](const std::string& p) {
             std::string text = encodeStatus(goodFile);
             const std::size_t levels = (16 << 20) / 2 - 1000;
             text.insert(text.size() - 1,
                         ",\"x\":" + std::string(levels, '[') + std::string(levels, ']'));
             mwtest::writeFile(p, text);
         },
         "it does not decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempDir place;
        const std::string path = place / "status.json";
        c.make(path);
        // Should a read wait on the FIFO, a writer comes after a while and
        // frees it, so that the test can tell.
        std::atomic<bool> done = false, rescued = false;
        std::thread rescue([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (std::chrono::steady_clock::now() < until) continue;
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    rescued = true;
                    ::close(fd);
                }
            }
        });
        auto model = makeReadingModel(path);
        model->start();
        const bool read = waitUntil([&] { return model->primed(); });
        for (int i = 0; i < 3 && read; ++i) {
            clock += 0.5;
            passAndRead(*model);
        }
        done = true;
        rescue.join();
        ASSERT_TRUE(read);
        EXPECT_FALSE(rescued) << "a read waited for a writer";
        EXPECT_FALSE(model->session());
        EXPECT_EQ(logLines(path + " counts as empty: " + c.reason), 1) << log();

        ASSERT_EQ(::rename(good.c_str(), path.c_str()), 0);
        passAndRead(*model);
        EXPECT_EQ(mainId(*model), "a");
        mwtest::writeFile(good, encodeStatus(goodFile));
    }
}

// Files under the size limit can still hold more than anyone could show:
// the model takes the first sessions by its order and short texts, and the
// pass waits for none of the reading.
TEST_F(ModelTest, LargeFilesAreBoundedWhenRead) {
    mwtest::TempDir dir;
    const std::string path = dir / "status.json";
    {
        StatusFile many;
        for (int i = 0; i < 100000; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "s%06d", i);
            Session s = toSession({id, HUDState::working});
            s.updatedAt = kLaunch - 1 - i * 0.01;
            s.startedAt = s.updatedAt - 100;
            many.sessions[id] = s;
        }
        const std::string bytes = encodeStatus(many);
        ASSERT_LT(bytes.size(), std::size_t(16) << 20);
        ASSERT_EQ(Files::writeAtomic(path, bytes), std::nullopt);
    }
    auto model = makeReadingModel(path);
    model->start();
    EXPECT_TRUE(model->reading()) << "the pass went on without the file";
    EXPECT_FALSE(model->session());
    ASSERT_TRUE(waitUntil([&] { return !model->reading(); }, 60000));
    EXPECT_EQ(mainId(*model), "s000000");
    ASSERT_EQ(model->others().size(), PillModel::kMaxShown - 1);
    // The 49 next in order (s000001 to s000049), shown by their start.
    for (std::size_t i = 0; i < model->others().size(); ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%06zu", PillModel::kMaxShown - 1 - i);
        EXPECT_EQ(model->others()[i].id, id);
    }

    // A 10 MB project and a 2 MB message: cut before they reach the views.
    Session huge = toSession({"h", HUDState::needs});
    huge.project = std::string(10 << 20, 'p');
    huge.message = std::string(2 << 20, 'm');
    huge.tasks.emplace();
    for (int i = 0; i < 2000; ++i)
        (*huge.tasks)[std::to_string(i)] = TaskItem{std::string(1000, 't'), "pending"};
    const std::string hugeBytes = encodeStatus(StatusFile{{{"h", huge}}});
    ASSERT_LT(hugeBytes.size(), std::size_t(16) << 20);
    ASSERT_EQ(Files::writeAtomic(path, hugeBytes), std::nullopt);
    passAndRead(*model);
    ASSERT_EQ(mainId(*model), "h");
    const std::string cut = std::string(Untrusted::kTextChars - 1, 'p') + "\u2026";
    EXPECT_EQ(model->session()->project, cut);
    EXPECT_EQ(model->session()->message->size(), cut.size());
    EXPECT_EQ(model->session()->tasks->size(), Untrusted::kMaxTasks);
    EXPECT_TRUE(model->others().empty());
}

// A change is seen from the file's stamp: a replacement of the same size in
// the same second (a new inode), a rewrite in place in the same tick of the
// file clock (read again while that could happen). An unchanged stamp is not
// read again, which spares the idle passes their work; the clock, the
// visibility windows and the alerts go on on every pass all the same.
TEST_F(ModelTest, ReadsWhenTheFileChangesAndOnlyThen) {
    const std::string path = home().statusPath();
    auto version = [](const char* title, double ended = 0) {
        Session s = toSession({"a", ended ? HUDState::done : HUDState::working, 5, 6});
        s.title = title;
        if (ended) s.endedAt = kLaunch + ended;
        return encodeStatus(StatusFile{{{"a", s}}});
    };
    auto title = [](const PillModel& m) {
        return m.session() ? m.session()->title.value_or("") : "";
    };
    auto setModified = [&](std::int64_t ns) {
        const timespec t{ns / 1'000'000'000, ns % 1'000'000'000};
        const timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    clock = kLaunch + 10;
    ASSERT_EQ(Files::writeAtomic(path, version("aaaa")), std::nullopt);
    auto model = makeModel();
    model->start();
    EXPECT_EQ(title(*model), "aaaa");

    ASSERT_EQ(Files::writeAtomic(path, version("bbbb")), std::nullopt);
    model->reload();
    EXPECT_EQ(title(*model), "bbbb") << "a replacement of the same size";

    const std::int64_t tick = Files::fileStamp(path, false)->modifiedNs;
    mwtest::writeFile(path, version("cccc"));
    setModified(tick);
    model->reload();
    EXPECT_EQ(title(*model), "cccc") << "a rewrite in place within the tick";

    // Settled: its time lies long before the read.
    const std::int64_t old = (std::int64_t(std::time(nullptr)) - 60) * 1'000'000'000;
    setModified(old);
    model->reload();
    mwtest::writeFile(path, version("dddd"));
    setModified(old);
    model->reload();
    EXPECT_EQ(title(*model), "cccc") << "the same stamp was read again";

    // The file stays as it is while time passes: the run ends by its window.
    clock = kLaunch + 6 + 3599;
    model->reload();
    EXPECT_EQ(title(*model), "cccc");
    clock = kLaunch + 6 + 3600;
    model->reload();
    EXPECT_FALSE(model->session());

    // And the alerts of a new version still come.
    clock = kLaunch + 20;
    mwtest::writeFile(path, version("eeee", 19));
    model->reload();
    EXPECT_EQ(doneSounds, 1);
    model->reload();
    EXPECT_EQ(doneSounds, 1);
}

// One read at a time, and a change made while a read runs is not lost.
TEST_F(ModelTest, AChangeDuringAReadIsReadNext) {
    const std::string path = home().statusPath();
    auto file = [](const char* id) {
        return encodeStatus(StatusFile{{{id, toSession({id, HUDState::working, -100, -1})}}});
    };
    ASSERT_EQ(Files::writeAtomic(path, file("a")), std::nullopt);
    auto model = makeReadingModel(path);
    model->start();
    ASSERT_TRUE(model->reading());
    ASSERT_EQ(Files::writeAtomic(path, file("b")), std::nullopt);
    for (int i = 0; i < 3; ++i)
        model->reload(); // while the first read runs: no second one
    ASSERT_TRUE(waitUntil([&] { return !model->reading(); }));
    passAndRead(*model);
    EXPECT_EQ(mainId(*model), "b");
}

// Agents write any text: what the views get has no control characters and no
// directional formatting that reaches past its own text.
TEST_F(ModelTest, TextsArriveCleaned) {
    Session dirty = toSession({"a", HUDState::needs});
    dirty.project = "gar\x1b[31mden\u202E";
    dirty.title = "Fix\u0085 the\u2069 build";
    dirty.action = "Run\ning\ttests\x07";
    dirty.message = "\u202EAllow Bash?\u202C\u202B";
    dirty.name = "Fix\nlogin\u202E";
    dirty.transcript = "/" + std::string(10000, 'p');
    Session other = toSession({"b", HUDState::working, -50});
    other.project = "\u2067larkspur\u009b";
    other.transcript = "/home/ann/.claude/projects/-w/b.jsonl";
    mwtest::writeFile(home().statusPath(), encodeStatus(StatusFile{{{"a", dirty}, {"b", other}}}));
    auto model = makeModel();
    model->start();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->project, "gar[31mden");
    EXPECT_EQ(model->session()->title, "Fix the build");
    EXPECT_EQ(model->session()->action, "Run ing tests");
    EXPECT_EQ(model->session()->message, "\u202EAllow Bash?\u202C");
    EXPECT_EQ(model->session()->name, "Fix login");
    EXPECT_FALSE(model->session()->transcript) << "a path too long to be real";
    ASSERT_EQ(model->others().size(), 1u);
    EXPECT_EQ(model->others()[0].project, "larkspur");
    EXPECT_EQ(model->others()[0].transcript, other.transcript);
}

// The whole road of one agent's events: real `mothwatch hook` processes write
// the status file, the model reads it on its reader thread and the real clock.
TEST_F(ModelTest, FollowsRealHookProcesses) {
    auto hook = [](const std::string& event) {
        mwtest::RunOptions options;
        options.stdinData = event;
        auto result = mwtest::runMothwatch({"hook"}, home().path(), options);
        ASSERT_EQ(result.status, 0) << result.err;
    };
    auto event = [](const std::string& name, const std::string& extra = "") {
        return R"({"hook_event_name":")" + name + R"(","session_id":"e2e","cwd":"/work/garden")" +
               extra + "}";
    };
    PillModel::Services services;
    services.playDone = [this] { ++doneSounds; };
    services.playNeeds = [this] { ++pings; };
    services.openDesktopApp = [this] { ++opened; };
    services.prefs = [this] { return prefs; };
    services.reloadLook = [] {};
    PillModel model(services);
    model.onDone = [this] { ++glows; };
    // A pass, and the one that brings what it read.
    auto pass = [&] {
        model.reload();
        ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    };
    model.start();
    ASSERT_TRUE(waitUntil([&] { return model.primed(); }));
    EXPECT_FALSE(model.session());

    struct Step {
        std::string event;
        std::optional<HUDState> shown; // none: no main session
        int done, pings;
    };
    const Step steps[] = {
        {event("UserPromptSubmit"), HUDState::working, 0, 0},
        {event("Notification", R"(,"message":"Claude needs your permission to use Bash")"),
         HUDState::needs, 0, 1},
        {event("PreToolUse", R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"),
         HUDState::working, 0, 1},
        {event("Stop"), HUDState::done, 1, 1},
        {event("Stop"), HUDState::done, 2, 1}, // a new finish
        {event("SessionEnd"), std::nullopt, 2, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.event);
        hook(step.event);
        pass();
        ASSERT_EQ(model.session().has_value(), step.shown.has_value());
        if (step.shown) {
            EXPECT_EQ(model.session()->state, *step.shown);
            EXPECT_EQ(model.session()->project, "garden");
        }
        EXPECT_EQ(doneSounds, step.done);
        EXPECT_EQ(glows, step.done);
        EXPECT_EQ(pings, step.pings);
    }

    // A click on the finished pill dismisses it and opens the desktop app.
    hook(event("Stop"));
    pass();
    ASSERT_TRUE(model.session());
    EXPECT_EQ(model.session()->state, HUDState::done);
    model.click();
    EXPECT_FALSE(model.session());
    EXPECT_EQ(opened, 1);
}

// The agent's recorded event sequences (tests/data/hook-events), each event
// through a real `mothwatch hook` process, then a pass of the model: after
// each, what the pill shows (w working, n needs, d done, s stopped, - none),
// the pings and the done alerts so far. A wait for the user pings once, when
// the agent asks, not again with its reminder; Esc ends the run quietly.
TEST_F(ModelTest, AlertsOfTheAgentsRecordedSequences) {
    struct Case {
        std::string sequence;
        std::vector<std::string> also; // recorded payloads played after `after`
        std::string after;
        std::string expected;
    };
    const Case cases[] = {
        {"permission",
         {},
         "",
         "UserPromptSubmit w00 PreToolUse w00 PermissionRequest n10 Notification n10 "
         "PostToolUse w10 Stop d11 SessionEnd -11"},
        {"question",
         {},
         "",
         "UserPromptSubmit w00 PreToolUse w00 PermissionRequest n10 Notification n10 "
         "PostToolUse w10 Stop d11 SessionEnd -11"},
        {"plan",
         {},
         "",
         "UserPromptSubmit w00 PreToolUse w00 PermissionRequest n10 Notification n10 "
         "PostToolUse w10 Stop d11 SessionEnd -11"},
        // The idle reminder of an older agent after Esc changes nothing.
        {"interrupt",
         {"Notification-idle_prompt"},
         "Interrupt",
         "UserPromptSubmit w00 PreToolUse w00 Interrupt s00 Notification s00 SessionEnd -00"},
        {"api-error",
         {},
         "",
         "UserPromptSubmit w00 StopFailure n10 UserPromptSubmit w10 StopFailure n20 "
         "UserPromptSubmit w20 StopFailure n30 UserPromptSubmit w30 StopFailure n40 "
         "UserPromptSubmit w40 Stop d41 SessionEnd -41"},
        // Background work: the turn that leaves it running is no finish, the
        // agent's own turn after it is; one chime for the run.
        {"background-command",
         {},
         "",
         "UserPromptSubmit w00 PreToolUse w00 PostToolUse w00 Stop w00 UserPromptSubmit w00 "
         "Stop d01 SessionEnd -01"},
        {"background-agent",
         {},
         "",
         "UserPromptSubmit w00 PreToolUse w00 PostToolUse w00 Stop w00 PreToolUse w00 "
         "PostToolUse w00 PreToolUse w00 PostToolUse w00 UserPromptSubmit w00 Stop d01 "
         "SessionEnd -01"},
    };
    const std::set<std::string> connected = {
        "UserPromptSubmit", "PreToolUse", "PostToolUse",       "Notification", "Stop",
        "SessionEnd",       "Interrupt",  "PermissionRequest", "StopFailure"};
    const std::string data = mwtest::dataDir() + "/hook-events/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence);
        std::filesystem::remove_all(home().mothwatchDir());
        std::filesystem::create_directories(home().mothwatchDir());
        doneSounds = pings = glows = 0;
        PillModel::Services services;
        services.playDone = [this] { ++doneSounds; };
        services.playNeeds = [this] { ++pings; };
        services.prefs = [this] { return prefs; };
        services.reloadLook = [] {};
        services.readInPass = true;
        PillModel model(services);
        model.onDone = [this] { ++glows; };
        model.start();

        std::vector<nlohmann::json> events;
        std::istringstream lines(mwtest::readFile(data + "sequence-" + c.sequence + ".jsonl"));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            events.push_back(nlohmann::json::parse(line));
            if (events.back().value("hook_event_name", "") != c.after) continue;
            for (const auto& name : c.also) {
                auto also = nlohmann::json::parse(mwtest::readFile(data + name + ".json"));
                also["session_id"] = events.back()["session_id"];
                events.push_back(also);
            }
        }
        std::string got;
        for (const auto& event : events) {
            const std::string name = event.value("hook_event_name", "");
            if (!connected.count(name)) continue;
            mwtest::RunOptions options;
            options.stdinData = event.dump();
            ASSERT_EQ(mwtest::runMothwatch({"hook"}, home().path(), options).status, 0);
            model.reload();
            const auto& s = model.session();
            const char shown = !s ? '-' : s->stopped ? 's' : toString(s->state)[0];
            if (!got.empty()) got += ' ';
            got += name + ' ' + shown + std::to_string(pings) + std::to_string(doneSounds);
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(glows, doneSounds);
    }
}

// Remote sessions raise the alerts of local ones, but a link that connects or
// reconnects brings its sessions as they are, and a clock difference that
// changes raises nothing again. Each pass: the local file, then what the
// remote's link gives (nothing: no live link).
TEST_F(ModelTest, RemoteAlertsFollowTheLocalRules) {
    using H = HUDState;
    struct Pass {
        std::vector<S> local;
        std::vector<Remote::Batch> remote;
    };
    struct Case {
        const char* why;
        std::vector<Pass> passes; // passes[0] is read by start()
        int done, needs;
    };
    const S a{"a", H::working, -100, -1};
    auto as = [](S s, H state, std::optional<double> ended = {}) {
        s.state = state;
        s.ended = ended;
        return s;
    };
    // A run that started on the remote after its link connected (at +5).
    const S fresh{"n", H::working, 8, 9};
    const Case cases[] = {
        {"a link that connects with done and needs is silent",
         {{{}, {}}, {{}, {devbox(1, {as(a, H::done, -10), S{"b", H::needs, -50, -2}})}}},
         0,
         0},
        {"sessions at launch on a live link are silent",
         {{{}, {devbox(1, {as(a, H::done, -10), S{"b", H::needs, -50, -2}})}}},
         0,
         0},
        {"working to needs to done on a live link",
         {{{}, {devbox(1, {a})}},
          {{}, {devbox(1, {as(a, H::needs)})}},
          {{}, {devbox(1, {as(a, H::done, 3)})}}},
         1,
         1},
        {"a run that finished while the link was down: silent on reconnection",
         {{{}, {devbox(1, {a})}}, {{}, {}}, {{}, {devbox(2, {as(a, H::done, 3)})}}},
         0,
         0},
        {"the link's first line comes empty: a new run seen done alerts",
         {{{}, {}},
          {{}, {devbox(1, {}, 0, kLaunch + 5)}},
          {{}, {devbox(1, {as(fresh, H::done, 12)}, 0, kLaunch + 5)}}},
         1,
         0},
        {"an older run first seen on a live link is silent",
         {{{}, {devbox(1, {}, 0, kLaunch + 5)}},
          {{}, {devbox(1, {S{"b", H::needs, -50, 6}}, 0, kLaunch + 5)}}},
         0,
         0},
        {"the remote's clock is set while a run is done: no second chime",
         {{{}, {devbox(1, {a}, 600)}},
          {{}, {devbox(1, {as(a, H::done, 3)}, 600)}},
          {{}, {devbox(1, {as(a, H::done, 3)}, 600, kLaunch, 30)}},
          {{}, {devbox(1, {as(a, H::done, 3)}, 600, kLaunch, -200)}}},
         1,
         0},
        {"a local id that reads like the remote's is another session",
         {{{S{"devbox a", H::working, -100, -1}}, {devbox(1, {as(a, H::needs)})}},
          {{S{"devbox a", H::needs, -100, 0}}, {devbox(1, {as(a, H::needs)})}},
          {{S{"devbox a", H::needs, -100, 0}}, {devbox(1, {as(a, H::done, 3)})}}},
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        doneSounds = pings = glows = 0;
        clock = kLaunch;
        write(c.passes[0].local);
        remote = c.passes[0].remote;
        auto model = makeModel();
        model->start();
        for (size_t i = 1; i < c.passes.size(); ++i) {
            clock += 10;
            write(c.passes[i].local);
            remote = c.passes[i].remote;
            model->reload();
        }
        EXPECT_EQ(doneSounds, c.done);
        EXPECT_EQ(glows, c.done);
        EXPECT_EQ(pings, c.needs);
    }
    remote.clear();
}

// Remote sessions join the local ones under the same order and windows, kept
// apart by origin even where a local id holds the remote's text; they go when
// the link gives none (it is judged dead), and the cap holds for both.
TEST_F(ModelTest, RemoteSessionsShowBesideLocalOnes) {
    using H = HUDState;
    write({{"devbox a", H::working, -100, -1}});
    remote = {devbox(1, {S{"a", H::needs, -60, -2}}, 600)};
    auto model = makeModel();
    model->start();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->id, "devbox a");
    EXPECT_EQ(model->session()->origin, "devbox") << "needs first";
    EXPECT_EQ(model->session()->project, "p-a \u00B7 devbox");
    EXPECT_DOUBLE_EQ(model->now() - model->session()->startedAt, 60) << "on our clock";
    ASSERT_EQ(model->others().size(), 1u);
    EXPECT_EQ(model->others()[0].origin, "");

    // The local one picked, by its origin; then the remote one again.
    model->pick("devbox a");
    EXPECT_EQ(model->session()->origin, "");
    model->pick("devbox a", "devbox");
    EXPECT_EQ(model->session()->origin, "devbox");

    // The remote run is done and dismissed: the local one of the same id
    // text stays, and the dismissal holds when the remote's clock moves.
    remote = {devbox(1, {S{"a", H::done, -60, 1, 1}}, 600)};
    model->reload();
    ASSERT_EQ(model->session()->origin, "devbox");
    model->click();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->origin, "");
    EXPECT_TRUE(model->others().empty());
    remote = {devbox(1, {S{"a", H::done, -60, 1, 1}}, 600, kLaunch, 540)};
    model->reload();
    EXPECT_EQ(model->session()->origin, "");
    EXPECT_TRUE(model->others().empty());

    // A remote session never meets this machine's process table, even when it
    // names a process that does not run here.
    {
        Remote::Batch named = devbox(1, {S{"p", H::working, -60, -2}});
        const pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ASSERT_GT(gone, 0);
        ::waitpid(gone, nullptr, 0);
        named.sessions[0].pid = gone;
        named.sessions[0].pidStart = 1;
        named.sessions[0].pidNs = 4026531836;
        remote = {named};
        model->reload();
        ASSERT_EQ(model->others().size(), 1u);
        EXPECT_EQ(model->others()[0].id, "devbox p");
    }

    // A link judged dead gives no sessions.
    remote = {devbox(1, {S{"b", H::working, -60, -2}})};
    model->reload();
    EXPECT_EQ(model->others().size(), 1u);
    remote = {devbox(1, {})};
    model->reload();
    EXPECT_TRUE(model->others().empty());
    EXPECT_EQ(model->session()->origin, "");

    // Full local and remote lists: still at most kMaxShown, the needs first.
    std::vector<S> local, far;
    for (int i = 0; i < 60; ++i) {
        local.push_back({"l" + std::to_string(i), H::working, -100.0 - i, -1});
        far.push_back({"r" + std::to_string(i), H::needs, -100.0 - i, -1});
    }
    write(local);
    remote = {devbox(1, far)};
    model->reload();
    EXPECT_EQ(model->others().size() + 1, PillModel::kMaxShown);
    EXPECT_EQ(model->session()->state, H::needs);
    remote.clear();
}

namespace {

// A transcript of the test's HOME, as the agent keeps it.
std::string transcriptPath(const std::string& name) {
    return mwtest::processHome().path() + "/.claude/projects/-w-garden/" + name + ".jsonl";
}

void writeTranscript(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(transcriptPath(name)).parent_path());
    mwtest::writeFile(transcriptPath(name), text);
}

std::string titleRecord(const std::string& title) {
    return R"({"type":"ai-title","aiTitle":")" + title + "\"}\n";
}

} // namespace

// A session without a name its user gave is named by the title its agent
// writes into the transcript: looked for once a second while the session
// works or waits, also when the status file does not change; once found,
// kept. A name the user gave wins; a done session's transcript is looked at
// only when the file changes; names are capped as texts.
TEST_F(ModelTest, SessionsAreNamedByTheirTranscripts) {
    std::filesystem::remove_all(mwtest::processHome().path() + "/.claude");
    writeTranscript("a", R"({"type":"mode"})"
                         "\n");
    writeTranscript("b", titleRecord("Agent's title"));
    writeTranscript("d", R"({"type":"mode"})"
                         "\n");
    writeTranscript("long", titleRecord(std::string(5000, 'x')));
    auto withTranscript = [](const S& s, const std::string& name,
                             std::optional<std::string> userName = {}) {
        Session r = toSession(s);
        r.transcript = transcriptPath(name);
        r.name = std::move(userName);
        return r;
    };
    StatusFile f;
    f.sessions["a"] = withTranscript(S{"a", HUDState::working, -100, -1}, "a");
    f.sessions["b"] = withTranscript(S{"b", HUDState::needs, -90, -1}, "b", "Mine");
    f.sessions["d"] = withTranscript(S{"d", HUDState::done, -80, -1, -1}, "d");
    f.sessions["l"] = withTranscript(S{"l", HUDState::working, -70, -1}, "long");
    // A transcript elsewhere than the agent's projects is not read.
    f.sessions["o"] = toSession(S{"o", HUDState::working, -60, -1});
    f.sessions["o"].transcript = mwtest::processHome().path() + "/elsewhere.jsonl";
    mwtest::writeFile(*f.sessions["o"].transcript, titleRecord("Elsewhere"));
    // Written a while ago, the file is read once and not again until it changes.
    auto writeSettled = [&](time_t age) {
        mwtest::writeFile(home().statusPath(), encodeStatus(f));
        const timespec old[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, home().statusPath().c_str(), old, 0), 0);
    };
    writeSettled(10);

    auto model = makeModel();
    auto names = [&] {
        std::map<std::string, std::optional<std::string>> out;
        if (model->session()) out[model->session()->id] = model->session()->name;
        for (const Session& s : model->others())
            out[s.id] = s.name;
        return out;
    };
    model->start();
    auto shown = names();
    EXPECT_EQ(shown["a"], std::nullopt);
    EXPECT_EQ(shown["b"], "Mine");
    EXPECT_EQ(shown["d"], std::nullopt);
    EXPECT_EQ(shown["l"], std::string(Untrusted::kNameChars - 1, 'x') + "\u2026");
    EXPECT_EQ(shown["o"], std::nullopt);

    // The agents write their titles; the status file stays as it was.
    writeTranscript("a", R"({"type":"mode"})"
                         "\n" +
                             titleRecord("Fix login flow"));
    writeTranscript("d", R"({"type":"mode"})"
                         "\n" +
                             titleRecord("Late title"));
    clock += 0.5;
    model->reload();
    EXPECT_EQ(names()["a"], std::nullopt) << "not before a second has passed";
    clock += 0.5;
    model->reload();
    shown = names();
    EXPECT_EQ(shown["a"], "Fix login flow");
    EXPECT_EQ(shown["d"], std::nullopt) << "a done session waits for the file's next change";

    // Found, a title stays, whatever the transcript says later.
    writeTranscript("a", titleRecord("Another title"));
    f.sessions["d"].updatedAt += 1;
    writeSettled(5);
    clock += 1;
    model->reload();
    shown = names();
    EXPECT_EQ(shown["a"], "Fix login flow");
    EXPECT_EQ(shown["d"], "Late title");
    EXPECT_EQ(shown["b"], "Mine");
    EXPECT_EQ(doneSounds + pings, 0);
}

// The application's own reader thread does the looking.
TEST_F(ModelTest, TitlesAreReadOnTheReaderThread) {
    std::filesystem::remove_all(mwtest::processHome().path() + "/.claude");
    writeTranscript("t", R"({"type":"mode"})"
                         "\n");
    StatusFile f;
    f.sessions["t"] = toSession(S{"t", HUDState::working, -10, -1});
    f.sessions["t"].transcript = transcriptPath("t");
    mwtest::writeFile(home().statusPath(), encodeStatus(f));
    auto model = makeReadingModel(home().statusPath());
    passAndRead(*model);
    ASSERT_TRUE(model->session());
    EXPECT_FALSE(model->session()->name);
    writeTranscript("t", titleRecord("Tidy the notes"));
    clock += 1;
    passAndRead(*model);
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->name, "Tidy the notes");
}
