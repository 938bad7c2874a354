// SPDX-License-Identifier: MIT
#pragma once
// Desktop entry files (the Desktop Entry Specification): reading a key of
// the [Desktop Entry] group, and the quoting of the Exec key both ways.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw::DesktopEntry {

// The value of `key` in the [Desktop Entry] group, with the string escapes
// (\s \n \t \r \\) decoded; nullopt when absent.
std::optional<std::string> value(const std::string& fileText, const std::string& key);

// Whether the [Desktop Entry] group says Hidden=true.
bool isHidden(const std::string& fileText);

// Splits an Exec value into arguments by the quoting rules and removes the
// field codes (%f %F %u %U %i %c %k and the deprecated ones; %% becomes %).
// nullopt when the quoting is broken or nothing is left to run.
std::optional<std::vector<std::string>> parseExec(const std::string& exec);

// One argument of an Exec line, quoted as the Desktop Entry Specification
// asks when it holds a reserved character, then escaped as a string value.
std::string quoteExecArgument(std::string_view argument);

} // namespace mw::DesktopEntry
