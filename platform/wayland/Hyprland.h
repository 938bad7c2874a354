// SPDX-License-Identifier: MIT
#pragma once
// Hyprland through its request socket (".socket.sock" under
// $XDG_RUNTIME_DIR/hypr/<instance>/, or /tmp/hypr/<instance>/ before 0.40):
// the clients with their processes, the active one, focusing one.
#include "platform/posix/Deadline.h"
#include "platform/posix/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mw::Hyprland {

struct Window {
    std::string address; // "0x55d1c2a3b4c0"
    std::int64_t pid = 0;
};

// The request socket of an instance signature; nullopt when none exists.
std::optional<std::string> socketOf(const std::string& instance);
Result<std::vector<Window>> windows(const std::string& socket, Deadline deadline);
Result<std::string> activeAddress(const std::string& socket, Deadline deadline);
std::optional<Error> focus(const std::string& socket, const std::string& address,
                           Deadline deadline);

} // namespace mw::Hyprland
