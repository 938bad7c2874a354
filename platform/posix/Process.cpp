// SPDX-License-Identifier: MIT
#include "platform/posix/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts other programs through posix_spawn, handing them this process's environment. Both entry
// points copy the words into a local vector, let toArgv point into it and pass a SpawnSetup along.
// run then waits for the child and turns its status into a result, while spawnDetached returns as
// soon as the start has succeeded or failed.
extern char** environ;

namespace mw::Process {

namespace {

// The pointers lead into the strings of `storage`, so it must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of argv.
std::vector<char*> toArgv(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

// posix_spawn's attributes and file actions, destroyed with the guard.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

Result<int> run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    auto argv = toArgv(storage);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc =
        program.find('/') == std::string::npos
            ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
            : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // The posix_spawn functions return the error number, so it is taken from rc and not from
    // errno.
    if (rc != 0) return Error::system(rc);
    int status = 0;
    // A signal handled here can break off the wait with EINTR while the child still runs, so wait
    // again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::lastSystem();
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Error{std::string("ended by signal ") + strsignal(WTERMSIG(status)), 0};
}

std::optional<Error> spawnDetached(const std::vector<std::string>& args) {
    if (args.empty()) return Error::system(EINVAL);
    std::vector<std::string> storage = args;
    auto argv = toArgv(storage);
    SpawnSetup setup;
    // In a session of its own the child is outside our process group and terminal, so a Ctrl+C or
    // hangup there does not reach it.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return Error::system(rc);
    return std::nullopt;
}

} // namespace mw::Process
