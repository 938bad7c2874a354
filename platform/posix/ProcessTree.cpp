// SPDX-License-Identifier: MIT
#include "platform/posix/ProcessTree.h"

#include "platform/posix/Descriptor.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace mw::ProcessTree {

namespace {

// A whole small file of /proc, at most `cap` bytes; nullopt when unreadable.
std::optional<std::string> readProc(const std::string& path, std::size_t cap) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            // The last read may overshoot, so the text is cut to exactly cap bytes. The cut can
            // fall in the middle of a line or entry, and the caller is not told.
            if (text.size() >= cap) {
                text.resize(cap);
                break;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return text;
}

// The whole text must be the number: "12x", an empty text and a value too large for T all give
// nullopt. sshClientOf uses this to pass over the entries of /proc that are not processes.
template <class T> std::optional<T> number(std::string_view text, int base = 10) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parentOf(std::int64_t pid) {
    const auto stat = readProc("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return std::nullopt;
    // "pid (name) state ppid …": the name may hold anything, so from the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
    // For "812 (a) b) S 640 …" this is "S 640 …": the state letter comes first, and dropping two
    // characters leaves the parent's pid up to the next space.
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    // A zombie is treated like a process that is gone, so lineage stops there.
    if (rest.size() < 2 || rest[0] == 'Z') return std::nullopt;
    rest.remove_prefix(2);
    return number<std::int64_t>(rest.substr(0, rest.find(' ')));
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The inodes of the established TCP connections with these local and remote ports.
std::set<std::string> socketInodes(int localPort, int remotePort) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto text = readProc(table, 16 << 20);
        // One table may be absent, for instance on a system without IPv6; the other still counts.
        if (!text) continue;
        std::string_view rest(*text);
        rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1)); // the header
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // "sl local rem st tx:rx tr:when retr uid timeout inode …"
            std::string_view fields[10];
            std::size_t n = 0;
            // The columns are padded with a varying number of spaces, so each round skips a whole
            // run of them. The tenth field, fields[9], is the inode.
            while (n < 10) {
                const auto start = line.find_first_not_of(' ');
                if (start == std::string_view::npos) break;
                line.remove_prefix(start);
                const auto space = line.find(' ');
                fields[n++] = line.substr(0, space);
                line.remove_prefix(space == std::string_view::npos ? line.size() : space);
            }
            if (n < 10 || fields[3] != "01") continue; // established
            // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 8080. An
            // address that does not parse gives nullopt, which equals no port in the comparison
            // below.
            auto port = [](std::string_view address) {
                const auto colon = address.rfind(':');
                return colon == std::string_view::npos ? std::nullopt
                                                       : number<int>(address.substr(colon + 1), 16);
            };
            if (port(fields[1]) == localPort && port(fields[2]) == remotePort)
                inodes.emplace(fields[9]);
        }
    }
    return inodes;
}

} // namespace

std::vector<std::int64_t> lineage(std::int64_t pid) {
    std::vector<std::int64_t> out;
    // From 812 with parent 640, itself a child of 1, this gives 812 and 640. A pid is added only
    // once its parent has been read, so an unreadable one ends the list. The size limit also stops
    // a circle, which pids reused between two reads could form.
    for (std::int64_t at = pid; at > 1 && out.size() < 64;) {
        const auto parent = parentOf(at);
        if (!parent) break;
        out.push_back(at);
        at = *parent;
    }
    return out;
}

std::optional<std::map<std::string, std::string>> environmentOf(std::int64_t pid) {
    const auto text = readProc("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
    if (!text) return std::nullopt;
    std::map<std::string, std::string> env;
    std::string_view rest(*text);
    // A zero byte ends each entry; the last one may lack it when readProc cut the text at its cap.
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // As getenv would give it: the first of a repeated name.
        env.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return env;
}

std::string nameOf(std::int64_t pid) {
    auto text = readProc("/proc/" + std::to_string(pid) + "/comm", 64).value_or("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<SshConnection> parseSshConnection(std::string_view text) {
    std::string_view parts[4];
    // A missing word or two spaces in a row leave an empty part and fail at once. A fifth word is
    // still in text after the loop and fails there.
    for (auto& part : parts) {
        const auto space = text.find(' ');
        part = text.substr(0, space);
        text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
        if (part.empty()) return std::nullopt;
    }
    if (!text.empty()) return std::nullopt;
    const auto clientPort = number<int>(parts[1]), serverPort = number<int>(parts[3]);
    // number accepts a minus sign and the full range of int, so the port range has to be checked
    // here.
    if (!clientPort || !serverPort || *clientPort <= 0 || *clientPort > 65535 || *serverPort <= 0 ||
        *serverPort > 65535)
        return std::nullopt;
    return SshConnection{std::string(parts[0]), *clientPort, std::string(parts[2]), *serverPort};
}

std::optional<std::int64_t> sshClientOf(const SshConnection& connection) {
    // The inodes come first because a descriptor's link names its socket by inode alone, without
    // ports. With no matching connection the walk through /proc is saved.
    const std::set<std::string> inodes = socketInodes(connection.clientPort, connection.serverPort);
    if (inodes.empty()) return std::nullopt;
    Dir proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = number<std::int64_t>(entry->d_name);
        if (!pid) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        struct stat st {};
        // A process may end at any step of this walk, so a call that fails moves on to the next
        // entry instead of ending the search.
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
        if (nameOf(*pid) != "ssh") continue;
        Dir fds(::opendir((base + "/fd").c_str()));
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds.get())) {
            char target[64];
            const std::string link = base + "/fd/" + fd->d_name;
            // readlink writes no terminator, so n alone gives the length. The entries "." and ".."
            // are not links and fail here.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view t(target, static_cast<std::size_t>(n));
            // "socket:[12345]"
            if (t.starts_with("socket:[") && t.ends_with(']') &&
                inodes.count(std::string(t.substr(8, t.size() - 9))))
                return *pid;
        }
    }
    return std::nullopt;
}

} // namespace mw::ProcessTree
