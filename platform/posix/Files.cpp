// SPDX-License-Identifier: MIT
#include "platform/posix/Files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mw::Files {

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    char resolved[PATH_MAX];
    if (realpath(buf, resolved)) return resolved;
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> readFile(const std::string& path, int* error) {
    auto fail = [&](int err) -> std::optional<std::string> {
        if (error) *error = err;
        return std::nullopt;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(err);
    }
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

static bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAtomic(const std::string& path, std::string_view bytes, mode_t mode, std::string* error) {
    std::string tmpl = join(parentPath(path), "." + lastComponent(path) + ".XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC); // O_CREAT | O_EXCL
    auto fail = [&](int err) {
        if (error) *error = std::strerror(err);
        return false;
    };
    if (fd < 0) return fail(errno);
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, bytes) && fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        return fail(err);
    }
    return true;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (isDirectory(path)) return true;
    std::string parent = parentPath(path);
    if (parent != path && !isDirectory(parent)) makeDirectories(parent);
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    return isDirectory(path);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string_view trimTrailingSlashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    return p;
}

std::string parentPath(const std::string& path) {
    std::string_view p = trimTrailingSlashes(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(trimTrailingSlashes(p.substr(0, slash)));
}

std::string lastComponent(std::string_view path) {
    std::string_view p = trimTrailingSlashes(path);
    if (p == "/") return "/";
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

bool copyFile(const std::string& from, const std::string& to, std::string* error) {
    auto fail = [&](int err) {
        if (error) *error = std::strerror(err);
        return false;
    };
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(errno);
    struct stat st {};
    if (fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        return fail(e);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(in);
        return fail(EISDIR);
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return fail(e);
    }
    fchmod(out, st.st_mode & 07777);
    char buf[65536];
    bool ok = true;
    int err = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            err = errno;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    return ok ? true : fail(err);
}

} // namespace mw::Files
