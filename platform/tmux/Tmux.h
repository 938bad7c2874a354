// SPDX-License-Identifier: MIT
#pragma once
// A tmux server, through its own command line: where a pane is, which
// clients are attached, and bringing a pane to the front. On this machine
// tmux runs with its arguments as they are; on a remote one it runs through
// ssh to that machine's destination, every argument quoted for the remote
// shell and only values that cannot mean anything else to it.
#include "platform/posix/Deadline.h"
#include "platform/posix/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw::Tmux {

struct Server {
    std::string socket;      // the server's socket path
    std::string destination; // empty: this machine; else the ssh destination it runs on
};

// The socket path of a TMUX variable ("/tmp/tmux-1000/default,812,0"):
// what comes before the first comma; nullopt when that is not an absolute path.
std::optional<std::string> socketOf(std::string_view tmuxVariable);
// A pane id as TMUX_PANE gives it: "%" and decimal digits.
bool isPaneId(std::string_view pane);
// Whether a text may go to a remote shell quoted: printable ASCII only.
bool safeForRemote(std::string_view text);

struct Pane {
    std::string session;
    int window = 0;
    int pane = 0;
    int windowPanes = 1;
    bool paneActive = false;   // the current pane of its window
    bool windowActive = false; // the current window of its session
    // "2:1", with ".0" after it when the window has more than one pane.
    std::string target() const;
};

struct Client {
    std::int64_t pid = 0; // the tmux client process (on the server's machine)
    std::int64_t activity = 0;
    std::string name; // its tty, as tmux names clients
    std::string session;
};

struct View {
    Pane pane;
    std::vector<Client> clients;
};

// The pane and the server's attached clients, in one run of tmux. Fails when
// the server or the pane is gone.
Result<View> look(const Server& server, std::string_view pane, Deadline deadline);

// The client the user used last (the most recent activity); null when none.
const Client* lastUsed(const std::vector<Client>& clients);

// Makes the pane the current one of its window and its window current, then
// switches `client` to it (on a remote, where clients are not ours to pick:
// the client tmux itself takes for the most recent). With `report`, what
// `look` gives comes back from the same run (a remote then costs one
// connection).
Result<std::optional<View>> show(const Server& server, std::string_view pane,
                                 std::string_view client, Deadline deadline, bool report = false);

// The arguments that run tmux for `server` with `args`: tmux itself, or ssh
// to the destination with the command quoted for the remote shell.
std::vector<std::string> commandLine(const Server& server, const std::vector<std::string>& args);

} // namespace mw::Tmux
