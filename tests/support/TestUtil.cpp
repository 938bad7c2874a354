// SPDX-License-Identifier: MIT
#include "support/TestUtil.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs child processes for the tests and gives them throw-away directories, sample files and
// measurements to work with. Both run() and LineChild fork and let execChild() apply the
// environment and directory before the program starts; run() collects the whole output and waits,
// while LineChild leaves the child running and hands out its lines on request. Waits are measured
// on the steady clock, so a change of the system time does not stretch or cut them. TempHome
// changes $HOME for the whole process, so nested objects have to end in the reverse order of their
// creation.
extern char** environ;

namespace mwtest {

std::string mothwatchExe() {
    return MW_TEST_EXE;
}
std::string dataDir() {
    return MW_TEST_DATA;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/mwtest.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The error_code overloads keep file system errors from throwing out of the destructor, which
// would end the test binary.
TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so a test that removed permissions cleans up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // This has to happen before increment() steps into the entry: a directory whose
        // permissions the test took away can only be listed once they are back.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

// The first call also switches $HOME, so it has to come before the in-process code first asks for
// its paths.
TempHome& processHome() {
    static TempHome home;
    return home;
}

// The base class has already made the directory here, so path() is valid.
TempHome::TempHome() {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", path().c_str(), 1);
}

TempHome::~TempHome() {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
}

namespace {

// In a forked child: the options' environment and directory, then the program.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const RunOptions& options) {
    for (const auto& [k, v] : options.env) {
        if (v == "\x01unset")
            unsetenv(k.c_str());
        else
            setenv(k.c_str(), v.c_str(), 1);
    }
    // From here on a relative program path is resolved against the new directory.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The search uses the PATH of the changed environment, so a test can put its own programs
    // first through options.env.
    execvp(args[0], args.data());
    _exit(127);
}

} // namespace

double cpuSeconds(int pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one. The text after it starts with field 3; fields 14 and 15 are user
    // and system time in clock ticks. With 100 ticks per second, 150 and 50 give 2.0 seconds.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream ss(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && ss >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKiB(int pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The leading line feed ties the match to the start of a line, and 7 is the length of the
    // searched text. atol() skips the blanks before the number and stops at the unit behind it.
    const auto at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

// Feeds standard input from a thread while this one reads both outputs, since a child that fills
// one pipe while we wait on another would block for good. Reading ends when both outputs are
// closed, not when the child exits: a background process that inherited them keeps the call
// waiting up to the timeout.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the child from holding the write end of its own input, with which it would
    // never see the end of that input. The copies dup2() makes on 0, 1 and 2 do not carry the flag
    // and stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execChild(argv, options);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread writer([&] {
        const char* p = options.stdinData.data();
        size_t left = options.stdinData.size();
        // A child that exits without reading its input makes write() fail with EPIPE, which ends
        // the loop, instead of a signal that kills the test binary.
        signal(SIGPIPE, SIG_IGN);
        while (left > 0) {
            ssize_t n = write(in[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        if (options.closeStdin) close(in[1]);
    });
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(options.timeoutSeconds * 1000));
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
        if (ms <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll() ignores negative descriptors, so the other pipe can still be waited for.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    writer.join();
    // With closeStdin off the child sees no end of input while it runs; the pipe is closed only
    // after it has been reaped.
    if (!options.closeStdin) close(in[1]);
    // A timeout leaves status at -1 even if the child managed to exit just before the kill, so a
    // late success does not count as one.
    if (WIFEXITED(status) && !killed) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ProcessResult runMothwatch(const std::vector<std::string>& args, const std::string& home,
                           const RunOptions& options) {
    std::vector<std::string> argv{mothwatchExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = options;
    // The home argument wins over a HOME in the options, while try_emplace() below keeps what the
    // caller has set.
    o.env["HOME"] = home;
    // A hook learns its agent's process from the environment: a test run from
    // an agent's own tool must not lend the hook that agent's.
    o.env.try_emplace("CLAUDE_PID", "\x01unset");
    // Nor where that agent runs (its terminal, tmux, display): the hook records it.
    for (const char* name :
         {"DISPLAY", "GNOME_TERMINAL_SCREEN", "HYPRLAND_INSTANCE_SIGNATURE", "KITTY_LISTEN_ON",
          "KITTY_WINDOW_ID", "KONSOLE_DBUS_SERVICE", "KONSOLE_DBUS_SESSION", "SSH_CONNECTION",
          "SWAYSOCK", "TERM_PROGRAM", "TMUX", "TMUX_PANE", "WAYLAND_DISPLAY", "WEZTERM_PANE",
          "WEZTERM_UNIX_SOCKET", "WINDOWID"})
        o.env.try_emplace(name, "\x01unset");
    return run(argv, o);
}

// Standard error goes to a file because nobody reads it while the child runs: a pipe could fill up
// and block the child. Standard input is /dev/null, so reading it gives the end at once.
LineChild::LineChild(const std::vector<std::string>& argv, const RunOptions& options) {
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    const std::string errPath = dir_ / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execChild(argv, options);
    }
    // With our copy of the write end closed, the output ends once the child and whatever inherited
    // it are gone.
    close(out[1]);
    out_ = out[0];
}

// In the script, "sh" becomes $0 and the executable $1; after the shift only the payloads are left
// for the loop. $$ stays the pid of the main shell even inside a pipeline, and printf %s passes
// backslashes and percent signs through unchanged.
HookingProcess::HookingProcess(const std::string& home, const std::vector<std::string>& payloads)
    : LineChild(
          [&] {
              // `exec` keeps the pid and its start time: the process the
              // hooks named is the one that waits.
              std::vector<std::string> argv{"/bin/sh", "-c",
                                            "exe=$1; shift; for p; do printf %s \"$p\" | "
                                            "CLAUDE_PID=$$ \"$exe\" hook; done; "
                                            "echo ready; exec sleep 3600",
                                            "sh", mothwatchExe()};
              argv.insert(argv.end(), payloads.begin(), payloads.end());
              return argv;
          }(),
          {.env = {{"HOME", home}}}) {}

// Takes the first line of output, so the hooks must have printed nothing before it, and a second
// call would wait for another line.
bool HookingProcess::ready(double timeoutSeconds) {
    return nextLine(timeoutSeconds) == "ready";
}

LineChild::~LineChild() {
    if (out_ >= 0) close(out_);
    // After waitExit() has reaped the child its pid may belong to another process, which must not
    // be killed.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Looks in the buffer before the clock and the pipe, so lines already received come back even with
// a timeout of 0 or after the output has ended. Of "a\nb\nc" the calls return "a" and "b"; the
// unfinished "c" stays in the buffer.
std::optional<std::string> LineChild::nextLine(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    for (;;) {
        if (auto at = buffer_.find('\n'); at != std::string::npos) {
            std::string line = buffer_.substr(0, at);
            buffer_.erase(0, at + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        if (ms <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout and an interrupting signal both go round again, and the deadline check above
        // decides.
        if (poll(&p, 1, static_cast<int>(ms)) <= 0) continue;
        char buf[65536];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            close(out_);
            out_ = -1;
            continue;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::vector<std::string> LineChild::linesWithin(double seconds) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        const double left =
            std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        auto line = nextLine(left);
        if (!line) {
            // nextLine() gives nullopt both for time run out and for ended output; only the latter
            // makes further waiting pointless.
            if (out_ < 0) break;
            continue;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

// Lines already buffered can still be read afterwards. The -1 keeps the destructor from closing
// the descriptor a second time.
void LineChild::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

// Checks at least once, even with a timeout of 0, then every 10 ms. The result is given out a
// single time: once the child is reaped, later calls return nullopt.
std::optional<int> LineChild::waitExit(double timeoutSeconds, int* signal) {
    if (reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            if (WIFSIGNALED(status)) {
                if (signal) *signal = WTERMSIG(status);
                return -1;
            }
            return WEXITSTATUS(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::string LineChild::err() const {
    return readFile(dir_ / "stderr");
}

int audioPeak(const std::string& raw) {
    int best = 0;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) |
                                            (static_cast<uint8_t>(raw[i + 1]) << 8));
        // Widened to int first, because the bytes 00 80 are -32768, whose absolute value 32768
        // does not fit in 16 bits.
        best = std::max(best, std::abs(static_cast<int>(v)));
    }
    return best;
}

// One second at 16000 Hz gives 16000 samples and 32000 data bytes; half a second of silence adds
// 8000 zero samples. The amplitude must stay within 32767 to fit a sample.
std::string toneWav(double seconds, unsigned rate, double hertz, double amplitude, double silence) {
    const auto tone = static_cast<uint32_t>(rate * seconds);
    const auto samples = tone + static_cast<uint32_t>(rate * silence);
    const uint32_t bytes = samples * 2;
    std::string b;
    // Appends the lowest `width` bytes of v, lowest first, as WAV needs on any machine.
    auto le = [&b](uint32_t v, int width) {
        for (int i = 0; i < width; ++i)
            b += static_cast<char>(v >> (8 * i));
    };
    b += "RIFF";
    // The RIFF size leaves out its own 8 bytes of the 44-byte header, hence 36 plus the data.
    le(36 + bytes, 4);
    b += "WAVEfmt ";
    le(16, 4); // format chunk size
    le(1, 2);  // PCM
    le(1, 2);  // mono
    le(rate, 4);
    le(rate * 2, 4); // bytes per second
    le(2, 2);        // block align
    le(16, 2);       // bits per sample
    b += "data";
    le(bytes, 4);
    for (uint32_t i = 0; i < samples; ++i)
        le(i < tone ? static_cast<uint16_t>(
                          static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hertz * i / rate)))
                    : 0,
           2);
    return b;
}

// Gives an empty string when the file cannot be opened, which is how cpuSeconds() and
// residentKiB() notice a process that is gone. It reads to the end without asking for the size,
// since files in /proc report 0.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An existing file is emptied and filled in place, so it keeps its permissions.
void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// Follows links, so a dangling link counts as missing; a directory counts as existing.
bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the access time along with the modification time. A negative number of seconds puts both in
// the future.
void setAge(const std::string& path, int seconds) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

} // namespace mwtest
