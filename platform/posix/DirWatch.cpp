// SPDX-License-Identifier: MIT
#include "platform/posix/DirWatch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace mw::Files {

namespace {
// Writers replace the file by a rename, the odd editor writes it in place.
constexpr std::uint32_t kMask =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
} // namespace

DirWatch::DirWatch(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
    fd_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    rewatch();
}

bool DirWatch::rewatch() {
    if (watch_ >= 0) return true;
    if (!fd_) return false;
    watch_ = inotify_add_watch(fd_.get(), dir_.c_str(), kMask | IN_ONLYDIR);
    return watch_ >= 0;
}

bool DirWatch::changed() {
    bool hit = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
                hit = true;
                // A moved directory keeps its watch: drop it, and watch the name.
                if ((e->mask & IN_MOVE_SELF) && watch_ >= 0) inotify_rm_watch(fd_.get(), watch_);
                if (e->mask & (IN_IGNORED | IN_MOVE_SELF)) watch_ = -1;
            } else if (e->len > 0 && std::strcmp(e->name, name_.c_str()) == 0) {
                hit = true;
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    return hit;
}

} // namespace mw::Files
