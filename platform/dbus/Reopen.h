// SPDX-License-Identifier: MIT
#pragma once
// The reopen request a second start sends to the running instance: a D-Bus
// signal on the session bus (path /app/mothwatch, interface app.mothwatch,
// member reopen). libdbus is opened at run time, on this path only.

#include "platform/posix/Result.h"

#include <optional>

namespace mw::Reopen {

inline constexpr const char* kPath = "/app/mothwatch";
inline constexpr const char* kInterface = "app.mothwatch";
inline constexpr const char* kMember = "reopen";

// Sends the signal without waiting for any answer. Without a session bus
// (or without libdbus) nothing is sent, and the Error says why.
std::optional<Error> post();

} // namespace mw::Reopen
