// SPDX-License-Identifier: MIT
#pragma once
// File-system helpers shared by every command-line path: the user's home, the
// running executable, and whole-file reads and atomic replacement.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mw::Files {

// $HOME when set and absolute, else the password database entry of the real uid.
std::string homeDirectory();

// /proc/self/exe with links resolved; empty when it cannot be read.
std::string executablePath();

// The whole content of a file; nullopt when it cannot be opened or read, with
// the errno in `error` when given (EISDIR for a directory).
std::optional<std::string> readFile(const std::string& path, int* error = nullptr);

// Replaces `path` in one step: a temporary file created exclusively in the same
// directory is written in full, flushed to disk and renamed over the target.
// On failure the previous file stays intact and `error` (when given) receives
// the system's description. `mode` is applied to the new file.
bool writeAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                 std::string* error = nullptr);

// mkdir -p; true when the directory exists afterwards.
bool makeDirectories(const std::string& path);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);

// Parent directory and last component, ignoring trailing slashes ("/" for the root).
std::string parentPath(const std::string& path);
std::string lastComponent(std::string_view path);

std::string join(const std::string& dir, std::string_view name);

// Copies a file's bytes and permission bits; false with `error` set on failure.
bool copyFile(const std::string& from, const std::string& to, std::string* error = nullptr);

} // namespace mw::Files
