// SPDX-License-Identifier: MIT
#pragma once
// sway (and i3) through its IPC socket (SWAYSOCK): the window of a process,
// the focused window, and focusing one. The i3 IPC framing: "i3-ipc", the
// payload's length and the message type (native 32-bit integers), the payload.
#include "platform/posix/Deadline.h"
#include "platform/posix/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw::Sway {

struct Window {
    std::int64_t id = 0;  // the container id (con_id)
    std::int64_t pid = 0; // its client's process
    bool focused = false;
};

// Every window of the tree (tiled and floating, native and XWayland).
Result<std::vector<Window>> windows(const std::string& socket, Deadline deadline);
// Runs "[con_id=N] focus"; fails when sway refuses.
std::optional<Error> focus(const std::string& socket, std::int64_t id, Deadline deadline);

} // namespace mw::Sway
