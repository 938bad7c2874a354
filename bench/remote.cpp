// SPDX-License-Identifier: MIT
// A remote machine over a real sshd on loopback (tests/SshServer.h): the time
// from a hook on the remote to its line arriving through ssh, and the CPU the
// remote `mothwatch status --follow` and the local ssh use while nothing
// changes.
//   bench_remote latency <rounds>
//   bench_remote idle <seconds>
#include "SshServer.h"
#include "platform/ssh/SshLink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> sshArgv() {
    std::vector<std::string> argv{"ssh"};
    for (const auto& a :
         mw::ssh::Link::arguments(QString::fromStdString(mwtest::SshServer::alias())))
        argv.push_back(a.toStdString());
    return argv;
}

int latency(mwtest::SshServer& server, int rounds) {
    mwtest::LineChild ssh(sshArgv());
    if (!ssh.nextLine(20)) {
        std::fprintf(stderr, "no first line: %s\n", ssh.err().c_str());
        return 1;
    }
    const std::string payload =
        mwtest::readFile(std::string(MW_TEST_DATA) + "/hook-events/PreToolUse-Bash.json");
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        mwtest::runMothwatch({"hook"}, server.remoteHome(), {.stdinData = payload});
        if (!ssh.nextLine(10)) {
            std::fprintf(stderr, "round %d: no line\n", i);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("hook on the remote -> line over loopback ssh (%d rounds, includes the hook "
                "process and the 100 ms merge window): median %.0f ms, min %.0f ms, max %.0f ms\n",
                rounds, ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}

int idle(mwtest::SshServer& server, int seconds) {
    mwtest::LineChild ssh(sshArgv());
    if (!ssh.nextLine(20)) return 1;
    const auto remote = server.sessionProcesses("mothwatch");
    if (remote.size() != 1) return 1;
    const double r0 = mwtest::cpuSeconds(remote[0]), s0 = mwtest::cpuSeconds(ssh.pid());
    const auto lines = ssh.linesWithin(seconds);
    const double r1 = mwtest::cpuSeconds(remote[0]), s1 = mwtest::cpuSeconds(ssh.pid());
    const std::string status = mwtest::readFile("/proc/" + std::to_string(remote[0]) + "/status");
    const auto rss = status.find("VmRSS:");
    std::printf("idle %d s: status --follow %.3f %% of a core (%.2f s CPU), local ssh %.3f %% "
                "(%.2f s), %zu heartbeat lines; remote %s",
                seconds, 100 * (r1 - r0) / seconds, r1 - r0, 100 * (s1 - s0) / seconds, s1 - s0,
                lines.size(),
                rss == std::string::npos
                    ? "\n"
                    : status.substr(rss, status.find('\n', rss) - rss + 1).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    mwtest::SshServer server;
    if (!server.available()) {
        std::fprintf(stderr, "no test sshd: %s\n", server.unavailableReason().c_str());
        return 77;
    }
    server.useClientEnvironment();
    if (what == "latency") return latency(server, n > 0 ? n : 20);
    if (what == "idle") return idle(server, n > 0 ? n : 60);
    std::fprintf(stderr, "usage: bench_remote latency <rounds> | idle <seconds>\n");
    return 2;
}
