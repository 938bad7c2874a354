// SPDX-License-Identifier: MIT
// The Debian packages as CPack builds them from this build tree (mothwatch-cli
// and mothwatch): their metadata, their files, and the extracted trees run as
// installed copies.
#include "support/TestUtil.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace stdfs = std::filesystem;

namespace {

// Builds both Debian packages with CPack into a temporary directory, then examines them from the
// outside with dpkg-deb, tar, ldd and readelf. The command-line package is unpacked alone into one
// tree, and both packages together into another, so that each way of installing can be run without
// touching the system. The blocks after that share the two trees and the package paths, and each
// labels its failures with a trace. Failed assertions about the build or the unpacking end the
// test early, since later blocks would have nothing to look at.
bool have(const std::string& tool) {
    return mwtest::run({"sh", "-c", "command -v " + tool}).status == 0;
}

// One test: CPack builds in this build tree, so two package builds must not
// run side by side.
TEST(Package, BuiltFromThisTreeInstallsRunsAndValidates) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    mwtest::TempDir out;
    mwtest::RunOptions o;
    // The packages are built during this call, so it gets ten minutes.
    o.timeoutSeconds = 600;
    auto built = mwtest::run({MW_CPACK, "-G", "DEB", "--config",
                              std::string(MW_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()},
                             o);
    std::string cliDeb, appDeb;
    int debs = 0;
    // This looks at the top level of the output directory alone, and passes over whatever else
    // CPack leaves there.
    for (const auto& e : stdfs::directory_iterator(out.path())) {
        if (e.path().extension() != ".deb") continue;
        ++debs;
        const std::string name = e.path().filename().string();
        // The underscore after the name keeps the two apart: a file starting with mothwatch-cli_
        // does not start with mothwatch_, as a hyphen follows the shared part. Searching backwards
        // from position 0 makes rfind a test of the prefix.
        if (name.rfind("mothwatch-cli_" + std::string(MW_VERSION) + "_", 0) == 0) cliDeb = e.path();
        if (name.rfind("mothwatch_" + std::string(MW_VERSION) + "_", 0) == 0) appDeb = e.path();
    }
    // Counting every package catches a third one that neither prefix would match.
    ASSERT_EQ(debs, 2) << built.out << built.err;
    ASSERT_FALSE(cliDeb.empty()) << built.out;
    ASSERT_FALSE(appDeb.empty()) << built.out;
    // The server's package alone, and both as apt installs them on a desktop.
    const std::string server = out / "server";
    const std::string root = out / "root";
    // Unpacking with -x neither checks dependencies nor runs maintainer scripts, so it needs no
    // root.
    ASSERT_EQ(mwtest::run({"dpkg-deb", "-x", cliDeb, server}).status, 0);
    ASSERT_EQ(mwtest::run({"dpkg-deb", "-x", cliDeb, root}).status, 0);
    ASSERT_EQ(mwtest::run({"dpkg-deb", "-x", appDeb, root}).status, 0);
    // Asked for one field, dpkg-deb prints its bare value and a newline, which is why the expected
    // strings end in one.
    const auto field = [&](const std::string& deb, const char* name) {
        return mwtest::run({"dpkg-deb", "-f", deb, name}).out;
    };
    const auto contents = [&](const std::string& deb) {
        std::vector<std::string> list;
        // The package path is passed as $0 rather than pasted into the command, so the shell does
        // not split or expand it.
        auto t = mwtest::run({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t", deb});
        // tar lists directories with a trailing slash. Those are dropped, so ./usr/bin/ goes and
        // ./usr/bin/mothwatch stays.
        std::istringstream names(t.out);
        for (std::string line; std::getline(names, line);)
            if (!line.empty() && line.back() != '/') list.push_back(line);
        return list;
    };

    {
        SCOPED_TRACE("mothwatch-cli: the executable alone, no desktop libraries");
        EXPECT_EQ(field(cliDeb, "Package"), "mothwatch-cli\n");
        EXPECT_EQ(field(cliDeb, "Version"), std::string(MW_VERSION) + "\n");
        // The whole list is compared, in archive order, so one additional file in this package
        // fails the test.
        EXPECT_EQ(contents(cliDeb),
                  (std::vector<std::string>{"./usr/bin/mothwatch",
                                            "./usr/share/doc/mothwatch-cli/copyright"}));
        // These are plain substring searches: libutf8proc also catches a library name with a
        // version number after it, and mothwatch catches a dependency on the application's
        // package.
        const std::string depends = field(cliDeb, "Depends");
        // utf8proc is linked in, and its notice comes with ours.
        for (const char* p :
             {"qt", "gstreamer", "xcb", "sound-theme", "libdbus", "mothwatch", "libutf8proc"})
            EXPECT_EQ(depends.find(p), std::string::npos) << p << " in " << depends;
        // The notice is read from the archive itself, with tar writing the file to its standard
        // output.
        const auto copyright = mwtest::run(
            {"sh", "-c",
             "dpkg-deb --fsys-tarfile \"$0\" | tar -xO ./usr/share/doc/mothwatch-cli/copyright",
             cliDeb});
        for (const char* holder : {"The Mothwatch developers", "Niels Lohmann", "Daniel Lemire",
                                   "Steven G. Johnson", "Unicode, Inc."})
            EXPECT_NE(copyright.out.find(holder), std::string::npos) << holder;
    }
    {
        SCOPED_TRACE("mothwatch: the application, on the same version of mothwatch-cli");
        EXPECT_EQ(field(appDeb, "Package"), "mothwatch\n");
        EXPECT_EQ(field(appDeb, "Version"), std::string(MW_VERSION) + "\n");
        const std::string depends = field(appDeb, "Depends");
        // The equals sign ties the application to exactly this version, so the two packages have
        // to be upgraded together.
        EXPECT_NE(depends.find("mothwatch-cli (= " + std::string(MW_VERSION) + ")"),
                  std::string::npos)
            << depends;
        // Being substrings, these names still match when the distribution adds a suffix to a
        // package name.
        for (const char* p :
             {"libqt6widgets6", "libgstreamer1.0-0", "libqt6dbus6", "libxcb-shape0", "libdbus-1-3",
              "libutf8proc2", "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad",
              "gstreamer1.0-alsa", "sound-theme-freedesktop"})
            EXPECT_NE(depends.find(p), std::string::npos) << p << " in " << depends;
        const auto list = contents(appDeb);
        // dpkg refuses to install a file that another package already owns, so having it in both
        // would stop the second package from installing.
        EXPECT_EQ(std::count(list.begin(), list.end(), "./usr/bin/mothwatch"), 0)
            << "the executable belongs to mothwatch-cli";
    }
    {
        SCOPED_TRACE("the application layout");
        // Looked up in the tree that holds both packages, where usr/bin/mothwatch comes from
        // mothwatch-cli and not from the application's own package.
        const char* files[] = {
            "usr/bin/mothwatch",
            "usr/lib/mothwatch/mothwatch-hud.so",
            "usr/share/applications/app.mothwatch.desktop",
            "usr/share/metainfo/app.mothwatch.metainfo.xml",
            "usr/share/icons/hicolor/scalable/apps/app.mothwatch.svg",
            "usr/share/icons/hicolor/scalable/apps/mothwatch-symbolic.svg",
            "usr/share/icons/hicolor/16x16/apps/app.mothwatch.png",
            "usr/share/icons/hicolor/48x48/apps/app.mothwatch.png",
            "usr/share/icons/hicolor/512x512/apps/app.mothwatch.png",
            "usr/share/mothwatch/done.mp3",
            "usr/share/doc/mothwatch/copyright",
        };
        for (const char* f : files)
            EXPECT_TRUE(mwtest::fileExists(root + "/" + f)) << f;
        // Launchers start the installed executable by its path.
        EXPECT_NE(mwtest::readFile(root + "/usr/share/applications/app.mothwatch.desktop")
                      .find("\nExec=/usr/bin/mothwatch\n"),
                  std::string::npos);
        // Nothing of the tests or benchmarks.
        for (const auto& e : stdfs::recursive_directory_iterator(root))
            EXPECT_EQ(e.path().filename().string().find("test"), std::string::npos) << e.path();
        // The chime is an MPEG audio stream (an ID3 tag or a frame sync first).
        const std::string mp3 = mwtest::readFile(root + "/usr/share/mothwatch/done.mp3");
        // This has to stop the test on a short or missing file, because the next check reads the
        // first two bytes.
        ASSERT_GT(mp3.size(), 4000u);
        // A frame sync is eleven set bits: 0xFF, then the top three bits of the next byte. For
        // 0xFB, masking with 0xE0 gives 0xE0 and passes. The casts matter where char is signed, as
        // 0xFF would otherwise compare as -1.
        EXPECT_TRUE(mp3.rfind("ID3", 0) == 0 ||
                    (static_cast<unsigned char>(mp3[0]) == 0xFF &&
                     (static_cast<unsigned char>(mp3[1]) & 0xE0) == 0xE0));
    }
    {
        SCOPED_TRACE("the server's copy runs without the desktop package");
        mwtest::TempHome home;
        auto r = mwtest::run({server + "/usr/bin/mothwatch", "status"},
                             mwtest::RunOptions{.env = {{"HOME", home.path()}}});
        EXPECT_EQ(r.status, 0) << r.err;
        // Just the start is compared, because the time that follows changes with each run. With a
        // fresh home there are no sessions.
        EXPECT_EQ(r.out.rfind("{\"sessions\":{},\"now\":", 0), 0u) << r.out;
        auto ldd = mwtest::run({"ldd", server + "/usr/bin/mothwatch"});
        EXPECT_EQ(ldd.status, 0);
        // ldd writes "not found" beside a library it cannot resolve. The other names are desktop
        // libraries that this executable must not pull in.
        for (const char* p : {"not found", "Qt", "xcb", "gst"})
            EXPECT_EQ(ldd.out.find(p), std::string::npos) << p << " in " << ldd.out;
    }
    {
        SCOPED_TRACE("the extracted copy runs with system libraries only");
        mwtest::TempHome home;
        // Nothing was added to this fresh home, so the command has to succeed with no demo agents
        // to remove.
        auto r = mwtest::run({root + "/usr/bin/mothwatch", "demo-clear"},
                             mwtest::RunOptions{.env = {{"HOME", home.path()}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Removed the demo agents.\n");
        for (const char* f : {"usr/bin/mothwatch", "usr/lib/mothwatch/mothwatch-hud.so"}) {
            const std::string path = root + "/" + f;
            auto ldd = mwtest::run({"ldd", path});
            EXPECT_EQ(ldd.status, 0) << f;
            EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
            auto dyn = mwtest::run({"readelf", "-d", path});
            // Either entry would make the loader search directories named in the file, such as
            // those of the build tree. RUNPATH does not contain the text RPATH, so both are looked
            // for.
            EXPECT_EQ(dyn.out.find("RPATH"), std::string::npos) << dyn.out;
            EXPECT_EQ(dyn.out.find("RUNPATH"), std::string::npos) << dyn.out;
        }
    }
    // These tools are optional, and their absence leaves out this block without skipping the
    // results above.
    if (have("desktop-file-validate") && have("appstreamcli")) {
        SCOPED_TRACE("desktop entry and metainfo validate");
        auto d = mwtest::run(
            {"desktop-file-validate", root + "/usr/share/applications/app.mothwatch.desktop"});
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        EXPECT_EQ(d.out.find("error"), std::string::npos) << d.out;
        auto a = mwtest::run({"appstreamcli", "validate", "--no-net",
                              root + "/usr/share/metainfo/app.mothwatch.metainfo.xml"});
        EXPECT_EQ(a.status, 0) << a.out << a.err;
    }
}

} // namespace
