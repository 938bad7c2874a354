// SPDX-License-Identifier: MIT
// A remote machine over a real sshd on loopback (tests/SshServer.h): the time
// from a hook on the remote to its line arriving through ssh, and the CPU the
// remote `mothwatch status --follow` and the local ssh use while nothing
// changes; and the application on a headless desktop (tests/XDesktop.h) with
// remotes in its preferences: its idle cost with two of them, and the time
// from a hook on the remote to the pill showing it; and the application with
// a remote that floods (a stand-in ssh first on PATH, support/FloodingSsh.h):
// its memory and CPU over the flood, and whether the pill still ticks.
//   bench_remote latency <rounds>
//   bench_remote idle <seconds>
//   bench_remote app-idle <seconds>
//   bench_remote app-latency <rounds>
//   bench_remote app-flood <seconds>
#include "desktop/XDesktop.h"
#include "platform/ssh/SshLink.h"
#include "support/FloodingSsh.h"
#include "support/SshServer.h"

#include <QImage>
#include <fstream>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The arguments come from the application's own link code, so the ssh measured here runs with the
// command line the link itself builds for this host.
std::vector<std::string> sshArgv() {
    std::vector<std::string> argv{"ssh"};
    for (const auto& a :
         mw::ssh::Link::arguments(QString::fromStdString(mwtest::SshServer::alias())))
        argv.push_back(a.toStdString());
    return argv;
}

// One ssh child stays connected for all rounds. Each round runs a hook in the remote's home and
// waits for the next line. The clock starts before the hook process does, so a sample covers the
// hook's whole run as well as the way back.
int latency(mwtest::SshServer& server, int rounds) {
    mwtest::LineChild ssh(sshArgv());
    // The line that greets a new connection has to be consumed here. Left unread, it would pass
    // for the answer to round 0, and connection set-up would mix into the samples.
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
        // The pause is longer than the 100 ms merge window, so the next hook's change gets a line
        // of its own instead of joining this one's.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Sorting puts the minimum first and the maximum last. With 20 rounds the median is element
    // 10, the upper of the two middle values. The list is never empty here, because main replaces
    // a count below 1 with its default.
    std::sort(ms.begin(), ms.end());
    std::printf("hook on the remote -> line over loopback ssh (%d rounds, includes the hook "
                "process and the 100 ms merge window): median %.0f ms, min %.0f ms, max %.0f ms\n",
                rounds, ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}

// CPU use is the difference of two cumulative readings divided by the time between them: 0.06 s
// over 60 s prints as 0.100 %. The first reading follows the first line, which keeps the cost of
// connecting out.
int idle(mwtest::SshServer& server, int seconds) {
    mwtest::LineChild ssh(sshArgv());
    if (!ssh.nextLine(20)) return 1;
    const auto remote = server.sessionProcesses("mothwatch");
    // With no process, or with several, remote[0] could not be tied to this ssh connection, so the
    // run ends as failed.
    if (remote.size() != 1) return 1;
    const double r0 = mwtest::cpuSeconds(remote[0]), s0 = mwtest::cpuSeconds(ssh.pid());
    // This call is also the wait between the two readings. It collects the lines that arrive
    // meanwhile, and their count is printed as heartbeats.
    const auto lines = ssh.linesWithin(seconds);
    const double r1 = mwtest::cpuSeconds(remote[0]), s1 = mwtest::cpuSeconds(ssh.pid());
    const std::string status = mwtest::readFile("/proc/" + std::to_string(remote[0]) + "/status");
    // The VmRSS line is cut out together with its line break, which then ends the printed report.
    // If the line is absent, a bare line break takes its place.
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

// The application with `remotes` in its preferences, as the ssh client's
// user runs it; its panel is up and every remote's feed runs.
pid_t startApp(mwtest::XDesktop& desk, mwtest::SshServer& server, const std::string& remotes,
               std::size_t feeds) {
    const std::string data = server.clientHome() + "/.mothwatch";
    mwtest::writeFile(data + "/settings.json", R"({"onboarded":true,"remotes":)" + remotes + "}");
    const pid_t app = desk.startMothwatch(server.clientHome(), server.clientEnvironment());
    if (!desk.waitForWindow("^Mothwatch$", 20, false) ||
        !mwtest::XDesktop::waitUntil(
            [&] { return server.sessionProcesses("mothwatch").size() == feeds; }, 30)) {
        std::fprintf(stderr, "the application did not come up with its remotes:\n%s\n%s",
                     desk.logOf(app).c_str(), server.log().c_str());
        return -1;
    }
    return app;
}

// Two remotes (the test server under two names), nothing changing: the
// application's CPU and memory, and its ssh children's CPU.
int appIdle(mwtest::SshServer& server, int seconds) {
    mwtest::XDesktop desk(mwtest::XDesktop::Options{.width = 2560, .height = 1440});
    // The same code main returns when there is no sshd, which keeps a missing desktop apart from a
    // failed run, which returns 1.
    if (!desk.available()) return 77;
    const passwd* me = getpwuid(getuid());
    // Putting the user name in front gives the one server a second, different name, so the list
    // holds two distinct entries and two feeds are awaited.
    const std::string second = std::string(me ? me->pw_name : "root") + "@" + server.alias();
    const pid_t app =
        startApp(desk, server, R"([")" + server.alias() + R"(",")" + second + R"("])", 2);
    if (app < 0) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3)); // start-up settles
    std::vector<pid_t> ssh;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = mwtest::readFile(entry.path() / "stat");
        // The command name stands in parentheses and may itself contain one, so the last closing
        // parenthesis marks where the plain fields begin. From "812 (ssh) S 790" the text after it
        // yields state S and parent 790.
        const auto close = stat.rfind(')');
        if (stat.find("(ssh)") == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == app) ssh.push_back(std::stoi(name));
    }
    auto sshCpu = [&] {
        double sum = 0;
        for (pid_t p : ssh)
            sum += mwtest::cpuSeconds(p);
        return sum;
    };
    const double a0 = mwtest::cpuSeconds(app), s0 = sshCpu();
    // The percentages are divided by the measured time, since a sleep may last longer than asked.
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double a1 = mwtest::cpuSeconds(app), s1 = sshCpu();
    std::printf("application with two idle remotes, %.0f s: %.3f %% of a core (%.2f s CPU), RSS "
                "%.1f MB; its %zu ssh %.3f %% together\n",
                wall, 100 * (a1 - a0) / wall, a1 - a0,
                static_cast<double>(mwtest::residentKiB(app)) / 1024, ssh.size(),
                100 * (s1 - s0) / wall);
    desk.stop(app);
    return 0;
}

// Orange pixels in the top band: the amber of "needs" on the pill.
int amberPixels(const QImage& band) {
    int n = 0;
    for (int y = 0; y < band.height(); ++y)
        for (int x = 0; x < band.width(); ++x) {
            const QRgb p = band.pixel(x, y);
            // Grey and white have equal channels and fail the second test. A pixel with red 200
            // and blue 40 differs by 160 and counts, while one with red 50 is too dark whatever
            // its blue.
            if (qRed(p) > 60 && qRed(p) - qBlue(p) > 40) ++n;
        }
    return n;
}

// A hook on the remote turns its session to needs, then back to working: the
// time from the hook's exit to the pill's first frame showing it.
int appLatency(mwtest::SshServer& server, int rounds) {
    mwtest::XDesktop desk(mwtest::XDesktop::Options{.width = 1280, .height = 800});
    if (!desk.available()) return 77;
    const pid_t app = startApp(desk, server, R"([")" + server.alias() + R"("])", 1);
    if (app < 0) return 1;
    // A strip centred at the top of the 1280 pixel wide screen: it starts at x = 260 and is 760
    // wide.
    const QRect band(1280 / 2 - 380, 0, 760, 38);
    // Each call sends the same session id, so the events change one session back and forth instead
    // of adding new ones.
    auto hook = [&](const char* event) {
        mwtest::RunOptions o;
        o.stdinData = R"({"session_id":"lat","cwd":"/tmp/latency","hook_event_name":")" +
                      std::string(event) +
                      R"(","message":"Claude needs your permission to use Bash"})";
        mwtest::runMothwatch({"hook"}, server.remoteHome(), o);
    };
    // The session starts out as working, and the band must be free of amber before round 0, or its
    // wait would end at once.
    hook("UserPromptSubmit");
    mwtest::XDesktop::waitUntil([&] { return amberPixels(desk.screenshot(band)) == 0; }, 5);
    std::vector<double> toNeeds, toWorking;
    for (int i = 0; i < rounds; ++i) {
        // The pause grows by 37 ms a round (700, 737, 774), which moves the hooks to different
        // points of the application's twice-a-second reload pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * i));
        hook("Notification");
        auto t0 = Clock::now();
        mwtest::XDesktop::waitUntil([&] { return amberPixels(desk.screenshot(band)) > 10; }, 5,
                                    0.002);
        toNeeds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 53 * i));
        // The amber count of the settled pill is the reference for the way back. With 400 pixels
        // the wait ends at the first frame below 360, so a pill that changes gradually is caught
        // early in the change.
        const int steady = amberPixels(desk.screenshot(band));
        hook("UserPromptSubmit");
        t0 = Clock::now();
        mwtest::XDesktop::waitUntil(
            [&] { return amberPixels(desk.screenshot(band)) < steady * 9 / 10; }, 5, 0.002);
        toWorking.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // The list is taken by value, so sorting does not disturb the caller's order. It needs at
    // least one sample, which the round count from main ensures.
    auto report = [](const char* name, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%-44s median %.0f ms, min %.0f ms, max %.0f ms (%zu runs)\n", name,
                    v[v.size() / 2], v.front(), v.back(), v.size());
    };
    report("remote hook exit -> needs on the pill", toNeeds);
    report("remote hook exit -> working on the pill", toWorking);
    desk.stop(app);
    return 0;
}

// The application with one remote whose ssh floods 50-session lines and a
// local working session on the pill: its resident memory every 10 s, its CPU
// over the whole flood, and the seconds in which the pill did not change
// (its elapsed time moves every second while the main thread keeps up).
int appFlood(int seconds) {
    mwtest::XDesktop desk(mwtest::XDesktop::Options{.width = 1280, .height = 800});
    if (!desk.available()) return 77;
    mwtest::TempHome home;
    mwtest::FloodingSsh ssh;
    mwtest::FloodingSsh::prepareHome(home);
    const pid_t app = desk.startMothwatch(home.path(), {{"PATH", ssh.searchPath()}});
    if (!desk.waitForWindow("^Mothwatch$", 20, false)) {
        std::fprintf(stderr, "no panel:\n%s", desk.logOf(app).c_str());
        return 1;
    }
    const QRect band(1280 / 2 - 380, 0, 760, 38);
    const double cpu0 = mwtest::cpuSeconds(app);
    const auto t0 = Clock::now();
    QImage last = desk.screenshot(band);
    long peak = 0;
    int still = 0;
    std::printf("RSS during the flood:");
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
        const long rss = mwtest::residentKiB(app);
        if (rss < 0) {
            const auto status = desk.waitExit(app, 1);
            std::printf("\nthe application ended (status %d):\n%s", status ? *status : -2,
                        desk.logOf(app).c_str());
            return 1;
        }
        peak = std::max(peak, rss);
        // An application without bounds would take the machine's memory.
        if (rss > 4L * 1024 * 1024) {
            std::printf(" %d s %.0f MB: stopped, over 4 GB", s, static_cast<double>(rss) / 1024);
            seconds = s;
            break;
        }
        if (s % 10 == 0 || s == seconds)
            std::printf(" %d s %.0f MB;", s, static_cast<double>(rss) / 1024);
        std::fflush(stdout);
        const QImage shot = desk.screenshot(band);
        if (shot == last) ++still;
        last = shot;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = mwtest::cpuSeconds(app) - cpu0;
    std::printf("\npeak %.0f MB; CPU %.0f %% of a core (%.1f s in %.0f s); the pill stood still "
                "in %d of %d seconds\n",
                static_cast<double>(peak) / 1024, 100 * cpu / wall, cpu, wall, still, seconds);
    desk.stop(app);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (what == "app-flood") return appFlood(n > 0 ? n : 60);
    mwtest::SshServer server;
    if (!server.available()) {
        std::fprintf(stderr, "no test sshd: %s\n", server.unavailableReason().c_str());
        return 77;
    }
    server.useClientEnvironment();
    if (what == "latency") return latency(server, n > 0 ? n : 20);
    if (what == "idle") return idle(server, n > 0 ? n : 60);
    if (what == "app-idle") return appIdle(server, n > 0 ? n : 60);
    if (what == "app-latency") return appLatency(server, n > 0 ? n : 12);
    std::fprintf(stderr, "usage: bench_remote latency <rounds> | idle <seconds> | app-idle "
                         "<seconds> | app-latency <rounds> | app-flood <seconds>\n");
    return 2;
}
