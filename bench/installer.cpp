// SPDX-License-Identifier: MIT
// Editing Claude Code's settings: the pure merge, a whole connect (read,
// parse, merge, write with fsync) and the connection test, for a settings
// file with a few or many entries of the user's own.
#include "core/Installer.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using mw::Installer::Json;

namespace {

Json userSettings(int entriesPerEvent) {
    Json settings = {{"model", "opus"}, {"permissions", {{"allow", Json::array()}}}};
    for (int i = 0; i < 50; ++i)
        settings["permissions"]["allow"].push_back("Bash(tool-" + std::to_string(i) + ":*)");
    Json hooks = Json::object();
    for (const auto& event : mw::Installer::events()) {
        Json list = Json::array();
        for (int i = 0; i < entriesPerEvent; ++i)
            list.push_back({{"matcher", "Tool" + std::to_string(i)},
                            {"hooks",
                             {{{"type", "command"},
                               {"command", "/home/ann/bin/check-" + std::to_string(i) + ".sh"}}}}});
        hooks[event] = list;
    }
    settings["hooks"] = hooks;
    return settings;
}

void writeSettings(const Json& settings) {
    std::filesystem::create_directories(mw::Installer::home() + "/.claude");
    std::ofstream(mw::Installer::settingsPath()) << settings.dump(2) << "\n";
}

void BM_MergeHooks(benchmark::State& state) {
    const Json hooks = userSettings(static_cast<int>(state.range(0)))["hooks"];
    const std::string command = mw::Installer::hookCommand("/home/ann/.mothwatch/mothwatch");
    for (auto _ : state)
        benchmark::DoNotOptimize(mw::Installer::mergeHooks(hooks, command));
}

void BM_Connect(benchmark::State& state) {
    const Json settings = userSettings(static_cast<int>(state.range(0)));
    state.counters["bytes"] = static_cast<double>(settings.dump(2).size());
    for (auto _ : state) {
        // A file already connected is not written again: start from the
        // user's own each time.
        state.PauseTiming();
        writeSettings(settings);
        state.ResumeTiming();
        benchmark::DoNotOptimize(mw::Installer::connect());
    }
}

void BM_HooksInstalled(benchmark::State& state) {
    writeSettings(userSettings(static_cast<int>(state.range(0))));
    mw::Installer::connect();
    for (auto _ : state)
        benchmark::DoNotOptimize(mw::Installer::hooksInstalled());
}

} // namespace

BENCHMARK(BM_MergeHooks)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connect)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HooksInstalled)->Arg(2)->Arg(200)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // A throw-away HOME, set before the installer first reads it.
    char dir[] = "/tmp/mwbench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("HOME", dir, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
