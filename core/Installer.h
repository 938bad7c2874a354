// SPDX-License-Identifier: MIT
#pragma once
// Connecting to Claude Code: editing ~/.claude/settings.json, and the
// command-line install and uninstall.
#include "platform/posix/Result.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw::Installer {

using Json = nlohmann::ordered_json;

// The user's home directory, computed once per process.
const std::string& home();
// The running executable, links resolved; computed on every call.
std::string executable();

// The events that get an entry, in order: the six the pill is built on, then
// PermissionRequest, StopFailure and Interrupt, which make it exact (an agent
// that does not know one of them ignores its key).
const std::vector<std::string>& events();
// The six: connected means each has an entry of ours, so an installation made
// before the other three existed counts, and its next connect adds them.
const std::vector<std::string>& requiredEvents();

std::string settingsPath();         // ~/.claude/settings.json
std::string connectionBackupPath(); // ~/.claude/settings.json.mothwatch-backup
std::string installBackupPath();    // ~/.claude/settings.json.hud-backup
std::string installedCopyPath();    // ~/.mothwatch/mothwatch
std::string installedSoundPath();   // ~/.mothwatch/done.mp3
std::string unitPath();             // ~/.config/systemd/user/app.mothwatch.service
std::string legacyUnitPath();       // ~/.config/systemd/user/com.glowtab.pill.service

// The hook command for an executable path, as /bin/sh -c will read it: the
// path in double quotes (with ", $, ` and \ escaped), then " hook".
std::string hookCommand(const std::string& executablePath);

// The systemd user unit that starts `program` (no arguments, argv[0] its
// path) in the graphical session, whatever characters the path holds.
std::string unitFile(const std::string& program);

// The windows' edits: absent on success (or with nothing to change), else a
// message for the user. Settings that are invalid, unreadable or read-only
// (their owner may not write them) are never changed, nor backed up. The
// file is replaced only over the version read: changed by another program
// meanwhile, the edit starts again from the new version, a few times at most.
std::optional<std::string> connect();
std::optional<std::string> disconnect();
bool hooksInstalled();

// A settings document: a JSON object nested at most 512 levels deep, the
// object itself counted (empty bytes read as an empty object), whose six
// events under "hooks" are lists where present. Otherwise an Error whose
// message is the cause to show, empty when the bytes are simply not a JSON
// object.
Result<Json> parseSettings(std::string_view bytes);
// The settings as Claude Code writes them: two spaces and a final newline,
// members in their order, '/' never escaped, and every number as the bytes
// parseSettings read it from. EILSEQ for text that is not UTF-8.
Result<std::string> settingsText(const Json& settings);
// nullopt when the file holds something parseSettings refuses, or exists but
// cannot be read.
std::optional<Json> loadSettings();

// The "hooks" object with our entries replaced by one per event (merge) or
// taken out, emptied events with them (strip). An entry is ours when a hook
// object in its "hooks" list runs a command naming "mothwatch" or "glowtab";
// every other item of an event's list stays as it was. An event whose value
// is not a list (parseSettings refuses those) is left alone.
Json mergeHooks(const Json& hooks, const std::string& command);
Json stripHooks(const Json& hooks);

// The commands, their lines on standard output; the exit status, 1 when the
// settings are invalid, unreadable or read-only (nothing of the settings, the
// backups or the unit touched).
int install();
int uninstall();
// The windows' connect and disconnect for a machine without a desktop: the
// hooks only, lines as install and uninstall print them.
int connectCommand();
int disconnectCommand();
void removeLegacy();
void removeOldLoginItems();

// Runs a program to its end with output discarded; its exit status or -1.
int shell(const std::string& program, const std::vector<std::string>& args);

} // namespace mw::Installer
