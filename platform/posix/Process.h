// SPDX-License-Identifier: MIT
#pragma once
// Runs a program to its end: no shell, standard output and error to the null
// device. Returns its exit status, or -1 when it cannot be started (or died by
// a signal).
#include <string>
#include <vector>

namespace mw::Process {

int run(const std::string& program, const std::vector<std::string>& args);

// Starts a program detached from us (own session, not waited for); false when
// it could not be started. `program` is looked up on PATH when it has no slash.
bool spawnDetached(const std::vector<std::string>& argv);

} // namespace mw::Process
