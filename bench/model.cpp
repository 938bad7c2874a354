// SPDX-License-Identifier: MIT
// The model's reload pass (read, decode, alerts, filter, sort, publish), which
// runs twice a second for the life of the application, and the pill texts.
#include "app/HUDModel.h"
#include "app/PillText.h"
#include "platform/posix/Files.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

std::string writeStatus(int sessions) {
    static char dir[] = "/tmp/mw-bench-model-XXXXXX";
    static const std::string base = mkdtemp(dir);
    const double now = mw::nowSeconds();
    mw::StatusFile file;
    for (int i = 0; i < sessions; ++i) {
        mw::Session s;
        s.id = "session-" + std::to_string(i) + "-5b2f0c1e-8d3a-4f6b-9c0d";
        s.project = "project-" + std::to_string(i);
        s.state = i % 3 == 0 ? mw::HUDState::needs : mw::HUDState::working;
        s.title = "Refactor the parser and add tests";
        s.action = "Editing src/parser.cpp";
        s.done = 2;
        s.total = 7;
        s.startedAt = now - 100 - i;
        s.updatedAt = now - i;
        file.sessions[s.id] = s;
    }
    const std::string path = base + "/status-" + std::to_string(sessions) + ".json";
    if (auto error = mw::Files::writeAtomic(path, mw::encodeStatus(file)))
        throw std::runtime_error(path + ": " + error->message);
    return path;
}

void reloadPass(benchmark::State& state) {
    const std::string path = writeStatus(static_cast<int>(state.range(0)));
    mw::HUDModel::Services services;
    services.prefs = [] { return mw::PrefsData{}; };
    services.reloadLook = [] {};
    services.statusPath = [path] { return path; };
    mw::HUDModel model(services);
    model.reload();
    for (auto _ : state) {
        model.reload();
        benchmark::DoNotOptimize(model.session());
    }
}
BENCHMARK(reloadPass)->Arg(0)->Arg(3)->Arg(30);

// The share of the pass that is reading and decoding the file.
void readAndDecode(benchmark::State& state) {
    const std::string path = writeStatus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto bytes = mw::Files::readFile(path);
        benchmark::DoNotOptimize(mw::decodeStatus(*bytes));
    }
}
BENCHMARK(readAndDecode)->Arg(3)->Arg(30);

void pillContent(benchmark::State& state) {
    mw::Session s;
    s.project = "mothwatch";
    s.title = "Refactor the parser and add tests";
    s.total = 7;
    s.done = 3;
    s.startedAt = 1765000000;
    double now = 1765000245;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mw::content(s, now));
        now += 0.5;
    }
}
BENCHMARK(pillContent);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
