// SPDX-License-Identifier: MIT
// The preferences file and the appearance mirror.
#include "core/Status.h"
#include "model/Prefs.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace mw;

namespace {

// Runs the preferences against real files in a temporary directory: reading, writing, change
// signals, file modes and the tint that Look mirrors. A test typically writes text or calls
// setData, then reads the result back through a second Prefs or decodePrefs, so memory and disk
// are both checked. Whether a save happened is seen from the inode number, which changes when the
// file is replaced and stays when it is left alone. A path that cannot be examined gives 0.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A fresh object, and so a fresh directory, serves each test. The path is built from dir, which
// therefore has to be declared before it. The file itself does not exist until a test makes it.
class PrefsTest : public ::testing::Test {
  protected:
    mwtest::TempDir dir;
    std::string path = dir / "settings.json";
};

} // namespace

TEST_F(PrefsTest, MissingFileGivesDefaultsAndIsNotCreated) {
    Prefs prefs(path);
    const PrefsData& d = prefs.data();
    EXPECT_TRUE(d.doneSound);
    EXPECT_TRUE(d.needsSound);
    EXPECT_TRUE(d.glow);
    EXPECT_EQ(d.frost, 1.0);
    EXPECT_EQ(d.material, "glass");
    EXPECT_EQ(d.tint, 0.0);
    EXPECT_FALSE(d.onboarded);
    // Checked last, so it covers both constructing Prefs and asking it for its data.
    EXPECT_FALSE(mwtest::fileExists(path));
}

TEST_F(PrefsTest, ReadsFilesAllOrNothing) {
    // Differs from the defaults in one field, so that an accepted file can be told from a refused
    // one, which gives plain defaults.
    PrefsData onboarded;
    onboarded.onboarded = true;
    // Filled by position, in the order doneSound, needsSound, glow, frost, material, tint,
    // onboarded.
    PrefsData custom{false, false, false, 0.5, "frosted", 0.3, true};
    struct Case {
        const char* why;
        std::string text;
        PrefsData expected;
    };
    // One value of a wrong type discards the good ones too: with glow as "yes", the valid
    // onboarded is lost and the row expects {}. Null counts as a missing key. Numbers and booleans
    // do not mix: 1 is fine for tint and becomes 1.0, but refuses the file when given for
    // onboarded.
    const Case cases[] = {
        {"only onboarded", R"({"onboarded": true})", onboarded},
        {"all seven", R"({"doneSound":false,"needsSound":false,"glow":false,"frost":0.5,
           "material":"frosted","tint":0.3,"onboarded":true})",
         custom},
        {"null means default", R"({"onboarded":true,"glow":null,"tint":null})", onboarded},
        {"unknown keys ignored", R"({"onboarded":true,"colour":"red","glow":true})", onboarded},
        {"integer number", R"({"tint":1})", PrefsData{true, true, true, 1.0, "glass", 1.0}},
        {"glow as text fails everything", R"({"onboarded":true,"glow":"yes"})", {}},
        {"tint as text", R"({"onboarded":true,"tint":"0.3"})", {}},
        {"material as number", R"({"onboarded":true,"material":3})", {}},
        {"boolean as number", R"({"onboarded":1})", {}},
        {"array", R"([{"onboarded":true}])", {}},
        {"not JSON", R"({"onboarded":true)", {}},
        {"empty file", "", {}},
        {"remote machines", R"({"onboarded":true,"remotes":["ann@devbox","gpu-box"]})",
         [&] {
             PrefsData d = onboarded;
             d.remotes = {"ann@devbox", "gpu-box"};
             return d;
         }()},
        {"remotes as text", R"({"onboarded":true,"remotes":"devbox"})", {}},
        {"a remote that is not text", R"({"onboarded":true,"remotes":["devbox",3]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        mwtest::writeFile(path, c.text);
        // Built anew for each row, after the file has been overwritten, since the text is read on
        // construction.
        Prefs prefs(path);
        EXPECT_EQ(prefs.data(), c.expected);
        // Loading never rewrites the file, valid or not.
        EXPECT_EQ(mwtest::readFile(path), c.text);
    }
}

TEST_F(PrefsTest, WritesAllSevenKeysSortedAndPrettyPrinted) {
    // The unknown key is accepted on reading but not carried along, so the text written below no
    // longer has it.
    mwtest::writeFile(path, R"({"onboarded":true,"colour":"red"})");
    Prefs prefs(path);
    PrefsData d = prefs.data();
    d.tint = 0.25;
    prefs.setData(d);
    const std::string text = mwtest::readFile(path);
    // The match is exact: two spaces of indent, whole numbers such as frost still written with a
    // decimal point, and no line break at the end.
    EXPECT_EQ(text, "{\n"
                    "  \"doneSound\": true,\n"
                    "  \"frost\": 1.0,\n"
                    "  \"glow\": true,\n"
                    "  \"material\": \"glass\",\n"
                    "  \"needsSound\": true,\n"
                    "  \"onboarded\": true,\n"
                    "  \"tint\": 0.25\n"
                    "}");
    EXPECT_EQ(*decodePrefs(text), d);
    EXPECT_EQ(Prefs(path).data(), d);
}

// Remote machines are written only when there are some, after the other keys.
TEST_F(PrefsTest, WritesRemoteMachinesWhenThereAreSome) {
    Prefs prefs(path);
    PrefsData d = prefs.data();
    d.remotes = {"ann@devbox", "gpu-box"};
    prefs.setData(d);
    const std::string text = mwtest::readFile(path);
    // Matching the neighbouring lines pins the position as well: remotes stands between onboarded
    // and tint.
    EXPECT_NE(text.find("  \"onboarded\": false,\n"
                        "  \"remotes\": [\n"
                        "    \"ann@devbox\",\n"
                        "    \"gpu-box\"\n"
                        "  ],\n"
                        "  \"tint\": 0.0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Prefs(path).data(), d);
    d.remotes.clear();
    prefs.setData(d);
    // An emptied list removes the key instead of leaving an empty array behind.
    EXPECT_EQ(mwtest::readFile(path).find("remotes"), std::string::npos);
}

TEST_F(PrefsTest, WritesOnlyOnChangeButNotifiesEveryTime) {
    Prefs prefs(path);
    int before = 0, after = 0;
    // Both counters go up once per setData call, equal data included, so the four calls below make
    // 4 and 4.
    QObject::connect(&prefs, &Prefs::dataAboutToChange, [&] { ++before; });
    QObject::connect(&prefs, &Prefs::dataChanged, [&] { ++after; });

    prefs.setData(prefs.data()); // equal: no file
    EXPECT_FALSE(mwtest::fileExists(path));

    PrefsData off = prefs.data();
    off.glow = false;
    prefs.setData(off);
    ASSERT_TRUE(mwtest::fileExists(path));
    EXPECT_FALSE(decodePrefs(mwtest::readFile(path))->glow);
    const ino_t first = inodeOf(path);

    prefs.setData(off); // equal again: the file is not replaced
    // Equal data must not touch the disk; a replacement would show up as a new inode.
    EXPECT_EQ(inodeOf(path), first);

    PrefsData on = off;
    on.glow = true;
    // The comparison is with the data held now, not with the defaults. Going back to the defaults
    // is thus a change and must reach the disk, or the file would keep glow off.
    prefs.setData(on); // toggled back: written again with the starting values
    EXPECT_NE(inodeOf(path), first);
    EXPECT_EQ(*decodePrefs(mwtest::readFile(path)), PrefsData{});
    EXPECT_EQ(before, 4);
    EXPECT_EQ(after, 4);
}

TEST_F(PrefsTest, FailedWriteKeepsTheRecordInMemory) {
    // A regular file in place of the parent directory makes the write fail for any user, whereas
    // denied permissions would not stop root.
    mwtest::writeFile(dir / "blocker", "a file where a directory should be");
    Prefs prefs(dir / "blocker/settings.json");
    PrefsData d;
    d.onboarded = true;
    prefs.setData(d);
    // The failed save neither throws nor rolls back: the new value stays in use for this run.
    EXPECT_TRUE(prefs.data().onboarded);
    EXPECT_EQ(mwtest::readFile(dir / "blocker"), "a file where a directory should be");
}

TEST_F(PrefsTest, CreatesTheMissingDirectory) {
    // Two directory levels are missing, so creating just the last one would not be enough.
    Prefs prefs(dir / "deep/er/settings.json");
    PrefsData d;
    d.needsSound = false;
    prefs.setData(d);
    EXPECT_EQ(Prefs(dir / "deep/er/settings.json").data(), d);
}

// The preferences live beside the status file, private as it is.
TEST_F(PrefsTest, FileAndTheDirectoryItMakesArePrivate) {
    // With this mask, files made with ordinary modes would come out as 0755 and 0644, so the
    // strict modes below must be asked for by the code itself. The mask belongs to the whole
    // process and is put back right after the write.
    const mode_t umaskBefore = ::umask(022);
    Prefs prefs(dir / "data/settings.json");
    PrefsData d;
    d.glow = false;
    prefs.setData(d);
    ::umask(umaskBefore);
    EXPECT_EQ(mwtest::modeOf(dir / "data"), 0700u);
    EXPECT_EQ(mwtest::modeOf(dir / "data/settings.json"), 0600u);
}

TEST_F(PrefsTest, LookFollowsTintBeyondTheThreshold) {
    Prefs prefs(path);
    Look look(prefs);
    std::vector<double> heard;
    QObject::connect(&look, &Look::tintChanged, [&](double t) { heard.push_back(t); });
    struct Step {
        double preference;
        double expected;
    };
    // Small moves are ignored: 0.3005 and 0.3009 leave the tint at 0.3, while 0.302 is taken over.
    // The first step equals the starting tint, so seven steps give just four signals.
    const Step steps[] = {{0.0, 0.0},     {0.3, 0.3}, {0.3005, 0.3}, {0.3009, 0.3},
                          {0.302, 0.302}, {0.8, 0.8}, {0.0, 0.0}};
    for (const auto& step : steps) {
        PrefsData d = prefs.data();
        d.tint = step.preference;
        prefs.setData(d);
        look.reload();
        EXPECT_EQ(look.tint(), step.expected) << step.preference;
    }
    EXPECT_EQ(heard, (std::vector<double>{0.3, 0.302, 0.8, 0.0}));
}

TEST(PrefsShared, LivesInTheDataDirectory) {
    // Has to exist before the calls below, because the expected path lies inside this temporary
    // home.
    mwtest::TempHome home;
    EXPECT_EQ(Prefs::url(), home.mothwatchDir() + "/settings.json");
    EXPECT_EQ(Prefs::shared().path(), Prefs::url());
    // Both calls must return the same object, so that everyone using it sees the same data.
    EXPECT_EQ(&Prefs::shared(), &Prefs::shared());
    EXPECT_EQ(Look::shared().tint(), 0.0);
}

// The quiet-alert choices: off and on by default, written only once changed
// (a file that never changed them keeps the keys it had), read back as set,
// and a value of the wrong type refuses the whole file.
TEST(Prefs, QuietAlertChoices) {
    const PrefsData defaults;
    EXPECT_FALSE(defaults.alertWhenLooking);
    EXPECT_TRUE(defaults.silentInDoNotDisturb);
    const std::string plain = encodePrefs(defaults);
    EXPECT_EQ(plain.find("alertWhenLooking"), std::string::npos);
    EXPECT_EQ(plain.find("silentInDoNotDisturb"), std::string::npos);

    PrefsData changed;
    // Both values are the opposite of their defaults. If encoding left either key out, decoding
    // would fill in the default and the comparison would fail.
    changed.alertWhenLooking = true;
    changed.silentInDoNotDisturb = false;
    const auto back = decodePrefs(encodePrefs(changed));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, changed);
    EXPECT_FALSE(decodePrefs(R"({"alertWhenLooking": "yes"})"));
    EXPECT_FALSE(decodePrefs(R"({"silentInDoNotDisturb": 1})"));
}
