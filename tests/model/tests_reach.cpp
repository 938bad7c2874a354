// SPDX-License-Identifier: MIT
// Where a click goes, decided over a desktop that records what it is asked:
// the order of the steps, what each step is given (the tmux client's
// terminal, never the one that started tmux; only a remote's own ssh and
// tmux), that a dry look changes nothing, what the tooltip and label say, and
// when an alert stays quiet.
#include "model/Reach.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace mw;
using Kind = Reach::Destination::Kind;

namespace {

// A desktop of processes, tmux servers, tabs and windows given by the test;
// every acting call is recorded in `acts`.
class FakeMeans final : public Desktop::Means {
  public:
    std::map<std::string, Tmux::View> panes; // "<destination>|<socket>|<pane>"
    std::map<std::int64_t, std::vector<std::int64_t>> lineages;
    std::map<std::int64_t, std::map<std::string, std::string>> environments;
    std::map<int, std::int64_t> sshByClientPort;
    std::vector<Desktop::Tab> tabs;
    // Windows by the process that owns them or the X window named.
    std::map<std::int64_t, std::uint64_t> windowOfProcess;
    std::map<std::uint32_t, std::uint64_t> windowOfX;
    std::uint64_t active = 0;
    bool canTell = true;
    bool app = false;
    std::optional<bool> dnd;
    std::vector<std::string> acts;

    static std::string key(const Tmux::Server& s, const std::string& pane) {
        return s.destination + "|" + s.socket + "|" + pane;
    }
    Result<Tmux::View> tmuxLook(const Tmux::Server& s, const std::string& pane, Deadline) override {
        auto it = panes.find(key(s, pane));
        if (it == panes.end()) return Error{"can't find pane: " + pane, 0};
        return it->second;
    }
    Result<std::optional<Tmux::View>> tmuxShow(const Tmux::Server& s, const std::string& pane,
                                               const std::string& client, Deadline,
                                               bool report) override {
        auto it = panes.find(key(s, pane));
        if (it == panes.end()) return Error{"can't find pane: " + pane, 0};
        acts.push_back("tmux " + s.destination + " " + pane + " client=" + client);
        return report ? std::optional<Tmux::View>(it->second) : std::nullopt;
    }
    std::vector<std::int64_t> lineage(std::int64_t pid) override {
        auto it = lineages.find(pid);
        return it == lineages.end() ? std::vector<std::int64_t>{} : it->second;
    }
    std::optional<std::map<std::string, std::string>> environmentOf(std::int64_t pid) override {
        auto it = environments.find(pid);
        if (it == environments.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::int64_t> sshClientOf(const ProcessTree::SshConnection& c) override {
        auto it = sshByClientPort.find(c.clientPort);
        if (it == sshByClientPort.end()) return std::nullopt;
        return it->second;
    }
    bool tabExists(const Desktop::Tab& tab, Deadline) override {
        return std::find(tabs.begin(), tabs.end(), tab) != tabs.end();
    }
    std::optional<Error> showTab(const Desktop::Tab& tab, std::uint32_t, Deadline) override {
        if (!tabExists(tab, Deadline::in(std::chrono::milliseconds(1))))
            return Error{"no such tab", 0};
        acts.push_back("tab " + tab.which);
        return std::nullopt;
    }
    Result<Desktop::Window> findWindow(const Desktop::Terminal& t, Deadline) override {
        if (!canTell) return Error{"cannot tell", 0};
        if (auto it = windowOfX.find(t.x11Window); t.x11Window && it != windowOfX.end())
            return Desktop::Window{Desktop::Window::System::x11, it->second, {}, {}};
        for (std::int64_t pid : t.processes)
            if (auto it = windowOfProcess.find(pid); it != windowOfProcess.end())
                return Desktop::Window{Desktop::Window::System::x11, it->second, {}, {}};
        return Error{"no window is the terminal's", 0};
    }
    std::optional<Error> activate(const Desktop::Window& w, std::uint32_t time, Deadline) override {
        acts.push_back("window " + std::to_string(w.id) + " time " + std::to_string(time));
        return std::nullopt;
    }
    std::optional<bool> isActive(const Desktop::Window& w, Deadline) override {
        return w.id == active;
    }
    std::string windowsUnreachable() override {
        return canTell ? "" : "GNOME brings a terminal forward with the extension";
    }
    bool desktopAppInstalled() override { return app; }
    std::optional<Error> openDesktopApp() override {
        acts.push_back("app");
        return std::nullopt;
    }
    std::optional<bool> doNotDisturb(Deadline) override { return dnd; }
};

Deadline soon() {
    return Deadline::in(std::chrono::milliseconds(1000));
}

Tmux::View paneView(std::string session, int window, bool active, std::vector<Tmux::Client> c) {
    Tmux::View v;
    v.pane = {std::move(session), window, 0, 1, active, active};
    v.clients = std::move(c);
    return v;
}

Place placeWith(std::initializer_list<std::pair<Place::Key, std::string>> values) {
    Place p;
    for (const auto& [k, v] : values)
        p[k] = v;
    return p;
}

} // namespace

// An agent in an xterm: the window WINDOWID names, activated with the click's
// time; with a window that is gone, its process's nearest window instead.
TEST(Reach, AWindowOfTheAgentsOwnTerminal) {
    FakeMeans m;
    m.lineages[500] = {500, 400, 300};
    m.windowOfX[0x1a00004] = 0x1a00004;
    m.windowOfProcess[400] = 0x2200007;
    Reach::Where w{placeWith({{Place::windowId, "27262980"}, {Place::display, ":0"}}), 500, {}, {}};
    auto out = Reach::go(w, m, Reach::Mode::act, 4242, soon());
    EXPECT_EQ(out.destination.kind, Kind::terminal);
    EXPECT_EQ(m.acts, std::vector<std::string>{"window 27262980 time 4242"});

    m.acts.clear();
    m.windowOfX.clear(); // the WINDOWID names no top-level window now
    out = Reach::go(w, m, Reach::Mode::act, 0, soon());
    EXPECT_EQ(out.destination.kind, Kind::terminal);
    EXPECT_EQ(m.acts, std::vector<std::string>{"window " + std::to_string(0x2200007) + " time 0"});
}

// Under tmux: the pane is shown on the client the user used last, and the
// terminal raised is that client's (its WINDOWID and processes), not the one
// named in the agent's environment, which started the server.
TEST(Reach, TmuxShowsThePaneOnTheLastUsedClientAndRaisesItsTerminal) {
    FakeMeans m;
    m.panes["|/tmp/tmux-0/default|%3"] =
        paneView("2", 1, false,
                 {{.pid = 900, .activity = 10, .name = "/dev/pts/1"},
                  {.pid = 901, .activity = 20, .name = "/dev/pts/2"}});
    m.environments[901] = {{"WINDOWID", "77"}, {"DISPLAY", ":0"}};
    m.lineages[901] = {901, 880};
    m.windowOfX[77] = 77;
    m.windowOfX[55] = 55; // the terminal that started tmux
    Reach::Where w{placeWith({{Place::tmux, "/tmp/tmux-0/default,812,0"},
                              {Place::tmuxPane, "%3"},
                              {Place::windowId, "55"}}),
                   700,
                   {},
                   {}};
    auto out = Reach::go(w, m, Reach::Mode::act, 9, soon());
    EXPECT_EQ(out.destination.kind, Kind::tmux);
    EXPECT_EQ(out.destination.tmux, "2:1");
    EXPECT_EQ(m.acts, (std::vector<std::string>{"tmux  %3 client=/dev/pts/2", "window 77 time 9"}));
    EXPECT_EQ(Reach::tooltip(out.destination, HUDState::working), "Click to go to tmux 2:1");
    EXPECT_EQ(Reach::labelPhrase(out.destination), "click to go to tmux 2:1");

    // A dry look finds the same and changes nothing.
    m.acts.clear();
    EXPECT_EQ(Reach::go(w, m, Reach::Mode::dry, 0, soon()).destination, out.destination);
    EXPECT_TRUE(m.acts.empty());
}

// A stale place raises nothing: the pane or server gone, a pane id or socket
// that does not read, a dead agent; with a desktop app installed it opens
// instead, without one a done pill can only be dismissed.
TEST(Reach, AStalePlaceRaisesNothing) {
    struct Case {
        const char* why;
        Reach::Where where;
    };
    const Case cases[] = {
        {"pane gone",
         {placeWith({{Place::tmux, "/tmp/t,1,0"}, {Place::tmuxPane, "%9"}}), {}, {}, {}}},
        {"pane id that is none",
         {placeWith({{Place::tmux, "/tmp/t,1,0"}, {Place::tmuxPane, "3; rm"}}), {}, {}, {}}},
        {"socket that is no path",
         {placeWith({{Place::tmux, "t,1,0"}, {Place::tmuxPane, "%3"}}), {}, {}, {}}},
        {"window and process gone", {placeWith({{Place::windowId, "12"}}), 4000, {}, {}}},
        {"nothing named", {std::nullopt, std::nullopt, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeMeans m;
        m.windowOfProcess[1] = 1;
        auto out = Reach::go(c.where, m, Reach::Mode::act, 0, soon());
        EXPECT_EQ(out.destination.kind, Kind::nothing);
        EXPECT_TRUE(m.acts.empty());
        EXPECT_FALSE(out.problems.empty());
        EXPECT_EQ(Reach::tooltip(out.destination, HUDState::done), "Click to dismiss");
        EXPECT_EQ(Reach::labelPhrase(out.destination), "click to dismiss");

        m.app = true;
        out = Reach::go(c.where, m, Reach::Mode::act, 0, soon());
        EXPECT_EQ(out.destination.kind, Kind::desktopApp);
        EXPECT_EQ(m.acts, std::vector<std::string>{"app"});
        EXPECT_EQ(Reach::tooltip(out.destination, HUDState::working), "Click to open Claude");
    }
}

// A pane no client shows is still made current, and nothing is raised.
TEST(Reach, TmuxWithoutAClient) {
    FakeMeans m;
    m.panes["|/tmp/t|%3"] = paneView("dev", 4, false, {});
    m.windowOfX[55] = 55;
    Reach::Where w{
        placeWith({{Place::tmux, "/tmp/t,1,0"}, {Place::tmuxPane, "%3"}, {Place::windowId, "55"}}),
        {},
        {},
        {}};
    auto out = Reach::go(w, m, Reach::Mode::act, 0, soon());
    EXPECT_EQ(out.destination.tmux, "dev:4");
    EXPECT_EQ(m.acts, std::vector<std::string>{"tmux  %3 client="});
}

// A terminal's own tab first, then its window; a tab that is gone leaves the
// window alone to reach.
TEST(Reach, TheTerminalsTabThenItsWindow) {
    FakeMeans m;
    m.lineages[500] = {500, 450};
    m.windowOfProcess[450] = 31;
    m.tabs.push_back({Desktop::Tab::Kind::kitty, "unix:/tmp/kitty-1", "2"});
    Reach::Where w{
        placeWith({{Place::kittyListenOn, "unix:/tmp/kitty-1"}, {Place::kittyWindowId, "2"}}),
        500,
        {},
        {}};
    Reach::go(w, m, Reach::Mode::act, 0, soon());
    EXPECT_EQ(m.acts, (std::vector<std::string>{"tab 2", "window 31 time 0"}));
    m.acts.clear();
    m.tabs.clear();
    auto out = Reach::go(w, m, Reach::Mode::act, 0, soon());
    EXPECT_EQ(out.destination.kind, Kind::terminal);
    EXPECT_EQ(m.acts, std::vector<std::string>{"window 31 time 0"});

    EXPECT_EQ(Reach::tabOf(placeWith(
                  {{Place::konsoleService, ":1.4"}, {Place::konsoleSession, "/Sessions/2"}})),
              (Desktop::Tab{Desktop::Tab::Kind::konsole, ":1.4", "/Sessions/2"}));
    EXPECT_EQ(
        Reach::tabOf(placeWith({{Place::weztermPane, "3"}, {Place::weztermSocket, "/run/w"}})),
        (Desktop::Tab{Desktop::Tab::Kind::wezterm, "/run/w", "3"}));
    EXPECT_FALSE(Reach::tabOf(placeWith({{Place::kittyWindowId, "2"}}))) << "no remote control";
}

// A remote agent: the local ssh holding its connection gives the terminal
// (through that ssh's own environment), and the remote's tmux is reached
// through the session's own destination only. Anything else a remote place
// names is never used.
TEST(Reach, ARemoteAgentThroughItsSshAndItsOwnTmux) {
    FakeMeans m;
    m.sshByClientPort[50022] = 800;
    m.environments[800] = {{"WINDOWID", "66"}};
    m.lineages[800] = {800, 790};
    m.windowOfX[66] = 66;
    m.windowOfX[41] = 41; // named by the remote: never raised
    m.panes["ann@devbox|/tmp/tmux-1000/default|%5"] = paneView("0", 2, true, {});
    Reach::Where w{placeWith({{Place::sshConnection, "192.0.2.1 50022 192.0.2.9 22"},
                              {Place::tmux, "/tmp/tmux-1000/default,9,0"},
                              {Place::tmuxPane, "%5"},
                              {Place::windowId, "41"}}),
                   {},
                   "ann@devbox",
                   "devbox"};
    auto out = Reach::go(w, m, Reach::Mode::act, 3, soon());
    EXPECT_EQ(m.acts, (std::vector<std::string>{"window 66 time 3", "tmux ann@devbox %5 client="}));
    EXPECT_EQ(Reach::tooltip(out.destination, HUDState::working),
              "Click to go to tmux 0:2 on devbox");

    // No remote tmux: the terminal on devbox; no local ssh: only the remote pane.
    w.place = placeWith({{Place::sshConnection, "192.0.2.1 50022 192.0.2.9 22"}});
    out = Reach::go(w, m, Reach::Mode::dry, 0, soon());
    EXPECT_EQ(Reach::tooltip(out.destination, HUDState::needs),
              "Click to go to the terminal on devbox");
    w.place =
        placeWith({{Place::sshConnection, "192.0.2.1 1 192.0.2.9 22"}, {Place::windowId, "41"}});
    m.acts.clear();
    out = Reach::go(w, m, Reach::Mode::act, 0, soon());
    EXPECT_EQ(out.destination.kind, Kind::nothing);
    EXPECT_TRUE(m.acts.empty());
}

// Looking at the agent: its window active and, under tmux, its pane the
// current one of the current window on a client whose terminal is active.
TEST(Reach, LookingAtTheAgent) {
    FakeMeans m;
    m.lineages[500] = {500};
    m.windowOfProcess[500] = 8;
    Reach::Where plain{placeWith({{Place::display, ":0"}}), 500, {}, {}};
    m.active = 8;
    EXPECT_EQ(Reach::looking(plain, m, soon()), true);
    m.active = 9;
    EXPECT_EQ(Reach::looking(plain, m, soon()), false);
    m.canTell = false;
    EXPECT_EQ(Reach::looking(plain, m, soon()), std::nullopt) << "a desktop that cannot tell";
    m.canTell = true;

    m.environments[901] = {{"WINDOWID", "77"}};
    m.windowOfX[77] = 77;
    m.active = 77;
    Reach::Where tmux{
        placeWith({{Place::tmux, "/tmp/t,1,0"}, {Place::tmuxPane, "%3"}}), 500, {}, {}};
    m.panes["|/tmp/t|%3"] =
        paneView("2", 1, true, {{.pid = 901, .activity = 1, .name = "c", .session = "2"}});
    EXPECT_EQ(Reach::looking(tmux, m, soon()), true);
    m.panes["|/tmp/t|%3"] =
        paneView("2", 1, false, {{.pid = 901, .activity = 1, .name = "c", .session = "2"}});
    EXPECT_EQ(Reach::looking(tmux, m, soon()), false) << "another window of tmux is shown";
    m.panes["|/tmp/t|%3"] =
        paneView("2", 1, true, {{.pid = 901, .activity = 1, .name = "c", .session = "7"}});
    EXPECT_EQ(Reach::looking(tmux, m, soon()), false) << "the client shows another session";
    m.panes.clear();
    EXPECT_EQ(Reach::looking(tmux, m, soon()), false) << "a pane that is gone";
}

TEST(Reach, WhenASoundPlays) {
    struct Case {
        bool alertWhenLooking, silentInDnd;
        Reach::Surroundings s;
        bool audible;
    };
    const Case cases[] = {
        {false, true, {std::nullopt, std::nullopt}, true},
        {false, true, {true, false}, false},
        {true, true, {true, false}, true},
        {false, true, {false, true}, false},
        {false, false, {false, true}, true},
        {true, false, {true, true}, true},
        {false, true, {std::nullopt, false}, true},
    };
    for (const Case& c : cases) {
        PrefsData p;
        p.alertWhenLooking = c.alertWhenLooking;
        p.silentInDoNotDisturb = c.silentInDnd;
        EXPECT_EQ(Reach::audible(p, c.s), c.audible)
            << c.alertWhenLooking << c.silentInDnd << c.s.looking.value_or(2)
            << c.s.doNotDisturb.value_or(2);
    }
}

TEST(Reach, TooltipsBeforeTheDestinationIsKnownAndWhenNothingIsReachable) {
    EXPECT_EQ(Reach::tooltip(std::nullopt, HUDState::done), "Click to dismiss");
    EXPECT_EQ(Reach::tooltip(std::nullopt, HUDState::working), "");
    EXPECT_EQ(Reach::labelPhrase(std::nullopt), "");
    Reach::Destination none;
    EXPECT_EQ(Reach::tooltip(none, HUDState::needs),
              "The agent\u2019s terminal cannot be reached from here");
    none.hint = "GNOME brings a terminal forward with the \u201cWindow Calls\u201d extension";
    EXPECT_EQ(Reach::tooltip(none, HUDState::working), none.hint);
    EXPECT_EQ(Reach::tooltip(none, HUDState::done), "Click to dismiss");
    EXPECT_EQ(Reach::tooltip(Reach::Destination{Kind::terminal, {}, {}, {}}, HUDState::done),
              "Click to go to the terminal");
}
