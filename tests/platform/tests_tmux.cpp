// SPDX-License-Identifier: MIT
// The click chain's processes, for real: a tmux server (where a pane is,
// showing it, a pane or server that is gone, a socket path that is none),
// the same server reached as a remote one through a real sshd on loopback
// with its arguments quoted, the local ssh that holds a connection found from
// the remote's SSH_CONNECTION, a program cut off at its deadline, and a
// process's ancestors and environment.
#include "platform/posix/Process.h"
#include "platform/posix/ProcessTree.h"
#include "platform/tmux/Tmux.h"
#include "support/SshServer.h"
#include "support/TestUtil.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mw;

namespace {

// Drives the tmux, process and process-tree helpers against programs the tests start themselves,
// then compares what the helpers report with what those programs show. The tmux tests build a
// private server, let the code under test look at or switch panes, and read the result back
// through a separate tmux command rather than from the helper's own answer. The process tests fork
// children whose pid, parent and environment are known beforehand. Calls that could hang carry a
// deadline, and most take a new three-second one from here, so a slow step does not use up the
// next one's time.
Deadline soon() {
    return Deadline::in(std::chrono::milliseconds(3000));
}

// A tmux server on a socket in its own temporary directory, apart from any server the user runs.
// Window 0, "agent", has two panes with pane 0 active, since the split is made with -d. Window 1,
// "other", is created without -d and so becomes the current one, which leaves the tests a pane
// that is not on show.
class TmuxServer {
  public:
    TmuxServer() {
        // The empty configuration keeps the user's own tmux settings out, such as a base-index
        // that would turn work:0.0 into work:1.1.
        mwtest::writeFile(conf_, "");
        ok_ = run({"new-session", "-d", "-s", "work", "-n", "agent", "sleep", "600"}) &&
              run({"split-window", "-t", "work:agent", "-d", "sleep", "600"}) &&
              run({"new-window", "-t", "work", "-n", "other", "sleep", "600"});
        const auto p = Process::capture(
            {"tmux", "-S", socket(), "display-message", "-p", "-t", "work:agent.0", "#{pane_id}"},
            soon());
        if (p) pane_ = p->out.substr(0, p->out.find('\n'));
    }
    // Runs before the members are destroyed, so the socket's directory still exists when tmux is
    // asked to stop.
    ~TmuxServer() { run({"kill-server"}); }
    bool run(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket(), "-f", conf_});
        auto r = Process::capture(args, soon());
        return r && r->status == 0;
    }
    std::string socket() const { return dir_.path() + "/s"; }
    const std::string& pane() const { return pane_; }
    // The session's current window and active pane as tmux prints them, newline included, such as
    // "other.0\n"; empty when the command could not be run.
    std::string current() {
        auto r = Process::capture({"tmux", "-S", socket(), "display-message", "-p", "-t", "work",
                                   "#{window_name}.#{pane_index}"},
                                  soon());
        return r ? r->out : "";
    }
    bool ok() const { return ok_ && !pane_.empty(); }

  private:
    // Must stay declared before conf_, whose initializer reads this directory's path.
    mwtest::TempDir dir_;
    std::string conf_ = dir_.path() + "/conf";
    std::string pane_;
    bool ok_ = false;
};

bool haveTmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

} // namespace

TEST(Tmux, LooksAtAndShowsAPaneThenFindsItGone) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    TmuxServer tmux;
    ASSERT_TRUE(tmux.ok());
    const Tmux::Server server{tmux.socket(), ""};
    auto view = Tmux::look(server, tmux.pane(), soon());
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->pane.target(), "work:0.0");
    EXPECT_FALSE(view->pane.windowActive) << "the other window is current";
    EXPECT_TRUE(view->clients.empty());
    EXPECT_EQ(tmux.current(), "other.0\n");

    auto shown = Tmux::show(server, tmux.pane(), "", soon(), true);
    ASSERT_TRUE(shown) << shown.error().message << " (no client attached is no failure)";
    EXPECT_EQ(tmux.current(), "agent.0\n");

    // Gone: the pane, the server, a socket that is no socket.
    EXPECT_FALSE(Tmux::look(server, "%999", soon()));
    EXPECT_FALSE(Tmux::look({"/etc/passwd", ""}, tmux.pane(), soon()));
    EXPECT_FALSE(Tmux::look(server, "3; kill-server", soon())) << "not a pane id";
    tmux.run({"kill-server"});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(Tmux::look(server, tmux.pane(), soon()));
    // The bound is well under the three seconds the call was given, so the failure has to come
    // from the missing server and not from an expired deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
}

TEST(Tmux, ValuesOfAPlace) {
    EXPECT_EQ(Tmux::socketOf("/tmp/tmux-1000/default,812,0"), "/tmp/tmux-1000/default");
    EXPECT_FALSE(Tmux::socketOf("default,812,0"));
    EXPECT_FALSE(Tmux::socketOf(""));
    for (const char* good : {"%0", "%12"})
        EXPECT_TRUE(Tmux::isPaneId(good)) << good;
    for (const char* bad : {"", "%", "3", "%1;", "%1 ", "%-1", "%123456789012"})
        EXPECT_FALSE(Tmux::isPaneId(bad)) << bad;
    // A line break and bytes outside ASCII are refused, while quotes, spaces and $( ) pass because
    // quoting takes care of them.
    EXPECT_FALSE(Tmux::safeForRemote("/tmp/a\nb"));
    EXPECT_FALSE(Tmux::safeForRemote("/tmp/\xc3\xa9"));
    EXPECT_TRUE(Tmux::safeForRemote("/tmp/tmux-1000/it's $(here)"));
    // Quoted for the remote shell: each argument one word, nothing expanded.
    const auto argv =
        Tmux::commandLine({"/tmp/it's $(x)", "ann@devbox"}, {"select-pane", "-t", "%3"});
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv.front(), "ssh");
    EXPECT_EQ(argv[argv.size() - 2], "ann@devbox");
    // The quote in it's becomes '\'': close the quoted string, add an escaped quote, open it
    // again. The whole remote command is one argument, placed after the host.
    EXPECT_EQ(argv.back(), R"('tmux' '-S' '/tmp/it'\''s $(x)' 'select-pane' '-t' '%3')");
}

// The same server as a remote's, through ssh to a real sshd on loopback:
// the pane is shown there, and the local ssh holding that connection is
// found from the SSH_CONNECTION the remote side sees.
TEST(Tmux, ARemotesPaneThroughSshAndTheSshThatHoldsTheConnection) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    mwtest::SshServer sshd;
    MW_REQUIRE_SSHD(sshd);
    sshd.useClientEnvironment();
    TmuxServer tmux;
    ASSERT_TRUE(tmux.ok());
    const Tmux::Server remote{tmux.socket(), mwtest::SshServer::alias()};
    auto shown = Tmux::show(remote, tmux.pane(), "", Deadline::in(std::chrono::seconds(10)), true);
    ASSERT_TRUE(shown) << shown.error().message << "\n" << sshd.log();
    // Success and a value are separate: the call can succeed and still hold no view, so both are
    // checked before the dereference below.
    ASSERT_TRUE(*shown);
    EXPECT_EQ((*shown)->pane.target(), "work:0.0");
    EXPECT_EQ(tmux.current(), "agent.0\n");
    // A host that begins with a dash would be read by ssh as an option, so it is refused.
    EXPECT_FALSE(Tmux::look({tmux.socket(), "-oProxyCommand=x"}, tmux.pane(), soon()));

    // An ssh session that stays: its remote end says SSH_CONNECTION.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // exec keeps the pid, so the value fork returns is that of the ssh client itself and can be
    // compared with what sshClientOf finds.
    const pid_t ssh = ::fork();
    if (ssh == 0) {
        ::dup2(out[1], 1);
        ::execlp("ssh", "ssh", "-T", mwtest::SshServer::alias().c_str(),
                 "echo \"$SSH_CONNECTION\"; exec sleep 30", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    // Stops at the newline, because the remote sleep keeps the session open and end of file would
    // be long in coming. If ssh exits early, the read ends the loop, as the parent has closed its
    // copy of the write end.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    const auto connection = ProcessTree::parseSshConnection(line);
    ASSERT_TRUE(connection) << line;
    EXPECT_EQ(ProcessTree::sshClientOf(*connection), ssh);
    auto other = *connection;
    // Picks a port sure to differ from the real one: 50022 becomes 1, and 1 becomes 2.
    other.clientPort = other.clientPort == 1 ? 2 : 1;
    EXPECT_FALSE(ProcessTree::sshClientOf(other));
    ::kill(ssh, SIGTERM);
    ::waitpid(ssh, nullptr, 0);
}

TEST(ClickProcesses, AProgramPastItsDeadlineIsCutOff) {
    const auto before = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes, so ending only the direct child would leave
    // them open for five seconds.
    auto r = Process::capture({"sh", "-c", "sleep 5 & exec sleep 5"},
                              Deadline::in(std::chrono::milliseconds(200)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    auto ok = Process::capture({"sh", "-c", "echo out; echo err >&2; exit 3"}, soon(),
                               {.env = {{"MW_X", "1"}}});
    ASSERT_TRUE(ok);
    // A non-zero exit is still a result with its output; only a program that cannot be started, or
    // runs out of time, is an error.
    EXPECT_EQ(ok->status, 3);
    EXPECT_EQ(ok->out, "out\n");
    EXPECT_EQ(ok->err, "err\n");
    EXPECT_FALSE(Process::capture({"/nonexistent/program"}, soon()));
}

TEST(ClickProcesses, AncestorsAndEnvironmentOfAProcess) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("WINDOWID", "4194317", 1);
        ::execlp("sleep", "sleep", "10", nullptr);
        ::_exit(127);
    }
    // Gives the child time to reach exec; before that it still has the test program's name and
    // initial environment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto line = ProcessTree::lineage(child);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line[0], child);
    EXPECT_EQ(line[1], ::getpid());
    const auto env = ProcessTree::environmentOf(child);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->at("WINDOWID"), "4194317");
    EXPECT_EQ(ProcessTree::nameOf(child), "sleep");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ProcessTree::lineage(child).empty()) << "a dead pid has no line";
    EXPECT_FALSE(ProcessTree::parseSshConnection("192.0.2.1 50022 192.0.2.9"));
    // 70000 is above 65535, the highest port; the lines around it have one field too few and one
    // too many.
    EXPECT_FALSE(ProcessTree::parseSshConnection("192.0.2.1 70000 192.0.2.9 22"));
    EXPECT_FALSE(ProcessTree::parseSshConnection("192.0.2.1 50022 192.0.2.9 22 x"));
}
