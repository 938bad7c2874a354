// SPDX-License-Identifier: MIT
#include "platform/xdg/DesktopEntry.h"

#include <sstream>

namespace mw::DesktopEntry {

namespace {

// Reads keys from desktop entry text and converts Exec lines to arguments and back. Two layers of
// escaping are involved: value() finds the key and undoes the string escapes, then parseExec()
// undoes the Exec quoting. quoteExecArgument() applies them in the opposite order, so its output
// must pass through value() before parseExec(). The functions share no state.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string unescapeValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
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

std::optional<std::string> value(const std::string& fileText, const std::string& key) {
    std::stringstream ss(fileText);
    std::string line;
    bool inGroup = false;
    while (std::getline(ss, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            // Any other group header turns matching off, so an Exec key in an action's group is
            // not taken for the main one.
            inGroup = t == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        // The first match wins. The whole name must be equal, so Name[de] does not answer a
        // request for Name.
        if (trim(t.substr(0, eq)) == key) return unescapeValue(trim(t.substr(eq + 1)));
    }
    return std::nullopt;
}

bool isHidden(const std::string& fileText) {
    // The comparison is exact: a missing key, True or 1 all count as not hidden.
    return value(fileText, "Hidden") == std::optional<std::string>("true");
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
                // Inside quotes a backslash is dropped only before one of these four characters;
                // before others it stays as a literal.
                cur += exec[++i];
            } else {
                cur += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            // An argument that was nothing but a field code disappears, while an explicit empty
            // one is kept: app %u "" gives app and an empty string. A mixed one keeps its text, so
            // --file=%f becomes --file=.
            if (inArg && !(cur.empty() && hadFieldCode)) args.push_back(cur);
            cur.clear();
            inArg = hadFieldCode = false;
            continue;
        }
        // Set before the character is looked at, so that a pair of quotes with nothing between
        // them still makes an argument.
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
    // The last argument has no blank after it to end it, so the same rule is applied once more.
    if (inArg && !(cur.empty() && hadFieldCode)) args.push_back(cur);
    if (args.empty() || args[0].empty()) return std::nullopt;
    return args;
}

std::string quoteExecArgument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs quotes or it would vanish when the line is split. The percent sign
    // is not in the list, so 50% becomes 50%% without quotes.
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
    // Doubles the backslashes added above: a$b is first quoted as "a\$b", then written as "a\\$b".
    // value() and parseExec() undo the two steps in turn.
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

} // namespace mw::DesktopEntry
