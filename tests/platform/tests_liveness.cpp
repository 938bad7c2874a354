// SPDX-License-Identifier: MIT
// Telling whether a recorded process still runs, with real child processes:
// running, a zombie, reaped, its pid taken for another process's, another
// user's, a name that looks like the fields around it.
#include "platform/posix/Liveness.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Liveness = mw::Liveness;
using Liveness::Verdict;

namespace {

// A child that waits to be killed, made by fork: `setup` runs in it first.
class Child {
  public:
    template <class Setup> explicit Child(Setup setup) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            setup();
            (void)!write(ready[1], "r", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) ADD_FAILURE() << "the child did not start";
        close(ready[0]);
    }
    Child() : Child([] {}) {}
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        if (!reaped_) waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Killed and left a zombie: it has ended, but its parent has not reaped it.
    void killLeavingZombie() {
        kill(pid_, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace

TEST(Liveness, APidFromTheEnvironmentIsPositiveDecimalDigitsOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> pid;
    };
    const Case cases[] = {
        {"4242", 4242},
        {"1", 1},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", std::nullopt}, // past pid_t
        {"99999999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5\n", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"claude", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Liveness::parsePid(c.text), c.pid) << '"' << c.text << '"';
}

// Alive while it runs; gone once it has ended (a zombie already, and reaped),
// or when the pid is found with another start time (reused); never judged
// against another pid namespace, dead or not.
TEST(Liveness, AProcessIsAliveUntilItEnds) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    const auto id = Liveness::identify(child.pid());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->pid, child.pid());
    EXPECT_EQ(id->ns, Liveness::ownPidNamespace());
    EXPECT_EQ(Liveness::identify(child.pid()), id) << "the same process reads the same";
    const auto self = Liveness::identify(getpid());
    ASSERT_TRUE(self);
    EXPECT_LE(self->start, id->start) << "a parent starts no later than its child";

    const Liveness::ProcessId reused{id->pid, id->start + 1, id->ns};
    const Liveness::ProcessId elsewhere{id->pid, id->start, id->ns + 1};
    EXPECT_EQ(Liveness::check(*id), Verdict::alive);
    EXPECT_EQ(Liveness::check(reused), Verdict::gone);
    EXPECT_EQ(Liveness::check(elsewhere), Verdict::unknown);

    child.killLeavingZombie();
    EXPECT_EQ(Liveness::check(*id), Verdict::gone) << "a zombie runs no more";
    EXPECT_FALSE(Liveness::identify(child.pid()));
    child.reap();
    EXPECT_EQ(Liveness::check(*id), Verdict::gone);
    EXPECT_EQ(Liveness::check(elsewhere), Verdict::unknown);
    EXPECT_FALSE(Liveness::identify(child.pid()));
}

TEST(Liveness, ValuesNoProcessCanHaveAreNeverJudged) {
    const auto ns = Liveness::ownPidNamespace();
    ASSERT_TRUE(ns);
    const auto self = Liveness::identify(getpid());
    ASSERT_TRUE(self);
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT_MIN},
                                   std::int64_t{INT_MAX} + 1, INT64_MAX}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(Liveness::check({pid, self->start, *ns}), Verdict::unknown);
        EXPECT_FALSE(Liveness::identify(pid));
    }
    EXPECT_EQ(Liveness::check({getpid(), -1, *ns}), Verdict::unknown);
}

// The agent starts the hook, through a shell maybe: the process it names is
// taken only when it is one of the hook's ancestors, whoever else runs.
TEST(Liveness, AnAgentIsTakenOnlyAmongTheAncestors) {
    const auto self = Liveness::identify(getpid());
    const auto parent = Liveness::identify(getppid());
    ASSERT_TRUE(self && parent);
    EXPECT_EQ(Liveness::identifyAncestor(getppid()), parent);
    EXPECT_FALSE(Liveness::identifyAncestor(getpid())) << "a process is not its own ancestor";
    Child child;
    EXPECT_TRUE(Liveness::identify(child.pid()));
    EXPECT_FALSE(Liveness::identifyAncestor(child.pid()));

    // Two generations down (a shell between the agent and the hook), the
    // grandchild finds both of us; a sibling it does not.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t leaf = fork();
        if (leaf == 0) {
            const std::int64_t found[] = {
                Liveness::identifyAncestor(getppid()) ? 1 : 0,
                Liveness::identifyAncestor(self->pid).value_or(Liveness::ProcessId{}).start,
                Liveness::identifyAncestor(child.pid()) ? 1 : 0,
            };
            _exit(write(out[1], found, sizeof found) == sizeof found ? 0 : 1);
        }
        _exit(waitpid(leaf, nullptr, 0) == leaf ? 0 : 1);
    }
    close(out[1]);
    std::int64_t found[3] = {};
    EXPECT_EQ(read(out[0], found, sizeof found), static_cast<ssize_t>(sizeof found));
    close(out[0]);
    waitpid(middle, nullptr, 0);
    EXPECT_EQ(found[0], 1) << "its parent";
    EXPECT_EQ(found[1], self->start) << "its grandparent";
    EXPECT_EQ(found[2], 0) << "a process beside it";

    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
        EXPECT_FALSE(Liveness::identifyAncestor(pid)) << pid;
}

// The stat line holds the process's name in parentheses, which may itself
// hold spaces and parentheses: the fields are counted after the last one.
namespace {
int renamedFd = -1;
void renameSelf(int) {
    prctl(PR_SET_NAME, "x) R 1 2 3 (y", 0, 0, 0);
    (void)!write(renamedFd, "n", 1);
}
} // namespace

TEST(Liveness, ANameThatLooksLikeFieldsDoesNotShiftThem) {
    int renamed[2];
    ASSERT_EQ(pipe(renamed), 0);
    renamedFd = renamed[1];
    Child child([] { signal(SIGUSR1, renameSelf); });
    const auto before = Liveness::identify(child.pid());
    ASSERT_TRUE(before);
    ASSERT_EQ(kill(child.pid(), SIGUSR1), 0);
    char c;
    ASSERT_EQ(read(renamed[0], &c, 1), 1);
    EXPECT_EQ(Liveness::identify(child.pid()), before);
    EXPECT_EQ(Liveness::check(*before), Verdict::alive);
    close(renamed[0]);
    close(renamed[1]);
}
