// SPDX-License-Identifier: MIT
// scripts/deps.sh's source of simdjson, on the sources of an Ubuntu system:
// the script runs from a copy (the tree's own third_party/ is never touched),
// apt's configuration (APT_CONFIG) names the system's source lists, and a
// stand-in apt-get first on PATH records the lists the script derives and
// plays the archive: one that has the source, and one where the source step
// fails, which leaves one line and the shared library.
#include "support/TestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace stdfs = std::filesystem;

// The installed libsimdjson-dev's version, which the script asks the source of.
std::string simdjsonVersion() {
    auto r = mwtest::run({"dpkg-query", "-W", "-f=${Version}", "libsimdjson-dev"});
    return r.status == 0 ? r.out : "";
}

class DepsScript : public ::testing::Test {
  protected:
    void SetUp() override {
        version_ = simdjsonVersion();
        if (version_.empty()) GTEST_SKIP() << "libsimdjson-dev is not installed";
        stdfs::create_directories(root_ / "tree/scripts");
        stdfs::copy_file(std::string(MW_SOURCE_DIR) + "/scripts/deps.sh",
                         root_ / "tree/scripts/deps.sh");
        // Ubuntu 22.04's one-line list (its deb-src lines commented out) and
        // 24.04's deb822 file, and a file apt itself ignores.
        stdfs::create_directories(root_ / "etc/sources.list.d");
        mwtest::writeFile(root_ / "etc/sources.list",
                          "# deb cdrom:[Ubuntu 22.04 LTS _Jammy Jellyfish_]/ jammy main\n"
                          "deb http://archive.ubuntu.com/ubuntu/ jammy main restricted\n"
                          "# deb-src http://archive.ubuntu.com/ubuntu/ jammy main restricted\n"
                          "  deb [arch=amd64] http://security.ubuntu.com/ubuntu jammy-security "
                          "main universe\n");
        mwtest::writeFile(root_ / "etc/sources.list.d/ubuntu.sources",
                          "Types: deb\n"
                          "URIs: http://archive.ubuntu.com/ubuntu/\n"
                          "Suites: noble noble-updates\n"
                          "Components: main universe\n"
                          "Signed-By: /usr/share/keyrings/ubuntu-archive-keyring.gpg\n");
        mwtest::writeFile(root_ / "etc/sources.list.d/old.list.save",
                          "deb http://example.invalid/ubuntu jammy main\n");
        mwtest::writeFile(root_ / "apt.conf", "Dir::Etc::sourcelist \"" + (root_ / "etc") +
                                                  "/sources.list\";\nDir::Etc::sourceparts \"" +
                                                  (root_ / "etc") + "/sources.list.d\";\n");
    }

    // The stand-in: records the lists of `update`; `source` runs `onSource`.
    void standIn(const std::string& onSource) {
        stdfs::create_directories(root_ / "bin");
        const std::string script = root_ / "bin/apt-get";
        mwtest::writeFile(script, "#!/bin/sh\n"
                                  "for a in \"$@\"; do case \"$a\" in\n"
                                  "  Dir::Etc::SourceList=*) list=${a#*=} ;;\n"
                                  "  Dir::Etc::SourceParts=*) parts=${a#*=} ;;\n"
                                  "esac; done\n"
                                  "case \" $* \" in\n"
                                  "  *' update '*) cp \"$list\" '" +
                                      (root_ / "seen.list") + "'; cp -r \"$parts\" '" +
                                      (root_ / "seen.parts") +
                                      "'; exit 0 ;;\n"
                                      "  *' source '*) " +
                                      onSource +
                                      "; exit ;;\n"
                                      "esac\n"
                                      "exit 1\n");
        ::chmod(script.c_str(), 0755);
    }

    mwtest::ProcessResult runDeps() {
        const char* path = std::getenv("PATH");
        return mwtest::run(
            {"bash", root_ / "tree/scripts/deps.sh", "build"},
            {.env = {{"PATH", (root_ / "bin") + ":" + (path ? path : "/usr/bin:/bin")},
                     {"APT_CONFIG", root_ / "apt.conf"}},
             .timeoutSeconds = 60});
    }

    // The system's sources as deb-src, one-line and deb822 alike.
    void expectSourceLists() {
        EXPECT_EQ(mwtest::readFile(root_ / "seen.list"),
                  "deb-src [arch=amd64] http://security.ubuntu.com/ubuntu jammy-security main "
                  "universe\n"
                  "deb-src http://archive.ubuntu.com/ubuntu/ jammy main restricted\n");
        EXPECT_EQ(mwtest::readFile(root_ / "seen.parts/ubuntu.sources"),
                  "Types: deb-src\n"
                  "URIs: http://archive.ubuntu.com/ubuntu/\n"
                  "Suites: noble noble-updates\n"
                  "Components: main universe\n"
                  "Signed-By: /usr/share/keyrings/ubuntu-archive-keyring.gpg\n");
        EXPECT_FALSE(stdfs::exists(root_ / "seen.parts/old.list.save"));
    }

    mwtest::TempDir root_;
    std::string version_;
};

} // namespace

TEST_F(DepsScript, TheSourceComesFromTheSystemsOwnArchives) {
    // The archive's orig tarball, as `apt-get source --download-only` leaves it.
    const std::string upstream = "simdjson-" + version_;
    standIn("mkdir -p " + upstream + "/singleheader && echo '// h' > " + upstream +
            "/singleheader/simdjson.h && echo '// cpp' > " + upstream +
            "/singleheader/simdjson.cpp && echo license > " + upstream +
            "/LICENSE && tar -czf simdjson_" + version_ + ".orig.tar.gz " + upstream +
            " && rm -r " + upstream);
    auto r = runDeps();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    expectSourceLists();
    const std::string dest = root_ / "tree/third_party/simdjson";
    EXPECT_EQ(mwtest::readFile(dest + "/simdjson.cpp"), "// cpp\n");
    EXPECT_EQ(mwtest::readFile(dest + "/simdjson.h"), "// h\n");
    EXPECT_EQ(mwtest::readFile(dest + "/LICENSE"), "license\n");
    EXPECT_EQ(mwtest::readFile(dest + "/VERSION"), version_ + "\n");

    // Once there, the source is not asked for again.
    stdfs::remove(root_ / "seen.list");
    r = runDeps();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(stdfs::exists(root_ / "seen.list"));
}

TEST_F(DepsScript, NoSourceToBeHadLeavesOneLineAndTheSharedLibrary) {
    standIn("echo \"E: Unable to find a source package for simdjson=" + version_ +
            "\" >&2; exit 100");
    auto r = runDeps();
    EXPECT_EQ(r.status, 0) << "the build goes on";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "deps.sh: simdjson " + version_ +
                         "'s source is not in this system's apt sources (E: Unable to find a "
                         "source package for simdjson=" +
                         version_ + "): the build links the shared libsimdjson instead\n");
    expectSourceLists();
    EXPECT_FALSE(stdfs::exists(root_ / "tree/third_party"));
}
