// SPDX-License-Identifier: MIT
#pragma once
// A stream socket to a local server (a compositor's IPC socket), every step
// waited for only until a deadline.
#include "platform/posix/Deadline.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/Result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace mw::UnixSocket {

// Connects to the socket at `path`; fails when it is no socket or nobody listens.
Result<UniqueFd> connect(const std::string& path, Deadline deadline);
// Writes all of `bytes`.
std::optional<Error> send(const UniqueFd& fd, std::string_view bytes, Deadline deadline);
// Reads exactly `size` bytes.
Result<std::string> receive(const UniqueFd& fd, std::size_t size, Deadline deadline);
// Reads until the server closes its end (at most `cap` bytes).
Result<std::string> receiveAll(const UniqueFd& fd, std::size_t cap, Deadline deadline);

} // namespace mw::UnixSocket
