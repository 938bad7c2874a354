// SPDX-License-Identifier: MIT
// The POSIX layer on real files: every failure carries its cause, atomic
// replacement leaves nothing behind, and the lock guard holds and lets go.
#include "platform/posix/Descriptor.h"
#include "platform/posix/Files.h"
#include "platform/posix/Process.h"
#include "platform/posix/Signals.h"
#include "support/TestUtil.h"

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mw;
namespace stdfs = std::filesystem;

namespace {

int codeOf(const std::optional<Error>& error) {
    return error ? error->code : 0;
}

TEST(Files, FailuresCarryTheirCause) {
    mwtest::TempDir dir;
    mwtest::writeFile(dir / "file", "bytes");
    stdfs::create_directories(dir / "dir");

    struct Case {
        const char* what;
        int code; // 0: success
        std::optional<Error> error;
    };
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

    const std::pair<std::string, int> reads[] = {{"file", 0}, {"dir", EISDIR}, {"none", ENOENT}};
    for (const auto& [name, code] : reads) {
        auto read = Files::readFile(dir / name);
        EXPECT_EQ(read ? 0 : read.error().code, code) << name;
    }
    EXPECT_EQ(*Files::readFile(dir / "file"), "bytes");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    mwtest::TempDir dir;
    mwtest::writeFile(dir / "target", "old");
    ASSERT_EQ(Files::writeAtomic(dir / "target", "new content", 0600), std::nullopt);
    EXPECT_EQ(mwtest::readFile(dir / "target"), "new content");
    struct stat st {};
    ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(Files::append(dir / "target", " and more"), std::nullopt);
    EXPECT_EQ(mwtest::readFile(dir / "target"), "new content and more");
    // A directory in the target's place: the rename fails, the temporary file goes.
    stdfs::create_directories(dir / "blocked/inside");
    EXPECT_EQ(codeOf(Files::writeAtomic(dir / "blocked", "x")), EISDIR);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);
}

// Bytes in pieces are written whole and in order: more pieces than one
// writev takes, empty ones, and a reader slow enough that writes come back
// short in the middle of a piece.
TEST(Files, PiecesAreWrittenWholeAndInOrder) {
    std::vector<std::string> texts;
    std::string whole;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(i % 7 == 0 ? ""
                                   : std::string(static_cast<std::size_t>(i % 300),
                                                 static_cast<char>('a' + i % 26)));
        whole += texts.back();
    }
    texts.push_back(std::string(200000, 'z')); // past a pipe's buffer
    whole += texts.back();
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());

    mwtest::TempDir dir;
    ASSERT_EQ(Files::writeAtomic(dir / "target", pieces, 0600), std::nullopt);
    EXPECT_EQ(mwtest::readFile(dir / "target"), whole);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string read;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            read.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    EXPECT_EQ(Files::writeAll(fds[1], pieces), std::nullopt);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(read, whole);
}

// Anything can stand where a data file should be: only a regular file is
// read or appended to, never through a final link, never waiting, and read
// never beyond the limit.
TEST(Files, DataFileReadAndAppendTakeOnlyARegularFileUpToTheLimit) {
    mwtest::TempDir dir;
    const std::string full(Files::kDataFileLimit, 'x');
    mwtest::writeFile(dir / "plain", "{}");
    mwtest::writeFile(dir / "full", full);
    mwtest::writeFile(dir / "over", full + "x");
    std::ofstream(dir / "sparse").close();
    stdfs::resize_file(dir / "sparse", 50 << 20);       // 50 MB of nothing
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0); // nobody ever writes to it
    ASSERT_EQ(mkfifo((dir / "fifo-in").c_str(), 0600), 0);
    stdfs::create_symlink(dir / "plain", dir / "link");
    stdfs::create_symlink("/dev/zero", dir / "zero");
    stdfs::create_symlink("/dev/null", dir / "null");
    stdfs::create_directories(dir / "dir");

    struct Case {
        const char* what;
        std::string path;
        int readCode;   // 0: read in full
        int appendCode; // 0: appended
    };
    const Case cases[] = {
        {"a small file", dir / "plain", 0, 0},
        {"a file at the limit", dir / "full", 0, 0},
        {"a byte over the limit", dir / "over", EFBIG, 0},
        {"a large sparse file", dir / "sparse", EFBIG, 0},
        {"a FIFO without a writer or reader", dir / "fifo", EINVAL, ENXIO},
        {"a device", "/dev/zero", EINVAL, EINVAL},
        {"a directory", dir / "dir", EINVAL, EISDIR},
        {"a link to a file", dir / "link", ELOOP, ELOOP},
        {"a link to a device", dir / "zero", ELOOP, ELOOP},
        {"a link to the null device", dir / "null", ELOOP, ELOOP},
        {"nothing", dir / "none", ENOENT, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = Files::readDataFile(c.path, 64);
        EXPECT_EQ(read ? 0 : read.error().code, c.readCode);
        if (read) {
            EXPECT_TRUE(read->view() == mwtest::readFile(c.path));
        } else {
            EXPECT_FALSE(read.error().message.empty());
        }
        if (c.path == dir / "full" || c.path == dir / "over") continue; // spare 16 MB more
        const std::string before = c.appendCode == 0 ? mwtest::readFile(c.path) : "";
        auto appended = Files::append(c.path, "line\n");
        EXPECT_EQ(appended ? appended->code : 0, c.appendCode);
        if (c.appendCode == 0 && c.path != dir / "sparse") {
            EXPECT_EQ(mwtest::readFile(c.path), before + "line\n");
        }
    }
    EXPECT_EQ(mwtest::readFile(dir / "plain"), "{}line\n") << "nothing went through the link";

    // A FIFO with a reader: appending would wait for room or write into it.
    const int reader = ::open((dir / "fifo-in").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto appended = Files::append(dir / "fifo-in", "line\n");
    EXPECT_EQ(appended ? appended->code : 0, EINVAL);
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    ::close(reader);
}

// A new version shows in the stamp: another inode (atomic replacement),
// size or modification time. A version read within a second of its
// modification is read once more: a rewrite in the same tick of a coarse
// file clock keeps size and time.
TEST(Files, ChangeCheckSeesEveryNewVersion) {
    mwtest::TempDir dir;
    const std::string path = dir / "status.json";
    const std::int64_t past = (std::int64_t(std::time(nullptr)) - 10) * 1'000'000'000 + 123456789;
    auto setModified = [](const std::string& p, std::int64_t ns) {
        const timespec t{ns / 1'000'000'000, ns % 1'000'000'000};
        const timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    // Each step changes the file (or not), then asks; a read follows each answer.
    struct Step {
        const char* what;
        std::function<void()> change;
        bool changed;
    };
    std::int64_t fresh = 0;
    const Step steps[] = {
        {"nothing read yet, no file", [] {}, true},
        {"still no file", [] {}, false},
        {"made",
         [&] {
             mwtest::writeFile(path, "aaaa");
             setModified(path, past);
         },
         true},
        {"untouched", [] {}, false},
        {"replaced with the same size and time",
         [&] {
             ASSERT_EQ(Files::writeAtomic(path, "bbbb"), std::nullopt);
             setModified(path, past);
         },
         true},
        {"rewritten in place with another size",
         [&] {
             mwtest::writeFile(path, "ccccc");
             setModified(path, past);
         },
         true},
        {"rewritten in place, same size, another time",
         [&] {
             mwtest::writeFile(path, "ddddd");
             setModified(path, past + 1);
         },
         true},
        {"modified just now",
         [&] {
             mwtest::writeFile(path, "eeeee");
             fresh = Files::fileStamp(path, false)->modifiedNs;
         },
         true},
        {"rewritten in the same tick: same size and time",
         [&] {
             mwtest::writeFile(path, "fffff");
             setModified(path, fresh);
         },
         true},
        {"a second later", [&] { setModified(path, past + 2); }, true},
        {"untouched again", [] {}, false},
        {"removed", [&] { stdfs::remove(path); }, true},
    };
    Files::ChangeCheck check(/*followLinks=*/false);
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(check.changed(path), step.changed) << step.what;
        check.noteRead();
    }

    // A link is judged by itself, or by what it points at when asked.
    mwtest::writeFile(dir / "target", "x");
    setModified(dir / "target", past);
    stdfs::create_symlink(dir / "target", dir / "link");
    setModified(dir / "link", past);
    Files::ChangeCheck own(false), followed(true);
    for (Files::ChangeCheck* c : {&own, &followed}) {
        EXPECT_TRUE(c->changed(dir / "link"));
        c->noteRead();
    }
    ASSERT_EQ(Files::writeAtomic(dir / "target", "y"), std::nullopt);
    setModified(dir / "target", past);
    EXPECT_FALSE(own.changed(dir / "link"));
    EXPECT_TRUE(followed.changed(dir / "link"));
}

// Regular files only, never waiting on anything else; the stamp of what was
// read, which tells it from any later version.
TEST(Files, ReadRegularReadsOnlyRegularFilesAndStampsTheVersion) {
    mwtest::TempDir dir;
    mwtest::writeFile(dir / "file", "bytes");
    ::chmod((dir / "file").c_str(), 0640);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    stdfs::create_directories(dir / "dir");
    stdfs::create_symlink("file", dir / "link");

    const std::pair<std::string, std::string> refused[] = {
        {"pipe", "not a regular file"},
        {"dir", Error::system(EISDIR).message},
        {"none", Error::system(ENOENT).message},
    };
    for (const auto& [name, message] : refused) {
        auto read = Files::readRegular(dir / name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().message, message) << name;
    }
    EXPECT_EQ(Files::readRegular("/dev/zero").error().message, "not a regular file");

    auto read = Files::readRegular(dir / "link");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->bytes, "bytes");
    EXPECT_EQ(read->mode, 0640u);
    EXPECT_EQ(*Files::fileStamp(dir / "file", true), read->stamp);
    // Written again with as many bytes, and replaced by a copy: both are
    // other versions, whatever the clock's grain.
    timespec later[2] = {{0, UTIME_OMIT}, {read->stamp.modifiedNs / 1'000'000'000 + 1, 0}};
    mwtest::writeFile(dir / "file", "BYTES");
    ::utimensat(AT_FDCWD, (dir / "file").c_str(), later, 0);
    EXPECT_FALSE(*Files::fileStamp(dir / "file", true) == read->stamp);
    const Files::FileStamp rewritten = *Files::fileStamp(dir / "file", true);
    stdfs::copy_file(dir / "file", dir / "copy");
    ::utimensat(AT_FDCWD, (dir / "copy").c_str(), later, 0);
    stdfs::rename(dir / "copy", dir / "file");
    EXPECT_FALSE(*Files::fileStamp(dir / "file", true) == rewritten);
}

// The new content goes in place only over the version it was built on;
// whatever else is there stays, and nothing is left beside it.
TEST(Files, ReplacementCommitsOnlyOverTheExpectedVersion) {
    mwtest::TempDir dir;
    const std::string path = dir / "settings";
    auto entries = [&dir] {
        return std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator());
    };

    // Where there is none yet.
    auto first = Files::Replacement::prepare(path, "first", 0600);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->commitOver(std::nullopt), std::nullopt);
    EXPECT_EQ(mwtest::readFile(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto late = Files::Replacement::prepare(path, "late", 0600);
    EXPECT_EQ(codeOf(late->commitOver(std::nullopt)), EAGAIN);

    // Over the version read, and over nothing else.
    const Files::FileStamp read = Files::readRegular(path)->stamp;
    auto next = Files::Replacement::prepare(path, "second", 0644);
    ASSERT_EQ(next->commitOver(read), std::nullopt);
    EXPECT_EQ(mwtest::readFile(path), "second");
    EXPECT_EQ(codeOf(next->commit()), ENOENT) << "committed once";

    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"written in place", [&] { mwtest::writeFile(path, "theirs, longer"); }},
        {"replaced",
         [&] {
             mwtest::writeFile(dir / "theirs", "theirs");
             stdfs::rename(dir / "theirs", path);
         }},
        {"removed", [&] { stdfs::remove(path); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        mwtest::writeFile(path, "second");
        auto ours = Files::Replacement::prepare(path, "ours", 0644);
        ASSERT_TRUE(ours);
        const Files::FileStamp before = Files::readRegular(path)->stamp;
        change.make();
        const bool there = stdfs::exists(path);
        const std::string theirs = there ? mwtest::readFile(path) : "";
        EXPECT_EQ(codeOf(ours->commitOver(before)), EAGAIN);
        EXPECT_EQ(stdfs::exists(path), there);
        if (there) {
            EXPECT_EQ(mwtest::readFile(path), theirs);
        }
    }
    EXPECT_EQ(entries(), 1) << "no temporary file left";
}

TEST(FileLock, HeldUntilTheGuardGoesOrHandedOver) {
    mwtest::TempDir dir;
    const std::string path = dir / "app.lock";
    {
        auto held = FileLock::acquire(path, FileLock::Wait::no);
        ASSERT_TRUE(held) << held.error().message;
        auto second = FileLock::acquire(path, FileLock::Wait::no);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
    }
    auto again = FileLock::acquire(path, FileLock::Wait::no);
    ASSERT_TRUE(again) << "the guard released the lock";
    UniqueFd handedOver(again->release());
    { FileLock gone = std::move(*again); } // the empty guard releases nothing
    EXPECT_FALSE(FileLock::acquire(path, FileLock::Wait::no)) << "the new owner holds it";
    handedOver.reset();
    EXPECT_TRUE(FileLock::acquire(path, FileLock::Wait::no));
    EXPECT_EQ(codeOf(FileLock::acquire(dir / "none/x.lock", FileLock::Wait::no).error()), ENOENT);
}

// Whatever stands at a lock file's place that is not a regular file (a link,
// never followed; a FIFO; a socket) is replaced by a new regular file and the
// lock taken on it, so a second taker finds it held; the link's target is
// neither made nor touched. A directory cannot be replaced: that fails with
// its cause, and it stays.
TEST(FileLock, ALinkOrOddFileInItsPlaceIsReplacedAndTheLockTaken) {
    mwtest::TempDir dir;
    const std::string path = dir / "app.lock";
    const std::string target = dir / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> place;
    };
    const Case cases[] = {
        {"a dangling link", [&] { stdfs::create_symlink(dir / "gone", path); }},
        {"a link to a file",
         [&] {
             mwtest::writeFile(target, "the user's");
             stdfs::create_symlink(target, path);
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a socket",
         [&] {
             ASSERT_EQ(
                 mwtest::run({"python3", "-c",
                              "import socket; socket.socket(socket.AF_UNIX).bind('" + path + "')"})
                     .status,
                 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool timed : {false, true}) {
            stdfs::remove(path);
            c.place();
            auto held = timed ? FileLock::acquire(path, std::chrono::milliseconds(100))
                              : FileLock::acquire(path, FileLock::Wait::no);
            ASSERT_TRUE(held) << held.error().message;
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(codeOf(FileLock::acquire(path, FileLock::Wait::no).error()), EWOULDBLOCK);
        }
        EXPECT_FALSE(stdfs::exists(dir / "gone"));
        if (stdfs::exists(target)) {
            EXPECT_EQ(mwtest::readFile(target), "the user's");
        }
    }
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), {}), 2)
        << "the lock and the link's target, no temporary file";

    stdfs::remove(path);
    stdfs::create_directory(path);
    EXPECT_EQ(codeOf(FileLock::acquire(path, FileLock::Wait::no).error()), EISDIR);
    EXPECT_TRUE(stdfs::is_directory(path));
}

// Takers that find a link in the lock's place at the same moment each replace
// it, and a rename may take away the file another has just locked: still,
// of takers that try together, exactly one holds the lock.
TEST(FileLock, TakersThatReplaceAtOnceNeverBothHoldIt) {
    mwtest::TempDir dir;
    const std::string path = dir / "status.lock";
    constexpr int kTakers = 8;
    for (int round = 0; round < 40; ++round) {
        stdfs::remove(path);
        stdfs::create_symlink(dir / "gone", path);
        std::barrier go(kTakers), tried(kTakers);
        std::atomic<int> holders{0};
        std::vector<std::thread> takers;
        for (int t = 0; t < kTakers; ++t)
            takers.emplace_back([&] {
                go.arrive_and_wait();
                auto lock = FileLock::acquire(path, FileLock::Wait::no);
                if (lock) ++holders;
                tried.arrive_and_wait(); // all have tried while the holder holds
            });
        for (auto& t : takers)
            t.join();
        ASSERT_EQ(holders.load(), 1) << "round " << round;
    }
}

TEST(Process, ExitStatusOrWhyItDidNotRun) {
    auto ok = Process::run("sh", {"-c", "exit 3"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, 3);
    auto missing = Process::run("/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    auto killed = Process::run("sh", {"-c", "kill -TERM $$"});
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().message.find("signal"), std::string::npos) << killed.error().message;
    EXPECT_EQ(codeOf(Process::spawnDetached({"/nonexistent/program"})), ENOENT);
}

} // namespace

namespace {

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

bool paddingIsZero(const Files::Bytes& b) {
    for (std::size_t i = 0; i < b.padding(); ++i)
        if (b.data()[b.size() + i] != '\0') return false;
    return true;
}

} // namespace

// Reads in place, with the zeroed padding a parser may read past the end.
TEST(FilesPadded, WholeFilesOfEverySize) {
    mwtest::TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{65537}, std::size_t{3 << 20}}) {
        for (std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, padding " + std::to_string(padding));
            const std::string content = pattern(size);
            mwtest::writeFile(dir / "f", content);
            auto bytes = Files::readDataFile(dir / "f", padding);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->view(), content);
            EXPECT_EQ(bytes->padding(), padding);
            EXPECT_TRUE(paddingIsZero(*bytes));
        }
    }
    const std::pair<std::string, int> failures[] = {{"none", ENOENT}, {"", EINVAL}};
    for (const auto& [name, code] : failures) {
        auto read = Files::readDataFile(dir / name, 64);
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
    std::thread writer([&] {
        std::size_t at = 0, piece = 1;
        while (at < content.size()) {
            const std::size_t n = std::min(piece, content.size() - at);
            if (write(fds[1], content.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            piece = piece * 3 % 200000 + 1;
        }
        close(fds[1]);
    });
    auto bytes = Files::readPadded(fds[0], 64);
    writer.join();
    close(fds[0]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), content.size());
    EXPECT_TRUE(bytes->view() == content);
    EXPECT_TRUE(paddingIsZero(*bytes));

    // With a limit, reading stops past it: a stream has no end to wait for.
    std::signal(SIGPIPE, SIG_IGN); // the writer learns of the reader's end from EPIPE
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread endless([&] {
        while (write(fds[1], content.data(), 65536) > 0) {
        }
    });
    auto limited = Files::readPadded(fds[0], 64, 1 << 20);
    close(fds[0]); // the writer's next write fails
    endless.join();
    close(fds[1]);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, EFBIG);
}

// The temporary files writeAtomic leaves when killed before its rename go,
// once old enough; nothing else does.
TEST(FilesData, StaleTemporariesOfOneTargetGo) {
    mwtest::TempDir dir;
    const std::string target = dir / "status.json";
    mwtest::writeFile(target, "{}");
    struct Entry {
        const char* name;
        int ageSeconds;
        enum { file, directory, link } kind;
        bool stays;
    };
    const Entry entries[] = {
        {".status.json.a1B2c3", 61, Entry::file, false},
        {".status.json.zzzzzz", 3600, Entry::file, false},
        {".status.json.young1", 5, Entry::file, true},
        {".status.json.toolong", 3600, Entry::file, true},
        {".status.json.short", 3600, Entry::file, true},
        {".other.json.a1B2c3", 3600, Entry::file, true},
        {"status.json.a1B2c3", 3600, Entry::file, true},
        {".status.json.dir123", 3600, Entry::directory, true},
        {".status.json.link12", 3600, Entry::link, true},
    };
    mwtest::TempDir elsewhere;
    mwtest::writeFile(elsewhere / "kept", "x");
    for (const Entry& e : entries) {
        const std::string path = dir / e.name;
        if (e.kind == Entry::file) mwtest::writeFile(path, "partial");
        if (e.kind == Entry::directory) stdfs::create_directories(path);
        if (e.kind == Entry::link) stdfs::create_symlink(elsewhere / "kept", path);
        mwtest::setAge(path, e.ageSeconds);
    }
    Files::removeStaleTemporaries(target, 60);
    for (const Entry& e : entries)
        EXPECT_EQ(stdfs::exists(stdfs::symlink_status(dir / e.name)), e.stays) << e.name;
    EXPECT_EQ(mwtest::readFile(target), "{}");
    EXPECT_TRUE(mwtest::fileExists(elsewhere / "kept"));
    Files::removeStaleTemporaries(dir / "none/status.json", 60); // no directory: nothing to do
}

TEST(FilesData, PrivateDirectoriesAndFiles) {
    mwtest::TempDir dir;
    const mode_t umaskBefore = ::umask(022);
    EXPECT_EQ(Files::makeDirectories(dir / "parent/data", 0700), std::nullopt);
    stdfs::create_directories(dir / "existing");
    ::chmod((dir / "existing").c_str(), 0755);
    EXPECT_EQ(Files::makeDirectories(dir / "existing", 0700), std::nullopt);
    auto lock = FileLock::acquire(dir / "parent/data/x.lock", FileLock::Wait::no);
    ASSERT_TRUE(lock);
    ::umask(umaskBefore);
    EXPECT_EQ(mwtest::modeOf(dir / "parent/data"), 0700u);
    EXPECT_EQ(mwtest::modeOf(dir / "parent"), 0755u);
    EXPECT_EQ(mwtest::modeOf(dir / "existing"), 0755u) << "a directory that exists keeps its mode";
    EXPECT_EQ(mwtest::modeOf(dir / "parent/data/x.lock"), 0600u);

    // A lock file is never taken through a link: the link is replaced (see
    // ALinkOrOddFileInItsPlaceIsReplacedAndTheLockTaken), its target left alone.
    mwtest::writeFile(dir / "target", "");
    ::chmod((dir / "target").c_str(), 0644);
    stdfs::create_symlink(dir / "target", dir / "link.lock");
    auto linked = FileLock::acquire(dir / "link.lock", FileLock::Wait::no);
    ASSERT_TRUE(linked);
    EXPECT_FALSE(stdfs::is_symlink(dir / "link.lock"));
    EXPECT_EQ(mwtest::modeOf(dir / "link.lock"), 0600u);
    EXPECT_EQ(mwtest::modeOf(dir / "target"), 0644u);
}

// A wait with a limit: at once when free, up to the limit while held (also in
// a thread that blocks the signal the wait is interrupted with), and as soon
// as the holder lets go.
TEST(FileLock, WaitsAtMostTheLimit) {
    using namespace std::chrono;
    mwtest::TempDir dir;
    const std::string path = dir / "status.lock";
    {
        auto free = FileLock::acquire(path, milliseconds(100));
        ASSERT_TRUE(free) << free.error().message;
    }
    auto held = FileLock::acquire(path, FileLock::Wait::no);
    ASSERT_TRUE(held);
    for (bool blockAlarm : {false, true}) {
        SCOPED_TRACE(blockAlarm ? "SIGALRM blocked" : "SIGALRM as it comes");
        std::thread waiter([&] {
            if (blockAlarm) {
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            }
            auto late = FileLock::acquire(path, milliseconds(200));
            ASSERT_FALSE(late);
            EXPECT_EQ(late.error().code, EWOULDBLOCK);
        });
        waiter.join();
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(100));
        FileLock gone = std::move(*held);
    });
    auto after = FileLock::acquire(path, seconds(60));
    releaser.join();
    EXPECT_TRUE(after) << "taken once the holder let go";
}

// A termination request sent inside the guarded step waits for its end, then
// ends the process as it would have.
TEST(DeferTermination, SignalWaitsForTheEndOfTheStep) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            {
                DeferTermination deferred;
                ::kill(getpid(), signal);
                (void)!::write(fds[1], "step done", 9);
            }
            (void)!::write(fds[1], ", and after", 11);
            _exit(0);
        }
        ::close(fds[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        char buf[64] = {};
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ::close(fds[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "step done");
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
    }
}
