// SPDX-License-Identifier: MIT
#pragma once
// The done chime and the ping. The done sound is looked up once, at its first
// use: the user's own file in ~/.mothwatch (done.mp3, .m4a, .wav, .aiff; a
// file that is not a sound is skipped), else the installed application's
// done.mp3, else the sound theme's "complete". The ping is the theme's
// "message-new-instant", else "message", else "bell".
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::Sounds {

inline constexpr const char* doneSuffixes[] = {"mp3", "m4a", "wav", "aiff"};

// Where the lookups search.
struct Places {
    std::string userDir;                  // ~/.mothwatch
    std::optional<std::string> installed; // <prefix>/share/mothwatch of the installed application
    std::vector<std::string> themeDirs;   // data dirs: <dir>/sounds/freedesktop/stereo/<name>.oga
};

// Whether the file's first bytes are those of a sound format we can play
// (MPEG audio, MP4/M4A, WAV, AIFF, Ogg, FLAC). Reads at most a few bytes.
bool looksLikeSound(const std::string& path);

// The theme sound `name` (without extension) in the first data dir that has it.
std::optional<std::string> themeSound(const std::string& name,
                                      const std::vector<std::string>& themeDirs);

// The done sound's file by the lookup order; `readable` decides whether an
// existing file is a sound (default looksLikeSound).
std::optional<std::string> findDone(const Places& places,
                                    const std::function<bool(const std::string&)>& readable = {});
// The ping's file.
std::optional<std::string> findPing(const std::vector<std::string>& themeDirs);

// The places of this process: Paths::dir(), the installed prefix given (if
// any), the XDG data dirs.
Places defaultPlaces(std::optional<std::string> installedShareDir);

// Application side (needs a QApplication). `configure` makes the players
// (once); the done lookup still waits for the first done alert.
void configure(std::optional<std::string> installedShareDir);
// Stops the chime and plays it from its start.
void playDone();
void playPing();
// The done sound chosen by the lookup (after the first playDone), for tests.
std::optional<std::string> chosenDone();

} // namespace mw::Sounds
