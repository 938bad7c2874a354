// SPDX-License-Identifier: MIT
#pragma once
// The boundary between the Qt-free executable and the application module
// (mothwatch-hud.so), which the executable opens only when it starts the
// application, after it holds the application lock.
#include "platform/posix/Files.h"

#include <array>
#include <string>

// Runs the application's event loop; returns the process exit status.
extern "C" int mothwatch_hud_main(int argc, char** argv, int lockFD);
using MothwatchHudMain = int (*)(int, char**, int);

inline constexpr const char* kHudModuleFile = "mothwatch-hud.so";
inline constexpr const char* kHudModuleSymbol = "mothwatch_hud_main";

// Where the executable in `exeDir` finds the module, in this order: beside it
// (a build tree, the installed copy in ~/.mothwatch), then in
// ../lib/mothwatch/ of an install prefix.
inline std::array<std::string, 2> hudModulePlaces(const std::string& exeDir) {
    using mw::Files::join, mw::Files::parentPath;
    return {join(exeDir, kHudModuleFile),
            join(join(parentPath(exeDir), "lib/mothwatch"), kHudModuleFile)};
}
