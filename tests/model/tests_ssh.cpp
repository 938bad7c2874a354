// SPDX-License-Identifier: MIT
// Remote machines over a real OpenSSH server on loopback (SshServer.h): the
// status feed through ssh, the link with its failures and reconnections, and
// the remote sessions as the model will take them, including a hostile remote;
// and a remote that floods, through a stand-in ssh first on PATH.
#include "core/Status.h"
#include "core/StatusFeed.h"
#include "model/Remote.h"
#include "model/RemoteLinks.h"
#include "platform/ssh/SshLink.h"
#include "support/FloodingSsh.h"
#include "support/SshServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace std::chrono_literals;
using mw::ssh::Link;
using mwtest::SshServer;

namespace {

const std::string kGarden = "8ed051c6-4c34-40df-81a0-4bca57d39c41";

void ensureApp() {
    static int argc = 1;
    static char name[] = "tests_ssh";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    (void)app;
}

// Runs the event loop until `condition` holds or the time is up.
bool waitFor(const std::function<bool()>& condition, double seconds) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (static_cast<double>(t.elapsed()) > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void hook(const SshServer& server, const std::string& event) {
    auto r = server.hook(event);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<std::string> sshArgv(const std::string& destination) {
    std::vector<std::string> argv{"ssh"};
    for (const auto& a : Link::arguments(QString::fromStdString(destination)))
        argv.push_back(a.toStdString());
    return argv;
}

// Peak resident memory of this process, in kB.
long peakKilobytes() {
    const std::string status = mwtest::readFile("/proc/self/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// Links in tests wait less than the application does.
mw::ssh::LinkTiming quick() {
    mw::ssh::LinkTiming t;
    t.firstRetry = 200ms;
    t.lastRetry = 1000ms;
    return t;
}

class SshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApp();
        if (server_.available()) server_.useClientEnvironment();
    }
    SshServer server_;
};

class SshTestNoPath : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApp();
        if (server_.available()) server_.useClientEnvironment();
    }
    SshServer server_{SshServer::Options{.mothwatchOnPath = false}};
};

// The links of this process start the stand-in that floods.
class FloodTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureApp();
        if (const char* path = std::getenv("PATH")) savedPath_ = path;
        ::setenv("PATH", ssh_.searchPath().c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }
    mwtest::FloodingSsh ssh_;
    std::string savedPath_;
};

} // namespace

// The feed through ssh, as the link runs it: a hook fed into the remote HOME
// arrives as a line; the reader going away ends the remote command.
TEST_F(SshTest, StatusFollowsOverSshAndEndsWithTheConnection) {
    MW_REQUIRE_SSHD(server_);
    std::vector<pid_t> remote;
    {
        mwtest::LineChild ssh(sshArgv(SshServer::alias()));
        auto first = ssh.nextLine(20);
        ASSERT_TRUE(first) << ssh.err() << server_.log();
        auto line = mw::decodeStatusLine(*first);
        ASSERT_TRUE(line) << *first;
        EXPECT_TRUE(line->status.sessions.empty());
        EXPECT_EQ(line->host, mw::StatusFeed::hostName());

        hook(server_, "UserPromptSubmit.json");
        auto next = ssh.nextLine(10);
        ASSERT_TRUE(next);
        auto changed = mw::decodeStatusLine(*next);
        ASSERT_TRUE(changed);
        EXPECT_TRUE(changed->status.sessions.count(kGarden));
        EXPECT_TRUE(mwtest::fileExists(server_.remoteHome() + "/.mothwatch/status.json"))
            << "the hook wrote the remote HOME";
        remote = server_.sessionProcesses("mothwatch");
        ASSERT_EQ(remote.size(), 1u);
    } // ssh killed: sshd closes the session's output
    EXPECT_TRUE(waitFor([&] { return server_.sessionProcesses("mothwatch").empty(); }, 10))
        << "the remote command outlived its connection";
}

TEST_F(SshTest, LinkReportsLinesAndState) {
    MW_REQUIRE_SSHD(server_);
    Link link(QString::fromStdString(SshServer::alias()), quick());
    std::vector<QByteArray> lines;
    QObject::connect(&link, &Link::lineReceived, [&](const QByteArray& l) { lines.push_back(l); });
    EXPECT_EQ(link.state(), Link::State::connecting);
    link.start();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::connected; }, 20))
        << link.message().toStdString() << server_.log();
    ASSERT_FALSE(lines.empty());
    hook(server_, "UserPromptSubmit.json");
    ASSERT_TRUE(waitFor(
        [&] {
            auto l = mw::decodeStatusLine(lines.back().toStdString());
            return l && l->status.sessions.count(kGarden);
        },
        10));
    EXPECT_GT(link.sshProcessId(), 0);
}

// BatchMode: no key means ssh's own words, never a prompt.
TEST_F(SshTest, NoKeyGivesSshsOwnWords) {
    MW_REQUIRE_SSHD(server_);
    Link link(QString::fromStdString(SshServer::aliasWithoutKey()), quick());
    link.start();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::failed; }, 20));
    EXPECT_EQ(link.message().toStdString(), "Permission denied (publickey)");
    // It keeps trying, with growing pauses.
    EXPECT_TRUE(waitFor([&] { return link.retryPause() >= 800ms; }, 20));
    EXPECT_EQ(link.message().toStdString(), "Permission denied (publickey)");
}

TEST_F(SshTestNoPath, FallsBackToTheInstalledCopyOrSaysNotInstalled) {
    MW_REQUIRE_SSHD(server_);
    {
        SCOPED_TRACE("neither on PATH nor in ~/.mothwatch");
        Link link(QString::fromStdString(SshServer::alias()), quick());
        link.start();
        ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::failed; }, 20));
        EXPECT_EQ(link.message().toStdString(), "mothwatch is not installed on mw-remote");
    }
    {
        SCOPED_TRACE("the copy `mothwatch install` makes");
        const std::string copy = server_.remoteHome() + "/.mothwatch/mothwatch";
        std::filesystem::create_directories(server_.remoteHome() + "/.mothwatch");
        std::filesystem::copy_file(mwtest::mothwatchExe(), copy);
        Link link(QString::fromStdString(SshServer::alias()), quick());
        link.start();
        ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::connected; }, 20))
            << link.message().toStdString();
    }
}

// What would reach ssh as an option, or split into words, never runs ssh.
TEST_F(SshTest, DestinationsThatAreNotOneHostAreRefused) {
    MW_REQUIRE_SSHD(server_);
    mwtest::TempDir dir;
    const std::string marker = dir / "ran";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-oProxyCommand=touch " + marker, "A destination can't start with \"-\""},
        {"-V", "A destination can't start with \"-\""},
        {"", "No destination given"},
        {"mw-remote touch" + marker, "A destination can't contain spaces or control characters"},
        {"mw-remote\n", "A destination can't contain spaces or control characters"},
        {"mw-\x1bremote", "A destination can't contain spaces or control characters"},
        {std::string(300, 'a'), "The destination is too long"},
    };
    for (const auto& [destination, words] : cases) {
        Link link(QString::fromStdString(destination), quick());
        link.start();
        EXPECT_EQ(link.state(), Link::State::failed);
        EXPECT_EQ(link.message().toStdString(), words);
        EXPECT_EQ(link.sshProcessId(), 0);
        waitFor([] { return false; }, 0.5);
        EXPECT_EQ(link.sshProcessId(), 0) << "tried again";
    }
    EXPECT_FALSE(mwtest::fileExists(marker));
}

// The server goes away: the link fails at once (ssh ends), tries again with
// growing pauses, and is back after the server returns; a link that stayed up
// starts the pauses afresh.
TEST_F(SshTest, StoppedServerFailsRetriesAndComesBack) {
    MW_REQUIRE_SSHD(server_);
    auto timing = quick();
    timing.steadyAfter = 1000ms;
    Link link(QString::fromStdString(SshServer::alias()), timing);
    link.start();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::connected; }, 20));

    server_.stop();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::failed; }, 10));
    EXPECT_FALSE(link.message().isEmpty());
    std::vector<std::chrono::milliseconds> pauses;
    waitFor(
        [&] {
            if (pauses.empty() || pauses.back() != link.retryPause())
                pauses.push_back(link.retryPause());
            return pauses.size() >= 4;
        },
        20);
    ASSERT_GE(pauses.size(), 4u);
    EXPECT_EQ(pauses[0], 200ms);
    EXPECT_EQ(pauses[1], 400ms);
    EXPECT_EQ(pauses[2], 800ms);
    EXPECT_EQ(pauses[3], 1000ms) << "capped";

    ASSERT_TRUE(server_.start()) << server_.log();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::connected; }, 20))
        << link.message().toStdString();
    // Up for longer than steadyAfter: the next failure pauses the shortest time.
    waitFor([] { return false; }, 1.5);
    server_.stop();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::failed; }, 10));
    EXPECT_EQ(link.retryPause(), 200ms);
}

// A remote that stops talking (its command frozen, the connection still up)
// is judged dead after the silence, and the link starts afresh.
TEST_F(SshTest, SilentRemoteIsJudgedDead) {
    MW_REQUIRE_SSHD(server_);
    auto timing = quick();
    timing.deadAfter = 2000ms;
    Link link(QString::fromStdString(SshServer::alias()), timing);
    link.start();
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::connected; }, 20));
    const qint64 firstSsh = link.sshProcessId();
    auto remote = server_.sessionProcesses("mothwatch");
    ASSERT_EQ(remote.size(), 1u);
    ::kill(remote[0], SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::failed; }, 10));
    EXPECT_EQ(link.message().toStdString(), "No news from mw-remote for 2 s");
    ::kill(remote[0], SIGKILL);
    ASSERT_TRUE(waitFor([&] { return link.state() == Link::State::connected; }, 20));
    EXPECT_NE(link.sshProcessId(), firstSsh);
}

// The whole road as the model will use it: a hook on the remote shows among
// the sessions with its machine; a stopped server takes them away once the
// link is dead, and they are back after a restart.
TEST_F(SshTest, RemoteSessionsComeAndGoWithTheLink) {
    MW_REQUIRE_SSHD(server_);
    mw::RemoteLinks links(quick());
    int changes = 0;
    QObject::connect(&links, &mw::RemoteLinks::changed, [&] { ++changes; });
    links.setDestinations({SshServer::alias()});
    EXPECT_EQ(mw::RemoteLinks::statusLine(*links.status(SshServer::alias())), "Connecting\u2026");
    ASSERT_TRUE(waitFor(
        [&] { return links.status(SshServer::alias())->state == Link::State::connected; }, 20));
    EXPECT_TRUE(links.sessions().empty());
    EXPECT_EQ(mw::RemoteLinks::statusLine(*links.status(SshServer::alias())),
              "Connected \u00B7 0 agents");

    hook(server_, "UserPromptSubmit.json");
    ASSERT_TRUE(waitFor([&] { return links.sessions().size() == 1; }, 10));
    const mw::Session s = links.sessions()[0];
    EXPECT_EQ(s.id, SshServer::alias() + " " + kGarden);
    EXPECT_EQ(s.project, "garden \u00B7 mw-remote");
    EXPECT_EQ(s.state, mw::HUDState::working);
    EXPECT_NEAR(s.startedAt, mw::nowSeconds(), 30);
    EXPECT_EQ(mw::RemoteLinks::statusLine(*links.status(SshServer::alias())),
              "Connected \u00B7 1 agent");
    EXPECT_GT(changes, 0);

    server_.stop();
    ASSERT_TRUE(waitFor([&] { return links.sessions().empty(); }, 10));
    EXPECT_EQ(links.status(SshServer::alias())->state, Link::State::failed);
    ASSERT_TRUE(server_.start()) << server_.log();
    ASSERT_TRUE(waitFor([&] { return links.sessions().size() == 1; }, 20));

    // Taken out of the preferences: its ssh ends, its sessions go.
    const qint64 ssh = links.sshProcessId(SshServer::alias());
    ASSERT_GT(ssh, 0);
    links.setDestinations({});
    EXPECT_TRUE(links.sessions().empty());
    EXPECT_FALSE(links.status(SshServer::alias()));
    EXPECT_NE(::kill(static_cast<pid_t>(ssh), 0), 0) << "ssh still runs";
}

// The remote's names come across: the title its agent wrote into the
// transcript there, and a name its user gave, which wins.
TEST_F(SshTest, RemoteSessionsBringTheirNames) {
    MW_REQUIRE_SSHD(server_);
    const std::string projects = server_.remoteHome() + "/.claude/projects/-w-garden";
    std::filesystem::create_directories(projects);
    mwtest::writeFile(projects + "/s.jsonl", R"({"type":"ai-title","aiTitle":"Fix login flow"})"
                                             "\n");
    auto prompt = [&](const std::string& extra) {
        auto event = nlohmann::json::parse(
            mwtest::readFile(mwtest::dataDir() + "/hook-events/UserPromptSubmit.json"));
        event["transcript_path"] = projects + "/s.jsonl";
        if (!extra.empty()) event["session_title"] = extra;
        auto r = mwtest::runMothwatch({"hook"}, server_.remoteHome(), {.stdinData = event.dump()});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    prompt("");
    mw::RemoteLinks links(quick());
    links.setDestinations({SshServer::alias()});
    ASSERT_TRUE(waitFor([&] { return links.sessions().size() == 1; }, 20)) << server_.log();
    EXPECT_EQ(links.sessions()[0].name, "Fix login flow");
    EXPECT_FALSE(links.sessions()[0].transcript);
    prompt("Garden beds");
    ASSERT_TRUE(waitFor([&] { return links.sessions()[0].name == "Garden beds"; }, 10));
}

// A remote whose clock is ten minutes ahead: elapsed times stay right.
TEST_F(SshTest, RemoteClockAheadIsCorrected) {
    MW_REQUIRE_SSHD(server_);
    server_.replaceMothwatch(R"(now=$(( $(date +%s) + 600 ))
printf '{"sessions":{"a":{"id":"a","project":"garden","state":"working","done":0,"total":0,"startedAt":%s,"updatedAt":%s}},"now":%s,"host":"devbox"}\n' $((now - 95)) $((now - 5)) $now)");
    mw::RemoteLinks links(quick());
    links.setDestinations({SshServer::alias()});
    ASSERT_TRUE(waitFor([&] { return links.sessions().size() == 1; }, 20))
        << links.status(SshServer::alias())->message.toStdString();
    const double elapsed = mw::nowSeconds() - links.sessions()[0].startedAt;
    EXPECT_GE(elapsed, 93);
    EXPECT_LE(elapsed, 100);
}

// Untrusted input from the remote: lines that are not a status, a status that
// does not decode, texts with control characters, a huge line. Nothing
// crashes, the state says what happened, memory stays bounded.
TEST_F(SshTest, HostileRemoteInput) {
    MW_REQUIRE_SSHD(server_);
    const std::string good =
        R"({"sessions":{"a":{"id":"a","project":"gar\u001b[2Jden\u0007","state":"needs","message":"Allow\nrm -rf?\u009b","done":0,"total":0,"startedAt":1,"updatedAt":2}},"now":3,"host":"h"})";
    struct Case {
        const char* name;
        std::string body;
        std::string status; // expected line in the settings window
        std::size_t sessions;
    };
    const std::vector<Case> cases = {
        {"not JSON", "echo 'hello there'; printf '\\000\\001\\002\\n'",
         "mw-remote sent a status Mothwatch can't read", 0},
        {"a status that does not decode",
         R"(echo '{"sessions":{"a":{"id":"a","state":"busy"}},"now":1,"host":"h"}')",
         "mw-remote sent a status Mothwatch can't read", 0},
        {"an old mothwatch", "echo 'Usage: mothwatch [install | uninstall | hook]'",
         "mothwatch on mw-remote is too old: update it", 0},
        {"control characters", "cat <<'EOF'\n" + good + "\nEOF", "Connected \u00B7 1 agent", 1},
        {"a good line after a bad one", "echo '{'; cat <<'EOF'\n" + good + "\nEOF",
         "Connected \u00B7 1 agent", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.replaceMothwatch(c.body);
        mw::RemoteLinks links(quick());
        links.setDestinations({SshServer::alias()});
        EXPECT_TRUE(waitFor(
            [&] {
                return mw::RemoteLinks::statusLine(*links.status(SshServer::alias())) ==
                       QString::fromStdString(c.status);
            },
            20))
            << mw::RemoteLinks::statusLine(*links.status(SshServer::alias())).toStdString();
        EXPECT_EQ(links.sessions().size(), c.sessions);
        for (const auto& s : links.sessions()) {
            EXPECT_EQ(s.project, "gar[2Jden \u00B7 mw-remote");
            EXPECT_EQ(s.message, "Allow rm -rf?");
        }
    }
}

TEST_F(SshTest, HugeLineDropsTheLinkWithMemoryBounded) {
    MW_REQUIRE_SSHD(server_);
    server_.replaceMothwatch("head -c 100000000 /dev/zero | tr '\\000' x; echo");
    const long before = peakKilobytes();
    mw::RemoteLinks links(quick());
    links.setDestinations({SshServer::alias()});
    ASSERT_TRUE(waitFor(
        [&] {
            return links.status(SshServer::alias())->message ==
                   QStringLiteral("mw-remote sent a line longer than 4 MB");
        },
        30))
        << links.status(SshServer::alias())->message.toStdString();
    EXPECT_TRUE(links.sessions().empty());
    // Whole, the line would take 100 MB at least; a bounded reader holds a
    // few MB of it at a time.
    EXPECT_LT(peakKilobytes() - before, 64 * 1024);
}

// The real feed with a status of 100 000 sessions: the remote sends the line
// a desktop takes (the first 50 sessions in the pill's order), never one over
// the cap, so the link stays up and those sessions show. The desktop's caps
// are the feed's.
TEST_F(SshTest, ManySessionsAreBounded) {
    EXPECT_EQ(mw::StatusFeed::kMaxSessions, mw::Remote::kMaxSessions);
    EXPECT_EQ(mw::StatusFeed::kTextChars, mw::Remote::kTextChars);
    EXPECT_EQ(mw::StatusFeed::kStatusChars, mw::Untrusted::kStatusChars);
    EXPECT_EQ(mw::StatusFeed::kMaxTasks, mw::Remote::kMaxTasks);
    EXPECT_EQ(static_cast<qsizetype>(mw::StatusFeed::kMaxLineBytes), quick().maxLine);
    MW_REQUIRE_SSHD(server_);
    mw::StatusFile status;
    for (int i = 0; i < 100000; ++i) {
        const std::string id = std::to_string(i);
        status.sessions[id] = mw::newSession(id, "p", mw::nowSeconds() - 10 - i % 1000);
    }
    mwtest::writeFile(server_.remoteHome() + "/.mothwatch/status.json", mw::encodeStatus(status));
    mw::RemoteLinks links(quick());
    links.setDestinations({SshServer::alias()});
    ASSERT_TRUE(waitFor(
        [&] { return links.status(SshServer::alias())->state == Link::State::connected; }, 30))
        << links.status(SshServer::alias())->message.toStdString();
    EXPECT_EQ(links.status(SshServer::alias())->agents, 50);
    EXPECT_EQ(links.sessions().size(), mw::Remote::kMaxSessions);
}

// With no bound on the rate, the links' thread reads a flood as fast as it
// comes, but the main thread gets the remote's latest state, never a queue of
// them: busy for half a second, it then finds one update waiting; following
// the flood, at most one every 100 ms. Memory stays bounded meanwhile.
TEST_F(FloodTest, TheMainThreadGetsTheLatestStateNotAQueue) {
    const long before = peakKilobytes();
    auto unbounded = quick();
    unbounded.maxBytesPerSecond = unbounded.maxBurst = qint64{1} << 50;
    mw::RemoteLinks links(unbounded);
    int changes = 0;
    QObject::connect(&links, &mw::RemoteLinks::changed, [&] { ++changes; });
    links.setDestinations({"flood"});
    ASSERT_TRUE(waitFor([&] { return links.status("flood")->agents == 50; }, 20))
        << mw::RemoteLinks::statusLine(*links.status("flood")).toStdString();

    QThread::msleep(500); // the flood goes on meanwhile
    changes = 0;
    waitFor([] { return false; }, 0.05);
    EXPECT_LE(changes, 1) << "updates queued while the main thread was busy";

    changes = 0;
    waitFor([] { return false; }, 1);
    EXPECT_LE(changes, 1000 / mw::RemoteLinks::kTakeGap.count() + 1);
    EXPECT_EQ(links.sessions().size(), mw::Remote::kMaxSessions);
    EXPECT_LT(peakKilobytes() - before, 64 * 1024);
}

// A remote past the rate drops its link, says so, and is tried again after
// growing pauses, each with a full allowance that it uses up again.
TEST_F(FloodTest, AFloodDropsTheLinkAndBacksOff) {
    const long before = peakKilobytes();
    auto timing = quick();
    timing.maxBurst = 4 * 1024 * 1024; // a quicker test
    Link link(QStringLiteral("ann@flood"), timing);
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<QString> messages;
    QObject::connect(&link, &Link::stateChanged, [&] {
        if (link.state() != Link::State::failed) return;
        pauses.push_back(link.retryPause());
        messages.push_back(link.message());
    });
    link.start();
    ASSERT_TRUE(waitFor([&] { return pauses.size() >= 3; }, 30)) << link.message().toStdString();
    EXPECT_EQ(pauses[0], 200ms);
    EXPECT_EQ(pauses[1], 400ms);
    EXPECT_EQ(pauses[2], 800ms);
    for (const auto& m : messages)
        EXPECT_EQ(m.toStdString(), "flood sent more than 4 MB/s");
    EXPECT_LT(peakKilobytes() - before, 64 * 1024);
}
