// SPDX-License-Identifier: MIT
// The windows and the tray on the offscreen platform: what a first showing,
// a state change and a refresh cost on the main thread.
#include "core/Installer.h"
#include "model/Prefs.h"
#include "support/QtTestUtil.h"
#include "windows/AppState.h"
#include "windows/SettingsView.h"
#include "windows/TrayAndWindows.h"
#include "windows/TrayLook.h"
#include "windows/WelcomeView.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Env {
    std::string home;
    // The variables must be set before Qt or the installer reads them. mkdtemp fills in the X's in
    // place, so the template is a writable array.
    Env() {
        char tmpl[] = "/tmp/mw-bench-ui.XXXXXX";
        home = mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~Env() { std::filesystem::remove_all(home); }
};

// Built on the first call and destroyed at normal process exit, which removes the directory.
Env& env() {
    static Env e;
    return e;
}

QApplication& app() {
    // Must come first: Qt picks its platform when the application object is built.
    env();
    return mwtest::app();
}

void SettingsWindowFirstShowing(benchmark::State& s) {
    app();
    mw::AppState state;
    mw::Prefs prefs(env().home + "/prefs.json");
    for (auto _ : s) {
        // The view lives for one iteration, so building and destroying it are both timed, while
        // state and prefs are shared by the rounds.
        mw::SettingsView view(state, prefs, [] {});
        view.show();
        // show() leaves events queued; handling them here brings that work into the measured time.
        QApplication::processEvents();
    }
}
BENCHMARK(SettingsWindowFirstShowing)->Unit(benchmark::kMillisecond);

void WelcomeWindowFirstShowing(benchmark::State& s) {
    app();
    mw::AppState state;
    mw::Prefs prefs(env().home + "/prefs.json");
    for (auto _ : s) {
        mw::WelcomeView view(state, prefs, [] {});
        view.show();
        QApplication::processEvents();
    }
}
BENCHMARK(WelcomeWindowFirstShowing)->Unit(benchmark::kMillisecond);

// What opening the settings again costs: re-reading both states and
// re-laying out the shown window.
void SettingsRefreshWhileShown(benchmark::State& s) {
    // Also puts the throw-away HOME in place before connect() writes settings. The library may
    // call this function several times to settle its iteration count, so connect() can meet a file
    // that is already connected.
    app();
    (void)mw::Installer::connect();
    mw::AppState state;
    mw::Prefs prefs(env().home + "/prefs.json");
    mw::SettingsView view(state, prefs, [] {});
    // Shown once, outside the timing, but the events it queues are handled in the first iteration.
    view.show();
    for (auto _ : s) {
        state.refresh();
        QApplication::processEvents();
    }
}
BENCHMARK(SettingsRefreshWhileShown)->Unit(benchmark::kMicrosecond);

void TrayIconDrawing(benchmark::State& s) {
    app();
    // Read once, so the loop times only choosing the colour, making the icon and rendering it.
    const QColor window = QApplication::palette().color(QPalette::Window);
    for (auto _ : s)
        benchmark::DoNotOptimize(
            mw::TrayAndWindows::cupIcon(mw::TrayLook::cupColor({.paletteWindow = window}))
                .pixmap(22, 22));
}
BENCHMARK(TrayIconDrawing)->Unit(benchmark::kMicrosecond);

} // namespace

// No application is built here; each benchmark calls app() itself, so any one can run alone under
// a filter.
BENCHMARK_MAIN();
