// SPDX-License-Identifier: MIT
// The Debian package as CPack builds it from this build tree: its metadata,
// its files, and the extracted tree run as an installed copy.
#include "TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace stdfs = std::filesystem;

namespace {

// Asks the shell, which looks along PATH. The name goes into the command text as it is, so it has
// to be a plain word.
bool have(const std::string& tool) {
    return mwtest::run({"sh", "-c", "command -v " + tool}).status == 0;
}

// One test: CPack builds in this build tree, so two package builds must not
// run side by side.
TEST(Package, BuiltFromThisTreeInstallsRunsAndValidates) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    mwtest::TempDir out;
    mwtest::RunOptions o;
    // Building the package can outlast the default limit of 60 seconds, after which run() would
    // kill cpack.
    o.timeoutSeconds = 600;
    auto built = mwtest::run({MW_CPACK, "-G", "DEB", "--config",
                              std::string(MW_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()},
                             o);
    std::string deb;
    for (const auto& e : stdfs::directory_iterator(out.path()))
        if (e.path().extension() == ".deb") deb = e.path().string();
    // A failed build shows here as a missing package, with cpack's own output as the explanation;
    // the steps below need the file.
    ASSERT_FALSE(deb.empty()) << built.out << built.err;
    const std::string root = out / "root";
    // -x only unpacks the files: it needs no root, runs no maintainer scripts and does not touch
    // the package database.
    ASSERT_EQ(mwtest::run({"dpkg-deb", "-x", deb, root}).status, 0);
    // dpkg-deb ends the value with a line feed, which is why the expected texts below carry one.
    const auto field = [&](const char* name) {
        return mwtest::run({"dpkg-deb", "-f", deb, name}).out;
    };

    {
        SCOPED_TRACE("name, version and runtime dependencies");
        EXPECT_EQ(stdfs::path(deb).filename().string().rfind("mothwatch_", 0), 0u) << deb;
        EXPECT_EQ(field("Package"), "mothwatch\n");
        EXPECT_EQ(field("Version"), std::string(MW_VERSION) + "\n");
        // Searched by substring, because version limits may follow the package names.
        const std::string depends = field("Depends");
        for (const char* p : {"libqt6widgets6", "libqt6multimedia6", "libqt6dbus6", "libutf8proc2",
                              "libxcb-shape0", "libdbus-1-3", "gstreamer1.0-plugins-good",
                              "gstreamer1.0-plugins-bad", "sound-theme-freedesktop"})
            EXPECT_NE(depends.find(p), std::string::npos) << p << " in " << depends;
    }
    {
        SCOPED_TRACE("the application layout");
        const char* files[] = {
            "usr/bin/mothwatch",
            "usr/lib/mothwatch/mothwatch-hud.so",
            "usr/share/applications/app.mothwatch.desktop",
            "usr/share/metainfo/app.mothwatch.metainfo.xml",
            "usr/share/icons/hicolor/scalable/apps/app.mothwatch.svg",
            "usr/share/icons/hicolor/16x16/apps/app.mothwatch.png",
            "usr/share/icons/hicolor/48x48/apps/app.mothwatch.png",
            "usr/share/icons/hicolor/512x512/apps/app.mothwatch.png",
            "usr/share/mothwatch/done.mp3",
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
        // Stops here on a short file, since the checks below index its first two bytes. A frame
        // sync is eleven set bits: 0xFF and the top three of the next byte, so FF FB passes
        // because 0xFB & 0xE0 is 0xE0.
        ASSERT_GT(mp3.size(), 4000u);
        EXPECT_TRUE(mp3.rfind("ID3", 0) == 0 ||
                    (static_cast<unsigned char>(mp3[0]) == 0xFF &&
                     (static_cast<unsigned char>(mp3[1]) & 0xE0) == 0xE0));
    }
    {
        SCOPED_TRACE("the extracted copy runs with system libraries only");
        // A fresh HOME keeps the command away from the user's own data. It also means there are no
        // demo agents to remove, and the command must still succeed and print its message.
        mwtest::TempHome home;
        auto r = mwtest::run({root + "/usr/bin/mothwatch", "demo-clear"},
                             mwtest::RunOptions{.env = {{"HOME", home.path()}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Removed the demo agents.\n");
        for (const char* f : {"usr/bin/mothwatch", "usr/lib/mothwatch/mothwatch-hud.so"}) {
            const std::string path = root + "/" + f;
            // ldd marks a library the loader cannot find with "not found".
            auto ldd = mwtest::run({"ldd", path});
            EXPECT_EQ(ldd.status, 0) << f;
            EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
            // A library path stored in the binary could point into the build tree and hide a
            // missing dependency on this machine. Both tags are searched for because "RPATH" is
            // not a substring of "RUNPATH".
            auto dyn = mwtest::run({"readelf", "-d", path});
            EXPECT_EQ(dyn.out.find("RPATH"), std::string::npos) << dyn.out;
            EXPECT_EQ(dyn.out.find("RUNPATH"), std::string::npos) << dyn.out;
        }
    }
    // The validators are optional: without either of them this part is left out and the rest of
    // the test still counts.
    if (have("desktop-file-validate") && have("appstreamcli")) {
        SCOPED_TRACE("desktop entry and metainfo validate");
        auto d = mwtest::run(
            {"desktop-file-validate", root + "/usr/share/applications/app.mothwatch.desktop"});
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        EXPECT_EQ(d.out.find("error"), std::string::npos) << d.out;
        // --no-net keeps the result independent of a network connection, as the links in the
        // metainfo are not fetched.
        auto a = mwtest::run({"appstreamcli", "validate", "--no-net",
                              root + "/usr/share/metainfo/app.mothwatch.metainfo.xml"});
        EXPECT_EQ(a.status, 0) << a.out << a.err;
    }
}

} // namespace
