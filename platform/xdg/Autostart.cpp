// SPDX-License-Identifier: MIT
#include "platform/xdg/Autostart.h"

#include "platform/posix/Files.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace mw::Autostart {

namespace {

constexpr std::string_view kFileName = "app.mothwatch.desktop";

std::string configHome() {
    // Relative values are invalid by the Base Directory Specification.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') return c;
    return Files::join(Files::homeDirectory(), ".config");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string entryPath() {
    return Files::join(Files::join(configHome(), "autostart"), kFileName);
}

bool isEnabled() {
    const auto bytes = Files::readFile(entryPath());
    return bytes && !isHidden(*bytes);
}

std::string quoteExecArgument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string arg;
    if (quote) arg += '"';
    for (char c : argument) {
        // Inside quotes, these four take a backslash.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        // A lone percent sign would start a field code.
        if (c == '%') arg += '%';
        arg += c;
    }
    if (quote) arg += '"';
    // The Exec value is a string value: its own escapes apply on top.
    std::string out;
    for (char c : arg) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool isHidden(std::string_view entry) {
    bool inMain = false;
    while (!entry.empty()) {
        const size_t eol = entry.find('\n');
        std::string_view line = trim(entry.substr(0, eol));
        entry = eol == std::string_view::npos ? std::string_view{} : entry.substr(eol + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(line.substr(0, eq)) == "Hidden") return trim(line.substr(eq + 1)) == "true";
    }
    return false;
}

std::optional<Error> enable(const std::string& executable) {
    const std::string path = entryPath();
    if (auto error = Files::makeDirectories(Files::parentPath(path))) return error;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Mothwatch\n"
                              "Comment=Shows what your Claude Code agents are doing\n"
                              "Exec=" +
                              quoteExecArgument(executable) +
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
