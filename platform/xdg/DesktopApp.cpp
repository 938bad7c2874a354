// SPDX-License-Identifier: MIT
#include "platform/xdg/DesktopApp.h"

#include "platform/posix/Files.h"
#include "platform/posix/Process.h"
#include "platform/xdg/DesktopEntry.h"

#include <cstdlib>
#include <sstream>

namespace mw::DesktopApp {

// Turns a desktop-file id into a running program. open() passes the folders from dataDirs() to
// commandFor(), which has findDesktopEntry() pick a file, reads it and lets DesktopEntry decode
// and split the Exec value. A failed lookup, read or parse comes back as nullopt, which open()
// reports with one message whatever the cause.
std::vector<std::string> dataDirs() {
    std::vector<std::string> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && home[0] == '/')
        dirs.emplace_back(home);
    else
        dirs.push_back(Files::join(Files::homeDirectory(), ".local/share"));
    const char* list = std::getenv("XDG_DATA_DIRS");
    // An empty variable gets the default list, the same as an unset one.
    std::stringstream ss(list && *list ? list : "/usr/local/share:/usr/share");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    return dirs;
}

std::optional<std::string> findDesktopEntry(const std::string& id,
                                            const std::vector<std::string>& dirs) {
    // A slash would let an id such as ../x point outside the applications folder.
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    for (const auto& dir : dirs) {
        const std::string path = Files::join(Files::join(dir, "applications"), id + ".desktop");
        if (Files::exists(path) && !Files::isDirectory(path)) return path;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> commandFor(const std::string& id,
                                                   const std::vector<std::string>& dirs) {
    const auto path = findDesktopEntry(id, dirs);
    if (!path) return std::nullopt;
    const auto text = Files::readFile(*path);
    if (!text) return std::nullopt;
    // The search is not resumed after a hidden entry, so one in an earlier folder masks a visible
    // entry of the same id in a later one.
    if (DesktopEntry::isHidden(*text)) return std::nullopt;
    const auto exec = DesktopEntry::value(*text, "Exec");
    if (!exec) return std::nullopt;
    return DesktopEntry::parseExec(*exec);
}

std::optional<Error> open(const std::string& id) {
    const auto argv = commandFor(id, dataDirs());
    if (!argv) return Error{"no usable desktop entry " + id + ".desktop"};
    return Process::spawnDetached(*argv);
}

} // namespace mw::DesktopApp
