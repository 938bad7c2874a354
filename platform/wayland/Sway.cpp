// SPDX-License-Identifier: MIT
#include "platform/wayland/Sway.h"

#include "platform/posix/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace mw::Sway {

namespace {

// Speaks the i3 IPC protocol: ask opens a connection for each request, sends one framed message,
// reads the fixed header and then as many bytes as it announces, and parses them as JSON. windows
// flattens the container tree it gets back, and the id of an entry is what focus takes to address
// that container.
constexpr std::uint32_t kRunCommand = 0, kGetTree = 4;
constexpr char kMagic[] = "i3-ipc";
constexpr std::size_t kHeader = 6 + 4 + 4;

Result<nlohmann::json> ask(const std::string& socket, std::uint32_t type,
                           const std::string& payload, Deadline deadline) {
    auto fd = UnixSocket::connect(socket, deadline);
    if (!fd) return fd.error();
    // Only the 6 characters go out, without the array's closing zero. "[con_id=12] focus" has a
    // length of 17 and makes a message of 14 + 17 = 31 bytes; the tree request has no payload and
    // is 14.
    std::string message(kMagic, 6);
    const auto size = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&size), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    if (auto error = UnixSocket::send(*fd, message, deadline)) return *error;
    auto header = UnixSocket::receive(*fd, kHeader, deadline);
    if (!header) return header.error();
    if (header->compare(0, 6, kMagic) != 0) return Error{"not an i3 IPC answer", EPROTO};
    std::uint32_t length = 0;
    // Copied rather than cast, as offset 6 is not aligned for a 32-bit read.
    std::memcpy(&length, header->data() + 6, 4);
    // Checked before the body is read, so a wrong length cannot ask for more than 64 MiB.
    if (length > (64u << 20)) return Error{"an i3 IPC answer too long", EPROTO};
    auto body = UnixSocket::receive(*fd, length, deadline);
    if (!body) return body.error();
    auto json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return Error{"an i3 IPC answer that is not JSON", EPROTO};
    return json;
}

// Adds the nodes that have both a process and an id; others, such as workspaces, are only walked
// through. A parent comes before its children, tiled ones before floating. The root is depth 0,
// and the limit of 64 bounds the recursion.
void collect(const nlohmann::json& node, std::vector<Window>& out, int depth) {
    if (!node.is_object() || depth > 64) return;
    const auto pid = node.find("pid");
    const auto id = node.find("id");
    if (pid != node.end() && pid->is_number_integer() && id != node.end() &&
        id->is_number_integer())
        out.push_back(
            {id->get<std::int64_t>(), pid->get<std::int64_t>(), node.value("focused", false)});
    for (const char* children : {"nodes", "floating_nodes"})
        if (auto list = node.find(children); list != node.end() && list->is_array())
            for (const auto& child : *list)
                collect(child, out, depth + 1);
}

} // namespace

Result<std::vector<Window>> windows(const std::string& socket, Deadline deadline) {
    auto tree = ask(socket, kGetTree, "", deadline);
    if (!tree) return tree.error();
    std::vector<Window> out;
    collect(*tree, out, 0);
    return out;
}

std::optional<Error> focus(const std::string& socket, std::int64_t id, Deadline deadline) {
    auto answer = ask(socket, kRunCommand, "[con_id=" + std::to_string(id) + "] focus", deadline);
    if (!answer) return answer.error();
    // [{"success": true}] or [{"success": false, "error": "…"}]
    if (answer->is_array() && !answer->empty() && (*answer)[0].is_object()) {
        // One command was sent, so the first result decides.
        if ((*answer)[0].value("success", false)) return std::nullopt;
        return Error{(*answer)[0].value("error", std::string("sway refused")), 0};
    }
    return Error{"sway's answer does not read", EPROTO};
}

} // namespace mw::Sway
