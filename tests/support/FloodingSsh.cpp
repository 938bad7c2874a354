// SPDX-License-Identifier: MIT
#include "support/FloodingSsh.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace mwtest {

namespace {

// One status line as `mothwatch status --follow` writes it; `round` shows in
// every session's activity, so the two lines differ.
std::string statusLine(int sessions, long now, const std::string& round) {
    std::string line = R"({"sessions":{)";
    for (int i = 0; i < sessions; ++i) {
        const std::string id = "flood-" + std::to_string(i);
        if (i > 0) line += ',';
        // Each session started 30 seconds ago and was updated a second ago, so both times lie in
        // the past when the line is read.
        line += '"' + id + R"(":{"action":"Reading file )" + round + R"(","done":1,"id":")" + id +
                R"(","project":"flood )" + std::to_string(i) + R"(","startedAt":)" +
                std::to_string(now - 30) +
                R"(,"state":"working","title":"Finding the fault","total":3,"updatedAt":)" +
                std::to_string(now - 1) + "}";
    }
    return line + R"(},"now":)" + std::to_string(now) + R"(,"host":"flood"})";
}

} // namespace

FloodingSsh::FloodingSsh(int sessions) {
    const long now = static_cast<long>(std::time(nullptr));
    const std::string round =
        statusLine(sessions, now, "one") + "\n" + statusLine(sessions, now, "two");
    // The round has a line feed between its two lines but none at its end. The added byte is the
    // one yes(1) writes after its argument.
    roundBytes_ = round.size() + 1;
    writeFile(dir_ / "round", round);
    // yes(1) repeats its argument, a line feed after each, with large writes.
    const std::string script = dir_ / "ssh";
    // With exec, yes takes over the shell's process, so a signal sent to the pid started as ssh
    // reaches the writer itself. The round is read once, at the start.
    writeFile(script, "#!/bin/sh\nexec yes \"$(cat '" + (dir_ / "round") + "')\"\n");
    ::chmod(script.c_str(), 0755);
}

void FloodingSsh::prepareHome(const TempHome& home) {
    const auto now = std::to_string(static_cast<long>(std::time(nullptr)));
    writeFile(home.mothwatchDir() + "/settings.json", R"({"onboarded":true,"remotes":["flood"]})");
    writeFile(home.statusPath(),
              R"({"sessions":{"w":{"id":"w","project":"local","state":"working",)"
              R"("done":0,"total":0,"startedAt":)" +
                  now + R"(,"updatedAt":)" + now + "}}}");
}

std::string FloodingSsh::searchPath() const {
    const char* path = std::getenv("PATH");
    return dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
}

} // namespace mwtest
