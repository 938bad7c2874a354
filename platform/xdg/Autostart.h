// SPDX-License-Identifier: MIT
#pragma once
// The login item as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/app.mothwatch.desktop (default ~/.config).
// Session managers, systemd's autostart generator and dex start every entry
// there that is not Hidden=true.
#include "platform/posix/Result.h"

#include <optional>
#include <string>
#include <string_view>

namespace mw::Autostart {

// The entry's path for the current environment.
std::string entryPath();

// The entry exists and is not hidden.
bool isEnabled();

// Writes the entry atomically, starting `executable`. The Error's message is
// the system's description of the failure.
std::optional<Error> enable(const std::string& executable);
// Removes the entry (a missing entry is success).
std::optional<Error> disable();

} // namespace mw::Autostart
