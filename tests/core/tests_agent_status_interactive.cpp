// SPDX-License-Identifier: MIT
// The real interactive agent (offline, in tmux) with the hooks `mothwatch
// connect` writes: the session as the pill reads it right after the hook of
// Esc, of each kind of wait for the user, and of each failed turn.
#include "agent/AgentRun.h"
#include "core/Status.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

namespace {

using Json = mwtest::AgentRun::Json;
using Names = std::vector<std::string>;
using AgentStatusInteractive = mwtest::AgentTest;

// The session of the last recorded event.
mw::Session sessionNow(const mwtest::TempDir& home, const mwtest::AgentRun& agent) {
    const std::string id = agent.events().back()["payload"].value("session_id", "");
    auto decoded = mw::decodeStatus(mwtest::readFile(home / ".mothwatch/status.json"));
    if (!decoded || !decoded->sessions.count(id)) {
        ADD_FAILURE() << "no session " << id;
        return {};
    }
    return decoded->sessions.at(id);
}

// Esc while a tool runs: stopped as soon as the Interrupt hook has run (the
// agent sends no Stop), and still the agent's, which goes on running.
TEST_F(AgentStatusInteractive, EscLeavesTheSessionStopped) {
    mwtest::AgentRun agent(connected("interrupt"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.play("tool-running")) << agent.error();
    const mw::Session running = sessionNow(home, agent);
    EXPECT_EQ(running.state, mw::HUDState::working);
    EXPECT_EQ(running.action, "Run the slow check");

    ASSERT_TRUE(agent.play("interrupted")) << agent.error();
    ASSERT_EQ(agent.eventNames().back(), "Interrupt");
    const mw::Session s = sessionNow(home, agent);
    EXPECT_EQ(s.state, mw::HUDState::done);
    EXPECT_TRUE(s.stopped);
    EXPECT_FALSE(s.action);
    EXPECT_FALSE(s.message);
    ASSERT_TRUE(s.endedAt);
    EXPECT_GE(*s.endedAt, s.startedAt);
    EXPECT_EQ(s.startedAt, running.startedAt);
    EXPECT_EQ(s.pid, agent.pid());
    EXPECT_EQ(mw::agentLiveness(s), mw::Liveness::Verdict::alive);

    ASSERT_TRUE(agent.play()) << agent.error(); // /exit
    EXPECT_TRUE(
        mw::decodeStatus(mwtest::readFile(home / ".mothwatch/status.json"))->sessions.empty());
}

// A wait for the user turns the session to needs with what is asked when the
// agent asks (PermissionRequest), not with its Notification 6 s later, which
// changes nothing; the answer brings it back to work.
TEST_F(AgentStatusInteractive, AWaitForTheUserIsNeedsAtOnceWithWhatIsAsked) {
    struct Case {
        std::string scenario, message, answered;
    };
    for (const Case& c :
         {Case{"permission", "Claude needs your permission to use Bash", "answered"},
          Case{"question", "Claude has a question for you", "answered"},
          Case{"plan", "Claude's plan is ready for review", "approved"}}) {
        SCOPED_TRACE(c.scenario);
        mwtest::TempDir caseHome;
        mwtest::AgentRun agent(connectedIn(caseHome, c.scenario));
        ASSERT_TRUE(agent.ok()) << agent.error();

        ASSERT_TRUE(agent.play("asked")) << agent.error();
        EXPECT_EQ(agent.eventNames(),
                  (Names{"UserPromptSubmit", "PreToolUse", "PermissionRequest"}));
        const mw::Session asked = sessionNow(caseHome, agent);
        EXPECT_EQ(asked.state, mw::HUDState::needs);
        EXPECT_EQ(asked.message, c.message);
        EXPECT_EQ(asked.pid, agent.pid());

        ASSERT_TRUE(agent.play("notified")) << agent.error();
        ASSERT_EQ(agent.eventNames().back(), "Notification");
        const mw::Session notified = sessionNow(caseHome, agent);
        EXPECT_EQ(notified.state, mw::HUDState::needs);
        EXPECT_EQ(notified.message, c.message);
        EXPECT_EQ(notified.startedAt, asked.startedAt);

        ASSERT_TRUE(agent.play(c.answered)) << agent.error();
        ASSERT_EQ(agent.eventNames().back(), "PostToolUse");
        EXPECT_EQ(sessionNow(caseHome, agent).state, mw::HUDState::working);
        EXPECT_FALSE(sessionNow(caseHome, agent).message);
        ASSERT_TRUE(agent.play("done")) << agent.error();
        const mw::Session done = sessionNow(caseHome, agent);
        EXPECT_EQ(done.state, mw::HUDState::done);
        EXPECT_FALSE(done.stopped);
        EXPECT_FALSE(done.message);
    }
}

// Each turn that an API error ends leaves the session waiting for the user
// with the text the agent shows (shortened to 60 characters); the next prompt
// starts a new run, and the last one finishes.
TEST_F(AgentStatusInteractive, AFailedTurnIsNeedsWithTheAgentsText) {
    mwtest::AgentRun agent(connected("api-error"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    double lastStart = 0;
    for (const char* mark : {"too-long", "rate-limited", "overloaded", "signed-out"}) {
        SCOPED_TRACE(mark);
        ASSERT_TRUE(agent.play(mark)) << agent.error();
        const Json failure = agent.events().back();
        ASSERT_EQ(failure.value("event", ""), "StopFailure");
        const std::string text = failure["payload"].value("last_assistant_message", "");
        const mw::Session s = sessionNow(home, agent);
        EXPECT_EQ(s.state, mw::HUDState::needs);
        ASSERT_TRUE(s.message);
        const std::string ellipsis = "\u2026";
        if (text.size() <= 60) {
            EXPECT_EQ(s.message, text);
        } else {
            ASSERT_TRUE(s.message->ends_with(ellipsis)) << *s.message;
            const std::string kept = s.message->substr(0, s.message->size() - ellipsis.size());
            EXPECT_EQ(text.rfind(kept, 0), 0u) << *s.message << "\n" << text;
            EXPECT_GE(kept.size(), 50u) << *s.message;
        }
        ASSERT_TRUE(s.endedAt);
        EXPECT_GT(s.startedAt, lastStart) << "each prompt is a new run";
        lastStart = s.startedAt;
    }
    ASSERT_TRUE(agent.play("answered")) << agent.error();
    const mw::Session s = sessionNow(home, agent);
    EXPECT_EQ(s.state, mw::HUDState::done);
    EXPECT_FALSE(s.message);
}

} // namespace
