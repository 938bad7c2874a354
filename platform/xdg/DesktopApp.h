// SPDX-License-Identifier: MIT
#pragma once
// Opening a desktop application by its desktop-file id, the freedesktop way:
// find "<id>.desktop" in the applications folder of $XDG_DATA_HOME and each
// $XDG_DATA_DIRS entry, and start its Exec line (field codes removed, no shell)
// as a detached process.
#include "platform/posix/Result.h"

#include <optional>
#include <string>
#include <vector>

namespace mw::DesktopApp {

// $XDG_DATA_HOME (default ~/.local/share), then each $XDG_DATA_DIRS entry
// (default /usr/local/share:/usr/share). Relative entries are ignored.
std::vector<std::string> dataDirs();

// The first "<dir>/applications/<id>.desktop" that exists.
std::optional<std::string> findDesktopEntry(const std::string& id,
                                            const std::vector<std::string>& dirs);

// The command line of the installed application `id`: nullopt when no entry is
// found, it is hidden (Hidden=true) or its Exec line is unusable.
std::optional<std::vector<std::string>> commandFor(const std::string& id,
                                                   const std::vector<std::string>& dirs);

// Starts the application detached. Fails when it is not installed or cannot
// be started (nothing else happens then).
std::optional<Error> open(const std::string& id);

} // namespace mw::DesktopApp
