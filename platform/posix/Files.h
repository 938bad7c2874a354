// SPDX-License-Identifier: MIT
#pragma once
// File-system helpers shared by every command-line path: the user's home, the
// running executable, whole-file reads and writes, atomic replacement. Every
// failure comes back as an Error (see Result.h) with the system's description.
#include "platform/posix/Result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace mw::Files {

// $HOME when set and absolute, else the password database entry of the real uid.
std::string homeDirectory();

// /proc/self/exe with links resolved.
Result<std::string> executablePath();

// The whole content of a file; a directory fails with code EISDIR.
Result<std::string> readFile(const std::string& path);

// What tells one version of a file from another without reading it: a file
// put in its place has another inode, one written again another size or
// modification time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0; // modification time, nanoseconds since 1970
    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp&) const = default;
};

// A regular file's content, permission bits and stamp, `path` followed
// through links. It is opened without waiting on anything (a named pipe with
// no writer, a device) and read only when it is a regular file: a directory
// fails with EISDIR, any other kind of file with the message "not a regular
// file" (code 0), a file that changed while it was read with EAGAIN.
struct Snapshot {
    std::string bytes;
    mode_t mode = 0; // the permission bits
    FileStamp stamp;
};
Result<Snapshot> readRegular(const std::string& path);

// Everything left to read from `fd` (to the end of the file or stream),
// retrying reads that a signal interrupted.
Result<std::string> readAll(int fd);

// Bytes read whole, followed by `padding()` zero bytes that belong to the
// allocation but not to the content: a parser that loads whole machine words
// may run past the end without a copy being made first.
class Bytes {
  public:
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t padding() const { return padding_; }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t padding_ = 0;
    friend class PaddedReader;
};

// readAll into Bytes, read straight into place: in one piece when fstat knows
// the size, else growing the buffer (realloc moves large buffers without
// copying them). More than `limit` bytes fail with EFBIG.
Result<Bytes> readPadded(int fd, std::size_t padding, std::size_t limit = SIZE_MAX);

// The largest file of the data directory (~/.mothwatch) the program reads.
inline constexpr std::size_t kDataFileLimit = 16 * 1024 * 1024;

// Reads one of the data directory's files into Bytes. Anyone who can
// write there can put anything in a file's place, so: a final symbolic link
// is not followed (ELOOP), opening never waits (a FIFO, a device), only a
// regular file is read (EINVAL otherwise) and at most kDataFileLimit bytes of
// it (EFBIG beyond).
Result<Bytes> readDataFile(const std::string& path, std::size_t padding = 0);

// The first `limit` bytes of the regular file at `relative` (a path of
// plain names, no "." or ".." among them) beneath the directory `base`:
// `base` is taken as it is, but no symbolic link below it is followed (ELOOP),
// opening never waits (a FIFO, a device), only a regular file is read (EINVAL
// otherwise). When the file still has the stamp `known`, nothing is read
// (`unchanged`).
struct Head {
    std::string bytes;
    FileStamp stamp;
    bool unchanged = false;
};
Result<Head> readHeadBeneath(const std::string& base, std::string_view relative, std::size_t limit,
                             const std::optional<FileStamp>& known = std::nullopt);

// The stamp of `path`; of a final symbolic link itself unless `followLinks`.
Result<FileStamp> fileStamp(const std::string& path, bool followLinks);

// Whether a file may differ from the version last read, judged by its stamp
// alone. A file rewritten in place within one tick of the file system's clock
// (a whole second on some) keeps its stamp when its size stays: a version
// read less than a second after its modification time is read once more.
class ChangeCheck {
  public:
    explicit ChangeCheck(bool followLinks) : followLinks_(followLinks) {}
    // Takes the file's stamp now. True when no version was read yet, the
    // stamp differs from the last read one (a missing file has none) or that
    // read came too soon after its modification.
    bool changed(const std::string& path);
    // The version seen by the last changed() is being read now.
    void noteRead();

  private:
    struct Seen {
        std::optional<FileStamp> stamp;
        bool settled = false;
    };
    bool followLinks_;
    Seen current_;
    std::optional<Seen> read_;
};

// Writes all of `bytes` to `fd`, retrying after short writes and signals.
std::optional<Error> writeAll(int fd, std::string_view bytes);
// The same for bytes in pieces, gathered by writev.
std::optional<Error> writeAll(int fd, std::span<const std::string_view> pieces);

// Whether a replacement's bytes are flushed to the disk before they take the
// file's place: `toDisk` keeps the file whole, old or new, through a power
// loss; `no` leaves that to the system (a file the program makes anew when it
// finds it broken).
enum class Flush { toDisk, no };

// Replaces `path` in one step: a temporary file created exclusively in the same
// directory is written in full, flushed to disk (unless told not to) and
// renamed over the target. On failure the previous file stays intact. `mode`
// is applied to the new file.
std::optional<Error> writeAtomic(const std::string& path, std::string_view bytes,
                                 mode_t mode = 0644, Flush flush = Flush::toDisk);
// The same for bytes in pieces.
std::optional<Error> writeAtomic(const std::string& path, std::span<const std::string_view> pieces,
                                 mode_t mode = 0644, Flush flush = Flush::toDisk);

// writeAtomic in two steps, so that the new content is ready before the
// moment it replaces the old: a temporary file beside `path` written in full
// and flushed (unless told not to), renamed into place by a commit. Dropped
// uncommitted, it leaves nothing behind.
class Replacement {
  public:
    static Result<Replacement> prepare(const std::string& path, std::string_view bytes, mode_t mode,
                                       Flush flush = Flush::toDisk);
    static Result<Replacement> prepare(const std::string& path,
                                       std::span<const std::string_view> pieces, mode_t mode,
                                       Flush flush = Flush::toDisk);
    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // Renames the new content over whatever is at `path`.
    std::optional<Error> commit();
    // Puts the new content in place only over the version `expected` of the
    // file (nullopt: only where there is none). With another version in its
    // place, that one stays, or is put back at once where the check can only
    // follow the exchange, and this fails with EAGAIN.
    std::optional<Error> commitOver(const std::optional<FileStamp>& expected);

  private:
    Replacement(std::string path, std::string temporary)
        : path_(std::move(path)), temporary_(std::move(temporary)) {}
    std::string path_, temporary_; // temporary_ empty once committed or moved from
};

// Appends `bytes` to an existing regular file (opened with O_APPEND, so
// lines of concurrent writers stay whole). A missing file fails with code
// ENOENT; a final symbolic link is not followed (ELOOP) and anything but a
// regular file is refused (EINVAL) without waiting on it.
std::optional<Error> append(const std::string& path, std::string_view bytes);

// Appends `bytes` to `path`, making it with `mode` when it is missing. Of
// writers that find it missing at the same time exactly one makes it and the
// others append: no one's bytes replace another's. Links and anything but a
// regular file are refused as by append().
std::optional<Error> appendOrCreate(const std::string& path, std::string_view bytes, mode_t mode);

// Removes the temporary files writeAtomic(path, ...) leaves behind when its
// process is killed before the rename: regular files of its name pattern
// beside `path` last modified more than `ageSeconds` ago (a younger one may
// belong to a writer still at work). Never follows a link.
void removeStaleTemporaries(const std::string& path, double ageSeconds);

// mkdir -p: the last directory gets `mode`, the parents it needs 0755 (both
// less the umask); a directory that exists keeps its own. Fails with the
// cause of the first directory that could not be made; something other than
// a directory in the way is ENOTDIR.
std::optional<Error> makeDirectories(const std::string& path, mode_t mode = 0755);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);

// Parent directory and last component, ignoring trailing slashes ("/" for the root).
std::string parentPath(const std::string& path);
std::string lastComponent(std::string_view path);

std::string join(const std::string& dir, std::string_view name);

// Copies a file's bytes and permission bits.
std::optional<Error> copyFile(const std::string& from, const std::string& to);

} // namespace mw::Files
