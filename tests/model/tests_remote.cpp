// SPDX-License-Identifier: MIT
// A remote machine's sessions as the model takes them: untrusted texts made
// safe and short, ids apart from local ones, times on the local clock, and the
// count bounded.
#include "model/Remote.h"

#include <gtest/gtest.h>

using namespace mw;

namespace {

Session remote(const std::string& id, HUDState state, double updatedAt) {
    Session s = newSession(id, "garden", updatedAt - 60);
    s.state = state;
    s.updatedAt = updatedAt;
    return s;
}

} // namespace

TEST(RemoteText, MachineLabelIsTheShortHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"devbox", "devbox"},
        {"ann@devbox", "devbox"},
        {"ann@devbox.lab.example.com", "devbox"},
        {"10.0.0.12", "10.0.0.12"},
        {"ann@fe80::1", "fe80::1"},
        {"build-server-number-seven", "build-serve\u2026"},
    };
    for (const auto& [destination, label] : cases)
        EXPECT_EQ(Remote::machineLabel(destination), label) << destination;
}

TEST(RemoteClock, OffsetHoldsStillWithinTheJitter) {
    EXPECT_DOUBLE_EQ(Remote::clockOffset(std::nullopt, 1000, 400), -600);
    // Network delays move the measurement a little: the first value stays, so
    // corrected times are the same from line to line.
    EXPECT_DOUBLE_EQ(Remote::clockOffset(-600.0, 1015, 415.3), -600);
    EXPECT_DOUBLE_EQ(Remote::clockOffset(-600.0, 1015, 413.1), -600);
    // The remote's clock was set: the new difference counts.
    EXPECT_DOUBLE_EQ(Remote::clockOffset(-600.0, 1015, 1015), 0);
}

TEST(RemoteSessions, TakeLocalIdsMachineInProjectAndLocalTimes) {
    const double localNow = 1700000000;
    const double remoteNow = localNow + 600; // ten minutes ahead
    StatusLine line;
    line.now = remoteNow;
    line.host = "devbox-7f3a.internal";
    Session s = remote("abc", HUDState::done, remoteNow - 20);
    s.startedAt = remoteNow - 95;
    s.endedAt = remoteNow - 20;
    s.title = "Fix the build";
    line.status.sessions["abc"] = s;

    const double offset = Remote::clockOffset(std::nullopt, line.now, localNow);
    auto out = Remote::sessions(line, "ann@devbox", offset);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "ann@devbox abc");
    EXPECT_EQ(out[0].project, "garden \u00B7 devbox");
    EXPECT_EQ(out[0].title, "Fix the build");
    // The elapsed time on the local clock is what it was on the remote's.
    EXPECT_DOUBLE_EQ(localNow - out[0].startedAt, 95);
    EXPECT_DOUBLE_EQ(localNow - *out[0].endedAt, 20);
    EXPECT_DOUBLE_EQ(localNow - out[0].updatedAt, 20);

    // The same remote id on another machine is another session.
    auto other = Remote::sessions(line, "devbox2", offset);
    EXPECT_NE(other[0].id, out[0].id);
}

// The name a remote's feed gives comes across cleaned and capped; the path
// of its transcript names a file there and stays behind.
TEST(RemoteSessions, TheNameComesAcrossTheTranscriptStays) {
    StatusLine line;
    line.now = 1700000000;
    line.host = "devbox";
    Session s = remote("x", HUDState::working, 1700000000);
    s.name = "Fix\nthe \x1b[31mbuild " + std::string(500, 'b');
    s.transcript = "/home/ann/.claude/projects/-w-garden/x.jsonl";
    s.background = 2;
    line.status.sessions["x"] = s;
    auto out = Remote::sessions(line, "devbox", 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].name);
    EXPECT_TRUE(out[0].name->starts_with("Fix the [31mbuild bbb")) << *out[0].name;
    EXPECT_EQ(out[0].name->size(), Untrusted::kNameChars - 1 + std::string("\u2026").size());
    EXPECT_FALSE(out[0].transcript);
    EXPECT_EQ(out[0].background, 2);
}

TEST(RemoteSessions, BoundedToTheFirstByTheModelsOrder) {
    StatusLine line;
    line.now = 1700000000;
    line.host = "h";
    for (int i = 0; i < 1000; ++i) {
        const HUDState state = i % 10 == 0 ? HUDState::needs
                               : i % 2     ? HUDState::working
                                           : HUDState::done;
        const std::string id = "s" + std::to_string(i);
        line.status.sessions[id] = remote(id, state, 1600000000 + i);
    }
    auto out = Remote::sessions(line, "devbox", 0);
    ASSERT_EQ(out.size(), Remote::kMaxSessions);
    // The 100 needs first, latest first; nothing else fits.
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].state, HUDState::needs);
        EXPECT_EQ(out[i].id, "devbox s" + std::to_string(990 - 10 * i));
    }
}

TEST(RemoteSessions, HostileValuesAreMadeSafe) {
    StatusLine line;
    line.now = 1700000000;
    line.host = "h";
    Session s = remote("x", HUDState::needs, 1700000000);
    s.project = "a\x1b]0;pwned\x07project-with-a-very-long-name";
    s.message = std::string(100000, 'm') + "\n";
    s.action = "ok\r\nDone";
    s.done = -5;
    s.total = std::int64_t(1) << 60;
    s.tasks.emplace();
    s.taskOrder.emplace();
    for (int i = 0; i < 5000; ++i) {
        const std::string id = std::to_string(i);
        (*s.tasks)[id] = TaskItem{"task\x01" + id, "pending"};
        s.taskOrder->push_back(id);
    }
    line.status.sessions["x"] = s;
    auto out = Remote::sessions(line, "devbox", 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].project, "a]0;pwnedprojec\u2026 \u00B7 devbox");
    EXPECT_EQ(out[0].message->size(), Remote::kTextChars - 1 + std::string("\u2026").size());
    EXPECT_EQ(out[0].action, "ok  Done");
    EXPECT_EQ(out[0].done, 0);
    EXPECT_LE(out[0].total, 1000000);
    EXPECT_EQ(out[0].tasks->size(), Remote::kMaxTasks);
    EXPECT_EQ(out[0].taskOrder->size(), Remote::kMaxTasks);
    for (const auto& [id, task] : *out[0].tasks)
        EXPECT_EQ(task.title.find('\x01'), std::string::npos);
}

// A remote agent's place names things on the remote: only its SSH connection
// (which picks among this machine's own ssh connections) and its tmux pane
// (reached through the same destination) come across; a value too long for a
// real one stays behind.
TEST(RemoteSessions, OnlyTheConnectionAndTmuxOfAPlaceComeAcross) {
    StatusLine line;
    line.now = 1700000000;
    line.host = "devbox";
    Session s = remote("abc", HUDState::working, line.now);
    Place& place = s.place.emplace();
    place[Place::display] = ":0";
    place[Place::windowId] = "4194317";
    place[Place::kittyListenOn] = "unix:/tmp/kitty";
    place[Place::sshConnection] = "192.0.2.1 50022 192.0.2.9 22";
    place[Place::tmux] = "/tmp/tmux-1000/default,812,0";
    place[Place::tmuxPane] = std::string(Place::kMaxBytes + 1, '%');
    line.status.sessions["abc"] = s;
    Session onlyDisplay = remote("def", HUDState::working, line.now);
    onlyDisplay.place.emplace()[Place::display] = ":0";
    line.status.sessions["def"] = onlyDisplay;

    auto out = Remote::sessions(line, "ann@devbox", 0);
    ASSERT_EQ(out.size(), 2u);
    const Session& a = out[0].id == "ann@devbox abc" ? out[0] : out[1];
    const Session& d = out[0].id == "ann@devbox abc" ? out[1] : out[0];
    ASSERT_TRUE(a.place);
    Place want;
    want[Place::sshConnection] = "192.0.2.1 50022 192.0.2.9 22";
    want[Place::tmux] = "/tmp/tmux-1000/default,812,0";
    EXPECT_EQ(*a.place, want);
    EXPECT_FALSE(d.place);
}
