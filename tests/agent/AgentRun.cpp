// SPDX-License-Identifier: MIT
#include "agent/AgentRun.h"

#include "support/TestUtil.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mwtest {

namespace {

// Drives a Python runner as a child process over two pipes, with one JSON step per line going out
// and one JSON answer per line coming back. The constructor starts it and waits for a ready line;
// scripted actions then go through step() and exchange(), one at a time, since an answer is
// matched to its step only by order. Recorded events are read from a file in the output folder
// instead. The destructor closes the runner's input and waits for it to exit.
std::string agentScript() {
    return std::string(MW_AGENT_DIR) + "/agent.py";
}

std::string scenarioPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const std::string base = std::string(MW_AGENT_DIR) + "/scenarios/" + name;
    // "edit" and "edit.json" both give scenarios/edit.json. A bare ".json" has no stem and gets
    // the suffix added.
    return name.size() > 5 && name.ends_with(".json") ? base : base + ".json";
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

} // namespace

std::string AgentRun::unavailable() {
    const auto r = run({"python3", agentScript(), "cli"});
    if (r.status == 0) return {};
    return "the Claude Code CLI is not installed (python3 tests/agent/agent.py install): " + r.out +
           r.err;
}

AgentRun::AgentRun(const AgentOptions& o) {
    out_ = o.out.empty() ? o.home + "/agent-run" : o.out;
    work_ = o.work.empty() ? o.home + "/work" : o.work;
    std::vector<std::string> argv{"python3",   agentScript(), "run", scenarioPath(o.scenario),
                                  "--control", "--out",       out_,  "--home",
                                  o.home,      "--work",      work_};
    if (!o.hook.empty()) argv.insert(argv.end(), {"--hook", o.hook});
    if (!o.settings.empty()) argv.insert(argv.end(), {"--settings", o.settings});
    if (!o.events.empty()) argv.insert(argv.end(), {"--events", joined(o.events)});
    if (!o.alsoRecord.empty()) argv.insert(argv.end(), {"--record-events", joined(o.alsoRecord)});
    if (!o.recordEvents) argv.push_back("--no-record");
    if (!o.privateNetwork) argv.push_back("--no-netns");
    for (const auto& [name, value] : o.env)
        argv.insert(argv.end(), {"--env", name + "=" + value});
    if (!o.terminal.empty()) argv.insert(argv.end(), {"--terminal", o.terminal});

    signal(SIGPIPE, SIG_IGN); // a runner that died answers EPIPE, not a signal
    int in[2], outPipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the runner; if it inherited the write end of
    // its own input, closing toRunner_ would never reach it as end of input. The dup2 copies on 0
    // and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC)) {
        error_ = "pipe failed";
        return;
    }
    runner_ = fork();
    if (runner_ == 0) {
        dup2(in[0], 0);
        dup2(outPipe[1], 1);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit leaves the parent's exit handlers and copied stdio buffers alone. The parent
        // notices a failed exec as the runner's output ending.
        _exit(127);
    }
    // The parent has to drop the child's ends: while it held them, a dead runner would cause
    // neither EPIPE on writing nor end of file on reading.
    close(in[0]);
    close(outPipe[1]);
    toRunner_ = in[1];
    fromRunner_ = outPipe[0];
    // The CLI's first start reads a 300 MB binary: slow on a loaded machine.
    const auto ready = exchange("", 120);
    if (!ready || !ready->value("ok", false)) {
        error_ = "the agent did not start: " + (ready ? ready->dump() : error_);
        return;
    }
    // Without a pid this is -1, which makes step() and kill() refuse.
    pid_ = ready->value("pid", -1);
    if (const auto t = ready->find("tmux"); t != ready->end() && t->is_string()) tmux_ = *t;
}

AgentRun::~AgentRun() {
    if (toRunner_ >= 0) close(toRunner_); // end of input: the runner cleans up and exits
    if (runner_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        // waitpid has no timeout, so it is polled every 20 ms for up to 20 seconds. After SIGTERM
        // the blocking wait reaps the child.
        while (waitpid(runner_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(runner_, SIGTERM);
                waitpid(runner_, &status, 0);
                break;
            }
            usleep(20000);
        }
    }
    // Closed last, so that what the runner prints while cleaning up does not meet a closed pipe.
    if (fromRunner_ >= 0) close(fromRunner_);
}

std::optional<AgentRun::Json> AgentRun::exchange(const std::string& line, double timeoutSeconds) {
    // An empty line sends nothing and only listens, as the constructor does for the ready line.
    if (!line.empty()) {
        const std::string msg = line + "\n";
        if (write(toRunner_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
            error_ = "the runner has gone";
            return std::nullopt;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    for (;;) {
        // One read may bring part of a line or several lines. Whatever follows the first newline
        // stays in buffered_ for the next call.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string reply = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (!Json::accept(reply)) continue; // not ours (a stray print)
            return Json::parse(reply);
        }
        // Measured against a fixed deadline, so stray output does not extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            error_ = "no answer from the runner in time";
            return std::nullopt;
        }
        pollfd p{fromRunner_, POLLIN, 0};
        // An interrupted poll leaves revents at its initial 0, and the next check sends the loop
        // round again.
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
        // A hang-up is read as well: output still in the pipe comes first, then read returns 0 and
        // the runner counts as ended.
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        const ssize_t n = read(fromRunner_, buf, sizeof buf);
        if (n <= 0) {
            error_ = "the runner ended";
            return std::nullopt;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

bool AgentRun::step(const Json& step, Json* reply) {
    if (runner_ <= 0 || pid_ < 0) return false;
    // The runner keeps the step's own timeout; this one only guards against
    // a runner that hangs.
    const double timeout = step.value("timeout", 60.0) + 30;
    // A step that names no timeout waits 90 seconds here, and play() 630.
    const auto answer = exchange(step.dump(), timeout);
    if (!answer) return false;
    // Filled in even when the runner reports failure, but left untouched when no answer came.
    if (reply) *reply = *answer;
    if (!answer->value("ok", false)) {
        error_ = answer->value("error", std::string("failed"));
        return false;
    }
    return true;
}

bool AgentRun::play(const std::string& mark) {
    // Each step keeps its own timeout; a whole play may take several.
    return step({{"play", mark.empty() ? Json(true) : Json(mark)}, {"timeout", 600}});
}

bool AgentRun::waitEvent(const std::string& name, int count, const Json& match,
                         double timeoutSeconds) {
    return step(
        {{"wait_event", name}, {"count", count}, {"match", match}, {"timeout", timeoutSeconds}});
}

bool AgentRun::waitScreen(const std::string& text, double timeoutSeconds) {
    return step({{"wait_for", text}, {"timeout", timeoutSeconds}});
}

bool AgentRun::type(const std::string& text) {
    return step({{"send", text}});
}

bool AgentRun::keys(const std::vector<std::string>& keys) {
    return step({{"keys", keys}});
}

std::string AgentRun::screen() {
    Json reply;
    // An empty string can mean a failed capture as well as an empty screen.
    return step({{"capture", "last"}}, &reply) ? reply.value("screen", std::string()) : "";
}

bool AgentRun::kill(int signal) {
    // The check matters: kill() with 0 would signal the test's own process group, and with -1
    // every process it may signal.
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

std::optional<int> AgentRun::waitExit(double timeoutSeconds) {
    Json reply;
    if (!step({{"wait_exit", timeoutSeconds}, {"timeout", timeoutSeconds}}, &reply))
        return std::nullopt;
    // -1 means the exit was reported without an integer status; nullopt means the step itself
    // failed.
    return reply["status"].is_number_integer() ? reply["status"].get<int>() : -1;
}

std::vector<AgentRun::Json> AgentRun::events() const {
    std::vector<Json> all;
    std::ifstream in(out_ + "/events.jsonl");
    // The file is read afresh on each call. A last line still being written is not valid JSON yet
    // and is skipped; a missing file gives an empty list.
    for (std::string line; std::getline(in, line);)
        if (Json::accept(line)) all.push_back(Json::parse(line));
    return all;
}

std::vector<std::string> AgentRun::eventNames() const {
    std::vector<std::string> names;
    for (const auto& e : events())
        names.push_back(e.value("event", std::string()));
    return names;
}

} // namespace mwtest
