// SPDX-License-Identifier: MIT
#include "platform/xdg/Autostart.h"

#include "platform/posix/Files.h"
#include "platform/xdg/DesktopEntry.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace mw::Autostart {

namespace {

// Switches starting at login on and off by writing or deleting one desktop file in the user's
// autostart folder. No state is kept between calls: the path is worked out from the environment
// again, and the file itself records the setting. enable() creates the folder before it writes the
// entry, and isEnabled() reads that entry back.
constexpr std::string_view kFileName = "app.mothwatch.desktop";

std::string configHome() {
    // Relative values are invalid by the Base Directory Specification.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') return c;
    return Files::join(Files::homeDirectory(), ".config");
}

} // namespace

std::string entryPath() {
    return Files::join(Files::join(configHome(), "autostart"), kFileName);
}

bool isEnabled() {
    const auto bytes = Files::readFile(entryPath());
    // A file that yields no contents counts as disabled, just as a hidden one does.
    return bytes && !DesktopEntry::isHidden(*bytes);
}

std::optional<Error> enable(const std::string& executable) {
    const std::string path = entryPath();
    if (auto error = Files::makeDirectories(Files::parentPath(path))) return error;
    // Quoting keeps a path such as /opt/my app/run as one argument when the Exec line is split.
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Mothwatch\n"
                              "Comment=Shows what your Claude Code agents are doing\n"
                              "Exec=" +
                              DesktopEntry::quoteExecArgument(executable) +
                              "\n"
                              "Icon=app.mothwatch\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    return Files::writeAtomic(path, entry, 0644);
}

std::optional<Error> disable() {
    if (::unlink(entryPath().c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return Error::lastSystem();
}

} // namespace mw::Autostart
