// SPDX-License-Identifier: MIT
// The application's cost on a real (headless) desktop with the compositor:
// CPU over a stretch of idle time, resident memory, and the time from a hook
// process's exit to the pill showing the change.
//   bench_app usage <seconds>    idle; a file of 20 finished sessions; 20 of
//                                killed agents; three working sessions; the
//                                spinner; hostile files
//   bench_app latency <rounds>   hook exit -> pill on screen
//   bench_app tray <seconds> [build dir]
//                                idle, installed (cmake --install of the build
//                                dir) with its tray icon on a dark XEmbed tray
#include "desktop/XDesktop.h"
#include "platform/posix/Liveness.h"

#include <QColor>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mwtest::XDesktop;
using Clock = std::chrono::steady_clock;

std::string sessionJson(const std::string& id, const std::string& project, int done, int total,
                        double now) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "\"%s\":{\"id\":\"%s\",\"project\":\"%s\",\"state\":\"working\",\"title\":"
                  "\"Running the tests\",\"done\":%d,\"total\":%d,\"startedAt\":%.3f,"
                  "\"updatedAt\":%.3f}",
                  id.c_str(), id.c_str(), project.c_str(), done, total, now - 300, now);
    return buf;
}

// A run that finished `ago` seconds before `now` (past its ten minutes on screen).
std::string finishedJson(const std::string& id, double ago, double now) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "\"%s\":{\"id\":\"%s\",\"project\":\"project-%s\",\"state\":\"done\","
                  "\"title\":\"Running the tests\",\"done\":3,\"total\":3,\"startedAt\":%.3f,"
                  "\"updatedAt\":%.3f,\"endedAt\":%.3f}",
                  id.c_str(), id.c_str(), id.c_str(), now - ago - 300, now - ago, now - ago);
    return buf;
}

void writeStatus(const std::string& home, const std::vector<std::string>& sessions) {
    std::string body = "{\"sessions\":{";
    for (size_t i = 0; i < sessions.size(); ++i)
        body += (i ? "," : "") + sessions[i];
    body += "}}";
    mwtest::writeFile(home + "/.mothwatch/status.json.tmp", body);
    std::rename((home + "/.mothwatch/status.json.tmp").c_str(),
                (home + "/.mothwatch/status.json").c_str());
}

// Time the main thread has run, in seconds, to the nanosecond (the whole
// process's CPU time counts in clock ticks only).
double mainThreadSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    f >> ns;
    return static_cast<double>(ns) / 1e9;
}

void measure(XDesktop& desk, pid_t app, const char* name, double seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(3)); // let start-up work settle
    const double c0 = mwtest::cpuSeconds(app);
    const double m0 = mainThreadSeconds(app);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = mwtest::cpuSeconds(app) - c0;
    const double main = mainThreadSeconds(app) - m0;
    std::printf("%-40s CPU %.3f %% of a core over %.0f s (main thread %.4f %%), RSS %.1f MB\n",
                name, 100 * cpu / wall, wall, 100 * main / wall,
                static_cast<double>(mwtest::residentKiB(app)) / 1024);
    std::fflush(stdout);
    (void)desk;
}

// A process that ran and was killed (and reaped): how a session names it.
std::optional<mw::Liveness::ProcessId> killedAgent() {
    const pid_t child = fork();
    if (child == 0) {
        for (;;)
            pause();
    }
    std::optional<mw::Liveness::ProcessId> id;
    for (int i = 0; i < 100 && !id; ++i) {
        id = mw::Liveness::identify(child);
        if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!id) std::fprintf(stderr, "could not name a process\n");
    return id;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int usage(double seconds) {
    XDesktop desk(XDesktop::Options{.width = 2560, .height = 1440});
    if (!desk.available()) {
        std::fprintf(stderr, "no headless desktop: %s\n", desk.unavailableReason().c_str());
        return 1;
    }
    mwtest::TempHome home;
    pid_t app = desk.startMothwatch(home.path());
    if (!desk.waitForWindow("^Mothwatch$", 20, /*onlyVisible=*/false)) return 1;
    measure(desk, app, "idle, no session", seconds);

    // A day's finished runs, none on screen any more: the file stays as it is.
    double now = wallNow();
    std::vector<std::string> finished;
    for (int i = 0; i < 20; ++i)
        finished.push_back(finishedJson("f" + std::to_string(i), 1200 + 600 * i, now));
    writeStatus(home.path(), finished);
    measure(desk, app, "idle, 20 finished sessions in the file", seconds);

    // Killed agents: 20 sessions still working in the file, none shown. Their
    // agent (one process, ended) is looked up once, then known to be gone.
    const auto killed = killedAgent();
    if (!killed) return 1;
    now = wallNow();
    std::vector<std::string> orphans;
    for (int i = 0; i < 20; ++i) {
        std::string json = sessionJson("k" + std::to_string(i), "orphan", 1, 3, now - i);
        json.insert(json.size() - 1, ",\"pid\":" + std::to_string(killed->pid) +
                                         ",\"pidStart\":" + std::to_string(killed->start) +
                                         ",\"pidNs\":" + std::to_string(killed->ns));
        orphans.push_back(json);
    }
    writeStatus(home.path(), orphans);
    measure(desk, app, "idle, 20 sessions of killed agents", seconds);

    // Three working sessions with task lists: the clock ticks twice a second.
    now = wallNow();
    writeStatus(home.path(), {sessionJson("a", "larkspur", 2, 5, now),
                              sessionJson("b", "mothwatch-site", 1, 3, now - 10),
                              sessionJson("c", "docs", 4, 9, now - 20)});
    measure(desk, app, "three working sessions", seconds);

    // The same with no task list on the main one: the spinner turns as well.
    now = wallNow();
    writeStatus(home.path(), {sessionJson("a", "larkspur", 0, 0, now),
                              sessionJson("b", "mothwatch-site", 1, 3, now - 10),
                              sessionJson("c", "docs", 4, 9, now - 20)});
    measure(desk, app, "three working, spinner on the pill", seconds);

    // Hostile files: 100 000 sessions (12 MB), then one 10 MB project name.
    now = wallNow();
    std::vector<std::string> many;
    for (int i = 0; i < 100000; ++i) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "\"s%d\":{\"id\":\"s%d\",\"project\":\"p\",\"state\":\"working\","
                      "\"done\":0,\"total\":0,\"startedAt\":%.0f,\"updatedAt\":%.0f}",
                      i, i, now - 100, now - i * 0.01);
        many.push_back(buf);
    }
    writeStatus(home.path(), many);
    measure(desk, app, "100 000 sessions in the file", seconds);
    const std::string named = sessionJson("a", "NAME", 1, 3, wallNow());
    const auto at = named.find("NAME");
    writeStatus(home.path(),
                {named.substr(0, at) + std::string(10 << 20, 'p') + named.substr(at + 4)});
    measure(desk, app, "a 10 MB project name", seconds);
    desk.stop(app);
    return 0;
}

// The installed application, as a user runs it: the tray icon as well.
int tray(double seconds, const std::string& buildDir) {
    mwtest::TempDir prefix;
    const auto install = mwtest::run({MW_CMAKE, "--install", buildDir, "--prefix", prefix.path()});
    if (install.status != 0) {
        std::fprintf(stderr, "cmake --install failed: %s%s\n", install.out.c_str(),
                     install.err.c_str());
        return 1;
    }
    XDesktop desk(
        XDesktop::Options{.width = 2560, .height = 1440, .tray = true, .trayTint = "0x202020"});
    if (!desk.available()) {
        std::fprintf(stderr, "no headless desktop: %s\n", desk.unavailableReason().c_str());
        return 1;
    }
    mwtest::TempHome home;
    mwtest::writeFile(home.mothwatchDir() + "/settings.json", "{\"onboarded\": true}");
    pid_t app = desk.spawn({prefix.path() + "/bin/mothwatch"}, home.path());
    if (!desk.waitForWindow("^Mothwatch$", 20, /*onlyVisible=*/false)) return 1;
    measure(desk, app, "installed, tray icon, no session", seconds);
    desk.stop(app);
    return 0;
}

// Orange pixels in the top band: the amber disc and text of "needs", already
// part-way through their fade-in (the glass and the blue ring are neutral or blue).
int amberPixels(const QImage& band) {
    int n = 0;
    for (int y = 0; y < band.height(); ++y) {
        for (int x = 0; x < band.width(); ++x) {
            const QRgb p = band.pixel(x, y);
            if (qRed(p) > 60 && qRed(p) - qBlue(p) > 40) ++n;
        }
    }
    return n;
}

bool runHook(XDesktop& desk, const std::string& home, const std::string& event) {
    mwtest::RunOptions o;
    o.stdinData = R"({"session_id":"lat","cwd":"/tmp/latency","hook_event_name":")" + event +
                  R"(","message":"Claude needs your permission to use Bash"})";
    return desk.runMothwatch({"hook"}, home, o).status == 0;
}

int latency(int rounds) {
    XDesktop desk(XDesktop::Options{.width = 1280, .height = 800});
    if (!desk.available()) {
        std::fprintf(stderr, "no headless desktop: %s\n", desk.unavailableReason().c_str());
        return 1;
    }
    mwtest::TempHome home;
    pid_t app = desk.startMothwatch(home.path());
    if (!desk.waitForWindow("^Mothwatch$", 20, /*onlyVisible=*/false)) return 1;
    const QRect band(1280 / 2 - 380, 0, 760, 38);
    std::vector<double> toNeeds, toWorking;
    runHook(desk, home.path(), "UserPromptSubmit");
    XDesktop::waitUntil([&] { return amberPixels(desk.screenshot(band)) == 0; }, 5);
    for (int i = 0; i < rounds; ++i) {
        // Spread the hook over the 0.5 s reload period. A change counts as
        // shown at its first frame on screen.
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * i));
        runHook(desk, home.path(), "Notification");
        auto t0 = Clock::now();
        XDesktop::waitUntil([&] { return amberPixels(desk.screenshot(band)) > 10; }, 5, 0.002);
        toNeeds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 53 * i));
        const int steady = amberPixels(desk.screenshot(band));
        runHook(desk, home.path(), "UserPromptSubmit");
        t0 = Clock::now();
        XDesktop::waitUntil([&] { return amberPixels(desk.screenshot(band)) < steady * 9 / 10; }, 5,
                            0.002);
        toWorking.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    auto report = [](const char* name, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const double mean =
            std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
        std::printf("%-28s mean %.3f s, median %.3f s, max %.3f s (%zu runs)\n", name, mean,
                    v[v.size() / 2], v.back(), v.size());
    };
    report("hook exit -> needs shown", toNeeds);
    report("hook exit -> working shown", toWorking);
    desk.stop(app);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "usage") return usage(argc > 2 ? std::atof(argv[2]) : 60);
    if (mode == "latency") return latency(argc > 2 ? std::atoi(argv[2]) : 10);
    if (mode == "tray")
        return tray(argc > 2 ? std::atof(argv[2]) : 60, argc > 3 ? argv[3] : MW_BUILD_DIR);
    std::fprintf(
        stderr,
        "usage: bench_app usage [seconds] | latency [rounds] | tray [seconds] [build dir]\n");
    return 2;
}
