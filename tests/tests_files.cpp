// SPDX-License-Identifier: MIT
// The POSIX layer on real files: every failure carries its cause, atomic
// replacement leaves nothing behind, and the lock guard holds and lets go.
#include "TestUtil.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace mw;
namespace stdfs = std::filesystem;

namespace {

// Turns success into 0, so that expected successes and failures fit in one table column of errno
// values.
int codeOf(const std::optional<Error>& error) {
    return error ? error->code : 0;
}

// Checks the errno value and also the text, which must be the system's own message for that code.
TEST(Files, FailuresCarryTheirCause) {
    mwtest::TempDir dir;
    mwtest::writeFile(dir / "file", "bytes");
    stdfs::create_directories(dir / "dir");

    struct Case {
        const char* what;
        int code; // 0: success
        std::optional<Error> error;
    };
    // The calls run while the table is being filled, from top to bottom, so all of them are done
    // before the first check. Both failing copies name the same target, and the check for "copy"
    // after the loop covers the two at once.
    const Case cases[] = {
        {"mkdir -p of a new chain", 0, Files::makeDirectories(dir / "a/b/c")},
        {"mkdir -p of an existing directory", 0, Files::makeDirectories(dir / "dir")},
        {"a file where the directory should be", ENOTDIR, Files::makeDirectories(dir / "file")},
        {"a file on the way", ENOTDIR, Files::makeDirectories(dir / "file/below")},
        {"write into a missing directory", ENOENT, Files::writeAtomic(dir / "none/x", "x")},
        {"copy of a directory", EISDIR, Files::copyFile(dir / "dir", dir / "copy")},
        {"copy of nothing", ENOENT, Files::copyFile(dir / "none", dir / "copy")},
        {"append to a missing file", ENOENT, Files::append(dir / "none", "x")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf(c.error), c.code) << c.what;
        if (c.error) {
            EXPECT_EQ(c.error->message, Error::system(c.code).message) << c.what;
        }
    }
    EXPECT_TRUE(Files::isDirectory(dir / "a/b/c"));
    EXPECT_FALSE(Files::exists(dir / "copy"));

    // Linux lets a directory be opened for reading and refuses only the read itself, so "dir"
    // tests an error that comes after a successful open.
    const std::pair<std::string, int> reads[] = {{"file", 0}, {"dir", EISDIR}, {"none", ENOENT}};
    for (const auto& [name, code] : reads) {
        auto read = Files::readFile(dir / name);
        EXPECT_EQ(read ? 0 : read.error().code, code) << name;
    }
    EXPECT_EQ(*Files::readFile(dir / "file"), "bytes");
}

// Replaces a file, appends to it, then makes a replacement fail, and counts the directory's
// entries at the end.
TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    mwtest::TempDir dir;
    mwtest::writeFile(dir / "target", "old");
    ASSERT_EQ(Files::writeAtomic(dir / "target", "new content", 0600), std::nullopt);
    EXPECT_EQ(mwtest::readFile(dir / "target"), "new content");
    struct stat st {};
    ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
    // The mode has to be the one passed in, not that of the file which was replaced.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(Files::append(dir / "target", " and more"), std::nullopt);
    EXPECT_EQ(mwtest::readFile(dir / "target"), "new content and more");
    // A directory in the target's place: the rename fails, the temporary file goes.
    stdfs::create_directories(dir / "blocked/inside");
    EXPECT_EQ(codeOf(Files::writeAtomic(dir / "blocked", "x")), EISDIR);
    // The two entries are "target" and "blocked"; a temporary file left beside them would make
    // three. The iterator does not descend, so "inside" is not counted.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);
}

// Follows one lock through a guard's scope, then through a handover to a plain descriptor.
TEST(FileLock, HeldUntilTheGuardGoesOrHandedOver) {
    mwtest::TempDir dir;
    const std::string path = dir / "app.lock";
    {
        auto held = FileLock::acquire(path, FileLock::Wait::no);
        ASSERT_TRUE(held) << held.error().message;
        // This attempt comes from the same process, so the lock has to belong to the opened file:
        // a classic fcntl() lock belongs to the process and would be granted again.
        auto second = FileLock::acquire(path, FileLock::Wait::no);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
    }
    auto again = FileLock::acquire(path, FileLock::Wait::no);
    ASSERT_TRUE(again) << "the guard released the lock";
    // release() hands the descriptor over without unlocking, and the lock now lasts as long as
    // handedOver keeps it open.
    UniqueFd handedOver(again->release());
    { FileLock gone = std::move(*again); } // the empty guard releases nothing
    EXPECT_FALSE(FileLock::acquire(path, FileLock::Wait::no)) << "the new owner holds it";
    // Closing the last descriptor of the opened file drops the lock.
    handedOver.reset();
    EXPECT_TRUE(FileLock::acquire(path, FileLock::Wait::no));
    // A lock file that cannot be created must be told apart from a lock held by someone else,
    // which gives EWOULDBLOCK.
    EXPECT_EQ(codeOf(FileLock::acquire(dir / "none/x.lock", FileLock::Wait::no).error()), ENOENT);
}

// A nonzero exit status is a result, while a program that did not start or died from a signal is
// an error.
TEST(Process, ExitStatusOrWhyItDidNotRun) {
    auto ok = Process::run("sh", {"-c", "exit 3"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, 3);
    auto missing = Process::run("/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // The shell sends the signal to itself, so it ends without an exit status.
    auto killed = Process::run("sh", {"-c", "kill -TERM $$"});
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().message.find("signal"), std::string::npos) << killed.error().message;
    // fork() succeeds whether or not the program exists, so the failed start has to be reported
    // back from the child.
    EXPECT_EQ(codeOf(Process::spawnDetached({"/nonexistent/program"})), ENOENT);
}

} // namespace

namespace {

// Letters advance by 7 per byte and shift by one more every 251 bytes, so that a block landing at
// the wrong offset shows up. Byte 0 is 'a', byte 1 is 'h', and byte 251 is (1757 + 1) % 26 = 16,
// which is 'q'.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The padding lies behind size() and is not part of view(), so it is read through data(). Without
// padding the answer is true.
bool paddingIsZero(const Files::Bytes& b) {
    for (std::size_t i = 0; i < b.padding(); ++i)
        if (b.data()[b.size() + i] != '\0') return false;
    return true;
}

} // namespace

// Reads in place, with the zeroed padding a parser may read past the end.
TEST(FilesPadded, WholeFilesOfEverySize) {
    mwtest::TempDir dir;
    // The sizes sit on and on either side of 64 KiB, where an off-by-one in a block-wise read
    // would show, along with an empty file and one of 3 MiB.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{65537}, std::size_t{3 << 20}}) {
        for (std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, padding " + std::to_string(padding));
            const std::string content = pattern(size);
            mwtest::writeFile(dir / "f", content);
            auto bytes = Files::readFilePadded(dir / "f", padding);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->view(), content);
            EXPECT_EQ(bytes->padding(), padding);
            EXPECT_TRUE(paddingIsZero(*bytes));
        }
    }
    const std::pair<std::string, int> failures[] = {{"none", ENOENT}, {"", EISDIR}};
    for (const auto& [name, code] : failures) {
        auto read = Files::readFilePadded(dir / name, 64);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().code, code) << name;
    }
}

// A pipe has no size to read up front: the buffer grows as the writer goes on,
// in pieces of every size.
TEST(FilesPadded, PipeGrowsTheBuffer) {
    const std::string content = pattern(5 * 1024 * 1024 + 123);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The content is far larger than a pipe holds, so writing it from the reading thread would
    // block for good.
    std::thread writer([&] {
        std::size_t at = 0, piece = 1;
        while (at < content.size()) {
            const std::size_t n = std::min(piece, content.size() - at);
            if (write(fds[1], content.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            // The pieces go 1, 4, 13, 40, 121 and so on, wrapping round so that none exceeds
            // 200000 bytes.
            piece = piece * 3 % 200000 + 1;
        }
        // The reader sees the end only when the write end is closed.
        close(fds[1]);
    });
    auto bytes = Files::readPadded(fds[0], 64);
    // Joined before the first ASSERT, because returning from the test with a running thread object
    // would terminate the whole binary.
    writer.join();
    close(fds[0]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), content.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 5 MiB.
    EXPECT_TRUE(bytes->view() == content);
    EXPECT_TRUE(paddingIsZero(*bytes));
}
