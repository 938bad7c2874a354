// SPDX-License-Identifier: MIT
// The real interactive agent (offline, in tmux) with the hooks `mothwatch
// connect` writes, and the application's model over the status file they
// leave: Esc gives a quiet stopped pill, a wait for the user pings once, when
// the agent asks.
#include "agent/AgentModel.h"
#include "model/PillText.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

namespace {

using AgentModelInteractive = mwtest::AgentModelTest;

// Esc while a tool runs: the pill shows a stopped run at once, with neither
// chime nor glow, and a click dismisses it as a finished one.
TEST_F(AgentModelInteractive, EscGivesAQuietStoppedPill) {
    mwtest::AgentRun agent(connected("interrupt"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    auto model = makeModel(home.path());
    model->start();
    ASSERT_TRUE(agent.play("tool-running")) << agent.error();
    model->reload();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->state, mw::HUDState::working);

    ASSERT_TRUE(agent.play("interrupted")) << agent.error();
    ASSERT_EQ(agent.eventNames().back(), "Interrupt");
    model->reload();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(mw::markOf(*model->session()), mw::Mark::stopped);
    const mw::PillContent shown = mw::content(*model->session(), model->now());
    EXPECT_EQ(shown.label.rfind("Stopped after ", 0), 0u) << shown.label;
    EXPECT_EQ(shown.labelColor, mw::hudMeta);
    model->reload();
    EXPECT_EQ(doneSounds + glows + pings, 0);

    model->click();
    EXPECT_FALSE(model->session());
    ASSERT_TRUE(agent.play()) << agent.error(); // /exit
    model->reload();
    EXPECT_FALSE(model->session());
    EXPECT_EQ(doneSounds + glows + pings, 0);
}

// A permission prompt and a question: needs with what is asked and one ping
// as soon as the agent asks; its Notification 6 s later pings no more; the
// answer brings the session back to work and the finish chimes once.
TEST_F(AgentModelInteractive, AWaitForTheUserPingsOnceWhenTheAgentAsks) {
    struct Case {
        std::string scenario, message;
    };
    for (const Case& c : {Case{"permission", "Claude needs your permission to use Bash"},
                          Case{"question", "Claude has a question for you"}}) {
        SCOPED_TRACE(c.scenario);
        doneSounds = pings = glows = 0;
        mwtest::TempDir caseHome;
        mwtest::AgentRun agent(connectedIn(caseHome, c.scenario));
        ASSERT_TRUE(agent.ok()) << agent.error();
        auto model = makeModel(caseHome.path());
        model->start();

        ASSERT_TRUE(agent.play("asked")) << agent.error();
        ASSERT_EQ(agent.eventNames().back(), "PermissionRequest");
        model->reload();
        ASSERT_TRUE(model->session());
        EXPECT_EQ(model->session()->state, mw::HUDState::needs);
        EXPECT_EQ(model->session()->message, c.message);
        EXPECT_EQ(pings, 1);

        ASSERT_TRUE(agent.play("notified")) << agent.error();
        ASSERT_EQ(agent.eventNames().back(), "Notification");
        model->reload();
        ASSERT_TRUE(model->session());
        EXPECT_EQ(model->session()->message, c.message);
        EXPECT_EQ(pings, 1);

        ASSERT_TRUE(agent.play("answered")) << agent.error();
        model->reload();
        ASSERT_TRUE(model->session());
        EXPECT_EQ(model->session()->state, mw::HUDState::working);
        ASSERT_TRUE(agent.play("done")) << agent.error();
        model->reload();
        ASSERT_TRUE(model->session());
        EXPECT_EQ(mw::markOf(*model->session()), mw::Mark::done);
        EXPECT_EQ(pings, 1);
        EXPECT_EQ(doneSounds, 1);
        EXPECT_EQ(glows, 1);
    }
}

} // namespace
