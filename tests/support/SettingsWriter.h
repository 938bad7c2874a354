// SPDX-License-Identifier: MIT
#pragma once
// Another program editing Claude Code's settings file while a test edits it
// too: a child process that adds the numbers 1 to `count` to the file's list
// "edits", one read-modify-write of the whole file per number, a few
// milliseconds apart. It never loses an edit of its own: after each write it
// checks that the file it wrote is still the one in place, and edits again
// when it is not. So a number missing at the end was lost by the other
// editor, replacing the file with content built on an older version.
#include <string>

namespace mwtest {

class SettingsWriter {
  public:
    enum class Way {
        // Truncates the file and writes it again, as Node's writeFileSync
        // does: others may read it empty in between.
        inPlace,
        // Writes a new file beside it and renames it over the old one.
        byRename,
    };

    SettingsWriter(std::string path, Way way, int count);
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    bool running();
    // Its exit status once it has ended (0: every edit made; 3: it read a
    // file that was not a JSON object).
    int wait();

  private:
    int pid_ = -1;
    int status_ = -1;
};

} // namespace mwtest
