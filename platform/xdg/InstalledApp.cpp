// SPDX-License-Identifier: MIT
#include "platform/xdg/InstalledApp.h"

#include "platform/posix/Files.h"

namespace mw::InstalledApp {

// Derives the install prefix from an executable's path, so /usr/bin/mothwatch gives /usr, provided
// the desktop entry exists under it. prefix() applies this to the running executable and
// shareDir() builds on prefix(), so a failed check leaves both empty.
std::optional<std::string> prefixOf(const std::string& executable) {
    if (executable.empty() || Files::lastComponent(executable) != "mothwatch") return std::nullopt;
    const std::string bin = Files::parentPath(executable);
    if (Files::lastComponent(bin) != "bin") return std::nullopt;
    std::string prefix = Files::parentPath(bin);
    if (!Files::exists(Files::join(prefix, "share/applications/app.mothwatch.desktop")))
        return std::nullopt;
    return prefix;
}

std::optional<std::string> prefix() {
    auto exe = Files::executablePath();
    return exe ? prefixOf(*exe) : std::nullopt;
}

std::optional<std::string> shareDir() {
    auto p = prefix();
    if (!p) return std::nullopt;
    return Files::join(*p, "share/mothwatch");
}

} // namespace mw::InstalledApp
