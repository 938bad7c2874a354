// SPDX-License-Identifier: MIT
// The real agent (`claude -p`, offline) with the hooks `mothwatch connect`
// writes, and the application's model over the status file they leave: an
// agent killed mid-tool leaves the model within one pass.
#include "agent/AgentModel.h"
#include "support/TestUtil.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

using AgentModel = mwtest::AgentModelTest;

// Killed, the agent sends nothing more and its session stays in the file,
// working; the model's next pass finds its process gone and shows nothing,
// without a sound.
TEST_F(AgentModel, AKilledAgentLeavesWithinOnePass) {
    mwtest::AgentRun agent(connected("kill-mid-tool"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    auto model = makeModel(home.path());
    model->start();
    ASSERT_TRUE(agent.play("tool-running")) << agent.error();
    model->reload();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->state, mw::HUDState::working);
    EXPECT_EQ(model->session()->action, "Run the slow check");
    EXPECT_EQ(model->session()->pid, agent.pid());
    model->reload();
    ASSERT_TRUE(model->session()) << "a running agent stays";

    ASSERT_TRUE(agent.kill(SIGKILL));
    EXPECT_EQ(agent.waitExit(), -SIGKILL) << agent.error();
    const std::string before = mwtest::readFile(home / ".mothwatch/status.json");
    model->reload();
    EXPECT_FALSE(model->session());
    EXPECT_TRUE(model->others().empty());
    EXPECT_EQ(mwtest::readFile(home / ".mothwatch/status.json"), before)
        << "the file keeps the session";
    EXPECT_EQ(doneSounds + pings + glows, 0);
}

} // namespace
