// SPDX-License-Identifier: MIT
#pragma once
// A throw-away OpenSSH server on loopback for tests of remote links: the
// Debian sshd on a free port of 127.0.0.1, its own host key, an
// authorized_keys holding a key made for the test, and a client side whose
// ~/.ssh/config names it. Never the machine's own sshd, never port 22.
//
//   mwtest::SshServer server;
//   MW_REQUIRE_SSHD(server);                // skips when sshd etc. are missing
//   server.useClientEnvironment();          // ssh run by this process finds the alias
//   run ssh server.alias() ...; hooks go to server.remoteHome()
//
// Both sides get a HOME of their own:
// - The remote side: every session the server starts gets HOME (and PATH)
//   from the server's `SetEnv` setting, which sshd applies after its own
//   defaults; so hooks fed into remoteHome() land in its ~/.mothwatch, and
//   `mothwatch` on PATH is what remoteBin() holds (the built executable by
//   default).
// - The client side: ssh reads ~/.ssh/config from the password database, not
//   from $HOME, so the client runs with nss_wrapper preloaded (Debian's
//   libnss-wrapper), whose password file gives the user clientHome() as home
//   directory. clientEnvironment() holds those variables.
//
// As root (as in CI) the server runs with `StrictModes no` and `UsePAM no`
// and logs the user in with the test's key only; as another user it can only
// log in that user, which is the one the tests use. Everything it starts,
// sessions included, is killed by stop() and at the end.
#include "support/TestUtil.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mwtest {

class SshServer {
  public:
    struct Options {
        // The built `mothwatch` in remoteBin(), so the remote PATH finds it.
        bool mothwatchOnPath = true;
    };

    SshServer();
    explicit SshServer(const Options& options);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool available() const { return available_; }
    const std::string& unavailableReason() const { return reason_; }

    // The ~/.ssh/config alias that logs in with the test's key.
    static std::string alias() { return "mw-remote"; }
    // The same server under an alias that offers no key.
    static std::string aliasWithoutKey() { return "mw-remote-nokey"; }
    int port() const { return port_; }
    const std::string& remoteHome() const { return remoteHome_; }
    const std::string& remoteBin() const { return remoteBin_; }
    const std::string& clientHome() const { return clientHome_; }
    // HOME, the preloaded nss_wrapper with its files, and no ssh agent.
    std::map<std::string, std::string> clientEnvironment() const;
    // Sets clientEnvironment() in this process (for ssh run by the code under
    // test); the previous values come back at the end.
    void useClientEnvironment();

    // Starts the server (again, on the same port); false when it does not
    // come up, with the reason in log().
    bool start();
    // Kills the server and every process it started, sessions included.
    void stop();
    bool running() const { return pid_ > 0; }

    // Runs `mothwatch hook` in the remote HOME with the payload of
    // tests/data/hook-events/<event>, as an agent there would.
    ProcessResult hook(const std::string& event) const;
    // Puts a `mothwatch` on the remote PATH that runs `body` (sh) and then
    // sleeps, in place of the built one: a remote that says what the test wants.
    void replaceMothwatch(const std::string& body) const;

    // Processes below the server whose command name is `name` ("mothwatch").
    std::vector<pid_t> sessionProcesses(const std::string& name) const;
    std::string log() const;

  private:
    bool prepare();
    bool launch();

    Options options_;
    bool available_ = false;
    std::string reason_;
    TempDir dir_;
    std::string remoteHome_, remoteBin_, clientHome_, nssWrapper_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

} // namespace mwtest

// Skips the current test when the server could not be started.
#define MW_REQUIRE_SSHD(server)                                                                    \
    do {                                                                                           \
        if (!(server).available())                                                                 \
            GTEST_SKIP() << "no test sshd: " << (server).unavailableReason();                      \
    } while (0)
