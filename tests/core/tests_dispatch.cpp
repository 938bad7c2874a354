// SPDX-License-Identifier: MIT
// The command table: which first arguments run what, the usage line, exit
// statuses and the single application instance.
#include "support/TestUtil.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using mwtest::runMothwatch;

namespace {
const std::string kUsage =
    "Usage: mothwatch [install | uninstall | connect | disconnect | status [--follow] | demo | "
    "demo-multi | demo-clear | hook]\n";
}

TEST(Dispatch, UnknownFirstArgumentPrintsUsageAndTouchesNothing) {
    mwtest::TempHome home;
    const std::vector<std::vector<std::string>> forms = {{"Hook"},
                                                         {"RUN"},
                                                         {"demo_clear"},
                                                         {"--help"},
                                                         {"-h"},
                                                         {"Status"},
                                                         {"status", "--Follow"},
                                                         {"status", "-f"},
                                                         {"follow"},
                                                         {"status", "now"},
                                                         {"Connect"}};
    for (const auto& arg : forms) {
        auto r = runMothwatch(arg, home.path());
        EXPECT_EQ(r.status, 1) << arg.back();
        EXPECT_EQ(r.out, kUsage) << arg.back();
        EXPECT_EQ(r.err, "") << arg.back();
    }
    EXPECT_FALSE(mwtest::fileExists(home.mothwatchDir()));
}

TEST(Dispatch, OnlyTheFirstArgumentCounts) {
    mwtest::TempHome home;
    auto r = runMothwatch({"hook", "extra", "--help"}, home.path(), {.stdinData = "[]"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto c = runMothwatch({"demo-clear", "now"}, home.path());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "Removed the demo agents.\n");
}

// With the instance lock held by another process, every application start
// form is a second start: the reopen request is posted and the line printed.
TEST(Dispatch, SecondStartPrintsAlreadyRunning) {
    mwtest::TempHome home;
    mkdir(home.mothwatchDir().c_str(), 0755);
    int fd = open((home.mothwatchDir() + "/app.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::vector<std::vector<std::string>> forms = {{}, {"run"}, {""}, {"run", "more"}};
    for (const auto& args : forms) {
        // No session bus here: posting is skipped, never waited for.
        auto r = runMothwatch(
            args, home.path(),
            {.env = {{"DBUS_SESSION_BUS_ADDRESS", "\x01unset"}, {"XDG_RUNTIME_DIR", "\x01unset"}},
             .timeoutSeconds = 10});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Mothwatch is already running.\n");
    }
    close(fd);
}

// Without a desktop session (no X display, no Wayland compositor) the
// application start says so in one line and what to do, instead of Qt's abort.
TEST(Dispatch, NoDesktopSessionSaysSoInOneLine) {
    mwtest::TempHome home;
    auto r = runMothwatch({}, home.path(),
                          {.env = {{"DISPLAY", "\x01unset"},
                                   {"WAYLAND_DISPLAY", "\x01unset"},
                                   {"QT_QPA_PLATFORM", "\x01unset"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "\x01unset"}},
                           .timeoutSeconds = 10});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mothwatch: no desktop session here (DISPLAY and WAYLAND_DISPLAY are unset): "
                     "start Mothwatch on your desktop, from its application menu or a terminal "
                     "there\n");
}

// A lock that cannot be taken for another reason than a running instance is
// no second start: the cause is said, nothing else is done.
TEST(Dispatch, ALockThatCannotBeTakenSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(const mwtest::TempHome&)> place;
        std::string cause;
    };
    const Case cases[] = {
        {"a file where the data directory should be",
         [](const mwtest::TempHome& h) { mwtest::writeFile(h.mothwatchDir(), "not a directory"); },
         "Not a directory"},
        {"a directory where the lock should be",
         [](const mwtest::TempHome& h) {
             std::filesystem::create_directories(h.mothwatchDir() + "/app.lock/inside");
         },
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::TempHome home;
        c.place(home);
        auto r =
            runMothwatch({}, home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", "\x01unset"}}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mothwatch: cannot take the application lock: " + home.mothwatchDir() +
                             "/app.lock: " + c.cause + "\n");
    }
}
