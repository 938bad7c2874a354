// SPDX-License-Identifier: MIT
// The model's reload pass, which runs twice a second for the life of the
// application, the reading of the status file on the model's reader thread
// (only when the file changed), and the pill texts.
#include "model/PillModel.h"
#include "model/PillText.h"
#include "platform/posix/Files.h"
#include "platform/posix/Liveness.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string benchDir() {
    static char dir[] = "/tmp/mw-bench-model-XXXXXX";
    static const std::string base = mkdtemp(dir);
    return base;
}

void writeAt(const std::string& path, const std::string& bytes) {
    if (auto error = mw::Files::writeAtomic(path, bytes))
        throw std::runtime_error(path + ": " + error->message);
}

enum class Agents { unnamed, running, gone };

// `sessions` working and waiting agents of ordinary size; each names its
// agent's process (this one, running, or one that has exited) or none.
std::string writeStatus(int sessions, Agents agents = Agents::unnamed) {
    std::optional<mw::Liveness::ProcessId> agent;
    if (agents == Agents::running) agent = mw::Liveness::identify(getpid());
    if (agents == Agents::gone) {
        const pid_t child = fork();
        if (child == 0) _exit(0);
        agent = mw::Liveness::identify(child); // a zombie: nullopt, so make one up
        waitpid(child, nullptr, 0);
        const auto ns = mw::Liveness::ownPidNamespace();
        if (!ns) throw std::runtime_error("no pid namespace");
        agent = mw::Liveness::ProcessId{child, 1, *ns};
    }
    if (agents != Agents::unnamed && !agent) throw std::runtime_error("no process to name");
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
        if (agent) {
            s.pid = agent->pid;
            s.pidStart = agent->start;
            s.pidNs = agent->ns;
        }
        file.sessions[s.id] = s;
    }
    const std::string path = benchDir() + "/status-" + std::to_string(sessions) + "-" +
                             std::to_string(static_cast<int>(agents)) + ".json";
    writeAt(path, mw::encodeStatus(file));
    return path;
}

// A hostile file under the size limit: `sessions` small working sessions.
std::string writeMany(int sessions) {
    const double now = mw::nowSeconds();
    mw::StatusFile file;
    for (int i = 0; i < sessions; ++i) {
        const std::string id = "s" + std::to_string(i);
        file.sessions[id] = mw::newSession(id, "p", now - i * 0.01);
    }
    const std::string path = benchDir() + "/status-many-" + std::to_string(sessions) + ".json";
    writeAt(path, mw::encodeStatus(file));
    return path;
}

// One session whose project is a 10 MB text.
std::string writeHugeText() {
    mw::Session s = mw::newSession("huge", std::string(10 << 20, 'p'), mw::nowSeconds());
    const std::string path = benchDir() + "/status-huge-text.json";
    writeAt(path, mw::encodeStatus(mw::StatusFile{{{"huge", s}}}));
    return path;
}

// A new modification time: the next pass reads the file again.
void touch(const std::string& path) {
    static long ns = 0;
    ns = (ns + 1) % 1000000000;
    const timespec t{std::time(nullptr) - 10, ns};
    const timespec times[2] = {t, t};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

mw::PillModel::Services services(const std::string& path, bool readInPass) {
    mw::PillModel::Services s;
    s.prefs = [] { return mw::PrefsData{}; };
    s.reloadLook = [] {};
    s.statusPath = [path] { return path; };
    s.readInPass = readInPass;
    return s;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The pass of an idle application: the file is as it was, only its stamp is
// looked at.
void reloadPass(benchmark::State& state) {
    const std::string path = writeStatus(static_cast<int>(state.range(0)));
    touch(path); // its time lies in the past: a read of it is settled
    mw::PillModel model(services(path, true));
    model.reload();
    for (auto _ : state) {
        model.reload();
        benchmark::DoNotOptimize(model.session());
    }
}
BENCHMARK(reloadPass)->Arg(0)->Arg(3)->Arg(20)->Arg(30);

// The same with sessions that name their agents: each running one is looked
// at in /proc on every pass; one known to be gone is not looked at again.
void reloadPassAgents(benchmark::State& state) {
    const auto agents = static_cast<Agents>(state.range(1));
    const std::string path = writeStatus(static_cast<int>(state.range(0)), agents);
    touch(path);
    mw::PillModel model(services(path, true));
    model.reload();
    for (auto _ : state) {
        model.reload();
        benchmark::DoNotOptimize(model.session());
    }
}
BENCHMARK(reloadPassAgents)
    ->ArgNames({"sessions", "agents"})
    ->Args({20, static_cast<int>(Agents::running)})
    ->Args({20, static_cast<int>(Agents::gone)});

// The pass when the file changed since the last one: what every pass used to
// cost, reading and decoding on the main thread.
void reloadPassFileChanged(benchmark::State& state) {
    const std::string path = writeStatus(static_cast<int>(state.range(0)));
    mw::PillModel model(services(path, true));
    model.reload();
    for (auto _ : state) {
        touch(path);
        model.reload();
        benchmark::DoNotOptimize(model.session());
    }
}
BENCHMARK(reloadPassFileChanged)->Arg(3)->Arg(20)->Arg(30);

// The reader thread's work for one change of the file: read, decode, keep the
// first sessions, cut their texts. Arg 100000: a hostile file of 100 000
// sessions (12 MB); -1: one session with a 10 MB project text.
std::string hostileOrPlain(int n) {
    return n < 0 ? writeHugeText() : n > 1000 ? writeMany(n) : writeStatus(n);
}

void readStatusFile(benchmark::State& state) {
    const std::string path = hostileOrPlain(static_cast<int>(state.range(0)));
    const double now = mw::nowSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(mw::readStatus(path, now));
}
BENCHMARK(readStatusFile)->Arg(3)->Arg(30)->Arg(100000)->Arg(-1)->Unit(benchmark::kMillisecond);

// What one change of a hostile file costs the main thread: the pass that
// starts the read and the pass that brings its result (main-thread CPU, the
// "ui_cpu_ms" counter), against the whole time until the result is shown.
void changeOfAHostileFile(benchmark::State& state) {
    const std::string path = hostileOrPlain(static_cast<int>(state.range(0)));
    mw::PillModel model(services(path, false));
    QEventLoop loop;
    model.onReload = [&] {
        if (!model.reading()) loop.quit();
    };
    double uiCpu = 0;
    for (auto _ : state) {
        touch(path);
        const double c0 = threadCpuSeconds();
        model.reload();
        if (model.reading()) loop.exec(); // sleeps until the result's pass
        uiCpu += threadCpuSeconds() - c0;
    }
    state.counters["ui_cpu_ms"] =
        benchmark::Counter(uiCpu * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(changeOfAHostileFile)
    ->Arg(30)
    ->Arg(100000)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
