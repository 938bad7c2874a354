// SPDX-License-Identifier: MIT
// Session names from the agent's transcripts: the title record among the
// first lines, found in whatever else a transcript holds, and a transcript
// read only as the agent's own file (beneath its projects directory, no link,
// no FIFO, its first 256 KB), looked at again only while its title may come.
#include "core/Transcript.h"
#include "support/TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using mw::Transcript::kReadLimit;
using mw::Transcript::titleIn;

namespace {

// The first lines of a real transcript (CLI 2.1.348), the title among them.
const std::string kRealStart =
    R"({"type":"ai-title","aiTitle":"Fix login flow","sessionId":"7855e5a1-61e1-466c-8edb-f88659e58c2d"})"
    "\n"
    R"({"type":"mode","mode":"normal","sessionId":"7855e5a1-61e1-466c-8edb-f88659e58c2d"})"
    "\n"
    R"({"type":"permission-mode","permissionMode":"bypassPermissions","sessionId":"7855e5a1-61e1-466c-8edb-f88659e58c2d"})"
    "\n";

std::string record(const std::string& title) {
    return R"({"type":"ai-title","aiTitle":")" + title + "\"}\n";
}

} // namespace

TEST(TranscriptTitle, TheFirstWholeTitleRecord) {
    struct Case {
        const char* why;
        std::string start;
        std::optional<std::string> title;
    };
    const std::string padding(1000, 'x');
    const Case cases[] = {
        {"a real transcript", kRealStart, "Fix login flow"},
        {"after other records",
         R"({"type":"mode"})"
         "\n" +
             record("Second"),
         "Second"},
        {"the first of several", record("One") + record("Two"), "One"},
        {"escapes", record(R"(Fix \"login\" \u00e9)"), "Fix \"login\" \u00e9"},
        {"members in any order, repeated",
         R"({"aiTitle":"A","sessionId":"s","aiTitle":"B","type":"x","type":"ai-title"})"
         "\n",
         "B"},
        {"a record still being written", R"({"type":"ai-title","aiTitle":"Fix")", std::nullopt},
        {"a whole record without its line feed", R"({"type":"ai-title","aiTitle":"Fix"})",
         std::nullopt},
        {"the name in a prompt",
         R"({"type":"user","message":"{\"type\":\"ai-title\",\"aiTitle\":\"Fake\"}"})"
         "\n",
         std::nullopt},
        {"nested",
         R"({"x":{"type":"ai-title","aiTitle":"Fake"}})"
         "\n",
         std::nullopt},
        {"a list",
         R"([{"type":"ai-title","aiTitle":"Fake"}])"
         "\n",
         std::nullopt},
        {"a title that is no text",
         R"({"type":"ai-title","aiTitle":["Fake"]})"
         "\n" +
             record("Real"),
         "Real"},
        {"an empty title", record("") + record("Real"), "Real"},
        {"lines that are no JSON",
         "not json at all\n\xff\xfe ai-title \x01\n{\"type\":\"ai-title\",\"aiTitle\":\"X\"} "
         "junk\n" +
             record("Real"),
         "Real"},
        {"a record of bad UTF-8", "{\"type\":\"ai-title\",\"aiTitle\":\"\xc0\xaf\"}\n",
         std::nullopt},
        {"an empty line and CRLF", "\n" + record("Crlf").insert(record("Crlf").size() - 1, "\r"),
         "Crlf"},
        {"nothing", "", std::nullopt},
        {"padding before", R"({"type":"note","text":")" + padding + "\"}\n" + record("Late"),
         "Late"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(titleIn(c.start), c.title) << c.why;
}

namespace {

// A projects directory of its own, as ~/.claude/projects.
class TranscriptFiles : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(projects + "/-w-garden"); }
    std::string path(const std::string& name) const { return projects + "/-w-garden/" + name; }
    mwtest::TempDir home;
    const std::string projects = home / ".claude/projects";
};

} // namespace

// Before the agent writes its title the lookup finds none and waits for it;
// the next change of the file brings it, and then it is the name for good.
TEST_F(TranscriptFiles, ATitleIsFoundOnceWrittenAndKept) {
    mw::Transcript::Titles titles(projects);
    const std::string t = path("s1.jsonl");
    EXPECT_EQ(titles.title(t), std::nullopt) << "no file yet";
    EXPECT_TRUE(titles.awaited(t));
    mwtest::writeFile(t, R"({"type":"mode"})"
                         "\n");
    EXPECT_EQ(titles.title(t), std::nullopt);
    EXPECT_TRUE(titles.awaited(t));
    mwtest::writeFile(t, R"({"type":"mode"})"
                         "\n" +
                             record("Fix login flow"));
    EXPECT_EQ(titles.title(t), "Fix login flow");
    EXPECT_FALSE(titles.awaited(t));
    mwtest::writeFile(t, record("Another"));
    EXPECT_EQ(titles.title(t), "Fix login flow");
    // Forgotten, it is read afresh.
    titles.keepOnly({});
    EXPECT_EQ(titles.title(t), "Another");
}

// Files that are not the agent's transcript, or not one to read whole, give
// no name and are not looked at again; none of them makes the lookup wait.
TEST_F(TranscriptFiles, AnythingButTheAgentsOwnFileGivesNoName) {
    const std::string real = path("real.jsonl");
    mwtest::writeFile(real, record("Real"));
    const std::string outside = home / "outside.jsonl";
    mwtest::writeFile(outside, record("Outside"));
    // A title just past the limit, after a first line that fills it.
    const std::string late = path("late.jsonl");
    mwtest::writeFile(late, R"({"type":"note","text":")" + std::string(kReadLimit, 'x') + "\"}\n" +
                                record("Late"));
    // A title record of a megabyte: cut by the limit, never whole.
    const std::string huge = path("huge.jsonl");
    mwtest::writeFile(huge, record(std::string(1 << 20, 't')));
    const std::string fifo = path("fifo.jsonl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = path("link.jsonl");
    fs::create_symlink(real, link);
    fs::create_directories(home / "elsewhere");
    mwtest::writeFile(home / "elsewhere/s.jsonl", record("Elsewhere"));
    fs::create_directory_symlink(home / "elsewhere", projects + "/linked");
    fs::create_directories(path("dir.jsonl"));
    const std::string cases[] = {
        late,
        huge,
        fifo,
        link,
        projects + "/linked/s.jsonl",
        path("dir.jsonl"),
        outside,
        projects + "/-w-garden/../../../outside.jsonl",
        projects + "/-w-garden/./real.jsonl",
        projects + "//-w-garden/real.jsonl",
        projects + "-evil/real.jsonl",
        "relative/real.jsonl",
        "",
    };
    mw::Transcript::Titles titles(projects);
    for (const auto& c : cases) {
        EXPECT_EQ(titles.title(c), std::nullopt) << c;
        EXPECT_FALSE(titles.awaited(c)) << c;
    }
    EXPECT_EQ(titles.title(real), "Real");
    // A title of 200 KB lies within the limit: found whole (the reader caps
    // what it shows).
    const std::string big = path("big.jsonl");
    mwtest::writeFile(big, record(std::string(200 * 1024, 'b')));
    EXPECT_EQ(titles.title(big), std::string(200 * 1024, 'b'));
}

// The projects directory itself is taken as the user set it up: a link
// there (dotfiles kept elsewhere) is followed.
TEST(Transcript, TheProjectsDirectoryMayBeALink) {
    mwtest::TempDir home;
    fs::create_directories(home / "dotfiles/projects/-w");
    mwtest::writeFile(home / "dotfiles/projects/-w/s.jsonl", record("Linked"));
    fs::create_directories(home / ".claude");
    fs::create_directory_symlink(home / "dotfiles/projects", home / ".claude/projects");
    mw::Transcript::Titles titles(home / ".claude/projects/");
    EXPECT_EQ(titles.title(home / ".claude/projects/-w/s.jsonl"), "Linked");
}
