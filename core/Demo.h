// SPDX-License-Identifier: MIT
#pragma once
// Scripted demo sessions written through the status store, so the running
// application shows them like real agents.
#include <string>
#include <vector>

namespace mw::Demo {
// One agent through a full cycle (~15 s).
void run();
} // namespace mw::Demo

namespace mw::MultiDemo {
const std::vector<std::string>& ids();
// Three agents for 45 s, then removed: two of them in one project, each
// with a name; one waits for background work before it finishes.
void add();
// Removes every demo session in one locked update; prints nothing.
void clear();
} // namespace mw::MultiDemo
