// SPDX-License-Identifier: MIT
// The real agent (`claude -p`, offline) with the hooks `mothwatch connect`
// writes: what the status file says of an agent that is killed mid-tool, and
// of one whose turn leaves work running in the background.
#include "agent/AgentRun.h"
#include "core/Status.h"
#include "support/TestUtil.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Json = mwtest::AgentRun::Json;
using AgentStatus = mwtest::AgentTest;

mw::StatusFile statusIn(const mwtest::TempDir& home) {
    auto decoded = mw::decodeStatus(mwtest::readFile(home / ".mothwatch/status.json"));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : mw::StatusFile{};
}

// Killed mid-tool, the agent sends nothing more and its session stays in the
// file, working. It names the agent's process, which is judged gone once the
// agent has ended (a zombie, then reaped): the status feed leaves it out.
TEST_F(AgentStatus, AKilledAgentsSessionIsJudgedGone) {
    mwtest::AgentRun agent(connected("kill-mid-tool"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.play("tool-running")) << agent.error();
    const std::string id = agent.events().back()["payload"].value("session_id", "");
    auto sessions = statusIn(home).sessions;
    ASSERT_EQ(sessions.count(id), 1u);
    const mw::Session running = sessions.at(id);
    EXPECT_EQ(running.state, mw::HUDState::working);
    EXPECT_EQ(running.action, "Run the slow check");
    EXPECT_EQ(running.pid, agent.pid());
    EXPECT_EQ(mw::agentLiveness(running), mw::Liveness::Verdict::alive);

    ASSERT_TRUE(agent.kill(SIGKILL));
    // Ended but not reaped by its parent yet: a zombie does not run.
    for (int i = 0; i < 500 && mw::agentLiveness(running) == mw::Liveness::Verdict::alive; ++i)
        usleep(10000);
    EXPECT_EQ(mw::agentLiveness(running), mw::Liveness::Verdict::gone);
    EXPECT_EQ(agent.waitExit(), -SIGKILL) << agent.error();
    EXPECT_EQ(mw::agentLiveness(running), mw::Liveness::Verdict::gone);

    sessions = statusIn(home).sessions;
    ASSERT_EQ(sessions.count(id), 1u) << "the file keeps it until it is pruned";
    EXPECT_EQ(sessions.at(id), running);
    EXPECT_TRUE(mw::agentGone(sessions.at(id)));
    const auto fed = mwtest::runMothwatch({"status"}, home.path());
    ASSERT_EQ(fed.status, 0);
    const auto line = mw::decodeStatusLine(fed.out.substr(0, fed.out.find('\n')));
    ASSERT_TRUE(line) << fed.out;
    EXPECT_EQ(line->status.sessions.count(id), 0u);
}

// `claude -p` with a command of 15 s in the background, and with a subagent
// in the background (both at once, in HOMEs of their own): the turn that
// leaves the work running leaves the session working, saying what it waits
// for, also while the subagent's own tools run; `claude -p` waits for the work
// and its own turn after it, ends that with no background work left, and
// exits.
TEST_F(AgentStatus, BackgroundWorkKeepsTheSessionWorking) {
    struct Run {
        std::string scenario, waiting;
        mwtest::TempDir home;
        std::unique_ptr<mwtest::AgentRun> agent;
    };
    Run runs[] = {{"background-command", "Waiting for Run slow job in background", {}, {}},
                  {"background-agent", "Waiting for Check the notes", {}, {}}};
    for (Run& r : runs) {
        r.agent = std::make_unique<mwtest::AgentRun>(connectedIn(r.home, r.scenario));
        ASSERT_TRUE(r.agent->ok()) << r.agent->error();
    }
    auto waiting = [](Run& r, const std::string& mark) {
        SCOPED_TRACE(r.scenario + " " + mark);
        ASSERT_TRUE(r.agent->play(mark)) << r.agent->error();
        const std::string id = r.agent->events().back()["payload"].value("session_id", "");
        const auto sessions = statusIn(r.home).sessions;
        ASSERT_EQ(sessions.count(id), 1u);
        const mw::Session& s = sessions.at(id);
        EXPECT_EQ(s.state, mw::HUDState::working);
        EXPECT_EQ(s.action, r.waiting);
        EXPECT_EQ(s.background, 1);
        EXPECT_FALSE(s.endedAt);
        EXPECT_EQ(s.pid, r.agent->pid());
    };
    waiting(runs[0], "waiting");
    waiting(runs[1], "waiting");
    waiting(runs[1], "subagent-working");
    for (Run& r : runs) {
        SCOPED_TRACE(r.scenario);
        EXPECT_EQ(r.agent->waitExit(60), 0) << r.agent->error();
        std::vector<Json> stops;
        for (const Json& e : r.agent->events())
            if (e["event"] == "Stop") stops.push_back(e["payload"]);
        ASSERT_EQ(stops.size(), 2u);
        EXPECT_EQ(stops[1]["background_tasks"], Json::array());
        EXPECT_TRUE(statusIn(r.home).sessions.empty()) << "its SessionEnd ends it";
    }
}

} // namespace
