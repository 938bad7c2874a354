// SPDX-License-Identifier: MIT
#pragma once
// What /proc tells about other processes of this user: a process's line of
// ancestors, its environment (the terminal it runs in names itself there),
// and which ssh client holds a given TCP connection.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mw::ProcessTree {

// `pid` and its ancestors, nearest first, up to (not including) init; empty
// when `pid` does not run. At most 64 generations.
std::vector<std::int64_t> lineage(std::int64_t pid);

// The environment `pid` was started with (/proc/<pid>/environ, at most
// 1 MiB); nullopt when it cannot be read (another user's, gone).
std::optional<std::map<std::string, std::string>> environmentOf(std::int64_t pid);

// The process name (/proc/<pid>/comm, without the line break); empty when gone.
std::string nameOf(std::int64_t pid);

// An SSH connection as the server end reports it in SSH_CONNECTION:
// "client-address client-port server-address server-port".
struct SshConnection {
    std::string clientAddress;
    int clientPort = 0;
    std::string serverAddress;
    int serverPort = 0;
};
std::optional<SshConnection> parseSshConnection(std::string_view text);

// The process named "ssh" of this user whose established TCP connection has
// the connection's client port as its local port and the server port as its
// remote one (/proc/net/tcp and tcp6, then each process's descriptors);
// nullopt when none does.
std::optional<std::int64_t> sshClientOf(const SshConnection& connection);

} // namespace mw::ProcessTree
