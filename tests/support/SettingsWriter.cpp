// SPDX-License-Identifier: MIT
#include "support/SettingsWriter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mwtest {

namespace {

using Json = nlohmann::ordered_json;

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    // The bytes read so far are the next offset, so the descriptor's own position is neither used
    // nor moved. An error ends the loop just as the end of the file does.
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

bool writeAll(int fd, const std::string& bytes) {
    // Writes at offset 0 whatever the descriptor's position, and a short write counts as a
    // failure.
    return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

bool same(const struct stat& a, const struct stat& b) {
    // A rename puts another inode under the path, while truncating and rewriting keeps the inode.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One number added; false when the file it wrote was no longer the one in place.
bool edit(const std::string& path, SettingsWriter::Way way, int number) {
    const int fd = ::open(path.c_str(), way == SettingsWriter::Way::inPlace ? O_RDWR : O_RDONLY);
    if (fd < 0) _exit(2);
    struct stat read {};
    ::fstat(fd, &read);
    Json doc = Json::parse(readAll(fd), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) _exit(3);
    // Written after all, though the file was replaced before the check (by
    // a version built on this one).
    Json& edits = doc["edits"];
    if (std::find(edits.begin(), edits.end(), Json(number)) != edits.end()) {
        ::close(fd);
        return true;
    }
    // A missing list came out of doc["edits"] as null, which push_back turns into an array: {}
    // becomes {"edits":[1]}.
    edits.push_back(number);
    const std::string text = doc.dump(2) + "\n";
    struct stat now {};
    bool kept = false;
    if (way == SettingsWriter::Way::inPlace) {
        if (::ftruncate(fd, 0) != 0 || !writeAll(fd, text)) _exit(2);
        // If the path names another inode by now, the text went into a file that has been
        // replaced, and the caller has to try again.
        kept = ::stat(path.c_str(), &now) == 0 && same(read, now);
    } else {
        const std::string next = path + ".writer";
        const int out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || !writeAll(out, text)) _exit(2);
        ::close(out);
        // A file replaced since it was read makes this edit stale, so the new file is dropped
        // instead of renamed.
        kept = ::stat(path.c_str(), &now) == 0 && same(read, now) &&
               ::rename(next.c_str(), path.c_str()) == 0;
        if (!kept) ::unlink(next.c_str());
    }
    ::close(fd);
    return kept;
}

} // namespace

SettingsWriter::SettingsWriter(std::string path, Way way, int count) {
    // The child never returns from this constructor: it leaves through _exit, so no test code or
    // destructor of the parent runs in it.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ > 0) return;
    std::minstd_rand random(static_cast<unsigned>(::getpid()));
    for (int number = 1; number <= count; ++number) {
        // Each round reads the file afresh, and a number already in the list ends the loop without
        // a second copy.
        while (!edit(path, way, number)) {
        }
        ::usleep(2000 + static_cast<useconds_t>(random() % 8000));
    }
    _exit(0);
}

SettingsWriter::~SettingsWriter() {
    if (running()) ::kill(pid_, SIGKILL);
    wait();
}

bool SettingsWriter::running() {
    // Once status_ is set the child has been reaped, and its pid may belong to another process.
    if (status_ >= 0 || pid_ < 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    // A child ended by a signal has no exit status and is reported as 255.
    status_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    return false;
}

int SettingsWriter::wait() {
    if (status_ >= 0 || pid_ < 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    return status_;
}

} // namespace mwtest
