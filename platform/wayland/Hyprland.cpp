// SPDX-License-Identifier: MIT
#include "platform/wayland/Hyprland.h"

#include "platform/posix/UnixSocket.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace mw::Hyprland {

namespace {

// Finds Hyprland's request socket and speaks to it: each question opens a connection of its own,
// sends one text and reads the answer, so nothing is kept between calls. A caller takes the path
// from socketOf and hands it to the other three. Two of them ask for JSON with the "j/" prefix,
// while focus gets plain text back and takes an address in the form those two return.
Result<std::string> ask(const std::string& socket, const std::string& request, Deadline deadline) {
    auto fd = UnixSocket::connect(socket, deadline);
    if (!fd) return fd.error();
    if (auto error = UnixSocket::send(*fd, request, deadline)) return *error;
    return UnixSocket::receiveAll(*fd, 16 << 20, deadline);
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The address goes into the command text, so only "0x" and hex digits pass: 3 to 23 characters,
// such as the 14 of "0x55d1c2a3b4c0".
bool plainAddress(const std::string& address) {
    return address.size() > 2 && address.size() < 24 && address.starts_with("0x") &&
           address.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

} // namespace

std::optional<std::string> socketOf(const std::string& instance) {
    // The instance becomes a single directory name in the path, so a value that would lead
    // elsewhere is refused.
    if (instance.empty() || instance.find('/') != std::string::npos || instance == "." ||
        instance == "..")
        return std::nullopt;
    std::vector<std::string> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        candidates.push_back(std::string(runtime) + "/hypr/" + instance + "/.socket.sock");
    candidates.push_back("/tmp/hypr/" + instance + "/.socket.sock");
    for (const auto& path : candidates)
        if (isSocket(path)) return path;
    return std::nullopt;
}

Result<std::vector<Window>> windows(const std::string& socket, Deadline deadline) {
    auto text = ask(socket, "j/clients", deadline);
    if (!text) return text.error();
    // With exceptions off, text that is not JSON gives a discarded value, which fails the array
    // test below.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_array()) return Error{"Hyprland's answer does not read", EPROTO};
    std::vector<Window> out;
    for (const auto& c : json)
        if (c.is_object() && c.contains("address") && c["address"].is_string() &&
            c.contains("pid") && c["pid"].is_number_integer())
            out.push_back({c["address"].get<std::string>(), c["pid"].get<std::int64_t>()});
    return out;
}

Result<std::string> activeAddress(const std::string& socket, Deadline deadline) {
    auto text = ask(socket, "j/activewindow", deadline);
    if (!text) return text.error();
    auto json = nlohmann::json::parse(*text, nullptr, false);
    // An answer that is no JSON object counts as no active window: an empty address, not an error.
    if (!json.is_object()) return std::string();
    return json.value("address", std::string());
}

std::optional<Error> focus(const std::string& socket, const std::string& address,
                           Deadline deadline) {
    if (!plainAddress(address)) return Error{"not a Hyprland window address", EINVAL};
    auto answer = ask(socket, "dispatch focuswindow address:" + address, deadline);
    if (!answer) return answer.error();
    if (*answer != "ok") return Error{answer->empty() ? "Hyprland refused" : *answer, 0};
    return std::nullopt;
}

} // namespace mw::Hyprland
