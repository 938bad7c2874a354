#pragma once
// Connecting to Claude Code: editing ~/.claude/settings.json, and the
// command-line install and uninstall.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mw::Installer {

using Json = nlohmann::ordered_json;

const std::string& home();
// The running executable, links resolved.
std::string executable();

// The six events that get an entry, in order.
const std::vector<std::string>& events();

std::string settingsPath();
// The hook command for an executable path, as /bin/sh -c will read it.
std::string hookCommand(const std::string& executablePath);

// Absent on success, else a message for the user.
std::optional<std::string> connect();
std::optional<std::string> disconnect();
bool hooksInstalled();

// nullopt when the file holds something that is not a JSON object (or exists
// but cannot be read).
std::optional<Json> loadSettings();
bool save(const Json& settings);
// Command-line pair: prints its ✗ line; readSettings exits the process with 1.
Json readSettings();
bool writeSettings(const Json& settings);

Json mergeHooks(const Json& hooks, const std::string& command);
Json stripHooks(const Json& hooks);

void install();
void uninstall();
void removeLegacy();
void removeOldLoginItems();

// Runs a program to its end with output discarded; its exit status or -1.
int shell(const std::string& program, const std::vector<std::string>& args);

} // namespace mw::Installer
