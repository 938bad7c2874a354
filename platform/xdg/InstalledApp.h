// SPDX-License-Identifier: MIT
#pragma once
// The installed form of the application: the executable as
// <prefix>/bin/mothwatch beside its desktop entry
// <prefix>/share/applications/app.mothwatch.desktop (what `cmake --install`
// and the packages make). A build tree or a bare copy has no prefix.
#include <optional>
#include <string>

namespace mw::InstalledApp {

// The prefix `executable` is installed in, when it is.
std::optional<std::string> prefixOf(const std::string& executable);

// The same for the running executable (/proc/self/exe).
std::optional<std::string> prefix();

// <prefix>/share/mothwatch of the running executable, when it is installed.
std::optional<std::string> shareDir();

} // namespace mw::InstalledApp
