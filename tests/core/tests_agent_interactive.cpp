// SPDX-License-Identifier: MIT
// The offline agent harness with the interactive CLI (a private tmux server):
// Esc, permission prompts, questions, plans and API errors produce the events
// that later tests build on, in the order they rely on.
#include "agent/AgentRun.h"
#include "support/TestUtil.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using Json = mwtest::AgentRun::Json;
using Names = std::vector<std::string>;

std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const Json& e) { return e.value("event", "") == name; });
    return out;
}

using AgentInteractive = mwtest::AgentTest;

// Esc while a tool runs: Interrupt (from the user, in the terminal), the
// session stays open, and neither Stop nor the tool's PostToolUse follows.
TEST_F(AgentInteractive, EscWhileAToolRunsSendsInterruptAndNoStop) {
    mwtest::AgentRun agent(options("interrupt"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.play("interrupted")) << agent.error();
    EXPECT_EQ(agent.eventNames(), (Names{"UserPromptSubmit", "PreToolUse", "Interrupt"}));
    const Json interrupt = agent.events().back()["payload"];
    EXPECT_EQ(interrupt.value("source", ""), "user");
    EXPECT_EQ(interrupt.value("reason", ""), "stop");
    EXPECT_EQ(interrupt.value("via", ""), "terminal");

    ASSERT_TRUE(agent.play()) << agent.error(); // /exit
    EXPECT_EQ(agent.eventNames(),
              (Names{"UserPromptSubmit", "PreToolUse", "Interrupt", "SessionEnd"}));
    EXPECT_EQ(agent.events().back()["payload"].value("reason", ""), "prompt_input_exit");
}

// Each kind of wait for the user: PermissionRequest for the tool at once,
// the agent's own Notification later, PostToolUse once answered, then Stop.
// Every hook names the CLI's process (the tmux pane's) in CLAUDE_PID.
TEST_F(AgentInteractive, AWaitForTheUserIsAPermissionRequestThenANotification) {
    struct Case {
        std::string scenario, tool, notification;
    };
    for (const Case& c :
         {Case{"permission", "Bash", "Claude needs your permission"},
          Case{"question", "AskUserQuestion", "Claude needs your permission"},
          Case{"plan", "ExitPlanMode", "Claude Code needs your approval for the plan"}}) {
        SCOPED_TRACE(c.scenario);
        mwtest::TempDir caseHome;
        auto o = options(c.scenario);
        o.home = caseHome.path();
        mwtest::AgentRun agent(o);
        ASSERT_TRUE(agent.ok()) << agent.error();
        ASSERT_TRUE(agent.play("asked")) << agent.error();
        EXPECT_EQ(agent.eventNames(),
                  (Names{"UserPromptSubmit", "PreToolUse", "PermissionRequest"}));
        EXPECT_EQ(agent.events().back()["payload"].value("tool_name", ""), c.tool);

        ASSERT_TRUE(agent.play("notified")) << agent.error();
        EXPECT_EQ(agent.eventNames(),
                  (Names{"UserPromptSubmit", "PreToolUse", "PermissionRequest", "Notification"}));
        EXPECT_EQ(agent.events().back()["payload"].value("message", ""), c.notification);

        ASSERT_TRUE(agent.play()) << agent.error();
        EXPECT_EQ(agent.eventNames(), (Names{"UserPromptSubmit", "PreToolUse", "PermissionRequest",
                                             "Notification", "PostToolUse", "Stop", "SessionEnd"}));
        const auto events = agent.events();
        EXPECT_EQ(named(events, "PostToolUse").at(0)["payload"].value("tool_name", ""), c.tool);
        for (const auto& e : events) {
            EXPECT_EQ(e["env"].value("CLAUDE_PID", ""), std::to_string(agent.pid()))
                << e.value("event", "");
        }
        if (c.tool == "AskUserQuestion") {
            const Json answers =
                named(events, "PostToolUse").at(0)["payload"]["tool_response"]["answers"];
            EXPECT_EQ(answers.value("Which colour should the shed be?", ""), "Green") << answers;
        }
        if (c.tool == "Bash") {
            EXPECT_TRUE(mwtest::fileExists(agent.work() + "/made-by-bash"));
        }
    }
}

// A turn that ends on an API error sends StopFailure with the kind of error
// and the text the user sees; the next prompt is a new turn. The last one is
// answered and ends with Stop.
TEST_F(AgentInteractive, ATurnEndedByAnApiErrorSendsStopFailure) {
    struct Case {
        std::string mark, error, text;
    };
    const std::vector<Case> cases{
        {"too-long", "invalid_request", "Prompt is too long"},
        {"rate-limited", "rate_limit", "API Error: Request rejected (429)"},
        {"overloaded", "server_error", "API Error: Repeated 529 Overloaded errors."},
        {"signed-out", "authentication_failed", "Invalid API key"}};
    mwtest::AgentRun agent(options("api-error"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    Names expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark);
        ASSERT_TRUE(agent.play(c.mark)) << agent.error();
        expected.insert(expected.end(), {"UserPromptSubmit", "StopFailure"});
        EXPECT_EQ(agent.eventNames(), expected);
        const Json failure = agent.events().back()["payload"];
        EXPECT_EQ(failure.value("error", ""), c.error);
        EXPECT_EQ(failure.value("last_assistant_message", "").rfind(c.text, 0), 0u) << failure;
    }
    EXPECT_NE(named(agent.events(), "StopFailure")
                  .at(0)["payload"]
                  .value("error_details", "")
                  .find("prompt is too long"),
              std::string::npos);

    ASSERT_TRUE(agent.play()) << agent.error();
    expected.insert(expected.end(), {"UserPromptSubmit", "Stop", "SessionEnd"});
    EXPECT_EQ(agent.eventNames(), expected);
    EXPECT_EQ(named(agent.events(), "Stop").at(0)["payload"].value("last_assistant_message", ""),
              "The notes are tidy.");
}

} // namespace
