// SPDX-License-Identifier: MIT
#pragma once
// The boundary between the Qt-free executable and the application module
// (mothwatch-hud.so), which the executable opens only when it starts the
// application, after it holds the application lock.

// Runs the application's event loop; returns the process exit status.
extern "C" int mothwatch_hud_main(int argc, char** argv, int lockFD);
using MothwatchHudMain = int (*)(int, char**, int);

inline constexpr const char* kHudModuleFile = "mothwatch-hud.so";
inline constexpr const char* kHudModuleSymbol = "mothwatch_hud_main";
