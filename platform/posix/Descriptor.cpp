// SPDX-License-Identifier: MIT
#include "platform/posix/Descriptor.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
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

UniqueFd openLockFile(const std::string& path) {
    return UniqueFd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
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
    UniqueFd fd = openLockFile(path);
    if (!fd) return Error::lastSystem();
    const int operation = wait == Wait::untilFree ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (::flock(fd.get(), operation) != 0) {
        if (errno != EINTR) return Error::lastSystem();
    }
    return FileLock(std::move(fd));
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds limit) {
    UniqueFd fd = openLockFile(path);
    if (!fd) return Error::lastSystem();
    int result;
    while ((result = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK) return Error::lastSystem();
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
