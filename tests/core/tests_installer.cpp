// SPDX-License-Identifier: MIT
// Editing Claude Code's settings from the application: connect, disconnect and
// the connection test, against real files under a temporary HOME.
#include "core/Installer.h"
#include "support/SettingsWriter.h"
#include "support/TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mw;
using Json = Installer::Json;
namespace stdfs = std::filesystem;

namespace {

// The message for content with no further cause to name; the cases with a cause build theirs with
// it in brackets after "JSON".
const char* kInvalid = "Claude Code's settings file (~/.claude/settings.json) isn't valid JSON, "
                       "so Mothwatch left it untouched.";

// A settings object nested `levels` deep, itself counted: its member "deep"
// holds levels - 1 lists, or objects.
std::string nested(size_t levels, bool lists) {
    // The outer object is level 1, so the loops below run levels - 1 times: nested(3, true) gives
    // "deep": [[]] and nested(3, false) gives "deep": {"a": {"a": 1}}.
    std::string text = "{\"model\": \"opus\", \"deep\": ";
    for (size_t i = 1; i < levels; ++i)
        text += lists ? "[" : "{\"a\": ";
    // The innermost list may stay empty, but the innermost object has already written its "a": and
    // needs a value to be valid JSON.
    text += lists ? "" : "1";
    for (size_t i = 1; i < levels; ++i)
        text += lists ? "]" : "}";
    return text + "}\n";
}

// Installer::home() is fixed for the life of the process, so the whole binary
// shares one temporary HOME and each test starts without ~/.claude.
class InstallerTest : public ::testing::Test {
  protected:
    static mwtest::TempHome& home() { return mwtest::processHome(); }
    // dotfiles goes too, since the link tests keep their target there. The assertion stops a test
    // before its body runs if the installer points anywhere but the temporary HOME, so no real
    // settings are edited.
    void SetUp() override {
        stdfs::remove_all(claudeDir());
        stdfs::remove_all(home() / "dotfiles");
        ASSERT_EQ(Installer::settingsPath(), settings());
    }
    static std::string claudeDir() { return home() / ".claude"; }
    static std::string settings() { return home() / ".claude/settings.json"; }
    static std::string backup() { return home() / ".claude/settings.json.mothwatch-backup"; }

    // A fixture file with "@HOOK@" standing for the hook command of this process.
    static std::string fixture(const std::string& name) {
        std::string text = mwtest::readFile(mwtest::dataDir() + "/installer/" + name);
        // dump() escapes the command as a JSON string and the outer quotes are then cut off, so
        // the rest fits inside a string the fixture already quotes: "/x/mothwatch" hook becomes
        // \"/x/mothwatch\" hook.
        const std::string command = Json(Installer::hookCommand(Installer::executable())).dump();
        const std::string inner = command.substr(1, command.size() - 2);
        // Each search starts again at the beginning, so the loop ends only because the inserted
        // command doesn't contain the mark itself.
        for (size_t at; (at = text.find("@HOOK@")) != std::string::npos;)
            text.replace(at, 6, inner);
        return text;
    }
    // Relies on writeFile to make ~/.claude, which SetUp has removed. The mode is set after the
    // content, so the umask has no say in it and a mode without write permission doesn't stop the
    // writing.
    static void writeSettings(const std::string& bytes, mode_t mode = 0644) {
        mwtest::writeFile(settings(), bytes);
        ::chmod(settings().c_str(), mode);
    }
    // stat follows links, so for a link this is the mode of the file at its end. The mask drops
    // the file type and keeps the permission and special bits.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Tells a file left in place from one replaced by a new file with the same bytes, which
    // comparing content can't show.
    static ino_t inodeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    }
};

} // namespace

// Before/after files: connect (twice, which must change nothing), then
// disconnect, each compared byte for byte.
TEST_F(InstallerTest, ConnectAndDisconnectMatchTheFixtures) {
    // The program's marks are found in the running executable's name.
    ASSERT_NE(Installer::executable().find("mothwatch"), std::string::npos);
    for (const char* name : {"fresh", "user-entries", "mixed-and-prototype", "only-ours",
                             "odd-values", "hooks-not-object", "mixed-hook-lists", "numbers"}) {
        SCOPED_TRACE(name);
        // SetUp runs once for the whole test, so each fixture has to clear what the one before it
        // left, its backup included.
        stdfs::remove_all(claudeDir());
        const std::string dir = std::string(name) + "/";
        // A fixture without before.json stands for a user who has no settings file yet.
        const bool hasBefore =
            mwtest::fileExists(mwtest::dataDir() + "/installer/" + dir + "before.json");
        if (hasBefore) writeSettings(fixture(dir + "before.json"));

        // connect and disconnect return nothing on success and the message for the user on
        // failure.
        EXPECT_EQ(Installer::connect(), std::nullopt);
        EXPECT_EQ(mwtest::readFile(settings()), fixture(dir + "connected.json"));
        EXPECT_TRUE(Installer::hooksInstalled());
        EXPECT_EQ(mwtest::fileExists(backup()), hasBefore) << "nothing to back up without a file";
        EXPECT_EQ(Installer::connect(), std::nullopt);
        EXPECT_EQ(mwtest::readFile(settings()), fixture(dir + "connected.json"));

        EXPECT_EQ(Installer::disconnect(), std::nullopt);
        // The outcome has a file of its own instead of being held against before.json, so a
        // fixture may differ after the round trip.
        EXPECT_EQ(mwtest::readFile(settings()), fixture(dir + "disconnected.json"));
        EXPECT_FALSE(Installer::hooksInstalled());
    }
}

// Starts from before.json with no connection first, so disconnect meets the entries as the fixture
// wrote them and not as connect would have arranged them. It also shows that disconnect makes no
// backup.
TEST_F(InstallerTest, DisconnectFromTheOriginalsMatchesTheFixtures) {
    for (const char* name : {"user-entries", "mixed-and-prototype", "only-ours", "odd-values",
                             "mixed-hook-lists", "numbers"}) {
        SCOPED_TRACE(name);
        writeSettings(fixture(std::string(name) + "/before.json"));
        EXPECT_EQ(Installer::disconnect(), std::nullopt);
        EXPECT_EQ(mwtest::readFile(settings()), fixture(std::string(name) + "/disconnected.json"));
        EXPECT_FALSE(mwtest::fileExists(backup()));
    }
}

TEST_F(InstallerTest, DisconnectWithoutHooksLeavesTheFileAlone) {
    EXPECT_EQ(Installer::disconnect(), std::nullopt);
    EXPECT_FALSE(mwtest::fileExists(claudeDir())) << "a missing file is not created";

    // None of these holds a hook of ours: one has "hooks" as a list and one is empty, which counts
    // as an empty object. The odd spacing would not survive being parsed and written out again.
    for (const char* text : {"{\"model\":\"opus\"}", "{ \"hooks\": [1, 2] }", "", "{}"}) {
        SCOPED_TRACE(text);
        writeSettings(text);
        // Writing the same bytes to a new file would pass the content check above, so the inode is
        // compared as well.
        const ino_t before = inodeOf(settings());
        EXPECT_EQ(Installer::disconnect(), std::nullopt);
        EXPECT_EQ(mwtest::readFile(settings()), text);
        EXPECT_EQ(inodeOf(settings()), before) << "rewritten";
    }
}

// Content that is not a settings object, and files that exist but cannot be
// read, are never replaced and never backed up; the message says why, where
// there is more to say than that the text is not a JSON object.
TEST_F(InstallerTest, InvalidOrUnreadableSettingsAreLeftUntouched) {
    // make runs after ~/.claude is cleared and must leave exactly one entry in it, because the end
    // of the loop counts them. cause is the text expected in brackets, empty for the plain
    // message.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string cause;
    };
    // The outermost object counts, so 513 is the first depth refused, while
    // NestingUpToTheLimitIsKept shows that 512 still passes.
    const std::string tooDeep = "nested deeper than 512 levels";
    const std::vector<Case> cases = {
        {"broken JSON", [] { writeSettings("{\"model\": \"opus\",\n"); }, ""},
        {"a list", [] { writeSettings("[{\"hooks\": {}}]\n"); }, ""},
        {"a number", [] { writeSettings("42"); }, ""},
        {"a string", [] { writeSettings("\"text\""); }, ""},
        {"null", [] { writeSettings("null"); }, ""},
        {"a directory", [] { stdfs::create_directories(settings() + "/inside"); },
         "Is a directory"},
        {"a link loop",
         [] {
             // The link names itself: "settings.json" is looked up in the link's own directory, so
             // following it never reaches a file.
             stdfs::create_directories(claudeDir());
             stdfs::create_symlink("settings.json", settings());
         },
         "Too many levels of symbolic links"},
        {"no read permission", [] { writeSettings("{\"env\": {\"KEY\": \"secret\"}}", 0200); },
         "Permission denied"},
        // Opened without waiting for a writer, never read.
        {"a named pipe",
         [] {
             stdfs::create_directories(claudeDir());
             // A failing ASSERT in here leaves only the lambda; the test would go on with the
             // checks below.
             ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0);
         },
         "not a regular file"},
        {"a link to an endless device",
         [] {
             // /dev/zero has no end, so reading it to the end would never finish; the type has to
             // be checked on the link's target before any reading.
             stdfs::create_directories(claudeDir());
             stdfs::create_symlink("/dev/zero", settings());
         },
         "not a regular file"},
        {"lists 513 levels deep", [] { writeSettings(nested(513, true)); }, tooDeep},
        {"objects 513 levels deep", [] { writeSettings(nested(513, false)); }, tooDeep},
        {"lists 100 000 levels deep", [] { writeSettings(nested(100000, true)); }, tooDeep},
        {"objects 100 000 levels deep", [] { writeSettings(nested(100000, false)); }, tooDeep},
        // A number no double holds cannot be read, so it could not be kept.
        {"a number beyond a double", [] { writeSettings(R"({"limit": 1E400})"); },
         "the number 1E400 is out of range"},
        // An event's entries in something other than a list cannot be kept
        // beside ours, nor dropped.
        {"an event holding text", [] { writeSettings(R"({"hooks": {"Stop": "oops"}})"); },
         "\"Stop\" under \"hooks\" isn't a list"},
        {"an event holding an object",
         [] { writeSettings(R"({"hooks": {"PreToolUse": {"matcher": "Bash", "hooks": []}}})"); },
         "\"PreToolUse\" under \"hooks\" isn't a list"},
        {"an event holding null", [] { writeSettings(R"({"hooks": {"UserPromptSubmit": null}})"); },
         "\"UserPromptSubmit\" under \"hooks\" isn't a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(claudeDir());
        c.make();
        if (std::string(c.name) == "no read permission" && ::access(settings().c_str(), R_OK) == 0)
            continue; // root reads it anyway (the command-line tests run it as another user)
        std::error_code ec;
        // is_regular_file follows links, hence the second test. The error_code form is needed for
        // the link loop, whose status can't be determined and would otherwise throw.
        const bool isFile =
            stdfs::is_regular_file(settings(), ec) && !stdfs::is_symlink(settings());
        const std::string bytes = isFile ? mwtest::readFile(settings()) : "";
        // With the cause "Is a directory" this reads "... isn't valid JSON (Is a directory), so
        // Mothwatch left it untouched."
        const std::string message =
            c.cause.empty() ? std::string(kInvalid)
                            : "Claude Code's settings file (~/.claude/settings.json) isn't valid "
                              "JSON (" +
                                  c.cause + "), so Mothwatch left it untouched.";

        // All four calls run on the same file one after the other, so the later ones would also
        // notice if connect had changed it.
        EXPECT_EQ(Installer::loadSettings(), std::nullopt);
        EXPECT_EQ(Installer::connect(), message);
        EXPECT_EQ(Installer::disconnect(), message);
        EXPECT_FALSE(Installer::hooksInstalled());

        EXPECT_FALSE(mwtest::fileExists(backup()));
        if (isFile) {
            ::chmod(settings().c_str(), 0600);
            EXPECT_EQ(mwtest::readFile(settings()), bytes);
        }
        // The one entry allowed is settings.json itself. The iterator doesn't descend, so the
        // directory case counts as one despite its inner directory.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(claudeDir()))
            ++entries;
        EXPECT_EQ(entries, 1u) << "no temporary or backup file left beside it";
    }
}

// A settings file its owner may not write is never replaced: connect and
// disconnect refuse where they would change it and leave it, its mode and the
// backup alone; with nothing to change they succeed. Decided by the owner's
// write bit, so root is refused too.
TEST_F(InstallerTest, ReadOnlySettingsAreRefusedWhereTheyWouldChange) {
    const std::string readOnly = "Claude Code's settings file (~/.claude/settings.json) is "
                                 "read-only, so Mothwatch left it untouched.";
    // connect and disconnect hold what each call must return, with nullopt for success because
    // there was nothing to change.
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        bool throughLink;
        std::optional<std::string> connect, disconnect;
    };
    const std::string user = fixture("user-entries/before.json");
    const std::string connected = fixture("user-entries/connected.json");
    // The user's own settings give connect something to add and disconnect nothing to remove; the
    // connected ones turn this round. Mode 0466 lets group and others write but not the owner, and
    // is still refused.
    const std::vector<Case> cases = {
        {"r--r--r--", user, 0444, false, readOnly, std::nullopt},
        {"r--------", user, 0400, false, readOnly, std::nullopt},
        {"r--rw-rw-", user, 0466, false, readOnly, std::nullopt},
        {"a link to an r--r--r-- file", user, 0444, true, readOnly, std::nullopt},
        {"r--r--r--, already connected", connected, 0444, false, std::nullopt, readOnly},
    };
    const std::string target = home() / "dotfiles/settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting a file needs write permission on its directory, not on the file, so the
        // read-only file of the previous row goes away too.
        stdfs::remove_all(claudeDir());
        stdfs::remove_all(home() / "dotfiles");
        // The file that really holds the bytes. Content, mode and inode are checked on it, since a
        // link has none of these to protect.
        const std::string file = c.throughLink ? target : settings();
        // The content has to come before the mode: afterwards the owner could no longer write it.
        mwtest::writeFile(file, c.content);
        ::chmod(file.c_str(), c.mode);
        if (c.throughLink) {
            stdfs::create_directories(claudeDir());
            stdfs::create_symlink(target, settings());
        }
        const ino_t inode = inodeOf(file);

        EXPECT_EQ(Installer::connect(), c.connect);
        EXPECT_EQ(Installer::disconnect(), c.disconnect);
        EXPECT_EQ(mwtest::readFile(file), c.content);
        EXPECT_EQ(modeOf(file), c.mode);
        EXPECT_EQ(inodeOf(file), inode);
        EXPECT_EQ(stdfs::is_symlink(settings()), c.throughLink);
        // Where connect succeeds, in the row that is already connected, the backup is not checked.
        if (c.connect) {
            EXPECT_FALSE(mwtest::fileExists(backup()));
        }
    }
}

// 512 levels of nesting are as much as a settings file may hold: the user's
// deepest values go through a connection and a disconnection unchanged.
TEST_F(InstallerTest, NestingUpToTheLimitIsKept) {
    for (const bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "lists" : "objects");
        stdfs::remove_all(claudeDir());
        // The outer object and 511 levels inside it. The hooks go in beside "deep" and not below
        // it, so connecting doesn't push the file over the limit.
        const std::string deepest = nested(512, lists);
        writeSettings(deepest);
        ASSERT_EQ(Installer::connect(), std::nullopt);
        EXPECT_TRUE(Installer::hooksInstalled());
        const auto connected = Installer::loadSettings();
        ASSERT_TRUE(connected);
        // Parsed values are compared here and below, not bytes, because nested() writes everything
        // on one line and the installer may lay it out differently.
        EXPECT_EQ(connected->at("deep"), Json::parse(deepest)["deep"]);
        ASSERT_EQ(Installer::disconnect(), std::nullopt);
        EXPECT_EQ(Json::parse(mwtest::readFile(settings())), Json::parse(deepest));
    }
}

TEST_F(InstallerTest, ConnectionBackupIsMadeOnceWithTheFilesMode) {
    // The backup holds whatever the settings hold, here a token, so it must not be readable by
    // more users than the settings are.
    const std::string original = "{\"env\": {\"TOKEN\": \"sk-1\"}}";
    writeSettings(original, 0600);
    ASSERT_EQ(Installer::connect(), std::nullopt);
    EXPECT_EQ(mwtest::readFile(backup()), original);
    EXPECT_EQ(modeOf(backup()), 0600u);

    // This content has no hooks, so the second connect really has to write, and a backup made anew
    // would hold "changed".
    writeSettings("{\"model\": \"changed\"}", 0600);
    ASSERT_EQ(Installer::connect(), std::nullopt);
    EXPECT_EQ(mwtest::readFile(backup()), original) << "the first backup is kept";

    // An empty file is valid (an empty object) and is backed up as it is.
    stdfs::remove_all(claudeDir());
    writeSettings("");
    ASSERT_EQ(Installer::connect(), std::nullopt);
    // Checked apart from the content, because readFile gives an empty string for a missing file
    // too.
    EXPECT_TRUE(mwtest::fileExists(backup()));
    EXPECT_EQ(mwtest::readFile(backup()), "");
}

// Another program edits the settings while the application connects again
// and again, rewriting them in place or replacing them. None of its edits is
// lost, each connection succeeds or says it could not write, and each backup
// made holds a whole version of the file, never an emptied one.
TEST_F(InstallerTest, AConcurrentWriterLosesNothing) {
    using Way = mwtest::SettingsWriter::Way;
    // The one failure allowed while the other program is writing; a message that the settings are
    // invalid would mean that connect took a half-written file for the real one.
    const std::string couldNotWrite = "Mothwatch couldn't write to ~/.claude/settings.json.";
    const int count = 200;
    for (const Way way : {Way::inPlace, Way::byRename}) {
        SCOPED_TRACE(way == Way::inPlace ? "in place" : "by rename");
        stdfs::remove_all(claudeDir());
        writeSettings(fixture("user-entries/before.json"));
        int connections = 0;
        {
            // The block limits the writer's life, so the checks after it look at a file that
            // nobody else is editing.
            mwtest::SettingsWriter writer(settings(), way, count);
            while (writer.running()) {
                const auto message = Installer::connect();
                // Success is mapped to the allowed message, so nullopt and that message both pass
                // and any other text fails.
                EXPECT_EQ(message.value_or(couldNotWrite), couldNotWrite);
                connections += message ? 0 : 1;
                // The backup is removed at the end of each round, so one found here was made by
                // the connect just above.
                if (!mwtest::fileExists(backup())) continue;
                const std::string copy = mwtest::readFile(backup());
                // accept comes first because parse throws on invalid text. A backup copied while
                // the file was emptied fails there, and one made from an empty object fails for
                // want of "permissions".
                EXPECT_TRUE(Json::accept(copy) && Json::parse(copy).contains("permissions"))
                    << "backup: [" << copy << "]";
                // connect keeps a backup that exists; removing it makes the next connection that
                // writes take a new one, so many moments of the race are checked.
                std::remove(backup().c_str());
            }
            EXPECT_EQ(writer.wait(), 0);
        }
        // Without this the test would also pass if every connection had given up.
        EXPECT_GT(connections, 0);
        // With the writer gone there is no excuse left to fail, and the hooks must be in place
        // whatever the last round left.
        ASSERT_EQ(Installer::connect(), std::nullopt);
        // The result must be the usual connected settings plus "edits" with 1 to 200 in order. A
        // lost edit would leave a gap, such as 1, 2, 4. The first push_back turns the missing
        // member into a list.
        Json expected = Json::parse(fixture("user-entries/connected.json"));
        for (int number = 1; number <= count; ++number)
            expected["edits"].push_back(number);
        EXPECT_EQ(Json::parse(mwtest::readFile(settings())), expected);
    }
}

TEST_F(InstallerTest, ReplacingKeepsModeAndLinks) {
    struct Case {
        const char* name;
        mode_t mode;
        std::string link; // settings.json -> link (relative to ~/.claude), or a plain file
    };
    // The relative targets are resolved from ~/.claude, where the link lies. In the last row
    // settings.json leads to settings-link.json, which leads on to the file in dotfiles.
    const std::vector<Case> cases = {
        {"private file", 0600, ""},
        {"group-readable file", 0640, ""},
        {"relative link", 0600, "../dotfiles/claude/settings.json"},
        {"absolute link", 0644, home() / "dotfiles/claude/settings.json"},
        {"link to a link", 0600, "settings-link.json"},
    };
    const std::string target = home() / "dotfiles/claude/settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(claudeDir());
        stdfs::remove_all(home() / "dotfiles");
        std::string file = settings();
        if (!c.link.empty()) {
            stdfs::create_directories(claudeDir());
            // The link points at nothing until writeFile makes the target further down, which a
            // symbolic link allows.
            stdfs::create_symlink(c.link, settings());
            if (c.link == "settings-link.json")
                stdfs::create_symlink("../dotfiles/claude/settings.json",
                                      claudeDir() + "/settings-link.json");
            file = target;
        }
        mwtest::writeFile(file, fixture("user-entries/before.json"));
        ::chmod(file.c_str(), c.mode);

        ASSERT_EQ(Installer::connect(), std::nullopt);
        // Renaming a new file over settings.json itself would turn the link into a plain file and
        // leave the one in dotfiles out of date, so the replacement has to happen at the end of
        // the links.
        EXPECT_EQ(stdfs::is_symlink(settings()), !c.link.empty());
        EXPECT_EQ(mwtest::readFile(file), fixture("user-entries/connected.json"));
        EXPECT_EQ(modeOf(file), c.mode);
        // The backup takes the mode of the file at the end of the links, but lies in ~/.claude
        // beside the link as a plain file.
        EXPECT_EQ(modeOf(backup()), c.mode);
        EXPECT_FALSE(stdfs::is_symlink(backup()));

        ASSERT_EQ(Installer::disconnect(), std::nullopt);
        EXPECT_EQ(stdfs::is_symlink(settings()), !c.link.empty());
        // For this fixture the round trip gives back the user's bytes exactly, unlike a test that
        // would only look for missing hooks.
        EXPECT_EQ(mwtest::readFile(file), fixture("user-entries/before.json"));
        EXPECT_EQ(modeOf(file), c.mode);
    }
}

TEST_F(InstallerTest, NewSettingsFileIsPrivate) {
    ASSERT_EQ(Installer::connect(), std::nullopt);
    // There is no earlier file to take a mode from, so the new one is for its owner alone.
    EXPECT_EQ(modeOf(settings()), 0600u);
}

TEST_F(InstallerTest, ConnectWritesThroughADanglingLink) {
    stdfs::create_directories(claudeDir());
    // Only the directory is made, not the file in it, so the link leads to a place where a file
    // can be created.
    stdfs::create_directories(home() / "dotfiles");
    stdfs::create_symlink("../dotfiles/settings.json", settings());
    ASSERT_EQ(Installer::connect(), std::nullopt);
    EXPECT_TRUE(stdfs::is_symlink(settings()));
    // A link to nothing counts as having no settings: the new file appears at the link's end with
    // the same content as on a first connection.
    EXPECT_EQ(mwtest::readFile(home() / "dotfiles/settings.json"), fixture("fresh/connected.json"));
    EXPECT_FALSE(mwtest::fileExists(backup())) << "there was nothing to back up";
}

TEST_F(InstallerTest, ConnectReportsAWriteFailure) {
    // ~/.claude is a file: the settings directory cannot be made.
    mwtest::writeFile(claudeDir(), "not a directory");
    EXPECT_EQ(Installer::connect(), "Mothwatch couldn't write to ~/.claude/settings.json.");
    // The file in the way must not be deleted to make room for the directory.
    EXPECT_EQ(mwtest::readFile(claudeDir()), "not a directory");
}

TEST_F(InstallerTest, HooksInstalledNeedsAllSixEventsForThisExecutable) {
    const std::string mine = Installer::hookCommand(Installer::executable());
    // This path begins with the whole of ours, so comparing only the start of the command, or
    // searching for our path in it, would take these hooks for ours.
    const std::string other = Installer::hookCommand(Installer::executable() + "-old");
    struct Case {
        const char* name;
        std::function<Json()> settings;
        bool expected;
    };
    // mergeHooks starts from an empty object here, so each row holds our entries alone before it
    // is altered. Braces around a name and a value make a JSON object with that one member.
    const std::vector<Case> cases = {
        {"all six",
         [&] {
             return Json{{"hooks", Installer::mergeHooks(Json::object(), mine)}};
         },
         true},
        {"one event missing",
         [&] {
             Json hooks = Installer::mergeHooks(Json::object(), mine);
             // One required event missing is enough for false, so that a partly removed connection
             // isn't shown as complete.
             hooks.erase("Notification");
             return Json{{"hooks", hooks}};
         },
         false},
        {"the six of an earlier version (the next connect adds the rest)",
         [&] {
             Json hooks = Installer::mergeHooks(Json::object(), mine);
             // These three are not required, so settings without them still count as connected.
             for (const char* newer : {"PermissionRequest", "StopFailure", "Interrupt"})
                 hooks.erase(newer);
             return Json{{"hooks", hooks}};
         },
         true},
        {"another executable whose path starts the same",
         [&] {
             return Json{{"hooks", Installer::mergeHooks(Json::object(), other)}};
         },
         false},
        {"no hooks",
         [] {
             return Json{{"model", "opus"}};
         },
         false},
        {"hooks not an object",
         [] {
             return Json{{"hooks", Json::array()}};
         },
         false},
        {"our hooks beside items that are not hooks",
         [&] {
             Json hooks = Installer::mergeHooks(Json::object(), mine);
             // Puts the number 7 in front of our hook in the first entry of every event: the
             // search has to pass over an item that isn't an object and go on to ours.
             for (auto& [event, entries] : hooks.items())
                 entries[0]["hooks"].insert(entries[0]["hooks"].begin(), Json(7));
             return Json{{"hooks", hooks}};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.settings().dump(2));
        EXPECT_EQ(Installer::hooksInstalled(), c.expected);
    }
    stdfs::remove_all(claudeDir());
    // A missing file is simply "not installed".
    EXPECT_FALSE(Installer::hooksInstalled());
}

// Claude Code runs the command with /bin/sh -c; a path with shell characters
// must reach the program unchanged, and nothing else may run.
TEST_F(InstallerTest, HookCommandRunsTheRightProgramThroughTheShell) {
    mwtest::TempDir root;
    const std::string out = root / "out";
    const std::string pwned = root / "pwned";
    // The two names with a touch command would create the file pwned if the shell ran any part of
    // the path. The others cover quotes, backslashes, variables, separators, a line break and text
    // beyond ASCII.
    const std::vector<std::string> names = {"plain",
                                            "with space",
                                            "quote\"inside",
                                            "dollar $HOME and ${PATH}",
                                            "back`touch " + pwned + "`tick",
                                            "sub $(touch " + pwned + ")",
                                            "back\\slash\\",
                                            "single 'quotes'",
                                            "semi;colon & amp | pipe",
                                            "new\nline",
                                            "ünïcode ✓"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string dir = root / name;
        // The names containing the path of pwned have slashes in them and so become several nested
        // directories.
        stdfs::create_directories(dir);
        const std::string program = dir + "/mothwatch";
        mwtest::writeFile(program,
                          "#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$#\" \"$1\" > \"$OUT\"\n");
        ::chmod(program.c_str(), 0755);
        // What is read below must come from this row, not from the program of the row before.
        std::remove(out.c_str());

        const std::string command = Installer::hookCommand(program);
        // The output path travels in the environment, so the command line is exactly what
        // hookCommand returned.
        auto r = mwtest::run({"/bin/sh", "-c", command}, {.env = {{"OUT", out}}});
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        // One argument, "hook", and an unchanged path: a path split at a space or an expanded
        // variable would show up here.
        EXPECT_EQ(mwtest::readFile(out), program + "|1|hook") << command;
        EXPECT_FALSE(mwtest::fileExists(pwned)) << command;
    }
}

TEST_F(InstallerTest, HookCommandEscapesOnlyShellCharacters) {
    // Inside double quotes the shell gives meaning to the double quote, dollar sign, backquote and
    // backslash. Each gains one backslash, as the last row shows for all four, while the space and
    // the apostrophe of the second row stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ann/.mothwatch/mothwatch", R"("/home/ann/.mothwatch/mothwatch" hook)"},
        {"/a b/it's/mothwatch", R"("/a b/it's/mothwatch" hook)"},
        {"/x\"$`\\/mothwatch", R"("/x\"\$\`\\/mothwatch" hook)"},
    };
    for (const auto& [path, command] : cases)
        EXPECT_EQ(Installer::hookCommand(path), command);
}

// At the start of an installed application both units go away, silently.
TEST_F(InstallerTest, RemoveOldLoginItemsStopsAndDeletesBothUnits) {
    mwtest::TempDir bin;
    const std::string log = bin / "calls";
    // Takes the place of systemctl and writes one line per call with its arguments. It appends, so
    // a row with two calls shows both and their order.
    mwtest::writeFile(bin / "systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n");
    ::chmod((bin / "systemctl").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH");
    // The directory goes in front of the old PATH, so the installer finds this systemctl before a
    // real one, and no service of the machine running the tests is touched.
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

    const std::string unit = home() / ".config/systemd/user/app.mothwatch.service";
    const std::string legacy = home() / ".config/systemd/user/com.glowtab.pill.service";
    struct Case {
        bool unit, legacy;
        std::string calls;
    };
    // A unit whose file is missing must cause no call at all. With both present,
    // app.mothwatch.service comes first.
    const std::vector<Case> cases = {
        {false, false, ""},
        {true, false, "--user disable --now app.mothwatch.service\n"},
        {false, true, "--user disable --now com.glowtab.pill.service\n"},
        {true, true,
         "--user disable --now app.mothwatch.service\n"
         "--user disable --now com.glowtab.pill.service\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.unit) + std::to_string(c.legacy));
        std::remove(log.c_str());
        // SetUp doesn't clear ~/.config, so each row relies on the row before having had its units
        // deleted.
        if (c.unit) mwtest::writeFile(unit, "[Service]\n");
        if (c.legacy) mwtest::writeFile(legacy, "[Service]\n");
        // Captures what the call prints, to show that it works without a word.
        testing::internal::CaptureStdout();
        Installer::removeOldLoginItems();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // In the first row nothing writes the log, and reading the missing file gives the empty
        // string expected.
        EXPECT_EQ(mwtest::readFile(log), c.calls);
        EXPECT_FALSE(mwtest::fileExists(unit));
        EXPECT_FALSE(mwtest::fileExists(legacy));
    }
    // The environment belongs to the whole test binary. The loop uses only EXPECT, which doesn't
    // leave the test on failure, so PATH is put back even then.
    setenv("PATH", oldPath.c_str(), 1);
}
