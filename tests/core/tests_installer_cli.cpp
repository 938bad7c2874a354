// SPDX-License-Identifier: MIT
// The install and uninstall commands, run as real child processes of the
// built executable under a temporary HOME, with a recording `systemctl`
// first on PATH; and the whole road with the real Claude Code agent.
#include "agent/AgentRun.h"
#include "core/Installer.h"
#include "core/Status.h"
#include "support/SettingsWriter.h"
#include "support/TestUtil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using Json = mw::Installer::Json;
namespace stdfs = std::filesystem;

namespace {

// Splits at newlines and drops the terminators: "a\n\nb\n" gives "a", "" and "b", and an empty
// text gives an empty list. Blank output lines therefore have to appear as "" in the expected
// lists, while the final newline adds no entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Loads an expected or starting settings file and puts the hook command where the placeholder
// stands. Callers pass an empty command for files that describe a state without our own command in
// it.
std::string fixture(const std::string& name, const std::string& hookCommand) {
    std::string text = mwtest::readFile(mwtest::dataDir() + "/installer/" + name);
    // The placeholder sits inside a JSON string, so the command has to be escaped as JSON first.
    // Dumping a"b gives "a\"b" with its outer quotes; stripping the first and last character
    // leaves a\"b, ready to be pasted between the quotes already in the file.
    const std::string quoted = Json(hookCommand).dump();
    const std::string inner = quoted.substr(1, quoted.size() - 2);
    // The search starts from the beginning after each replacement, so the command passed in must
    // not contain the placeholder itself. The 6 in the replacement is the placeholder's length.
    for (size_t at; (at = text.find("@HOOK@")) != std::string::npos;)
        text.replace(at, 6, inner);
    return text;
}

// Returns the permission bits together with setuid, setgid and sticky, without the file type. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failed stat the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A HOME, a copy of the executable placed where the test wants it, and a
// `systemctl` stand-in that records each call's arguments, one line per call.
class Sandbox {
  public:
    explicit Sandbox(const std::string& homeName = "home") {
        home_ = root_ / homeName;
        stdfs::create_directories(home_);
        stdfs::create_directories(root_ / "bin");
        stdfs::create_directories(root_ / "work");
        const std::string stand = root_ / "bin/systemctl";
        // The script appends its arguments to a log named by an environment variable that run()
        // sets. "$*" joins them with spaces, which is why the expected calls are written as single
        // strings.
        mwtest::writeFile(stand,
                          "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$MW_TEST_SYSTEMCTL_LOG\"\n");
        ::chmod(stand.c_str(), 0755);
        // Done last because stage() hands back the path that run() uses when no other executable
        // is named.
        exe_ = stage("bin");
    }
    // Copies the built executable to root/<dir>/mothwatch, with a stand-in
    // application module beside it.
    std::string stage(const std::string& dir) {
        const std::string to = root_ / (dir + "/mothwatch");
        stdfs::create_directories(root_ / dir);
        stdfs::copy_file(mwtest::mothwatchExe(), to, stdfs::copy_options::overwrite_existing);
        // The module's text names the directory it was staged in, so a test can read the installed
        // module and tell which one was picked up: "module from bin" came from root/bin.
        mwtest::writeFile(root_ / (dir + "/mothwatch-hud.so"), "module from " + dir);
        return to;
    }
    // Runs one command of the executable as a child and waits for its result. Without further
    // arguments it starts the staged executable from root/work; passing copy() as `exe` reproduces
    // a user running the installed program.
    mwtest::ProcessResult run(const std::string& command, const std::string& exe = "",
                              const std::string& cwd = "") {
        mwtest::RunOptions o;
        o.env["HOME"] = home_;
        // The sandbox's bin comes first so that its systemctl is found before a real one, while
        // the rest of PATH stays available for setpriv and the tools the scripts need.
        o.env["PATH"] = (root_ / "bin") + ":" + std::getenv("PATH");
        o.env["MW_TEST_SYSTEMCTL_LOG"] = root_ / "systemctl.log";
        // The default working directory is neither the home nor the executable's directory. That
        // keeps it a distinct place in the search for a done sound, which starts with the working
        // directory.
        o.cwd = cwd.empty() ? root_ / "work" : cwd;
        // Empty unless runAsNobody() was called; otherwise the whole command line is handed to
        // setpriv, which changes the user and then executes the rest.
        std::vector<std::string> argv = prefix_;
        argv.push_back(exe.empty() ? exe_ : exe);
        argv.push_back(command);
        return mwtest::run(argv, o);
    }
    // From now on the commands run as "nobody" (uid 65534), who owns the home
    // and everything in it.
    void runAsNobody() {
        ::chmod(root_.path().c_str(), 0755);
        // Ownership is given to what exists at this moment, so files have to be written before
        // this call. The iterator does not yield the home directory itself, hence the separate
        // call after the loop, and lchown changes a link rather than the file it points to.
        for (const auto& entry : stdfs::recursive_directory_iterator(home_))
            ::lchown(entry.path().c_str(), 65534, 65534);
        ::lchown(home_.c_str(), 65534, 65534);
        // The "--" ends setpriv's own options, so what run() appends is taken as the program and
        // its arguments. The supplementary groups are cleared too, as one of them could still
        // grant access that the test means to deny.
        prefix_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // The calls recorded since the last look.
    std::vector<std::string> calls() {
        // The log is deleted after reading, so a later look shows just the calls made since. Tests
        // also call this and ignore the result, to discard the calls of a preparatory install
        // before checking the next command.
        const std::string log = root_ / "systemctl.log";
        auto out = lines(mwtest::readFile(log));
        std::remove(log.c_str());
        return out;
    }
    const std::string& home() const { return home_; }
    std::string at(const std::string& rel) const { return home_ + "/" + rel; }
    std::string root(const std::string& rel) const { return root_ / rel; }
    const std::string& exe() const { return exe_; }
    // The paths below are spelled out here by hand instead of being asked from the installer, so a
    // change of location in the program makes the tests fail.
    std::string settings() const { return at(".claude/settings.json"); }
    std::string copy() const { return at(".mothwatch/mothwatch"); }
    std::string unit() const { return at(".config/systemd/user/app.mothwatch.service"); }
    // The unit an older prototype left behind. Both install and uninstall are expected to disable
    // and delete it when it is there.
    std::string legacyUnit() const { return at(".config/systemd/user/com.glowtab.pill.service"); }

  private:
    // Declared before the strings because the constructor derives them from it, and destroyed
    // after them. Everything a sandbox creates lies under this directory.
    mwtest::TempDir root_;
    std::string home_;
    std::string exe_;
    std::vector<std::string> prefix_;
};

// The lines that end every successful install. What comes before them varies: the copy, and
// depending on the case the done sound, the backup or the prototype. The "" entries are the blank
// line in the output.
std::vector<std::string> installTail(const Sandbox& s) {
    return {"✓ Added Mothwatch hooks to " + s.settings(),
            "✓ Mothwatch is running and will start at login", "",
            "Start a new Claude Code session to pick up the hooks.",
            "Try it now:  " + s.copy() + " demo"};
}

// Order matters here: the old service is stopped first, the manager then reloads its unit files,
// and the unit is enabled and started from what was just read. The disable call is expected on a
// fresh home as well.
const std::vector<std::string> kStartCalls = {"--user disable --now app.mothwatch.service",
                                              "--user daemon-reload",
                                              "--user enable --now app.mothwatch.service"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(InstallCommand, FreshHomeGetsCopyModuleHooksAndUnit) {
    Sandbox s;
    auto r = s.run("install");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), concat({"✓ Installed " + s.copy()}, installTail(s)));
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(mwtest::readFile(s.copy()), mwtest::readFile(mwtest::mothwatchExe()));
    // All three execute bits must be set, for owner, group and others; comparing with 0111 rather
    // than testing for non-zero catches a copy that only its owner could run.
    EXPECT_EQ(modeOf(s.copy()) & 0111, 0111u);
    EXPECT_EQ(mwtest::readFile(s.at(".mothwatch/mothwatch-hud.so")), "module from bin");
    const std::string command = mw::Installer::hookCommand(s.copy());
    EXPECT_EQ(mwtest::readFile(s.settings()), fixture("fresh/connected.json", command));
    // There were no settings before, so there is nothing to back up, and the output above has no
    // backup line either.
    EXPECT_FALSE(mwtest::fileExists(s.at(".claude/settings.json.hud-backup")));

    // The unit starts exactly one program, the installed copy, with no arguments.
    const auto unit = lines(mwtest::readFile(s.unit()));
    // Collecting every line that begins with "Exec" also catches ExecStartPre=, ExecStop= and the
    // like, so the comparison below proves there is a single command. The colon in the expected
    // value turns off variable expansion in systemd.
    std::vector<std::string> execs;
    for (const auto& l : unit)
        if (l.rfind("Exec", 0) == 0) execs.push_back(l);
    EXPECT_EQ(execs, std::vector<std::string>{"ExecStart=:\"" + s.copy() + "\""});
    for (const char* line :
         {"[Install]", "WantedBy=graphical-session.target", "PartOf=graphical-session.target"})
        EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << line;
    EXPECT_EQ(s.calls(), kStartCalls);
}

TEST(InstallCommand, SecondRunFromTheCopyChangesNothingButTheBackup) {
    Sandbox s;
    // The placeholder is filled with nothing here, since the starting file describes what the user
    // had before our hooks were added.
    const std::string original = fixture("user-entries/before.json", "");
    mwtest::writeFile(s.settings(), original);
    auto first = s.run("install");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(lines(first.out),
              concat({"✓ Installed " + s.copy(),
                      "✓ Backed up settings to " + s.at(".claude/settings.json.hud-backup")},
                     installTail(s)));
    const std::string installed = mwtest::readFile(s.settings());
    EXPECT_EQ(installed,
              fixture("user-entries/connected.json", mw::Installer::hookCommand(s.copy())));
    EXPECT_EQ(mwtest::readFile(s.at(".claude/settings.json.hud-backup")), original);
    // Throws away the first run's calls, so the check at the end sees those of the second run
    // alone.
    s.calls();

    // The inode number identifies the file itself. Comparing contents would not do, because a
    // fresh copy of the same executable has the same bytes.
    struct stat before {};
    ::stat(s.copy().c_str(), &before);
    auto second = s.run("install", s.copy());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(lines(second.out),
              concat({"✓ Installed " + s.copy(),
                      "✓ Backed up settings to " + s.at(".claude/settings.json.hud-backup")},
                     installTail(s)));
    struct stat after {};
    ::stat(s.copy().c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "running from the copy copies nothing";
    EXPECT_EQ(mwtest::readFile(s.settings()), installed) << "one entry per event, not two";
    // The second install backs up what it finds, which by then already has our hooks in it. The
    // user's original is therefore no longer in this backup after two installs, unlike the one
    // `connect` makes, which keeps its first version.
    EXPECT_EQ(mwtest::readFile(s.at(".claude/settings.json.hud-backup")), installed)
        << "the install backup is made afresh";
    EXPECT_EQ(s.calls(), kStartCalls);
}

// With HOME reached through a link, the running copy's resolved path differs
// from the copy's name: it is still recognised, not deleted and re-copied.
TEST(InstallCommand, RunningFromTheCopyThroughALinkedHome) {
    Sandbox s;
    stdfs::rename(s.home(), s.root("real-home"));
    // The target is relative and resolves from the directory holding the link, which is the
    // sandbox root where the real home was just moved. HOME stays the same string, so the paths
    // from s.copy() and s.settings() now go through the link.
    stdfs::create_directory_symlink("real-home", s.home());
    ASSERT_EQ(s.run("install").status, 0);
    struct stat before {};
    ASSERT_EQ(::stat(s.copy().c_str(), &before), 0);

    auto r = s.run("install", s.copy());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).front(), "✓ Installed " + s.copy());
    struct stat after {};
    ASSERT_EQ(::stat(s.copy().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Besides the inode, the contents are compared, because copying a file onto itself could keep
    // the inode and still leave it truncated.
    EXPECT_EQ(mwtest::readFile(s.copy()), mwtest::readFile(mwtest::mothwatchExe()));
}

// The backup is a side step: when it cannot be made, no line claims it was,
// and the install goes on.
TEST(InstallCommand, FailedBackupIsNotReported) {
    Sandbox s;
    // Some settings have to exist, otherwise no backup would be tried and the missing line would
    // prove nothing.
    mwtest::writeFile(s.settings(), "{}");
    // A directory with something in it blocks the backup's path: neither a rename over it nor a
    // plain removal can clear the way, even for root.
    stdfs::create_directories(s.at(".claude/settings.json.hud-backup/in-the-way"));
    auto r = s.run("install");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), concat({"✓ Installed " + s.copy()}, installTail(s)));
}

TEST(InstallCommand, DoneSoundComesFromTheFirstOfSixPlaces) {
    // The executable sits in root/t1/t2/t3/t4/t5/bin: bin and its four nearest
    // ancestors (t5..t2) are searched after the working directory; t1 is not.
    struct Case {
        const char* name;
        std::vector<std::string> sounds; // directories under root holding a done.mp3
        bool fromCopy;                   // run the installed copy itself
        std::string expected;            // installed sound afterwards
        bool line;
    };
    // With the default working directory the search order is work, bin, t5, t4, t3, t2. In the
    // second case both bin and t3 hold a sound and bin wins; t1/t2 is the last place that counts,
    // and t1 would be a seventh.
    const std::vector<Case> cases = {
        {"working directory first", {"work", "t1/t2/t3/t4/t5/bin"}, false, "work", true},
        {"beside the executable",
         {"t1/t2/t3/t4/t5/bin", "t1/t2/t3"},
         false,
         "t1/t2/t3/t4/t5/bin",
         true},
        {"fourth ancestor", {"t1/t2"}, false, "t1/t2", true},
        {"fifth ancestor is too far", {"t1"}, false, "previous", false},
        {"none", {}, false, "previous", false},
        {"the installed sound itself", {}, true, "previous", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        const std::string exe = s.stage("t1/t2/t3/t4/t5/bin");
        // Stands for the sound of an earlier install. It must survive when the search finds
        // nothing, so "previous" means that no sound was installed.
        mwtest::writeFile(s.at(".mothwatch/done.mp3"), "previous");
        // Each sound file contains the name of its own directory, so reading the installed one
        // afterwards tells where it came from.
        for (const auto& dir : c.sounds)
            mwtest::writeFile(s.root(dir + "/done.mp3"), dir);
        // The copy has to exist before it can be run. This first install finds no sound in its six
        // places, so "previous" is still there when the copy runs and meets it beside itself.
        if (c.fromCopy) {
            ASSERT_EQ(s.run("install", exe).status, 0);
        }
        auto r = s.run("install", c.fromCopy ? s.copy() : exe);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines(r.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0], "✓ Installed " + s.copy());
        // Compares two truths, so it fails both when the line is missing and when it appears
        // without reason. When no sound is installed, the second line is one of the later steps'
        // lines, and the failure message shows it.
        EXPECT_EQ(out[1] == "✓ Installed your done sound", c.line) << out[1];
        EXPECT_EQ(mwtest::readFile(s.at(".mothwatch/done.mp3")), c.expected);
    }
}

TEST(InstallCommand, CopyFailureStopsBeforeTheSettings) {
    Sandbox s;
    // A non-empty directory takes the place where the program file should go, which makes the copy
    // fail for root as well as for an ordinary user.
    stdfs::create_directories(s.at(".mothwatch/mothwatch/in-the-way"));
    auto r = s.run("install");
    // This failure is told by the printed line alone: install still ends with status 0. Settings
    // that cannot be edited, tested further down, end it with status 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✗ Couldn't copy the app to " + s.copy() + ": Is a directory\n");
    // The whole directory is checked, not just the file, since creating it would already be a step
    // past the failed copy.
    EXPECT_FALSE(mwtest::fileExists(s.at(".claude")));
    EXPECT_FALSE(mwtest::fileExists(s.unit()));
    EXPECT_TRUE(s.calls().empty());
}

TEST(InstallCommand, WriteFailureStopsBeforeTheUnit) {
    Sandbox s;
    // A link into a directory that does not exist: reads as no settings, and
    // the write through the link fails.
    stdfs::create_directories(s.at(".claude"));
    // Seen from .claude the link points to gone/settings.json in the home, and gone is never
    // created. Following the link to create the file then fails with the "No such file or
    // directory" expected below.
    stdfs::create_symlink("../gone/settings.json", s.settings());
    auto r = s.run("install");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"✓ Installed " + s.copy(),
                                                      "✗ Couldn't write " + s.settings() +
                                                          ": No such file or directory"}));
    // The user's link must remain a link; replacing it with a regular file would make the write
    // succeed but cut the settings off from where the user keeps them.
    EXPECT_TRUE(stdfs::is_symlink(s.settings()));
    EXPECT_FALSE(mwtest::fileExists(s.unit()));
    EXPECT_TRUE(s.calls().empty());
}

// Settings that are invalid, unreadable or read-only end all four commands
// with status 1 and a line saying why, before the settings, a backup or the
// unit are touched.
TEST(InstallCommand, SettingsThatCannotBeEditedStopEveryCommand) {
    const std::string fixIt = " — fix it first, nothing was changed.";
    struct Case {
        const char* name;
        std::string content; // a file holding this, unless `make` puts something else there
        std::function<void(const std::string& settings)> make;
        mode_t mode;
        std::string failure; // the line after the path
    };
    // Seven kinds of unusable settings, each tried with four commands in a sandbox of its own, 28
    // runs in all. The reason in brackets is given where the trouble is something other than plain
    // syntax or a wrong top-level type.
    const std::vector<Case> cases = {
        {"broken JSON", "{\"model\": \"opus\",,}\n", nullptr, 0644, " isn't valid JSON" + fixIt},
        {"a list", "[]", nullptr, 0644, " isn't valid JSON" + fixIt},
        {"a directory", "", [](const std::string& path) { stdfs::create_directories(path); }, 0755,
         " isn't valid JSON (Is a directory)" + fixIt},
        {"a named pipe", "",
         [](const std::string& path) {
             // mkfifo does not create missing directories, so the parent comes first. The lambda
             // returns void, which the ASSERT on the next line requires.
             stdfs::create_directories(stdfs::path(path).parent_path());
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         0644, " isn't valid JSON (not a regular file)" + fixIt},
        {"nested 100 000 levels deep",
         "{\"deep\": " + std::string(100000, '[') + std::string(100000, ']') + "}", nullptr, 0644,
         " isn't valid JSON (nested deeper than 512 levels)" + fixIt},
        {"an event's entries not in a list", R"({"hooks": {"Stop": {"hooks": []}}})", nullptr, 0644,
         " isn't valid JSON (\"Stop\" under \"hooks\" isn't a list)" + fixIt},
        {"read-only, with entries to replace", fixture("only-ours/before.json", ""), nullptr, 0444,
         " is read-only — make it writable first, nothing was changed."},
    };
    for (const auto& c : cases) {
        for (const char* command : {"install", "uninstall", "connect", "disconnect"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + command);
            Sandbox s;
            if (c.make) {
                c.make(s.settings());
            } else {
                mwtest::writeFile(s.settings(), c.content);
            }
            ::chmod(s.settings().c_str(), c.mode);
            // The mode was set explicitly just before, because the one given at creation is
            // reduced by the umask. For root, a write to the 0444 file would succeed, so that
            // refusal has to come from looking at the mode bits.
            auto r = s.run(command);
            EXPECT_EQ(r.status, 1);
            // This is the backup `connect` makes, and the one with "hud-backup" in its name
            // belongs to `install`. Both are checked for all four commands, as none may leave
            // either behind.
            EXPECT_FALSE(mwtest::fileExists(s.at(".claude/settings.json.mothwatch-backup")));
            const auto out = lines(r.out);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), "✗ " + s.settings() + c.failure);
            // Install copies the program before it looks at the settings, so its "Installed" line
            // comes first and the failure second. The other three print the failure alone.
            EXPECT_EQ(out.size(), std::string(command) == "install" ? 2u : 1u);
            struct stat st {};
            // lstat rather than stat, so what is examined is the entry at that path itself, not
            // something it might have been turned into a link to.
            ASSERT_EQ(::lstat(s.settings().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            // The cases with a `make` are a directory and a pipe, which have no content to
            // compare; opening a pipe for reading would also wait for a writer.
            if (!c.make) {
                EXPECT_EQ(mwtest::readFile(s.settings()), c.content);
            }
            EXPECT_FALSE(mwtest::fileExists(s.at(".claude/settings.json.hud-backup")));
            EXPECT_FALSE(mwtest::fileExists(s.unit()));
            EXPECT_TRUE(s.calls().empty());
        }
    }
}

// The same rules for an ordinary user, whom the system itself keeps from
// reading or writing (the tests may run as root, who may do either
// whatever the bits say): run as "nobody" then.
TEST(ConnectCommand, AsAnOrdinaryUser) {
    struct Case {
        const char* name;
        mode_t mode;
        int status;
        std::string line; // after the path
    };
    const std::vector<Case> cases = {
        {"no read permission", 0200, 1,
         " isn't valid JSON (Permission denied) — fix it first, nothing was changed."},
        {"read-only", 0444, 1, " is read-only — make it writable first, nothing was changed."},
        {"writable", 0644, 0, ""},
    };
    // The same valid settings in all three cases, so that the outcome depends on the permission
    // bits alone.
    const std::string original = fixture("user-entries/before.json", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        mwtest::writeFile(s.settings(), original);
        ::chmod(s.settings().c_str(), c.mode);
        // Must follow the writing and the chmod above, because it hands over the files that exist
        // by then. As the owner, "nobody" is judged by the owner bits: 0200 lets it write but not
        // read.
        if (geteuid() == 0) s.runAsNobody();
        auto r = s.run("connect");
        // The working case at the end shows that the refusals come from the mode and not from
        // running as another user, which would otherwise fail in the same way for a wrongly
        // prepared home.
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_FALSE(lines(r.out).empty());
        if (c.status != 0) {
            EXPECT_EQ(lines(r.out), std::vector<std::string>{"✗ " + s.settings() + c.line});
            ::chmod(s.settings().c_str(), 0600);
            // Reading needs the 0600 set just before, since a test that is not running as root
            // could not open the 0200 file to compare it.
            EXPECT_EQ(mwtest::readFile(s.settings()), original);
        } else {
            EXPECT_EQ(lines(r.out).front(), "✓ Added Mothwatch hooks to " + s.settings());
            EXPECT_EQ(mwtest::readFile(s.settings()),
                      fixture("user-entries/connected.json", mw::Installer::hookCommand(s.exe())));
        }
    }
}

// `install` again and again while another program edits the settings, in
// place or by replacing them: none of its edits is lost, and each backup
// install reports holds a whole version of the file.
TEST(InstallCommand, AConcurrentWriterLosesNothing) {
    using Way = mwtest::SettingsWriter::Way;
    // The writer makes this many edits, numbered from 1, and the comparison at the end looks for
    // every one of them in order.
    const int count = 300;
    for (const Way way : {Way::inPlace, Way::byRename}) {
        SCOPED_TRACE(way == Way::inPlace ? "in place" : "by rename");
        Sandbox s;
        mwtest::writeFile(s.settings(), fixture("user-entries/before.json", ""));
        const std::string backup = s.at(".claude/settings.json.hud-backup");
        const std::string added = "✓ Added Mothwatch hooks to " + s.settings();
        const std::string couldNotWrite =
            "✗ Couldn't write " + s.settings() + ": another program kept changing it";
        int installs = 0;
        {
            // The writer lives in its own block, so it is finished and gone before the final
            // install and the comparison.
            mwtest::SettingsWriter writer(s.settings(), way, count);
            while (writer.running()) {
                auto r = s.run("install");
                EXPECT_EQ(r.status, 0) << r.err;
                const auto out = lines(r.out);
                // Losing the race is allowed: an install may give up with the "kept changing it"
                // line and still end with status 0. What is not allowed is ending without either
                // line, which would leave the user uninformed.
                const bool done = std::find(out.begin(), out.end(), added) != out.end();
                EXPECT_TRUE(done || std::find(out.begin(), out.end(), couldNotWrite) != out.end())
                    << r.out;
                installs += done ? 1 : 0;
                // A run without the backup line claims no backup, so there is nothing to examine
                // and the loop goes on to the next install.
                if (std::find(out.begin(), out.end(), "✓ Backed up settings to " + backup) ==
                    out.end())
                    continue;
                const std::string copy = mwtest::readFile(backup);
                // accept() comes first so that a torn file gives a failed check instead of an
                // exception from parse(). Requiring "permissions" as well rejects a file that is
                // valid JSON but not the user's settings, such as {}.
                EXPECT_TRUE(Json::accept(copy) && Json::parse(copy).contains("permissions"))
                    << "backup: [" << copy << "]";
                // Removed so that the next backup examined has to be one made later, not this file
                // left over.
                std::remove(backup.c_str());
            }
            EXPECT_EQ(writer.wait(), 0);
        }
        // Without this the test could pass although every install lost the race and nothing was
        // ever written beside the other program.
        EXPECT_GT(installs, 0);
        // The last install in the loop may have given up, so one more runs with nobody
        // interfering. After it the hooks must be in place together with all the edits.
        ASSERT_EQ(s.run("install").status, 0);
        Json expected = Json::parse(
            fixture("user-entries/connected.json", mw::Installer::hookCommand(s.copy())));
        // Appends 1 to 300 to the expected list. If the parsed settings have no such member, the
        // first access creates it as null and push_back turns null into an array. The comparison
        // is on parsed values, so the layout of the file does not matter here.
        for (int number = 1; number <= count; ++number)
            expected["edits"].push_back(number);
        EXPECT_EQ(Json::parse(mwtest::readFile(s.settings())), expected);
    }
}

TEST(UninstallCommand, UndoesInstallAndKeepsModeAndLink) {
    Sandbox s;
    // The settings live in a dotfiles repository, private to the user.
    const std::string target = s.at("dotfiles/claude-settings.json");
    const std::string original = fixture("user-entries/before.json", "");
    mwtest::writeFile(target, original);
    ::chmod(target.c_str(), 0600);
    stdfs::create_directories(s.at(".claude"));
    // Relative to .claude, so it leads back to dotfiles in the same home. All edits must go
    // through this link into the target.
    stdfs::create_symlink("../dotfiles/claude-settings.json", s.settings());

    ASSERT_EQ(s.run("install").status, 0);
    EXPECT_TRUE(stdfs::is_symlink(s.settings()));
    EXPECT_EQ(mwtest::readFile(target),
              fixture("user-entries/connected.json", mw::Installer::hookCommand(s.copy())));
    EXPECT_EQ(modeOf(target), 0600u);
    // The backup holds the same private contents, so it must not be readable by more people than
    // the file it was made from.
    EXPECT_EQ(modeOf(s.at(".claude/settings.json.hud-backup")), 0600u);
    s.calls();

    auto r = s.run("uninstall");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{"✓ Removed hooks from " + s.settings(),
                                        "✓ Stopped Mothwatch and removed it from login items",
                                        "  (Delete " + s.at(".mothwatch") +
                                            " to remove the app itself.)"}));
    EXPECT_TRUE(stdfs::is_symlink(s.settings()));
    // Byte for byte, not merely equal as JSON: installing and uninstalling must leave no trace in
    // the user's formatting.
    EXPECT_EQ(mwtest::readFile(target), original);
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(mwtest::fileExists(s.unit()));
    EXPECT_TRUE(mwtest::fileExists(s.copy())) << "the program directory stays";
    // Uninstall makes this single call; unlike install it is not expected to reload the manager's
    // unit files.
    EXPECT_EQ(s.calls(), std::vector<std::string>{"--user disable --now app.mothwatch.service"});
}

TEST(UninstallCommand, RemovesTheHooksMemberWhenOnlyOursWereThere) {
    Sandbox s;
    const std::string before = fixture("only-ours/before.json", "");
    mwtest::writeFile(s.settings(), before);
    ASSERT_EQ(s.run("uninstall").status, 0);
    // There was no install in this sandbox: the entries come from the starting file, so uninstall
    // has to recognise them without any record of having written them.
    EXPECT_EQ(mwtest::readFile(s.settings()), fixture("only-ours/disconnected.json", ""));
}

// What each command prints and runs depending on what an earlier install and
// the prototype left behind.
TEST(UninstallCommand, LinesAndCallsFollowWhatIsThere) {
    struct Case {
        const char* name;
        const char* command;
        bool legacyUnit;
        bool legacyData;
        // Lines printed ahead of the usual ones, with @HOME for the home directory, whose path is
        // not known until the sandbox exists.
        std::vector<std::string> firstLines;
    };
    // The prototype's unit decides what is said: with data but no unit nothing extra is printed,
    // with the unit alone there is one line, and the hint about the leftover directory needs both.
    const std::vector<Case> cases = {
        {"nothing installed", "uninstall", false, false, {}},
        {"prototype data without its unit", "uninstall", false, true, {}},
        {"prototype unit", "uninstall", true, false, {"✓ Stopped the old Glowtab prototype"}},
        {"prototype unit and data",
         "uninstall",
         true,
         true,
         {"✓ Stopped the old Glowtab prototype", "  (You can delete @HOME/.claude/hud; Mothwatch "
                                                 "doesn't use it.)"}},
        {"install after the prototype",
         "install",
         true,
         true,
         {"✓ Stopped the old Glowtab prototype", "  (You can delete @HOME/.claude/hud; Mothwatch "
                                                 "doesn't use it.)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        if (c.legacyUnit) mwtest::writeFile(s.legacyUnit(), "[Service]\nExecStart=/bin/true\n");
        if (c.legacyData) stdfs::create_directories(s.at(".claude/hud"));
        auto r = s.run(c.command);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected;
        for (auto line : c.firstLines) {
            // The 5 is the length of "@HOME". One replacement per line is enough, as no line in
            // the table has it twice.
            if (auto at = line.find("@HOME"); at != std::string::npos)
                line.replace(at, 5, s.home());
            expected.push_back(line);
        }
        std::vector<std::string> calls;
        // The prototype's service has to go first, before the calls for our own, for both
        // commands.
        if (c.legacyUnit) calls.push_back("--user disable --now com.glowtab.pill.service");
        if (std::string(c.command) == "uninstall") {
            // Printed and called even when nothing was installed, as the first case shows:
            // uninstall does not ask first whether the service exists.
            expected.push_back("✓ Stopped Mothwatch and removed it from login items");
            expected.push_back("  (Delete " + s.at(".mothwatch") + " to remove the app itself.)");
            calls.push_back("--user disable --now app.mothwatch.service");
            EXPECT_EQ(lines(r.out), expected);
            EXPECT_FALSE(mwtest::fileExists(s.settings())) << "no settings file is made";
        } else {
            const auto out = lines(r.out);
            // Just the beginning is compared, since the rest of install's output is covered by the
            // tests above.
            EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + expected.size()),
                      expected);
            calls.insert(calls.end(), kStartCalls.begin(), kStartCalls.end());
        }
        EXPECT_EQ(s.calls(), calls);
        EXPECT_FALSE(mwtest::fileExists(s.legacyUnit()));
        EXPECT_EQ(stdfs::is_directory(s.at(".claude/hud")), c.legacyData) << "never deleted";
    }
}

// The hooks alone, for a machine without a desktop: no copy, no module, no
// unit, no systemctl; the hook command names the running executable.
TEST(ConnectCommand, ConnectAndDisconnectEditOnlyTheHooks) {
    Sandbox s;
    const std::string before = fixture("user-entries/before.json", "");
    mwtest::writeFile(s.settings(), before);
    // Unlike after `install`, the command refers to the executable that was run, because connect
    // makes no copy. Moving that executable later would leave the hooks pointing at nothing.
    const std::string command = mw::Installer::hookCommand(s.exe());

    auto c = s.run("connect");
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(lines(c.out),
              (std::vector<std::string>{"✓ Added Mothwatch hooks to " + s.settings(), "",
                                        "Start a new Claude Code session to pick up the hooks."}));
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(mwtest::readFile(s.settings()), fixture("user-entries/connected.json", command));
    EXPECT_EQ(mwtest::readFile(s.at(".claude/settings.json.mothwatch-backup")), before);
    EXPECT_FALSE(mwtest::fileExists(s.copy()));
    EXPECT_FALSE(mwtest::fileExists(s.unit()));
    EXPECT_FALSE(mwtest::fileExists(s.at(".claude/settings.json.hud-backup")));

    // Again: the same file, and the first backup stays.
    ASSERT_EQ(s.run("connect").status, 0);
    EXPECT_EQ(mwtest::readFile(s.settings()), fixture("user-entries/connected.json", command));
    // This backup still holds the settings from before the first connect, although the second one
    // found a file with our hooks in it. That way the user's own version is not overwritten by
    // running the command twice.
    EXPECT_EQ(mwtest::readFile(s.at(".claude/settings.json.mothwatch-backup")), before);

    auto d = s.run("disconnect");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(lines(d.out), std::vector<std::string>{"✓ Removed hooks from " + s.settings()});
    EXPECT_EQ(mwtest::readFile(s.settings()), fixture("user-entries/disconnected.json", ""));
    EXPECT_TRUE(s.calls().empty());

    // A second sandbox, because the first has been connected before and already has a settings
    // file.
    Sandbox fresh;
    auto none = fresh.run("disconnect");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(lines(none.out),
              std::vector<std::string>{"✓ No Mothwatch hooks in " + fresh.settings()});
    EXPECT_FALSE(mwtest::fileExists(fresh.settings())) << "no settings file is made";
}

// Numbers as the user wrote them (a 23-digit integer, "1e2", "0.10", "-0")
// go through every command that edits the settings byte for byte.
TEST(ConnectCommand, NumbersStayAsTheUserWroteThem) {
    Sandbox s;
    const std::string before = fixture("numbers/before.json", "");
    // Guards the fixture itself: 23 digits do not fit in 64 bits, so a parser that stores numbers
    // as integers or doubles would lose some of them. If the number were dropped from the file,
    // the test would pass without testing this.
    ASSERT_NE(before.find("12345678901234567890123"), std::string::npos);
    mwtest::writeFile(s.settings(), before);
    auto c = s.run("connect");
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(mwtest::readFile(s.settings()),
              fixture("numbers/connected.json", mw::Installer::hookCommand(s.exe())));
    ASSERT_EQ(s.run("disconnect").status, 0);
    EXPECT_EQ(mwtest::readFile(s.settings()), before);
    // The second round trip starts from the restored file and uses install and uninstall, whose
    // hook command names the copy instead of the running executable.
    auto i = s.run("install");
    ASSERT_EQ(i.status, 0) << i.out;
    EXPECT_EQ(mwtest::readFile(s.settings()),
              fixture("numbers/connected.json", mw::Installer::hookCommand(s.copy())));
    ASSERT_EQ(s.run("uninstall").status, 0);
    EXPECT_EQ(mwtest::readFile(s.settings()), before);
}

TEST(ConnectCommand, WriteFailureEndsWithStatusOne) {
    Sandbox s;
    stdfs::create_directories(s.at(".claude"));
    stdfs::create_symlink("../gone/settings.json", s.settings());
    auto r = s.run("connect");
    // The same broken link as in the install test, but here the status is 1: connect has nothing
    // else to do, and a script calling it can tell that the hooks are missing.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), std::vector<std::string>{"✗ Couldn't write " + s.settings() +
                                                     ": No such file or directory"});
    EXPECT_TRUE(stdfs::is_symlink(s.settings()));
}

// A HOME whose path holds every character the shell treats specially inside
// double quotes: the command install writes still runs the installed copy.
TEST(InstallCommand, HookCommandWorksFromAnAwkwardHome) {
    Sandbox s("ann \"quoted\" $HOME `x` \\back");
    ASSERT_EQ(s.run("install").status, 0);
    const Json settings = Json::parse(mwtest::readFile(s.settings()));
    // Reading the value through the parser undoes the JSON escaping, leaving the text the shell
    // will see. Index 0 is our own entry, as the home had no settings before.
    const std::string command =
        settings["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
    EXPECT_EQ(command, mw::Installer::hookCommand(s.copy()));

    const std::string event = R"({"hook_event_name":"UserPromptSubmit","session_id":"s-1",)"
                              R"("cwd":"/tmp/garden","prompt":"hi"})";
    mwtest::RunOptions o;
    o.stdinData = event;
    o.env["HOME"] = s.home();
    // Goes through a real shell on purpose: comparing strings would not show whether the quoting
    // protects the quotes, dollar, backticks and backslash in the path.
    auto r = mwtest::run({"/bin/sh", "-c", command}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The record must appear under the awkward home. Had the shell expanded part of the path, the
    // command would have failed or run something else, and this file would be missing.
    auto status = mw::decodeStatus(mwtest::readFile(s.at(".mothwatch/status.json")));
    ASSERT_TRUE(status) << "the installed copy recorded nothing";
    EXPECT_EQ(status->sessions.count("s-1"), 1u);
}

// What systemd runs for an ExecStart= value, read by its documented rules:
// specifiers (systemd.unit(5)) expanded over the whole value first; the
// executable's prefixes, the refusal of special characters in its path and the
// variables of the arguments (systemd.service(5), "Command lines"); items
// wrapped whole in quotes with C escapes (systemd.syntax(7), "Quoting").
// `error` says why systemd would refuse the line.
struct ExecLine {
    // When `error` is set, the other two fields are not meant to be used; the path may already
    // have been filled in when the refusal comes late.
    std::string path; // the file executed
    std::vector<std::string> argv;
    std::string error;
};

// Works in passes whose order matters: specifiers over the whole text, then the prefix characters,
// then splitting into items with their quotes and escapes, then the checks on the path, and
// variables last. A dollar or blank that comes out of an escape is thus already part of an item.
ExecLine systemdExecStart(const std::string& value, const std::map<char, std::string>& specifiers,
                          const std::map<std::string, std::string>& env) {
    ExecLine out;
    // Records the reason and returns the result as it stands, so each refusal below is a single
    // return statement.
    auto fail = [&out](const std::string& why) {
        out.error = why;
        return out;
    };
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            text += value[i];
        } else if (++i == value.size()) {
            return fail("a lone % at the end");
        } else if (value[i] == '%') {
            text += '%';
        } else if (auto it = specifiers.find(value[i]); it != specifiers.end()) {
            text += it->second;
        } else {
            return fail(std::string("unknown specifier %") + value[i]);
        }
    }
    // The reading position, shared by the prefix loop, the hex lambda and the item loop below;
    // each continues where the one before stopped.
    size_t at = 0;
    bool expand = true;
    bool ownArgv0 = false;
    // Prefixes may be combined, in any order. Two of them change the result: ":" switches off
    // variable expansion and "@" makes the second item argv[0]. The others are skipped.
    for (; at < text.size() && std::strchr("@-:+!", text[at]); ++at) {
        expand = expand && text[at] != ':';
        ownArgv0 = ownArgv0 || text[at] == '@';
    }
    // Reads exactly `digits` hex digits from the current position into `code`. The length is
    // checked before reading; when a digit is wrong the position has already moved, which does no
    // harm because the caller then refuses the whole line.
    auto hex = [&](size_t digits, unsigned& code) {
        if (at + digits > text.size()) return false;
        code = 0;
        for (size_t k = 0; k < digits; ++k) {
            const int h = std::tolower(static_cast<unsigned char>(text[at++]));
            if (!std::isxdigit(h)) return false;
            code = code * 16 + static_cast<unsigned>(std::isdigit(h) ? h - '0' : h - 'a' + 10);
        }
        return true;
    };
    auto utf8 = [](unsigned code) {
        std::string u;
        if (code < 0x80) {
            u += static_cast<char>(code);
        } else if (code < 0x800) {
            u += static_cast<char>(0xc0 | (code >> 6));
            u += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            u += static_cast<char>(0xe0 | (code >> 12));
            u += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            u += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            u += static_cast<char>(0xf0 | (code >> 18));
            u += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            u += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            u += static_cast<char>(0x80 | (code & 0x3f));
        }
        return u;
    };
    // Escapes that stand for one fixed character. "\s" is a space, which lets an item without
    // quotes contain one.
    const std::map<char, char> simple = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                         {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'\\', '\\'},
                                         {'"', '"'},  {'\'', '\''}, {'s', ' '}};
    std::vector<std::string> words;
    for (;;) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at == text.size()) break;
        std::string word;
        // Zero means the item is not quoted. Such an item counts as closed from the start, so the
        // check for an unterminated quote after the loop concerns quoted items alone.
        const char quote = text[at] == '"' || text[at] == '\'' ? text[at++] : 0;
        bool closed = quote == 0;
        while (at < text.size()) {
            const char c = text[at];
            if (quote && c == quote) {
                ++at;
                closed = true;
                break;
            }
            if (!quote && (c == ' ' || c == '\t')) break;
            // An item is quoted as a whole or not at all in this reading, so a"b" is refused and
            // not joined as a shell would do.
            if (!quote && (c == '"' || c == '\'')) return fail("a quote inside an item");
            ++at;
            if (c != '\\') {
                word += c;
                continue;
            }
            if (at == text.size()) return fail("a backslash at the end");
            const char e = text[at++];
            unsigned code = 0;
            // The order of the branches is safe because their first characters do not overlap. An
            // x, u or U followed by too few hex digits falls through to the refusal at the end.
            if (auto it = simple.find(e); it != simple.end()) {
                word += it->second;
            } else if (e == 'x' && hex(2, code)) {
                word += static_cast<char>(code);
            } else if ((e == 'u' && hex(4, code)) || (e == 'U' && hex(8, code))) {
                word += utf8(code);
            } else if (e >= '0' && e <= '7' && at + 2 <= text.size() && text[at] >= '0' &&
                       text[at] <= '7' && text[at + 1] >= '0' && text[at + 1] <= '7') {
                // Three octal digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A. The first
                // digit was taken as `e`, so two more are skipped afterwards.
                word +=
                    static_cast<char>((e - '0') * 64 + (text[at] - '0') * 8 + (text[at + 1] - '0'));
                at += 2;
            } else {
                return fail(std::string("an unknown escape \\") + e);
            }
        }
        if (!closed) return fail("an unterminated quote");
        // After a closing quote there must be a blank or the end, so "/bin/x"y is refused instead
        // of being read as /bin/xy.
        if (quote && at < text.size() && text[at] != ' ' && text[at] != '\t')
            return fail("text right after a closing quote");
        words.push_back(word);
    }
    // With "@" the path and its argv[0] are separate items, so at least two are needed.
    if (words.empty() || (ownArgv0 && words.size() < 2)) return fail("no command");
    out.path = words[0];
    if (out.path.front() != '/' || out.path.back() == '/') return fail("not an absolute file path");
    // Checked after the escapes were decoded, so writing a quote, backslash or newline as an
    // escape does not help: "/a\\b/x" is refused as well. A home with such characters needs a line
    // that starts some other program, which then reaches the copy.
    for (const unsigned char c : out.path)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\')
            return fail("special characters in the executable's path");
    const std::vector<std::string> argv(words.begin() + (ownArgv0 ? 1 : 0), words.end());
    // With ":" the items are passed on as they are, so even "$$" stays two characters.
    if (!expand) {
        out.argv = argv;
        return out;
    }
    // An unset variable counts as empty, which is not an error.
    auto lookup = [&env](const std::string& name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    // A letter or underscore followed by letters, digits or underscores. An item such as "$1" or
    // "$a-b" is thus not taken as one whole variable and goes to the loop further down.
    auto isName = [](const std::string& name) {
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
        for (const unsigned char c : name)
            if (!std::isalnum(c) && c != '_') return false;
        return true;
    };
    for (const auto& word : argv) {
        // "$NAME" as an argument of its own: the value split at whitespace.
        if (word.size() > 1 && word[0] == '$' && isName(word.substr(1))) {
            // With TWO set to "two two", $TWO becomes two arguments, and an unset variable becomes
            // none at all. A reference with braces is handled below and stays one argument.
            std::istringstream in(lookup(word.substr(1)));
            for (std::string w; in >> w;)
                out.argv.push_back(w);
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < word.size(); ++i) {
            // "$$" is tested before "${", so "$${X}" gives a literal dollar followed by "{X}". A
            // dollar that starts neither form is kept, as is "${" without a closing brace.
            const size_t close = word.find('}', i);
            if (word.compare(i, 2, "$$") == 0) {
                expanded += '$';
                ++i;
            } else if (word.compare(i, 2, "${") == 0 && close != std::string::npos) {
                expanded += lookup(word.substr(i + 2, close - i - 2));
                // The loop's own increment then steps past the brace. The inserted value is not
                // looked at again, so a dollar inside it stays as it is.
                i = close;
            } else {
                expanded += word[i];
            }
        }
        out.argv.push_back(expanded);
    }
    return out;
}

TEST(SystemdExecStart, ReadsAsTheDocumentationSays) {
    const std::map<char, std::string> specifiers = {{'h', "/home/ann"}, {'n', "x.service"}};
    const std::map<std::string, std::string> env = {{"ONE", "one"}, {"TWO", "two two"}};
    struct Case {
        std::string value;
        std::vector<std::string> argv; // empty: refused
    };
    const std::vector<Case> cases = {
        {"/bin/echo $ONE $TWO ${TWO}", {"/bin/echo", "one", "two", "two", "two two"}},
        {"/bin/echo a$$b ${ONE}x $NONE", {"/bin/echo", "a$b", "onex"}},
        {":/bin/echo $ONE ${TWO} $$", {"/bin/echo", "$ONE", "${TWO}", "$$"}},
        {"\"/a b/%h\" '%%n' %n", {"/a b//home/ann", "%n", "x.service"}},
        {"-/bin/x \"q\\\"d\" 'it\\'s' \\x41\\101\\u00e9\\s", {"/bin/x", "q\"d", "it's", "AAé "}},
        {"@/bin/x y z", {"y", "z"}},
        {"\"/a'b/x\"", {}},
        {"\"/a\\\\b/x\"", {}},
        {"\"/a\\nb/x\"", {}},
        {"/bin/x %q", {}},
        {"/bin/x \"open", {}},
        {"\"/bin/x\"y", {}},
        {"relative/x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const ExecLine line = systemdExecStart(c.value, specifiers, env);
        // An accepted line has at least one argument, so an empty expected list can stand for a
        // refusal.
        EXPECT_EQ(line.error.empty(), !c.argv.empty()) << line.error;
        if (line.error.empty()) {
            EXPECT_EQ(line.argv, c.argv);
        }
    }
}

// The unit's ExecStart for a home holding whatever a path may hold, read as
// systemd reads it: the file it executes, started for real with the argv
// systemd would give it, is the copy with its own path as argv[0]. Where
// systemd-analyze can run, it agrees that the line loads and names a program
// that exists.
TEST(InstallCommand, UnitStartsTheCopyWhereverHomeIs) {
    mwtest::TempDir scratch;
    const std::string probe = scratch / "probe.service";
    mwtest::writeFile(probe, "[Service]\nExecStart=/bin/true\n");
    // Finds out with a harmless unit whether systemd-analyze is present and able to work here.
    // Without this, a machine lacking it would fail every home below for reasons unrelated to the
    // unit.
    const bool canVerify = mwtest::run({"systemd-analyze", "verify", probe}).status == 0;
    // What the user's service manager would substitute.
    const std::map<char, std::string> specifiers = {
        {'h', "/home/elsewhere"}, {'n', "app.mothwatch.service"}, {'u', "ann"}};
    // Both this HOME and the one behind %h differ from the sandbox's home. A unit that let systemd
    // expand part of the path would end up in the wrong place and be noticed.
    const std::map<std::string, std::string> env = {{"HOME", "/home/elsewhere"}, {"X", "x"}};

    for (const std::string home :
         {"plain", "with space", "dollar $HOME ${X} $$ and $", "percent %h %n %%", "back`tick`",
          "semi;colon & 'x'", "double \"quoted\"", "back\\slash\\", "tab\tand\nnewline", "ünï ✓"}) {
        SCOPED_TRACE(home);
        Sandbox s(home);
        ASSERT_EQ(s.run("install").status, 0);
        std::vector<std::string> execs;
        for (const auto& l : lines(mwtest::readFile(s.unit())))
            if (l.rfind("Exec", 0) == 0) execs.push_back(l);
        // For the home with a newline in its name this also shows that the path was not written
        // raw, which could break the line apart.
        ASSERT_EQ(execs.size(), 1u);
        ASSERT_EQ(execs[0].rfind("ExecStart=", 0), 0u) << execs[0];
        // 10 is the length of "ExecStart=".
        const ExecLine exec = systemdExecStart(execs[0].substr(10), specifiers, env);
        ASSERT_EQ(exec.error, "") << execs[0];
        ASSERT_FALSE(exec.argv.empty());
        EXPECT_EQ(exec.argv[0], exec.path) << "argv[0] is not the program: " << execs[0];

        if (canVerify) {
            // The file keeps the unit's own name, because systemd takes the unit's name from it.
            // The directory is shared by all the homes, so each round overwrites the previous
            // unit.
            const std::string copy = scratch / "app.mothwatch.service";
            stdfs::copy_file(s.unit(), copy, stdfs::copy_options::overwrite_existing);
            auto r = mwtest::run({"systemd-analyze", "verify", copy});
            EXPECT_EQ(r.status, 0) << execs[0] << "\n" << r.err;
            // Named directly, a path read differently would name nothing.
            if (exec.path == s.copy()) {
                // A counter-check: with the program gone, verification has to fail. If it still
                // succeeded, systemd would be reading some other path from the line, and the
                // success above would mean nothing.
                stdfs::rename(s.copy(), s.copy() + ".moved");
                EXPECT_NE(mwtest::run({"systemd-analyze", "verify", copy}).status, 0) << execs[0];
                stdfs::rename(s.copy() + ".moved", s.copy());
            }
        }

        const std::string out = s.root("started");
        // The installed copy is replaced by a script that writes down its own name and its number
        // of arguments. "|0" after the path shows that the copy was reached under its full name
        // with no arguments, even if another program was started first.
        mwtest::writeFile(s.copy(), "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"$OUT\"\n");
        ::chmod(s.copy().c_str(), 0755);
        // The file systemd executes, whatever argv[0] says.
        std::vector<std::string> argv = exec.argv;
        // Running the file by its path and checking argv[0] separately keeps the two questions
        // apart; the check above already demanded that they agree.
        argv[0] = exec.path;
        auto r = mwtest::run(argv, {.env = {{"OUT", out}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mwtest::readFile(out), s.copy() + "|0") << execs[0];
    }
}

// The real Claude Code agent, offline (tests/agent): install, run a turn, look
// at what the installed copy recorded, uninstall.
TEST(InstallWithAgent, TheAgentRunsTheInstalledHooks) {
    if (const auto why = mwtest::AgentRun::unavailable(); !why.empty()) GTEST_SKIP() << why;

    Sandbox s;
    // The user's own Stop hook must keep running beside ours.
    const std::string original = "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls:*)\"\n"
                                 "    ]\n  },\n  \"hooks\": {\n    \"Stop\": [\n      {\n"
                                 "        \"hooks\": [\n          {\n            \"type\": "
                                 "\"command\",\n            \"command\": \"touch \\\"$HOME/"
                                 "user-stop-ran\\\"\"\n          }\n        ]\n      }\n    ]\n"
                                 "  }\n}\n";
    // The text is put together by hand, so it is checked first. It has to be laid out just as the
    // program writes JSON, because the last check of this test compares it byte for byte after
    // uninstall.
    ASSERT_TRUE(Json::accept(original));
    mwtest::writeFile(s.settings(), original);
    ASSERT_EQ(s.run("install").status, 0);

    // One `claude -p` turn with this settings file as the HOME's, byte for
    // byte (nothing recorded in between); the agent's exit status.
    auto scenario = [&](const std::string& settingsFile) -> std::optional<int> {
        mwtest::AgentOptions o;
        o.scenario = "smoke";
        o.home = s.home();
        o.settings = settingsFile;
        // Leaves the settings as they are given; otherwise the agent would not run with the file
        // that install wrote.
        o.recordEvents = false;
        o.work = s.root("agent-work");
        mwtest::AgentRun agent(o);
        // No value means the agent did not finish within the limit of 240 or could not be run.
        // Comparing that with 0 in the callers fails too, so the test stops there.
        const auto exit = agent.waitExit(240);
        if (!exit) ADD_FAILURE() << agent.error();
        return exit;
    };

    // Without SessionEnd the session stays in the file, done.
    const std::string installed = mwtest::readFile(s.settings());
    Json withoutEnd = Json::parse(installed);
    // A reference into the document, so its size has to be checked before the erase on the line
    // after, which destroys what it refers to. Exactly one entry means that SessionEnd holds our
    // hook alone.
    const Json& endList = withoutEnd["hooks"]["SessionEnd"];
    ASSERT_EQ(endList.size(), 1u);
    withoutEnd["hooks"].erase("SessionEnd");
    mwtest::writeFile(s.root("no-session-end.json"), withoutEnd.dump(2) + "\n");
    ASSERT_EQ(scenario(s.root("no-session-end.json")), 0);
    auto status = mw::decodeStatus(mwtest::readFile(s.at(".mothwatch/status.json")));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->sessions.size(), 1u);
    // The turn ended and our Stop hook recorded it. The state can be seen here because nothing
    // removed the session afterwards.
    EXPECT_EQ(status->sessions.begin()->second.state, mw::HUDState::done);
    EXPECT_TRUE(mwtest::fileExists(s.at("user-stop-ran")));

    // With the file exactly as install wrote it, SessionEnd takes it out again.
    std::remove(s.at(".mothwatch/status.json").c_str());
    // The first turn used a different file as the home's settings, so the installed version is put
    // back before the second turn and the uninstall.
    mwtest::writeFile(s.settings(), installed);
    ASSERT_EQ(scenario(s.settings()), 0);
    // Looked at before decoding: the file was deleted above, so its presence proves that the hooks
    // ran again. An empty session list then means the session was recorded and removed, not that
    // nothing happened.
    ASSERT_TRUE(mwtest::fileExists(s.at(".mothwatch/status.json")));
    status = mw::decodeStatus(mwtest::readFile(s.at(".mothwatch/status.json")));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->sessions.empty()) << mwtest::readFile(s.at(".mothwatch/status.json"));

    auto r = s.run("uninstall");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mwtest::readFile(s.settings()), original);
}
