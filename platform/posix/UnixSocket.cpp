// SPDX-License-Identifier: MIT
#include "platform/posix/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mw::UnixSocket {

namespace {

// Waits until fd is ready or the deadline passes. The remaining time is taken anew each round, so
// interrupting signals do not restart the full wait. An error or hang-up on the socket also counts
// as ready: the caller's next call on it reports the cause.
std::optional<Error> wait(const UniqueFd& fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd.get(), events, 0};
        const int n = ::poll(&p, 1, deadline.remainingMs());
        if (n > 0) return std::nullopt;
        if (n == 0) return Error{"no answer in time", ETIMEDOUT};
        if (errno != EINTR) return Error::lastSystem();
    }
}

} // namespace

Result<UniqueFd> connect(const std::string& path, Deadline deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::lastSystem();
    if (!S_ISSOCK(st.st_mode)) return Error{path + " is not a socket", ENOTSOCK};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero too, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) return Error::system(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket stays non-blocking after connect, and send and read depend on that: a call that
    // blocked would never reach wait, where the deadline is applied.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Error::lastSystem();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return Error::lastSystem();
        if (auto error = wait(fd, POLLOUT, deadline)) return *error;
        int failure = 0;
        socklen_t size = sizeof failure;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size);
        if (failure) return Error::system(failure);
    }
    return fd;
}

std::optional<Error> send(const UniqueFd& fd, std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a peer that has gone gives EPIPE instead of a SIGPIPE, which by
        // default ends the process. A short send is normal; the next round sends the rest.
        const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (auto error = wait(fd, POLLOUT, deadline)) return error;
        } else {
            return Error::lastSystem();
        }
    }
    return std::nullopt;
}

namespace {
Result<std::string> read(const UniqueFd& fd, std::size_t size, bool toEnd, Deadline deadline) {
    std::string out;
    char buf[16384];
    while (out.size() < size) {
        // Asks for no more than is still wanted, so later bytes stay in the socket: of 20000
        // bytes, once 16384 are in, at most 3616 are requested.
        const ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, size - out.size()), 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            if (toEnd) return out;
            return Error{"the server closed the connection", ECONNRESET};
        } else if (errno == EAGAIN || errno == EINTR) {
            if (auto error = wait(fd, POLLIN, deadline)) return *error;
        } else {
            return Error::lastSystem();
        }
    }
    return out;
}
} // namespace

Result<std::string> receive(const UniqueFd& fd, std::size_t size, Deadline deadline) {
    return read(fd, size, false, deadline);
}

Result<std::string> receiveAll(const UniqueFd& fd, std::size_t cap, Deadline deadline) {
    // Reaching cap ends the read as well, so a result of exactly cap bytes may not be everything
    // the peer sent.
    return read(fd, cap, true, deadline);
}

} // namespace mw::UnixSocket
