// SPDX-License-Identifier: MIT
#include "platform/xdg/DesktopApp.h"

#include "platform/posix/Files.h"
#include "platform/posix/Process.h"

#include <cstdlib>
#include <sstream>

namespace mw::DesktopApp {

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string unescapeValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char n = v[++i];
        switch (n) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            // Not a string escape: leave it for the Exec quoting rules.
            out += '\\';
            out += n;
        }
    }
    return out;
}

} // namespace

std::vector<std::string> dataDirs() {
    std::vector<std::string> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && home[0] == '/')
        dirs.emplace_back(home);
    else
        dirs.push_back(Files::join(Files::homeDirectory(), ".local/share"));
    const char* list = std::getenv("XDG_DATA_DIRS");
    std::stringstream ss(list && *list ? list : "/usr/local/share:/usr/share");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    return dirs;
}

std::optional<std::string> findDesktopEntry(const std::string& id,
                                            const std::vector<std::string>& dirs) {
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    for (const auto& dir : dirs) {
        const std::string path = Files::join(Files::join(dir, "applications"), id + ".desktop");
        if (Files::exists(path) && !Files::isDirectory(path)) return path;
    }
    return std::nullopt;
}

std::optional<std::string> desktopEntryValue(const std::string& fileText, const std::string& key) {
    std::stringstream ss(fileText);
    std::string line;
    bool inGroup = false;
    while (std::getline(ss, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            inGroup = t == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (trim(t.substr(0, eq)) == key) return unescapeValue(trim(t.substr(eq + 1)));
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> parseExec(const std::string& exec) {
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false, quoted = false, hadFieldCode = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() &&
                       std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                cur += exec[++i];
            } else {
                cur += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArg && !(cur.empty() && hadFieldCode)) args.push_back(cur);
            cur.clear();
            inArg = hadFieldCode = false;
            continue;
        }
        inArg = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            if (code == '%')
                cur += '%';
            else
                hadFieldCode = true; // %f %u %i %c %k ... expand to nothing here
        } else {
            cur += c;
        }
    }
    if (quoted) return std::nullopt;
    if (inArg && !(cur.empty() && hadFieldCode)) args.push_back(cur);
    if (args.empty() || args[0].empty()) return std::nullopt;
    return args;
}

std::optional<std::vector<std::string>> commandFor(const std::string& id,
                                                   const std::vector<std::string>& dirs) {
    const auto path = findDesktopEntry(id, dirs);
    if (!path) return std::nullopt;
    const auto text = Files::readFile(*path);
    if (!text) return std::nullopt;
    if (desktopEntryValue(*text, "Hidden") == std::optional<std::string>("true"))
        return std::nullopt;
    const auto exec = desktopEntryValue(*text, "Exec");
    if (!exec) return std::nullopt;
    return parseExec(*exec);
}

std::optional<Error> open(const std::string& id) {
    const auto argv = commandFor(id, dataDirs());
    if (!argv) return Error{"no usable desktop entry " + id + ".desktop"};
    return Process::spawnDetached(*argv);
}

} // namespace mw::DesktopApp
