// SPDX-License-Identifier: MIT
#include "platform/posix/Descriptor.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mw {

namespace {

void interrupt(int) {}

// Sends SIGALRM to the calling thread `after` from now and every 10 ms after
// that (a signal that comes just before the thread blocks would be lost, the
// next one is not), with SIGALRM unblocked and handled (without SA_RESTART,
// so a blocking call returns EINTR) while it lives.
class ThreadAlarm {
  public:
    explicit ThreadAlarm(std::chrono::nanoseconds after) {
        static std::once_flag handled;
        std::call_once(handled, [] {
            struct sigaction current {};
            if (sigaction(SIGALRM, nullptr, &current) != 0 ||
                (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
                return;
            struct sigaction action {};
            action.sa_handler = interrupt;
            sigemptyset(&action.sa_mask);
            sigaction(SIGALRM, &action, nullptr);
        });
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &alarm, &mask_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
        armed_ = true;
        using namespace std::chrono;
        const auto s = duration_cast<seconds>(after);
        itimerspec when{};
        when.it_value = {static_cast<time_t>(s.count()),
                         static_cast<long>(duration_cast<nanoseconds>(after - s).count())};
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        when.it_interval = {0, 10'000'000};
        timer_settime(timer_, 0, &when, nullptr);
    }
    ~ThreadAlarm() {
        if (armed_) timer_delete(timer_);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    ThreadAlarm(const ThreadAlarm&) = delete;
    ThreadAlarm& operator=(const ThreadAlarm&) = delete;
    // Whether the alarm runs: without it a wait would not end.
    bool armed() const { return armed_; }

  private:
    timer_t timer_{};
    sigset_t mask_{};
    bool armed_ = false;
};

// Puts a new empty file at `path` when what is there is not a regular file.
// Takers that find the same link at once take turns through a lock on the
// directory, and each looks again inside it: a lock file that another has
// just made, and may already hold, is never replaced.
std::optional<Error> replaceOddFile(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error::lastSystem();
    while (::flock(dir.get(), LOCK_EX) != 0)
        if (errno != EINTR) return Error::lastSystem();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(Error::lastSystem());
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
    // Made under a name of its own beside it (mode 0600, O_EXCL), then renamed
    // over what is there, never opened through it.
    std::string made = parent + "/." + path.substr(slash + 1) + ".XXXXXX";
    UniqueFd fd(::mkostemp(made.data(), O_CLOEXEC));
    if (!fd) return Error::lastSystem();
    if (::rename(made.c_str(), path.c_str()) != 0) {
        const Error error = Error::lastSystem();
        ::unlink(made.c_str());
        return error;
    }
    return std::nullopt;
}

// The lock file at `path` opened for locking: a regular file, made when
// missing, put in place of anything else (see replaceOddFile).
Result<UniqueFd> openLockFile(const std::string& path) {
    for (int tries = 0;; ++tries) {
        UniqueFd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        int cause = errno;
        if (fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) return Error::lastSystem();
            if (S_ISREG(st.st_mode)) return fd;
            cause = EINVAL;
        } else if (cause != ELOOP && cause != ENXIO) {
            return Error::system(cause); // EISDIR for a directory, ENOENT without one
        }
        // Once replaced, only another program can put something odd back.
        if (tries == 2) return Error::system(cause);
        if (auto error = replaceOddFile(path)) return std::move(*error);
    }
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::optional<Error> UniqueFd::reset() {
    if (fd_ < 0) return std::nullopt;
    // Linux releases the descriptor even when close reports an error: never retry.
    const int result = ::close(release());
    return result == 0 ? std::nullopt : std::optional<Error>(Error::lastSystem());
}

Result<FileLock> FileLock::acquire(const std::string& path, Wait wait) {
    auto opened = openLockFile(path);
    if (!opened) return opened.error();
    UniqueFd fd = std::move(*opened);
    const int operation = wait == Wait::untilFree ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (::flock(fd.get(), operation) != 0) {
        if (errno != EINTR) return Error::lastSystem();
    }
    return FileLock(std::move(fd));
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds limit) {
    return acquire(path, limit, {});
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds limit,
                                   const std::function<void()>& whileHeld) {
    auto opened = openLockFile(path);
    if (!opened) return opened.error();
    UniqueFd fd = std::move(*opened);
    int result;
    while ((result = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK) return Error::lastSystem();
    if (whileHeld) whileHeld();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const ThreadAlarm alarm(limit);
    if (!alarm.armed()) return Error::lastSystem(); // timer_create's cause
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Error::lastSystem();
        if (std::chrono::steady_clock::now() >= deadline) return Error::system(EWOULDBLOCK);
    }
    return FileLock(std::move(fd));
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases the lock as well;
    // unlocking first also frees it while a child might still share it.
    if (fd_) ::flock(fd_.get(), LOCK_UN);
}

} // namespace mw
