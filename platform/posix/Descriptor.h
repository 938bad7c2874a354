// SPDX-License-Identifier: MIT
#pragma once
// Guards for the two POSIX handles the program holds: an open file
// descriptor, closed when the guard goes, and an exclusive flock on a lock
// file, released when the guard goes (on any path out, exceptions included).
#include "platform/posix/Result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace mw {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release();
    // Closes the descriptor now; its error, if close reports one.
    std::optional<Error> reset();

  private:
    int fd_ = -1;
};

class FileLock {
  public:
    enum class Wait { untilFree, no };

    // Opens (creating, mode 0600, close-on-exec) the lock file at `path` and
    // takes an exclusive flock on it, waiting for the holder or not. With
    // Wait::no a lock held elsewhere fails with code EWOULDBLOCK. A link at
    // `path` (never followed) or anything else but a regular file is first
    // replaced by a new empty file; a directory cannot be, and fails with
    // EISDIR. A regular file there is never replaced, so takers that find a
    // link at the same moment still end up on one file.
    static Result<FileLock> acquire(const std::string& path, Wait wait);
    // The same, waiting for the holder at most `limit`, then failing with
    // EWOULDBLOCK. A free lock costs nothing more. While it waits, a timer of
    // the calling thread interrupts the wait with SIGALRM, for which the first
    // such wait in the process installs a handler that does nothing (unless
    // the process has one of its own).
    static Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds limit);
    // The same, running `whileHeld` once when the lock is found held
    // elsewhere, before the wait begins.
    static Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds limit,
                                    const std::function<void()>& whileHeld);

    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;
    ~FileLock();

    // Hands the locked descriptor over: the lock lasts until the new owner
    // closes it (or its process ends).
    int release() { return fd_.release(); }
    // The locked file's descriptor, for the holder to read or write.
    int fd() const { return fd_.get(); }

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

} // namespace mw
