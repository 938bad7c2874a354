// SPDX-License-Identifier: MIT
// Remote machines in the application, against a real OpenSSH server on
// loopback (SshServer.h): the model fed by the real links, with its alerts,
// the dead-link window and a remote clock that is off; and the settings
// window's section with the state of each machine, on the offscreen platform.
#include "model/PillModel.h"
#include "model/Prefs.h"
#include "model/RemoteLinks.h"
#include "platform/ssh/SshLink.h"
#include "support/QtTestUtil.h"
#include "support/SshServer.h"
#include "windows/AppState.h"
#include "windows/SettingsView.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::chrono_literals;
using mw::HUDState;
using mw::ssh::Link;
using mwtest::SshServer;

namespace {

// Runs the event loop until `condition` holds or the time is up.
bool waitFor(const std::function<bool()>& condition, double seconds) {
    return mwtest::waitUntil(condition, static_cast<int>(seconds * 1000));
}
// Runs the event loop for a while.
void pause(double seconds) {
    waitFor([] { return false; }, seconds);
}

void hook(const SshServer& server, const std::string& event) {
    auto r = server.hook(event);
    ASSERT_EQ(r.status, 0) << r.err;
}

// Links in tests wait less than the application's; the silence that makes a
// link dead is short too, so the test can watch the whole window.
mw::ssh::LinkTiming quick() {
    mw::ssh::LinkTiming t;
    t.firstRetry = 200ms;
    t.lastRetry = 1000ms;
    t.deadAfter = 3000ms;
    return t;
}

class RemoteApp : public ::testing::Test {
  protected:
    void SetUp() override {
        // The font of the other settings pictures.
        mwtest::app({.fontFamily = "DejaVu Sans", .fontPointSize = 10});
        if (server_.available()) server_.useClientEnvironment();
    }

    // The model as the application makes it: fed by the links, a pass as
    // soon as they report; no local sessions.
    std::unique_ptr<mw::PillModel> makeModel(mw::RemoteLinks& links) {
        mw::PillModel::Services services;
        services.playDone = [this] { ++chimes; };
        services.playNeeds = [this] { ++pings; };
        services.prefs = [] { return mw::PrefsData{}; };
        services.reloadLook = [] {};
        services.statusPath = [this] { return dir_ / "status.json"; };
        services.remoteSessions = [&links] { return links.batches(); };
        auto model = std::make_unique<mw::PillModel>(services);
        QObject::connect(&links, &mw::RemoteLinks::changed, model.get(), &mw::PillModel::reload);
        return model;
    }

    SshServer server_;
    mwtest::TempDir dir_;
    int chimes = 0, pings = 0;
};

std::string mainProject(const mw::PillModel& model) {
    return model.session() ? model.session()->project : "-";
}

} // namespace

// A remote agent's run as the pill sees it: working, then done with one chime;
// a frozen remote keeps its sessions until the link is judged dead, not
// before; reconnections and a stopped server raise no alerts again.
TEST_F(RemoteApp, ModelFollowsARemoteWithItsAlertsAndTheDeadLinkWindow) {
    MW_REQUIRE_SSHD(server_);
    mw::RemoteLinks links(quick());
    auto model = makeModel(links);
    model->start();
    links.setDestinations({SshServer::alias()});
    ASSERT_TRUE(waitFor(
        [&] { return links.status(SshServer::alias())->state == Link::State::connected; }, 20))
        << links.status(SshServer::alias())->message.toStdString() << server_.log();

    hook(server_, "UserPromptSubmit.json");
    ASSERT_TRUE(waitFor([&] { return model->session().has_value(); }, 10));
    EXPECT_EQ(model->session()->project, "garden \u00B7 mw-remote");
    EXPECT_EQ(model->session()->origin, SshServer::alias());
    EXPECT_EQ(model->session()->state, HUDState::working);
    EXPECT_EQ(chimes + pings, 0);

    hook(server_, "Stop.json");
    ASSERT_TRUE(waitFor([&] { return model->session()->state == HUDState::done; }, 10));
    EXPECT_EQ(chimes, 1);
    pause(1);
    EXPECT_EQ(chimes, 1) << "once per finish";

    {
        SCOPED_TRACE("frozen remote");
        auto feed = server_.sessionProcesses("mothwatch");
        ASSERT_EQ(feed.size(), 1u);
        // What the link was judged when the session left the pill.
        std::optional<Link::State> linkWhenGone;
        auto watch = QObject::connect(model.get(), &mw::PillModel::sessionChanged, [&] {
            if (!model->session()) linkWhenGone = links.status(SshServer::alias())->state;
        });
        ::kill(feed[0], SIGSTOP);
        ASSERT_TRUE(waitFor([&] { return !model->session(); }, 15));
        QObject::disconnect(watch);
        // Through the silence the session stayed; it went with the dead link.
        EXPECT_EQ(linkWhenGone, Link::State::failed);
        EXPECT_EQ(links.status(SshServer::alias())->message.toStdString(),
                  "No news from mw-remote for 3 s");
        ::kill(feed[0], SIGKILL);
        ASSERT_TRUE(waitFor([&] { return model->session().has_value(); }, 20));
        EXPECT_EQ(model->session()->state, HUDState::done);
    }
    {
        SCOPED_TRACE("server stopped and started");
        server_.stop();
        ASSERT_TRUE(waitFor([&] { return !model->session(); }, 10)) << "ssh ended: dead at once";
        ASSERT_TRUE(server_.start()) << server_.log();
        ASSERT_TRUE(waitFor([&] { return model->session().has_value(); }, 20));
    }
    pause(1);
    EXPECT_EQ(chimes, 1) << "reconnecting brought the same finished run";
    EXPECT_EQ(pings, 0);

    // A new prompt on the live link, then a wait for the user: the ping.
    hook(server_, "UserPromptSubmit.json");
    hook(server_, "PermissionRequest-Bash.json");
    EXPECT_TRUE(waitFor([&] { return pings == 1; }, 10));
    EXPECT_EQ(mainProject(*model), "garden \u00B7 mw-remote");
}

// A remote ten minutes ahead (its follow output says so): the model's
// elapsed time is the remote's own.
TEST_F(RemoteApp, ModelShowsTheRightElapsedTimeOfARemoteAhead) {
    MW_REQUIRE_SSHD(server_);
    server_.replaceMothwatch(R"(now=$(( $(date +%s) + 600 ))
printf '{"sessions":{"a":{"id":"a","project":"garden","state":"working","done":0,"total":0,"startedAt":%s,"updatedAt":%s}},"now":%s,"host":"devbox"}\n' $((now - 95)) $((now - 5)) $now)");
    mw::RemoteLinks links(quick());
    auto model = makeModel(links);
    model->start();
    links.setDestinations({SshServer::alias()});
    ASSERT_TRUE(waitFor([&] { return model->session().has_value(); }, 20))
        << links.status(SshServer::alias())->message.toStdString();
    const double elapsed = model->now() - model->session()->startedAt;
    EXPECT_GE(elapsed, 93);
    EXPECT_LE(elapsed, 100);
}

namespace {

class RemoteSettings : public RemoteApp {
  protected:
    void SetUp() override {
        RemoteApp::SetUp();
        prefs_ = std::make_unique<mw::Prefs>(dir_ / "settings.json");
        links_.follow(*prefs_);
    }
    QWidget* row(QWidget& view, const std::string& destination) {
        for (QWidget* r : view.findChildren<QWidget*>("remote"))
            if (r->property("destination").toString().toStdString() == destination) return r;
        return nullptr;
    }
    // The row's dot state and status line, "-" while there is no row.
    std::string shown(QWidget& view, const std::string& destination) {
        QWidget* r = row(view, destination);
        if (!r) return "-";
        auto* dot = r->findChild<QWidget*>("remoteDot");
        auto* line = r->findChild<QLabel*>("remoteStatus");
        return dot->property("state").toString().toStdString() + ": " + line->text().toStdString();
    }
    bool waitShown(QWidget& view, const std::string& destination, const std::string& text,
                   double seconds = 20) {
        const bool ok = waitFor([&] { return shown(view, destination) == text; }, seconds);
        if (!ok) ADD_FAILURE() << destination << " shows " << shown(view, destination);
        return ok;
    }

    mw::AppState state_;
    std::unique_ptr<mw::Prefs> prefs_;
    mw::RemoteLinks links_{quick()};
};

} // namespace

// Each machine with its dot and line: "Connecting…" at once, then connected
// with its agents, or ssh's own words; Add and Remove start and end links.
TEST_F(RemoteSettings, EachMachineShowsItsState) {
    MW_REQUIRE_SSHD(server_);
    mw::SettingsView view(
        state_, *prefs_, [] {}, &links_);
    view.show();
    auto* field = view.findChild<QLineEdit*>();
    auto* add = [&] {
        for (auto* b : view.findChildren<QPushButton*>())
            if (b->text() == "Add") return b;
        return static_cast<QPushButton*>(nullptr);
    }();
    ASSERT_TRUE(field && add);

    field->setText(QString::fromStdString(SshServer::alias()));
    add->click();
    EXPECT_EQ(shown(view, SshServer::alias()), "connecting: Connecting\u2026");
    waitShown(view, SshServer::alias(), "connected: Connected \u00B7 0 agents");

    // Two agents on the remote.
    mw::StatusFile status;
    for (const char* id : {"a", "b"}) {
        mw::Session s = mw::newSession(id, id[0] == 'a' ? "garden" : "site", mw::nowSeconds());
        status.sessions[id] = s;
    }
    mwtest::writeFile(server_.remoteHome() + "/.mothwatch/status.json", mw::encodeStatus(status));
    waitShown(view, SshServer::alias(), "connected: Connected \u00B7 2 agents");

    field->setText(QString::fromStdString(SshServer::aliasWithoutKey()));
    add->click();
    waitShown(view, SshServer::aliasWithoutKey(), "failed: Permission denied (publickey)");

    if (const char* dir = std::getenv("MW_SCREENSHOT_DIR"); dir && *dir) {
        pause(0.3);
        view.grab().save(QString::fromUtf8(dir) + "/settings-remotes.png");
    }

    // Removed: its ssh ends.
    const qint64 ssh = links_.sshProcessId(SshServer::alias());
    ASSERT_GT(ssh, 0);
    for (auto* b : row(view, SshServer::alias())->findChildren<QPushButton*>())
        if (b->text() == "Remove") b->click();
    EXPECT_EQ(shown(view, SshServer::alias()), "-");
    EXPECT_EQ(prefs_->data().remotes, std::vector<std::string>{SshServer::aliasWithoutKey()});
    EXPECT_TRUE(waitFor([&] { return ::kill(static_cast<pid_t>(ssh), 0) != 0; }, 5))
        << "ssh still runs";
}

// Bad input from a remote: the window keeps answering (its event loop never
// stalls for long) and the machine's line says what happened.
TEST_F(RemoteSettings, HostileRemoteShowsAClearLineAndNeverFreezesTheWindow) {
    MW_REQUIRE_SSHD(server_);
    struct Case {
        const char* name;
        std::string body;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"not JSON", "echo 'hello there'", "failed: mw-remote sent a status Mothwatch can't read"},
        {"a line of 100 MB", "head -c 100000000 /dev/zero | tr '\\000' x; echo",
         "failed: mw-remote sent a line longer than 4 MB"},
        {"control characters in the texts",
         R"(printf '{"sessions":{"a":{"id":"a","project":"gar\\u001b[2Jden","state":"needs","message":"x\\u0007","done":0,"total":0,"startedAt":1,"updatedAt":2}},"now":3,"host":"h"}\n')",
         "connected: Connected \u00B7 1 agent"},
    };
    mw::SettingsView view(
        state_, *prefs_, [] {}, &links_);
    view.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.replaceMothwatch(c.body);
        mw::PrefsData d = prefs_->data();
        d.remotes = {SshServer::alias()};
        prefs_->setData(d);
        // The longest gap between two turns of the event loop while it runs.
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longestGap = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout,
                         [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        ticker.start(20);
        waitShown(view, SshServer::alias(), c.shown, 40);
        ticker.stop();
        EXPECT_LT(longestGap, 2000) << "the window stopped answering";
        d.remotes = {};
        prefs_->setData(d);
    }
}
