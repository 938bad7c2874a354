// SPDX-License-Identifier: MIT
// On sway (headless wlroots, run as a throw-away non-root user when the suite
// runs as root), with two foot terminals: going to the agent whose shell runs
// in the one behind focuses that foot, through sway's IPC socket, and the
// desktop then reports the user looking at it.
#include "model/Reach.h"
#include "platform/wayland/Sway.h"
#include "support/TestUtil.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Starts a private headless sway with its own runtime directory, puts two foot terminals on it and
// asks mw::Reach to bring the one behind to the front. SwayDesktop owns that directory and the
// processes started in it, and its socket path is what the window queries go through. Order
// matters: sway's socket must exist before a foot starts, and the agent's foot must have its
// window before the second one opens and takes the focus. Missing programs skip the test.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The children of `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (f >> child)
        out.push_back(child);
    return out;
}

class SwayDesktop {
  public:
    SwayDesktop() {
        ::chmod(dir_.path().c_str(), 0700);
        // If the directory cannot be handed to kUser, sway is not started and socket_ stays empty,
        // which the test reports as a failed start.
        if (::getuid() == 0 && ::chown(dir_.path().c_str(), kUser, kUser) != 0) return;
        mwtest::writeFile(dir_.path() + "/config", "output HEADLESS-1 resolution 800x600\n");
        sway_ = start({"sway", "-c", dir_.path() + "/config"}, {});
        // Up to 100 looks, 50 ms apart, so about 5 seconds for sway to create its socket. The name
        // is matched by prefix because the rest of it varies from run to run.
        for (int i = 0; i < 100 && socket_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (DIR* d = ::opendir(dir_.path().c_str())) {
                while (const dirent* e = ::readdir(d))
                    if (std::string(e->d_name).starts_with("sway-ipc."))
                        socket_ = dir_.path() + "/" + e->d_name;
                ::closedir(d);
            }
        }
    }
    ~SwayDesktop() {
        // Newest first, as start() puts each process at the front: both foots end before the sway
        // they are connected to. Each is reaped before dir_ is destroyed.
        for (pid_t p : children_) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
    }
    const std::string& socket() const { return socket_; }

    // A program on this desktop (as the desktop's user).
    pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
        std::vector<std::string> cmd;
        // setpriv and env replace themselves with the next program, so the pid returned by start()
        // is the program's own and can be compared with a window's pid.
        if (::getuid() == 0)
            cmd = {"setpriv", "--reuid=" + std::to_string(kUser),
                   "--regid=" + std::to_string(kUser), "--clear-groups"};
        cmd.insert(cmd.end(),
                   {"env", "-i", "HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.path(),
                    "PATH=/usr/bin:/bin", "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                    "WLR_RENDERER=pixman", "WAYLAND_DISPLAY=wayland-1"});
        // These go between env's own settings and the program, so env reads them as further
        // NAME=value pairs.
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            std::vector<char*> args;
            for (auto& a : cmd)
                args.push_back(a.data());
            args.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        children_.insert(children_.begin(), pid);
        return pid;
    }

  private:
    static constexpr uid_t kUser = 65534; // nobody: owns nothing of the suite's
    mwtest::TempDir dir_;
    pid_t sway_ = -1;
    std::string socket_;
    std::vector<pid_t> children_;
};

TEST(Sway, GoingToTheAgentFocusesItsFoot) {
    if (!have("sway") || !have("foot")) GTEST_SKIP() << "sway or foot is not installed";
    if (::getuid() == 0 && !have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    SwayDesktop desk;
    ASSERT_FALSE(desk.socket().empty()) << "sway did not start";
    const pid_t agentFoot = desk.start({"foot", "-T", "agent", "sleep", "60"}, {});
    auto windows = [&] {
        return mw::Sway::windows(desk.socket(), mw::Deadline::in(std::chrono::seconds(1)));
    };
    // A failed query counts as not there yet, so the wait goes on: 200 tries with 50 ms between
    // them.
    auto waitFor = [&](std::size_t n) {
        for (int i = 0; i < 200; ++i) {
            auto w = windows();
            if (w && w->size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(waitFor(1));
    desk.start({"foot", "-T", "front", "sleep", "60"}, {});
    ASSERT_TRUE(waitFor(2));
    auto focusedPid = [&]() -> std::int64_t {
        auto w = windows();
        if (w)
            for (const auto& win : *w)
                if (win.focused) return win.pid;
        return 0;
    };
    // Checked first because 0 means no focused window, and 0 would also pass the next comparison.
    ASSERT_NE(focusedPid(), 0);
    ASSERT_NE(focusedPid(), agentFoot) << "the other foot is in front";
    // The agent: the shell foot runs (through setpriv and env, it is foot's
    // own child once they have exec'd).
    std::vector<pid_t> kids;
    // The window can be there before the child is, hence the wait of up to 2 seconds.
    for (int i = 0; i < 100 && kids.empty(); ++i) {
        kids = childrenOf(agentFoot);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(kids.empty());

    ::setenv("SWAYSOCK", desk.socket().c_str(), 1);
    auto means = mw::Desktop::systemMeans("com.example.none");
    ::unsetenv("SWAYSOCK");
    mw::Reach::Where where;
    where.pid = kids[0];
    // The pid given is the child's, which owns no window, so the foot has to be found from it.
    const auto outcome = mw::Reach::go(where, *means, mw::Reach::Mode::act, 0,
                                       mw::Deadline::in(std::chrono::seconds(1)));
    EXPECT_EQ(outcome.destination.kind, mw::Reach::Destination::Kind::terminal)
        << (outcome.problems.empty() ? "" : outcome.problems[0]);
    EXPECT_EQ(focusedPid(), agentFoot);
    EXPECT_EQ(mw::Reach::looking(where, *means, mw::Deadline::in(std::chrono::seconds(1))), true);
}

} // namespace
