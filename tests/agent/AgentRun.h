// SPDX-License-Identifier: MIT
#pragma once
// The real Claude Code CLI, offline (tests/agent/agent.py: a scripted model on
// loopback, `claude -p` or the interactive CLI in a private tmux server),
// driven by a test one step at a time. Every event the agent sends is
// recorded after its hook command has finished, so a test can wait for an
// event and then look at what the hook left in the HOME.
#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mwtest {

struct AgentOptions {
    std::string scenario;                // a name in tests/agent/scenarios/ (".json" optional)
    std::string home;                    // the agent's HOME; must exist
    std::string hook;                    // hook command, registered for `events`
    std::string settings;                // or: this settings.json becomes the HOME's
    std::vector<std::string> events;     // default: the scenario's, else the six
    std::vector<std::string> alsoRecord; // events recorded even without a hook
    bool recordEvents = true;            // false: the hooks run exactly as registered
    std::string work;                    // working directory; default: HOME/work
    std::string out;                     // the runner's logs; default: HOME/agent-run
    // Loopback only (a network namespace of its own, where that works). Hooks
    // then reach no abstract socket (X11, D-Bus) nor port of the test's.
    bool privateNetwork = true;
    // Added to the CLI's clean environment (DISPLAY for a terminal, say).
    std::map<std::string, std::string> env;
    // The interactive CLI runs inside this terminal command ("xterm -T t -e"),
    // which runs in the tmux pane: its screen is then the terminal's, not
    // tmux's, so steps wait for events only.
    std::string terminal;
};

class AgentRun {
  public:
    using Json = nlohmann::json;

    // Why the agent cannot run on this machine (its CLI is not installed),
    // or empty when it can. Tests GTEST_SKIP on a non-empty answer.
    static std::string unavailable();

    // Starts the agent; ok() tells whether it runs, error() why not.
    explicit AgentRun(const AgentOptions& options);
    ~AgentRun(); // ends the agent, its tools, tmux and the model server
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // One step as tests/agent/README.md lists them; false with error() when
    // it failed. `reply` receives the runner's answer.
    bool step(const Json& step, Json* reply = nullptr);
    // The scenario's own steps, from where the last play stopped through the
    // step marked `mark` (e.g. "interrupted"), or to the end.
    bool play(const std::string& mark = {});
    // Until `count` events of that name (whose payload holds `match`) are
    // recorded, hooks finished.
    bool waitEvent(const std::string& name, int count = 1, const Json& match = Json::object(),
                   double timeoutSeconds = 60);
    bool waitScreen(const std::string& text, double timeoutSeconds = 60); // interactive
    bool type(const std::string& text);                                   // interactive
    bool keys(const std::vector<std::string>& keys);                      // e.g. "Escape"
    std::string screen();                                                 // interactive
    // Sends the signal to the CLI's process (not to the tools it runs). A CLI
    // killed in `claude -p` stays a zombie, its /proc entry still there,
    // until waitExit() reaps it.
    bool kill(int signal);
    // The CLI's exit status once it has ended (minus the signal that ended it).
    std::optional<int> waitExit(double timeoutSeconds = 60);

    // Every recorded event in the order the hooks finished: {"event", "t"
    // (hook start, epoch seconds), "end", "payload", "env", "proc"}.
    std::vector<Json> events() const;
    std::vector<std::string> eventNames() const;

    pid_t pid() const { return pid_; } // the CLI's process, as its parent sees it
    // The interactive CLI's tmux server socket.
    const std::string& tmuxSocket() const { return tmux_; }
    const std::string& out() const { return out_; }
    const std::string& work() const { return work_; }

  private:
    std::optional<Json> exchange(const std::string& line, double timeoutSeconds);

    pid_t runner_ = -1;
    int toRunner_ = -1;
    int fromRunner_ = -1;
    std::string buffered_;
    std::string out_;
    std::string work_;
    pid_t pid_ = -1;
    std::string tmux_;
    std::string error_;
};

// A test with the agent in a HOME of its own; skipped where the CLI cannot run.
class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = AgentRun::unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    AgentOptions options(const std::string& scenario) const {
        AgentOptions o;
        o.scenario = scenario;
        o.home = home.path();
        return o;
    }
    // The hooks `mothwatch connect` (the built executable) writes into the
    // options' HOME, as a user gets them, become the agent's settings; each
    // is recorded too.
    static void connect(AgentOptions& o) {
        const auto r = runMothwatch({"connect"}, o.home);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        o.settings = o.home + "/.claude/settings.json";
    }
    AgentOptions connected(const std::string& scenario) const {
        AgentOptions o = options(scenario);
        connect(o);
        return o;
    }
    // The same in another HOME, for a test that runs the agent more than once.
    static AgentOptions connectedIn(const TempDir& otherHome, const std::string& scenario) {
        AgentOptions o;
        o.scenario = scenario;
        o.home = otherHome.path();
        connect(o);
        return o;
    }
    TempDir home;
};

} // namespace mwtest
