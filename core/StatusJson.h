// SPDX-License-Identifier: MIT
#pragma once
// The JSON form of the status file, read into views: a session's texts stay
// in the reader's buffer, so a session that nobody changes goes from the file
// read to the file written without becoming a Session on the way (the hook
// changes one session of many).
#include "core/JsonInput.h"
#include "core/Status.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw::StatusJson {

// A text as read. `plain` when the file held it without escapes: then it is
// a view of the file's bytes, and the writer copies it as it stands.
struct Text {
    std::string_view text;
    bool plain = false;
    friend bool operator<(const Text& a, const Text& b) { return a.text < b.text; }
    friend bool operator==(const Text& a, const Text& b) { return a.text == b.text; }
};

struct TaskView {
    Text title;
    Text status;
};
using TaskEntry = std::pair<Text, TaskView>;
// One value of a place: its key and a text that is not empty.
using PlaceEntry = std::pair<Place::Key, Text>;

// A Session as read: the same members, its texts views into the reader.
struct SessionView {
    Text id;
    Text project;
    HUDState state = HUDState::working;
    std::optional<Text> title;
    std::optional<Text> action;
    std::optional<Text> message;
    std::int64_t done = 0;
    std::int64_t total = 0;
    double startedAt = 0;
    double updatedAt = 0;
    std::optional<double> endedAt;
    std::optional<std::span<const TaskEntry>> tasks; // ordered by id, each id once
    std::optional<std::span<const Text>> taskOrder;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> pidStart;
    std::optional<std::int64_t> pidNs;
    bool stopped = false;
    std::optional<std::span<const PlaceEntry>> place; // ordered by key, each once, not empty
    std::int64_t background = 0;
    std::optional<Text> name;
    std::optional<Text> transcript;
    // The session's object as it stands in the text, without white space around it.
    std::string_view bytes;
};

// A session read only to be copied: what an update needs of it.
struct Copied {
    double updatedAt = 0;
    std::string_view bytes; // as in SessionView
};
using CopiedEntry = std::pair<Text, Copied>;

// A whole file as read: sessions ordered by key, each key once (the last one
// read counts, as for a map). Valid as long as the reader it came from.
struct StatusView {
    std::vector<std::pair<Text, SessionView>> sessions;
    // readAround's other sessions, ordered the same way.
    std::vector<CopiedEntry> copied;
    std::vector<TaskEntry> taskStore;
    std::vector<Text> orderStore;
    std::vector<PlaceEntry> placeStore;

    const SessionView* find(std::string_view key) const;
};

// Opens a status file's text (or a status line's) in `reader`. The data
// directory's files hold whatever anyone who can write there put in them: a
// large text is first checked for its nesting (JsonInput::nestedWithin), so
// that a file of nothing but brackets costs no more memory than its bytes.
bool open(JsonInput::Reader& reader, std::string_view text, std::size_t readable);

// All or nothing, by the rules of decodeStatus. With `line`, a status line's
// top-level "now" (a number) and "host" (a text) are required and read into
// it (its sessions are left alone).
std::optional<StatusView> read(JsonInput::Reader& reader, StatusLine* line = nullptr);
// read() for the update of the sessions stored under `keys`: those are read
// in full into `sessions`, the others are checked by the same rules and go to
// `copied`, to be copied as they stand.
std::optional<StatusView> readAround(JsonInput::Reader& reader, std::span<const std::string> keys);
// open() and readAround() in one. A file in the form Writer writes it (no
// white space, keys in order, only the members this format names) is checked
// by one scan of its bytes by the same rules, and only the sessions under
// `keys` are parsed; any other text is judged as open() and readAround()
// judge it. Without kPadding readable bytes after the text, always the latter.
std::optional<StatusView> openAround(JsonInput::Reader& reader, std::string_view text,
                                     std::size_t readable, std::span<const std::string> keys);

Session toSession(const SessionView& view);

// A file's bytes in pieces: its own, and views of the text that the sessions
// copied were read from (which must outlive them), so that those go from one
// file to the other without a copy in memory.
class Pieces {
  public:
    std::size_t size() const { return size_; }
    std::vector<std::string_view> views() const;
    std::string joined() const;

  private:
    friend class Writer;
    struct Piece {
        const char* text; // null: own_ from `from` on
        std::size_t from, size;
    };
    std::string own_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

// Writes a file: begin, the sessions in key order, finish.
class Writer {
  public:
    explicit Writer(std::size_t expectedSize);
    void add(std::string_view key, const Session& session);
    // A session as it stands in the text read; one that followed the session
    // copied before it there, in the writer's own form, extends that copy.
    void copy(const Text& key, std::string_view bytes);
    void copy(const Text& key, const SessionView& session) { copy(key, session.bytes); }
    void copy(const CopiedEntry& entry) { copy(entry.first, entry.second.bytes); }
    // Bytes written so far.
    std::size_t size() const { return written_ + own_.size() - ownFrom_; }
    std::string finish();
    Pieces finishPieces();
    // Finishes a status line instead: the file's object with "now" and "host".
    std::string finishLine(double now, std::string_view host);

  private:
    void endOwn(); // the own bytes since the last view become a piece
    std::string own_;
    std::vector<Pieces::Piece> pieces_;
    std::size_t ownFrom_ = 0; // own bytes not yet in a piece start here
    std::size_t written_ = 0; // bytes in pieces
    bool first_ = true;
};

} // namespace mw::StatusJson
