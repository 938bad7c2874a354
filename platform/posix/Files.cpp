// SPDX-License-Identifier: MIT
#include "platform/posix/Files.h"

#include "platform/posix/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mw::Files {

namespace {

// writeAtomic's temporary files: "." + the target's name + "." + six
// characters mkostemp chooses.
constexpr std::string_view kTemporarySuffix = "XXXXXX";
// For "/etc/app/conf" this gives ".conf.", and writeAtomic's file is then ".conf." plus six
// characters in /etc/app. Replacement::prepare builds names with it and removeStaleTemporaries
// matches names by it, so both must keep using the same prefix.
std::string temporaryPrefix(const std::string& path) {
    return "." + lastComponent(path) + ".";
}

// Reads `fd` to its end, retrying reads that a signal interrupted. Each read
// goes to the room `space()` gives (a pointer and a size, never empty);
// `took(n)` learns how many bytes arrived there and may end the reading with
// an error of its own.
template <typename Space, typename Took>
std::optional<Error> readLoop(int fd, Space&& space, Took&& took) {
    for (;;) {
        // Asked again on every round, also after an interrupted read, because `took` may have
        // moved or enlarged the buffer, as PaddedReader does with realloc.
        const auto [at, size] = space();
        const ssize_t n = ::read(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::lastSystem();
        }
        // A read into zero bytes would return 0 as well and pass for the end of the file, which is
        // why `space()` must not give an empty room.
        if (n == 0) return std::nullopt;
        if (auto error = took(static_cast<size_t>(n))) return error;
    }
}

// Reads `fd` to its end in chunks; `sink` takes each chunk and may end the
// reading with an error of its own.
template <typename Sink> std::optional<Error> readChunks(int fd, Sink&& sink) {
    // One stack buffer serves all chunks, so the view a sink receives holds until the sink
    // returns; bytes needed longer must be copied, as readAll does by appending.
    char buf[65536];
    return readLoop(
        fd, [&] { return std::pair(buf, sizeof buf); },
        [&](size_t n) { return sink(std::string_view(buf, n)); });
}

// Opens a file of the data directory for `access` without following a final
// link and without waiting (a FIFO, a device): only a regular file is let
// through. `st` receives its status.
Result<UniqueFd> openDataFile(const std::string& path, int access, struct stat& st) {
    UniqueFd fd(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return Error{"a symbolic link, not followed", ELOOP};
        return Error::lastSystem();
    }
    // The type is checked on the open descriptor and not on the path, so the file examined here is
    // the very one read or written later, even if the name is given to another file in between.
    if (fstat(fd.get(), &st) != 0) return Error::lastSystem();
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file", EINVAL};
    return fd;
}

} // namespace

// An empty or relative HOME falls through to the password entry, and "/" is the last resort, so
// the result is not empty for want of HOME or of an entry. The entry's directory is copied into
// the string, since getpwuid keeps it in storage that a later call may overwrite.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    // readlink does not terminate what it writes, so one byte of the buffer is held back for the
    // terminator that realpath needs.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Error::lastSystem();
    if (n == 0) return Error::system(ENOENT);
    buf[n] = '\0';
    char resolved[PATH_MAX];
    if (realpath(buf, resolved)) return std::string(resolved);
    // realpath fails when the executable's name no longer exists, for instance after it was
    // deleted while running; the link's own text is then returned as it stands.
    return std::string(buf, static_cast<size_t>(n));
}

// Opens without O_NONBLOCK and accepts whatever readAll can read, so a named pipe makes it wait
// for a writer; readRegular is the variant that refuses such files.
Result<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::lastSystem();
    return readAll(fd.get());
}

Result<FileStamp> fileStamp(const std::string& path, bool followLinks) {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return Error::lastSystem();
    return FileStamp::of(st);
}

// Takes the stamp into current_ and compares it with read_, the version of the last noteRead().
// Any failure of fileStamp counts as a missing file: no stamp, but settled, so a file that stays
// missing reports a change until noteRead() and none after it.
bool ChangeCheck::changed(const std::string& path) {
    auto stamp = fileStamp(path, followLinks_);
    current_.stamp.reset();
    current_.settled = true;
    if (stamp) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t nowNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        current_.stamp = *stamp;
        // A file modified at 10.2 s and looked at at 10.9 s is 0.7 s old and not settled: once
        // noted as read, the next check returns true even with an equal stamp. Looked at again at
        // 11.3 s it is settled, and after that noteRead() an equal stamp means no change. A
        // modification time in the future gives a negative age, which is not settled either.
        current_.settled = nowNs - stamp->modifiedNs >= 1'000'000'000;
    }
    return !read_ || !read_->settled || read_->stamp != current_.stamp;
}

// Stores the stamp taken before the reading, not one taken now, so a write that lands during the
// reading shows up as a different stamp at the next changed().
void ChangeCheck::noteRead() {
    read_ = current_;
}

FileStamp FileStamp::of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Takes the stamp before and after reading and accepts the bytes only when both agree, so that
// content, mode and stamp belong to one version. EAGAIN tells the caller that another try may
// succeed.
Result<Snapshot> readRegular(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Error::lastSystem();
    struct stat before {};
    if (fstat(fd.get(), &before) != 0) return Error::lastSystem();
    if (S_ISDIR(before.st_mode)) return Error::system(EISDIR);
    if (!S_ISREG(before.st_mode)) return Error{"not a regular file"};
    auto bytes = readAll(fd.get());
    if (!bytes) return bytes.error();
    struct stat after {};
    if (fstat(fd.get(), &after) != 0) return Error::lastSystem();
    const FileStamp stamp = FileStamp::of(after);
    // The byte count is compared too: a file whose reported size is not what reading it yields
    // fails here even with two equal stamps.
    if (FileStamp::of(before) != stamp || bytes->size() != static_cast<size_t>(after.st_size))
        return Error::system(EAGAIN);
    return Snapshot{std::move(*bytes), static_cast<mode_t>(after.st_mode & 07777), stamp};
}

Result<std::string> readAll(int fd) {
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) != 0) return Error::lastSystem();
    if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
    // A regular file's size spares the string its regrowth.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    // Reading starts at the descriptor's current position and goes on to the end whatever size
    // fstat gave; the reservation is a hint, so a file that grows meanwhile is still read in full.
    auto error = readChunks(fd, [&](std::string_view chunk) {
        out.append(chunk);
        return std::optional<Error>();
    });
    if (error) return std::move(*error);
    return out;
}

// Fills Bytes for readPadded and readDataFile.
class PaddedReader {
  public:
    // readPadded of a descriptor whose status is `st`.
    static Result<Bytes> read(int fd, const struct stat& st, std::size_t padding,
                              std::size_t limit);
};

Result<Bytes> PaddedReader::read(int fd, const struct stat& st, std::size_t padding,
                                 std::size_t limit) {
    if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
    // A regular file's size, and one byte more to see its end, in one piece.
    std::size_t capacity = 65536;
    // For a file of 100 bytes the capacity is 101: the first read brings 100, the second finds
    // room for one more byte and returns 0, and no regrowth happens. Without the extra byte the
    // buffer would be full at 100 and be doubled just to see the end. A size of 0 keeps the 64 KiB
    // start, as for a pipe.
    if (S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
    Bytes out;
    out.padding_ = padding;
    out.data_.reset(static_cast<char*>(std::malloc(capacity + padding)));
    if (!out.data_) return Error::system(ENOMEM);
    auto error = readLoop(
        fd, [&] { return std::pair(out.data_.get() + out.size_, capacity - out.size_); },
        [&](size_t n) -> std::optional<Error> {
            out.size_ += n;
            // Content of exactly `limit` bytes passes and one byte more fails, however large the
            // buffer has become by then.
            if (out.size_ > limit) return Error::system(EFBIG);
            // Returning early needs at least one free byte; a full buffer is doubled below, from
            // 65536 to 131072 and so on. This keeps size_ under capacity whenever readLoop asks
            // for room, so the room is not empty.
            if (out.size_ < capacity) return std::nullopt;
            capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(out.data_.get(), capacity + padding));
            // After a failed realloc the old block is still valid and still owned by data_, which
            // frees it when `out` goes away.
            if (!grown) return Error::system(ENOMEM);
            // realloc has already disposed of the old block, so the pointer is let go first;
            // reset() alone would free it a second time.
            out.data_.release();
            out.data_.reset(grown);
            return std::nullopt;
        });
    if (error) return std::move(*error);
    // The allocation is capacity + padding and size_ is below capacity, so the zeros right after
    // the content always fit. They are written once, at the end, since reads and regrowth would
    // have overwritten earlier ones.
    std::memset(out.data_.get() + out.size_, 0, padding);
    return out;
}

Result<Bytes> readPadded(int fd, std::size_t padding, std::size_t limit) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Error::lastSystem();
    return PaddedReader::read(fd, st, padding, limit);
}

Result<Bytes> readDataFile(const std::string& path, std::size_t padding) {
    struct stat st {};
    auto fd = openDataFile(path, O_RDONLY, st);
    if (!fd) return fd.error();
    const Error tooLarge{"larger than " + std::to_string(kDataFileLimit >> 20) + " MB", EFBIG};
    // Refuses by the size fstat gave before any memory is allocated for the content.
    if (static_cast<std::uint64_t>(st.st_size) > kDataFileLimit) return tooLarge;
    // The file may grow while it is read: the limit holds for what is read.
    auto bytes = PaddedReader::read(fd->get(), st, padding, kDataFileLimit);
    // The reader's plain EFBIG is exchanged for the message that names the limit, so both ways of
    // being too large look the same to the caller.
    if (!bytes && bytes.error().code == EFBIG) return tooLarge;
    return bytes;
}

// Walks `relative` one name at a time, opening each beneath the directory opened before it. For
// "a/b/c" that is a and b as directories, then c as the file. One open of the whole path would not
// do, because O_NOFOLLOW governs just the final component.
Result<Head> readHeadBeneath(const std::string& base, std::string_view relative, std::size_t limit,
                             const std::optional<FileStamp>& known) {
    const Error badPath{"not a path of plain names", EINVAL};
    if (relative.empty()) return badPath;
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::lastSystem();
    UniqueFd fd;
    for (std::size_t at = 0;;) {
        const std::size_t slash = relative.find('/', at);
        const bool last = slash == std::string_view::npos;
        const std::string name(relative.substr(at, last ? std::string_view::npos : slash - at));
        // The empty name covers a leading slash, a doubled one and a trailing one: in "a/" the
        // second round starts at position 2 and finds nothing. An absolute path is refused this
        // way as well.
        if (name.empty() || name == "." || name == "..") return badPath;
        const int flags = O_NOFOLLOW | O_CLOEXEC |
                          (last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY | O_DIRECTORY);
        UniqueFd next(::openat(dir.get(), name.c_str(), flags));
        if (!next) {
            // A link opened with O_DIRECTORY and O_NOFOLLOW together may be reported as ENOTDIR
            // instead of ELOOP, so on the way to the last name both codes get the same message.
            if (errno == ELOOP || (!last && errno == ENOTDIR))
                return Error{"a symbolic link or no directory on the way, not followed", errno};
            return Error::lastSystem();
        }
        if (last) {
            fd = std::move(next);
            break;
        }
        dir = std::move(next);
        at = slash + 1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Error::lastSystem();
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file", EINVAL};
    Head head;
    // The stamp dates from before the reading: if the file changes meanwhile, a later call with
    // this stamp as `known` sees a difference and reads again.
    head.stamp = FileStamp::of(st);
    if (known && *known == head.stamp) {
        head.unchanged = true;
        return head;
    }
    head.bytes.resize(limit);
    std::size_t got = 0;
    // A read may bring less than asked, so it is repeated until `limit` bytes are there or the
    // file ends. The string is then cut to what arrived, and a limit of 0 gives an empty head.
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), head.bytes.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::lastSystem();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.bytes.resize(got);
    return head;
}

// On an error part of the bytes may already be written, and how many is not reported. Callers that
// must not leave half a content behind go through Replacement. Empty `bytes` succeed without a
// write.
std::optional<Error> writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::lastSystem();
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return std::nullopt;
}

std::optional<Error> writeAll(int fd, std::span<const std::string_view> pieces) {
    std::vector<iovec> left;
    left.reserve(pieces.size());
    // Empty pieces are left out, so `left` holds just what still has to be written. The const_cast
    // is there because iovec has no const form; writev reads the memory and does not change it.
    for (std::string_view piece : pieces)
        if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
    std::size_t at = 0;
    while (at < left.size()) {
        // writev refuses more than IOV_MAX pieces in one call. With an IOV_MAX of 1024, 3000
        // pieces would take at least three calls.
        const int count = static_cast<int>(std::min<std::size_t>(left.size() - at, IOV_MAX));
        ssize_t n = ::writev(fd, left.data() + at, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::lastSystem();
        }
        // Past the pieces written whole, into the one written in part.
        for (; at < left.size() && static_cast<std::size_t>(n) >= left[at].iov_len; ++at)
            n -= static_cast<ssize_t>(left[at].iov_len);
        // With pieces of 5, 3 and 4 bytes and 6 written, the loop above takes off 5 and moves to
        // the second piece with n = 1; that piece then starts one byte further on with 2 left, and
        // the next writev begins there.
        if (n > 0) {
            left[at].iov_base = static_cast<char*>(left[at].iov_base) + n;
            left[at].iov_len -= static_cast<std::size_t>(n);
        }
    }
    return std::nullopt;
}

std::optional<Error> writeAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                                 Flush flush) {
    // `next` owns the temporary file, so when the commit fails its destructor removes it and the
    // target is as it was.
    auto next = Replacement::prepare(path, bytes, mode, flush);
    if (!next) return next.error();
    return next->commit();
}

std::optional<Error> writeAtomic(const std::string& path, std::span<const std::string_view> pieces,
                                 mode_t mode, Flush flush) {
    auto next = Replacement::prepare(path, pieces, mode, flush);
    if (!next) return next.error();
    return next->commit();
}

Result<Replacement> Replacement::prepare(const std::string& path, std::string_view bytes,
                                         mode_t mode, Flush flush) {
    return prepare(path, std::span(&bytes, 1), mode, flush);
}

// Creates, sets the mode, writes, flushes and closes, in that order, and leaves the target alone
// throughout; the rename is left to commit() or commitOver(). The temporary file lies in the
// target's own directory because rename does not work across file systems.
Result<Replacement> Replacement::prepare(const std::string& path,
                                         std::span<const std::string_view> pieces, mode_t mode,
                                         Flush flush) {
    std::string tmpl =
        join(parentPath(path), temporaryPrefix(path) + std::string(kTemporarySuffix));
    // mkostemp writes the chosen characters into its argument, so it needs a writable, terminated
    // array.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC)); // O_CREAT | O_EXCL
    if (!fd) return Error::lastSystem();
    // Takes charge of the file as soon as it exists: each error return below destroys `next`,
    // which unlinks it.
    Replacement next(path, name.data());
    // mkostemp makes the file with mode 0600. fchmod sets the wanted bits exactly, since the umask
    // does not apply to it.
    if (fchmod(fd.get(), mode) != 0) return Error::lastSystem();
    if (auto error =
            pieces.size() == 1 ? writeAll(fd.get(), pieces[0]) : writeAll(fd.get(), pieces))
        return std::move(*error);
    // The flush has to come before the rename. The other way round, a power loss could leave the
    // target's name on content that had not reached the disk.
    if (flush == Flush::toDisk && fsync(fd.get()) != 0) return Error::lastSystem();
    if (auto error = fd.reset()) return std::move(*error);
    return next;
}

// std::exchange leaves the source's temporary_ surely empty, which a plain string move does not
// promise. A name left there would make the source's destructor delete the file now owned here.
Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    // Moving onto itself must do nothing, or the object would unlink its own file. Otherwise the
    // file held so far is dropped uncommitted before the other's is taken over.
    if (this != &other) {
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        path_ = std::move(other.path_);
        temporary_ = std::exchange(other.temporary_, {});
    }
    return *this;
}

Replacement::~Replacement() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::optional<Error> Replacement::commit() {
    // On failure temporary_ keeps its name, so the caller can commit again or let the destructor
    // clean up. When `path` is a symbolic link, rename replaces the link itself and not the file
    // it points to.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return Error::lastSystem();
    temporary_.clear();
    return std::nullopt;
}

// Without `expected` it uses a rename that fails if the target exists; with it, a look at the
// stamp followed by an exchange of the two names. Where the system offers neither, it falls back
// to a look and commit(). EAGAIN means that the target is not the expected version, and other
// codes are real failures.
std::optional<Error> Replacement::commitOver(const std::optional<FileStamp>& expected) {
    // `from` points into temporary_ and is good until that string is cleared, so the unlink and
    // rename calls below come before clear().
    const char* from = temporary_.c_str();
    const char* to = path_.c_str();
    if (!expected) {
        // The kernel checks for an existing target and renames in one step, so no other writer can
        // create the file between the two.
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
            temporary_.clear();
            return std::nullopt;
        }
        if (errno == EEXIST) return Error::system(EAGAIN);
        if (errno != EINVAL && errno != ENOSYS) return Error::lastSystem();
        // A file system without the flag: look, then rename.
        if (auto now = fileStamp(to, true); now || now.error().code != ENOENT)
            return now ? Error::system(EAGAIN) : now.error();
        return commit();
    }
    // A look first, which finds most changes without ever showing ours.
    if (auto now = fileStamp(to, true); !now || !(*now == *expected))
        return now || now.error().code == ENOENT ? Error::system(EAGAIN) : now.error();
    // Exchanged, the file displaced is at the temporary name, where its stamp
    // shows whether it is the version expected: a writer that slipped in
    // after the look gets its version back at once.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        struct stat displaced {};
        if (::lstat(from, &displaced) == 0 && FileStamp::of(displaced) == *expected) {
            ::unlink(from);
            temporary_.clear();
            return std::nullopt;
        }
        // Someone else's version goes back in its place, ours gone with the
        // rename; should that fail, theirs stays under the temporary name.
        const int restored = ::rename(from, to);
        // Cleared even when the rename failed: the file under that name is then the other writer's
        // version, and the destructor must not delete it.
        temporary_.clear();
        return restored == 0 ? Error::system(EAGAIN) : Error::lastSystem();
    }
    if (errno == ENOENT) return Error::system(EAGAIN); // gone meanwhile
    if (errno != EINVAL && errno != ENOSYS) return Error::lastSystem();
    return commit(); // a file system without the exchange: the look must do
}

std::optional<Error> append(const std::string& path, std::string_view bytes) {
    struct stat st {};
    auto fd = openDataFile(path, O_WRONLY | O_APPEND, st);
    if (!fd) return fd.error();
    if (auto error = writeAll(fd->get(), bytes)) return error;
    return fd->reset();
}

std::optional<Error> appendOrCreate(const std::string& path, std::string_view bytes, mode_t mode) {
    auto error = append(path, bytes);
    // ENOENT alone leads on to creating the file; success and other failures, such as a link in
    // its place, are returned as they are.
    if (!error || error->code != ENOENT) return error;
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                       mode));
    // EEXIST means that another writer made the file after the first append() missed it, so the
    // bytes are appended to that file.
    if (!fd) return errno == EEXIST ? append(path, bytes) : Error::lastSystem();
    // The umask may have taken bits away from `mode`.
    if (fchmod(fd.get(), mode) != 0) return Error::lastSystem();
    if (auto failed = writeAll(fd.get(), bytes)) {
        // Leave no empty file behind (a full disk, a file size limit of 0);
        // one that another writer has added to stays.
        struct stat st {};
        if (fstat(fd.get(), &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
        return failed;
    }
    return fd.reset();
}

void removeStaleTemporaries(const std::string& path, double ageSeconds) {
    const std::string dir = parentPath(path);
    const std::string prefix = temporaryPrefix(path);
    // closedir also closes the descriptor dirfd gives, so `fd` below is borrowed and must not be
    // closed on its own.
    std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
    if (!entries) return;
    const int fd = dirfd(entries.get());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto seconds = [](const timespec& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    // At 1000 s with an age of 60 the cutoff is 940: a file modified at 930 goes, one modified at
    // 940 stays.
    const double cutoff = seconds(now) - ageSeconds;
    while (const dirent* entry = readdir(entries.get())) {
        const std::string_view name = entry->d_name;
        // For a target named conf the name must start with ".conf." and have 12 characters:
        // ".conf.Ab12Cd" fits, ".conf.d" does not.
        if (name.size() != prefix.size() + kTemporarySuffix.size() || !name.starts_with(prefix))
            continue;
        struct stat st {};
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A failed removal is ignored and the scan goes on with the next entry.
        if (seconds(st.st_mtim) < cutoff) ::unlinkat(fd, entry->d_name, 0);
    }
}

// Works upward by recursion until a directory exists, then makes the missing ones on the way back
// down. For "a/b" it asks about a, then about ".", and makes a before a/b. Comparing the parent
// with the path ends the recursion at "/" and ".", which are their own parents.
std::optional<Error> makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return Error::system(ENOENT);
    if (isDirectory(path)) return std::nullopt;
    const std::string parent = parentPath(path);
    if (parent != path)
        if (auto error = makeDirectories(parent)) return error;
    if (::mkdir(path.c_str(), mode) == 0) return std::nullopt;
    const int err = errno;
    // Made meanwhile by someone else is as good; a file in the way is not.
    if (err == EEXIST)
        return isDirectory(path) ? std::nullopt : std::optional(Error::system(ENOTDIR));
    return Error::system(err);
}

// Follows links, so a link to nothing counts as missing, and so does a path that stat cannot reach
// for another reason, such as a directory without search permission.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Leaves the last character alone, so "///" becomes "/" and not an empty string; "a//" becomes
// "a".
static std::string_view trimTrailingSlashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    return p;
}

// "/a/b/" gives "/a", "/a" gives "/", and "a" gives "." so that the result can be opened as a
// directory. Doubled slashes are trimmed on both sides of the cut: "a//b" gives "a".
std::string parentPath(const std::string& path) {
    std::string_view p = trimTrailingSlashes(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(trimTrailingSlashes(p.substr(0, slash)));
}

// "/a/b/" gives "b", a name without a slash is returned whole, and an empty path stays empty.
std::string lastComponent(std::string_view path) {
    std::string_view p = trimTrailingSlashes(path);
    if (p == "/") return "/";
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string join(const std::string& dir, std::string_view name) {
    // An empty `dir` adds no slash, which would turn a relative name into an absolute one.
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// Writes straight into the target, which is emptied when opened, so a failure midway leaves it
// incomplete; writeAtomic is the way to keep the old content until the new is whole.
std::optional<Error> copyFile(const std::string& from, const std::string& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Error::lastSystem();
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return Error::lastSystem();
    if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!out) return Error::lastSystem();
    // An existing target keeps its bits through open(): set them as the source's.
    if (fchmod(out.get(), st.st_mode & 07777) != 0) return Error::lastSystem();
    if (auto error = readChunks(in.get(),
                                [&](std::string_view chunk) { return writeAll(out.get(), chunk); }))
        return error;
    return out.reset();
}

} // namespace mw::Files
