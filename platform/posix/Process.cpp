// SPDX-License-Identifier: MIT
#include "platform/posix/Process.h"

#include "platform/posix/Descriptor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts other programs with posix_spawn in three ways: run waits and keeps only the exit status,
// capture also collects the output under a deadline, and spawnDetached returns once the program
// has started. Each builds a null-terminated argument array from strings that stay alive across
// the spawn and keeps the attributes and file actions in a SpawnSetup. capture then closes its own
// write ends, drains both pipes and hands the pid to reap, which waits for the program or kills
// it.
extern char** environ;

namespace mw::Process {

namespace {

std::vector<char*> toArgv(std::vector<std::string>& storage) {
    // The pointers aim into the strings of storage, so it must outlive the array and stay
    // unchanged until the spawn has returned.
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
    // posix_spawn returns its error number instead of setting errno, and on failure there is no
    // child to wait for.
    if (rc != 0) return Error::system(rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::lastSystem();
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Error{std::string("ended by signal ") + strsignal(WTERMSIG(status)), 0};
}

namespace {

// This process's environment with `changes` on top: a name given with a value
// replaces or adds, one given with an empty value is removed.
std::vector<std::string>
environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    // A name given twice keeps its first value.
    std::map<std::string, std::string, std::less<>> set(changes.begin(), changes.end());
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // The inherited entry is dropped here and the loop below adds the new value, if there is
        // one: a change of LANG to C turns LANG=de into LANG=C, a change to an empty value just
        // loses it.
        if (equals != std::string_view::npos && set.count(text.substr(0, equals))) continue;
        out.emplace_back(text);
    }
    for (const auto& [name, value] : set)
        if (!value.empty()) out.push_back(name + "=" + value);
    return out;
}

// Reaps `pid`, killing its process group first when the deadline passed.
Result<int> reap(pid_t pid, Deadline deadline) {
    int status = 0;
    for (;;) {
        // Asked before the deadline is looked at, so a program that has already ended gives its
        // status even when the time is up.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return Error::lastSystem();
        // The negative pid names the process group that capture gave the child. SIGKILL cannot be
        // caught, so the wait after it may block; it also collects the child, which would
        // otherwise stay a zombie.
        if (deadline.passed()) {
            ::kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return Error{"no answer in time", ETIMEDOUT};
        }
        // The program closed its output; its exit follows at once.
        ::poll(nullptr, 0, std::min(deadline.remainingMs(), 2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Error{std::string("ended by signal ") + strsignal(WTERMSIG(status)), 0};
}

} // namespace

Result<Output> capture(const std::vector<std::string>& args, Deadline deadline,
                       const CaptureOptions& options) {
    if (args.empty()) return Error::system(EINVAL);
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the four pipe ends out of started programs; the copies that adddup2
    // makes on 1 and 2 lack the flag and survive the exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error::lastSystem();
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::lastSystem();
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    std::vector<std::string> storage = args;
    auto argv = toArgv(storage);
    std::vector<std::string> envStorage = environmentWith(options.env);
    auto envp = toArgv(envStorage);
    SpawnSetup setup;
    // A group of its own, so a program that runs late goes with its children.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's own pid the group id, which the kill in reap relies on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
    pid_t pid = 0;
    const int rc =
        storage[0].find('/') == std::string::npos
            ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
            : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return Error::system(rc);
    // While we hold a write end open, read never reports the end of the output, and the loop below
    // would run until the deadline.
    outWrite.reset();
    errWrite.reset();

    Output output;
    struct Stream {
        UniqueFd* fd;
        std::string* text;
    };
    Stream streams[] = {{&outRead, &output.out}, {&errRead, &output.err}};
    // Both pipes are polled together: reading one to its end first could leave the program blocked
    // on the other, full one. The arrays are rebuilt each round because a finished stream drops
    // out; which leads from a poll slot back to its stream.
    while (outRead || errRead) {
        pollfd fds[2];
        nfds_t n = 0;
        Stream* which[2];
        for (Stream& s : streams)
            if (*s.fd) {
                fds[n] = {s.fd->get(), POLLIN, 0};
                which[n++] = &s;
            }
        const int ready = ::poll(fds, n, deadline.remainingMs());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break; // the deadline (or a poll that cannot work)
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& text = *which[i]->text;
                // With maxBytes 1000 and 900 bytes kept, a read of 300 adds 100; after that room
                // is 0 and reads are only thrown away. The inner min keeps the unsigned
                // subtraction from wrapping.
                const auto room = options.maxBytes - std::min(options.maxBytes, text.size());
                text.append(buf, std::min(static_cast<std::size_t>(got), room));
            } else if (got == 0 || errno != EINTR) {
                which[i]->fd->reset();
            }
        }
    }
    auto status = reap(pid, deadline);
    if (!status) return status.error();
    output.status = *status;
    return output;
}

std::optional<Error> spawnDetached(const std::vector<std::string>& args) {
    if (args.empty()) return Error::system(EINVAL);
    std::vector<std::string> storage = args;
    auto argv = toArgv(storage);
    SpawnSetup setup;
    // A new session has no controlling terminal, so closing ours does not hang up the program. Its
    // standard output and error are still the ones we have.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return Error::system(rc);
    return std::nullopt;
}

} // namespace mw::Process
