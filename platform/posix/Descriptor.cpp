// SPDX-License-Identifier: MIT
#include "platform/posix/Descriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mw {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::optional<Error> UniqueFd::reset() {
    if (fd_ < 0) return std::nullopt;
    // Linux releases the descriptor even when close reports an error: never retry.
    const int result = ::close(release());
    return result == 0 ? std::nullopt : std::optional<Error>(Error::lastSystem());
}

Result<FileLock> FileLock::acquire(const std::string& path, Wait wait) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return Error::lastSystem();
    const int operation = wait == Wait::untilFree ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (::flock(fd.get(), operation) != 0) {
        if (errno != EINTR) return Error::lastSystem();
    }
    return FileLock(std::move(fd));
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases the lock as well;
    // unlocking first also frees it while a child might still share it.
    if (fd_) ::flock(fd_.get(), LOCK_UN);
}

} // namespace mw
