// SPDX-License-Identifier: MIT
#pragma once
// The agent's transcripts as the source of session names: in an interactive
// session the agent asks its model for a title at the first prompt and writes
// it near the top of the session's transcript as a line
// {"type":"ai-title","aiTitle":"…"}; no hook says so. A transcript is
// anybody's text (the agent copies prompts and tool output into it), so it
// is read bounded: its first kReadLimit bytes at most, only beneath the
// agent's projects directory, no link followed.
#include "platform/posix/Files.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mw::Transcript {

// The title comes among the first lines: no more than this is read.
inline constexpr std::size_t kReadLimit = 256 * 1024;

// Where the agent keeps its transcripts: ~/.claude/projects.
std::string projectsDir();

// The title in the start of a transcript: the "aiTitle" text of the first
// whole line (one that ends in a line feed) that is a JSON object whose
// "type" is "ai-title" and whose "aiTitle" is a text that is not empty.
// Other lines, whatever they hold, are passed over.
std::optional<std::string> titleIn(std::string_view start);

// The titles of sessions' transcripts, each looked for until it is found:
// a transcript is read again only when it has changed since the last look,
// and never again once it has given its title, once its first kReadLimit
// bytes held none, or once it proved not to be a transcript (not beneath the
// projects directory, a link on the way, not a regular file). Not thread-safe:
// one thread asks.
class Titles {
  public:
    explicit Titles(std::string projectsDir = Transcript::projectsDir());

    // The title of the transcript at `path` (absolute), once it has one.
    std::optional<std::string> title(const std::string& path);
    // Whether a title asked for before may still come.
    bool awaited(const std::string& path) const;
    // Forgets the transcripts not in `paths`.
    void keepOnly(const std::set<std::string>& paths);

  private:
    struct Look {
        std::optional<std::string> title;
        std::optional<Files::FileStamp> stamp; // of the version last read
        bool final = false;                    // nothing more to look for
    };
    std::string base_;
    std::map<std::string, Look> looks_;
};

} // namespace mw::Transcript
