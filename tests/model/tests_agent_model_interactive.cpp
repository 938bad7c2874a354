// SPDX-License-Identifier: MIT
// The real interactive agent (offline, in tmux) with the hooks `mothwatch
// connect` writes, and the application's model over the status file they
// leave: Esc gives a quiet stopped pill, a wait for the user pings once, when
// the agent asks, work left running in the background chimes once, at the
// end; sessions carry the name their user gave or the title their agent
// wrote.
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

// Two turns that each leave work running in the background, a command of
// 15 s and then a subagent: each time the pill stays at work and says what the
// agent waits for, also while the subagent's own tools run, and the one done
// alert of each run comes at its end, after the agent's own turn that takes
// up the results: two runs, two chimes, two glows.
TEST_F(AgentModelInteractive, BackgroundWorkGivesOneDoneAlertAtTheEnd) {
    mwtest::AgentRun agent(connected("background-interactive"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    auto model = makeModel(home.path());
    model->start();
    struct Run {
        std::string waitingMark, waiting, finishedMark;
        int prompts; // the user's and the agent's own prompts once it has taken up the results
    };
    const Run runs[] = {
        {"command-waiting", "Waiting for Run slow job in background", "command-finished", 2},
        {"agent-waiting", "Waiting for Check the notes", "agent-finished", 4}};
    int finished = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.waitingMark);
        ASSERT_TRUE(agent.play(r.waitingMark)) << agent.error();
        model->reload();
        ASSERT_TRUE(model->session());
        const double startedAt = model->session()->startedAt;
        // Until the agent starts its own turn ("Thinking", which the file may
        // say a moment before the event is on record): at work, saying what it
        // waits for.
        int passes = 0;
        for (;; ++passes) {
            model->reload();
            ASSERT_TRUE(model->session());
            EXPECT_EQ(model->session()->state, mw::HUDState::working);
            EXPECT_EQ(model->session()->startedAt, startedAt);
            const std::string label = mw::content(*model->session(), model->now()).label;
            if (label == "Thinking") break;
            EXPECT_EQ(label, r.waiting);
            if (agent.waitEvent("UserPromptSubmit", r.prompts, {}, 0.5)) break;
            ASSERT_LT(passes, 120) << "the agent took up no results";
        }
        EXPECT_EQ(doneSounds, finished);
        ASSERT_TRUE(agent.play(r.finishedMark)) << agent.error();
        model->reload();
        ASSERT_TRUE(model->session());
        EXPECT_EQ(mw::markOf(*model->session()), mw::Mark::done);
        EXPECT_EQ(model->session()->startedAt, startedAt) << "one run";
        model->reload();
        EXPECT_EQ(doneSounds, ++finished);
        EXPECT_EQ(glows, finished);
        if (r.waitingMark == "command-waiting") {
            EXPECT_GT(passes, 10) << "a wait of 15 s";
        }
    }
    EXPECT_EQ(pings, 0);
    ASSERT_TRUE(agent.play()) << agent.error();
}

// A name the user gives (`--name`) names the session from its first prompt
// on, in the chips and tooltips; `/rename` says nothing to the hooks, and the
// new name comes with the next prompt. Such a session asks for no title.
TEST_F(AgentModelInteractive, TheNameTheUserGaveShows) {
    mwtest::AgentRun agent(connected("rename"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    auto model = makeModel(home.path());
    model->start();
    ASSERT_TRUE(agent.play("named")) << agent.error();
    model->reload();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->name, "Garden beds");
    EXPECT_EQ(mw::shortName(*model->session()), "Garden beds");
    const std::string project = model->session()->project;
    EXPECT_EQ(mw::fullName(*model->session()),
              "\u2068Garden beds\u2069 \u00B7 \u2068" + project + "\u2069");
    ASSERT_TRUE(agent.play("renamed")) << agent.error();
    model->reload();
    EXPECT_EQ(model->session()->name, "Garden beds");
    ASSERT_TRUE(agent.play("prompted")) << agent.error();
    model->reload();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->name, "Water the beans");
    EXPECT_EQ(mw::shortName(*model->session()), "Water the beans");
    ASSERT_TRUE(agent.play()) << agent.error();
}

// An interactive session without such a name is named by the title the agent
// asks its model for at the first prompt and writes into the transcript,
// which no hook announces: it shows while the agent still works, and stays.
TEST_F(AgentModelInteractive, TheAgentsTitleShowsOnceWritten) {
    mwtest::AgentRun agent(connected("ai-title"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    auto model = makeModel(home.path());
    model->start();
    ASSERT_TRUE(agent.play("working")) << agent.error();
    bool named = false;
    for (int i = 0; i < 40 && !named; ++i) {
        model->reload();
        ASSERT_TRUE(model->session());
        named = model->session()->name == "Fix login flow";
        if (!named) usleep(100000);
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(model->session()->state, mw::HUDState::working) << "shown while it works";
    ASSERT_TRUE(agent.play("answered")) << agent.error();
    model->reload();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(mw::markOf(*model->session()), mw::Mark::done);
    EXPECT_EQ(model->session()->name, "Fix login flow");
    EXPECT_EQ(doneSounds, 1);
    ASSERT_TRUE(agent.play()) << agent.error();
}

} // namespace
