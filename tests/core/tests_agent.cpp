// SPDX-License-Identifier: MIT
// The offline agent harness with `claude -p`: the scenarios that later tests
// build on produce the events they rely on, and the facts about the agent's
// process that the hook will use hold.
#include "agent/AgentRun.h"
#include "support/TestUtil.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using Json = mwtest::AgentRun::Json;
using Names = std::vector<std::string>;

// Field 22 of /proc/PID/stat (the start time), empty when it cannot be read.
std::string startTime(pid_t pid) {
    const std::string stat = mwtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2)); // from field 3 on
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
    }
    return field;
}

// The namespace of that kind ("pid", "net") the process is in.
std::string nameSpace(const std::string& pid, const std::string& kind) {
    char buf[64] = {};
    const auto n = readlink(("/proc/" + pid + "/ns/" + kind).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

using AgentHarness = mwtest::AgentTest;

// Killed mid-tool (terminal closed, crash, kill -9), the agent sends nothing
// more: no PostToolUse, no Stop, no SessionEnd. Every hook before that names
// the CLI's own process in CLAUDE_PID, in the hook's pid namespace.
TEST_F(AgentHarness, AKilledAgentSendsNothingMore) {
    mwtest::AgentRun agent(options("kill-mid-tool"));
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.play("tool-running")) << agent.error();
    const std::string started = startTime(agent.pid());
    ASSERT_FALSE(started.empty());

    ASSERT_TRUE(agent.kill(SIGKILL));
    EXPECT_EQ(agent.waitExit(), -SIGKILL) << agent.error();
    EXPECT_EQ(agent.eventNames(), (Names{"UserPromptSubmit", "PreToolUse"}));

    for (const auto& e : agent.events()) {
        SCOPED_TRACE(e.value("event", ""));
        EXPECT_EQ(e["env"].value("CLAUDE_PID", ""), std::to_string(agent.pid()));
        const Json& claude = e["proc"]["claude"];
        ASSERT_TRUE(claude.is_object()) << e["proc"].dump();
        EXPECT_EQ(std::to_string(claude.value("starttime", 0LL)), started);
        EXPECT_EQ(claude.value("pidns", ""), e["proc"]["self"].value("pidns", ""));
        EXPECT_EQ(claude.value("pidns", ""), nameSpace("self", "pid"));
    }
}

// `claude -p` ends a turn that fails on an API error without Stop: exit
// status 1 after SessionEnd. It sends StopFailure but does not wait for its
// hooks (SIGTERM some 10 to 25 ms after their start), so a hook may or may
// not see it: a plain shell hook here, the recorder is slower than that.
TEST_F(AgentHarness, APrintRunEndsAFailedTurnWithoutStop) {
    auto o = options("print-api-error");
    o.hook = "cat >> \"$HOME/events.jsonl\"; echo >> \"$HOME/events.jsonl\"";
    o.events = {"UserPromptSubmit", "Stop", "StopFailure", "SessionEnd"};
    o.recordEvents = false;
    mwtest::AgentRun agent(o);
    ASSERT_TRUE(agent.ok()) << agent.error();
    EXPECT_EQ(agent.waitExit(), 1) << agent.error();

    std::vector<Json> events;
    std::istringstream lines(mwtest::readFile(home / "events.jsonl"));
    for (std::string line; std::getline(lines, line);)
        if (Json::accept(line)) events.push_back(Json::parse(line));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().value("hook_event_name", ""), "UserPromptSubmit");
    EXPECT_EQ(events.back().value("hook_event_name", ""), "SessionEnd");
    for (const auto& e : events) {
        EXPECT_NE(e.value("hook_event_name", ""), "Stop");
        if (e.value("hook_event_name", "") == "StopFailure") {
            EXPECT_EQ(e.value("error", ""), "invalid_request") << e;
        }
    }
}

// A hook registered through the harness runs as the agent runs it (payload
// on standard input, in the working directory, with the test's HOME), and an
// event counts as seen only once its hook has finished: a test that waits for
// it finds the hook's effects.
TEST_F(AgentHarness, AnEventIsSeenAfterItsHookHasRun) {
    auto o = options("smoke");
    o.hook = "sleep 0.5; cat >> \"$HOME/payloads.jsonl\"; echo >> \"$HOME/payloads.jsonl\"";
    o.events = {"UserPromptSubmit", "Stop"};
    mwtest::AgentRun agent(o);
    ASSERT_TRUE(agent.ok()) << agent.error();
    ASSERT_TRUE(agent.waitEvent("UserPromptSubmit")) << agent.error();
    const std::string first = mwtest::readFile(home / "payloads.jsonl");
    ASSERT_TRUE(Json::accept(first)) << first;
    EXPECT_EQ(Json::parse(first), agent.events().at(0)["payload"]);

    EXPECT_EQ(agent.waitExit(), 0) << agent.error();
    EXPECT_EQ(agent.eventNames(), (Names{"UserPromptSubmit", "Stop"}));
    const Json prompt = agent.events().at(0)["payload"];
    EXPECT_EQ(prompt.value("prompt", ""), "hello");
    EXPECT_EQ(prompt.value("cwd", ""), agent.work());
}

// The agent and its hooks see only their own loopback unless the test asks
// for its network (a hook that must reach the test's D-Bus or X server).
TEST_F(AgentHarness, TheAgentsNetworkIsPrivateUnlessAsked) {
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "private" : "shared");
        if (isolated && geteuid() != 0) continue; // needs the right to unshare
        mwtest::TempDir caseHome;
        auto o = options("smoke");
        o.home = caseHome.path();
        o.privateNetwork = isolated;
        mwtest::AgentRun agent(o);
        ASSERT_TRUE(agent.ok()) << agent.error();
        EXPECT_EQ(agent.waitExit(), 0) << agent.error();
        const auto events = agent.events();
        ASSERT_FALSE(events.empty());
        const std::string hookNet = events[0]["proc"]["self"].value("netns", "");
        EXPECT_FALSE(hookNet.empty());
        if (isolated) {
            EXPECT_NE(hookNet, nameSpace("self", "net"));
        } else {
            EXPECT_EQ(hookNet, nameSpace("self", "net"));
        }
    }
}

} // namespace
