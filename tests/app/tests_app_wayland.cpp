// SPDX-License-Identifier: MIT
// The application on the desktops most users run: GNOME Shell and KWin under
// Wayland, the application itself through XWayland, and under everything a
// native Wayland window that counts the clicks it gets. Only what is drawn
// takes a click: the band where the pill hangs, with a session or without,
// and the screen's edges while the glow shows, all let clicks through; the
// pill hangs below GNOME's top bar, so its clock opens the calendar; GNOME's
// overview, which hides the pill, loses no alert. With MW_SCREENSHOTS_DIR
// set, the tests save the pictures of the documentation there.
#include "desktop/XDesktop.h"

#include <QColor>
#include <QImage>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

namespace {

using mwtest::SinkRecording;
using mwtest::XDesktop;
using mwtest::XWindow;

constexpr int kW = 1920, kH = 1080;

// One desktop of each kind for the whole run: starting one costs seconds.
XDesktop& desktop(const std::string& kind) {
    static std::map<std::string, std::unique_ptr<XDesktop>> desks;
    auto& desk = desks[kind];
    if (!desk)
        desk = std::make_unique<XDesktop>(
            XDesktop::Options{.width = kW, .height = kH, .audio = true, .session = kind});
    return *desk;
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The glass and the glow are far from the clicker's saturated colours.
bool darkGrey(QRgb px) {
    const int r = qRed(px), g = qGreen(px), b = qBlue(px);
    return std::max({r, g, b}) < 90 && std::max({r, g, b}) - std::min({r, g, b}) < 24;
}
bool greenish(QRgb px) {
    return qGreen(px) > qRed(px) + 20 && qGreen(px) > 90;
}

class OnWayland : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        desk_ = &desktop(GetParam());
        if (!desk_->available())
            GTEST_SKIP() << "no " << GetParam() << " session: " << desk_->unavailableReason();
        ASSERT_TRUE(desk_->startClicker());
    }
    void TearDown() override {
        if (app_ > 0) desk_->stop(app_);
    }

    void startApp() {
        app_ = desk_->startMothwatch(home_.path());
        ASSERT_TRUE(desk_->waitForWindow("^Mothwatch$", 30, /*onlyVisible=*/false))
            << desk_->logOf(app_);
    }
    void hook(const std::string& event, const std::string& id) {
        const auto r = desk_->hook(event, id, home_.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::optional<XWindow> shown(const std::string& title, double timeout = 15) {
        std::optional<XWindow> w;
        XDesktop::waitUntil(
            [&] {
                auto list = desk_->findWindows("^" + title + "$");
                if (!list.empty()) w = list.front();
                return w.has_value();
            },
            timeout, 0.1);
        return w;
    }
    // Clicks at `p` and waits until the clicker has counted it.
    bool clickReachesTheWindowBelow(QPoint p) {
        const int before = desk_->clickerCount();
        if (!desk_->click(p.x(), p.y())) return false;
        return XDesktop::waitUntil([&] { return desk_->clickerCount() == before + 1; }, 5, 0.1);
    }
    // Whether the pill's state disc (18 across, 12 in from the pill's leading
    // edge, 2 in from its window's) satisfies `check` above its middle, where
    // the checkmark of a done disc does not reach.
    bool indicatorIs(const XWindow& pill, const std::function<bool(QRgb)>& check) {
        const auto w = desk_->window(pill.id);
        if (!w || !w->mapped) return false;
        const QImage shot = desk_->screenshot(QRect(w->x + 2 + 12 + 9, w->y + 19 - 6, 1, 1));
        return !shot.isNull() && check(shot.pixel(0, 0));
    }
    std::string log() const { return mwtest::readFile(home_.mothwatchDir() + "/mothwatch.log"); }
    static void document(const QImage& shot, const std::string& file, const QRect& crop) {
        const char* dir = std::getenv("MW_SCREENSHOTS_DIR");
        if (!dir || !*dir || shot.isNull()) return;
        shot.copy(crop).save(QString::fromStdString(std::string(dir) + "/" + file));
    }

    XDesktop* desk_ = nullptr;
    mwtest::TempHome home_;
    pid_t app_ = -1;
};

TEST_P(OnWayland, NothingBesideThePillTakesAClick) {
    startApp();
    // No session: nothing mapped, and the band where the pill hangs is free.
    EXPECT_TRUE(desk_->findWindows("^Mothwatch").empty());
    for (QPoint p : {QPoint(kW / 2, 40), QPoint(kW / 2 - 300, 60), QPoint(kW / 2 + 300, 100)})
        EXPECT_TRUE(clickReachesTheWindowBelow(p)) << p.x() << "," << p.y();

    // A session at work and two others under it: the pill and the bars (the
    // first one shown stays the main one).
    hook("UserPromptSubmit", "main");
    const auto pill = shown("Mothwatch");
    for (const char* id : {"other-1", "other-2"})
        hook("UserPromptSubmit", id);
    const auto bars = shown("Mothwatch agents");
    ASSERT_TRUE(pill && bars) << desk_->logOf(app_);
    XDesktop::waitUntil([] { return false; }, 1); // the slide-in is over
    const QRect p = desk_->window(pill->id)->rect(), b = desk_->window(bars->id)->rect();
    EXPECT_LT(p.width(), 760);
    EXPECT_LE(p.height(), 38 + 2 + 2);
    EXPECT_LE(b.height(), 18 + 2 + 4);
    if (GetParam() == "kwin")
        document(desk_->screenshot(), "kde.png", QRect(kW / 2 - 320, 0, 640, p.bottom() + 60));
    // Beside the pill on its row, beside the bars, under them, in the band.
    for (QPoint q : {QPoint(p.left() - 12, p.center().y()), QPoint(p.right() + 12, p.center().y()),
                     QPoint(b.left() - 12, b.center().y()), QPoint(b.right() + 12, b.center().y()),
                     QPoint(kW / 2, b.bottom() + 12), QPoint(kW / 2 - 370, p.top() + 2)})
        EXPECT_TRUE(clickReachesTheWindowBelow(q)) << q.x() << "," << q.y();

    // Open into chips, the bars' window grows to hold them, and no more.
    const int beforeBars = desk_->clickerCount();
    ASSERT_TRUE(desk_->click(b.center().x(), b.center().y()));
    ASSERT_TRUE(XDesktop::waitUntil([&] { return desk_->window(bars->id)->height > 40; }, 5))
        << log();
    EXPECT_EQ(desk_->clickerCount(), beforeBars) << "the click on the bars went through them";
    const QRect chips = desk_->window(bars->id)->rect();
    EXPECT_LE(chips.height(), 2 + 2 + 28 + 7 + 2 + 2 + 4 + 2);
    for (QPoint q : {QPoint(chips.left() - 12, chips.top() + 20),
                     QPoint(chips.right() + 12, chips.top() + 20)})
        EXPECT_TRUE(clickReachesTheWindowBelow(q)) << q.x() << "," << q.y();
    // They close by themselves, and the window is the bars' again.
    EXPECT_TRUE(XDesktop::waitUntil([&] { return desk_->window(bars->id)->rect() == b; }, 10));

    // The pill still takes its clicks: a finished one goes away at a click.
    hook("Stop", "main");
    ASSERT_TRUE(XDesktop::waitUntil([&] { return indicatorIs(*pill, greenish); }, 10))
        << "the pill did not turn green";
    XDesktop::waitUntil([] { return false; }, 2.5); // the glow is over
    const int before = desk_->clickerCount();
    const QRect done = desk_->window(pill->id)->rect();
    ASSERT_TRUE(desk_->click(done.center().x(), done.center().y()));
    // The next session takes the pill: its window shows a working pill again.
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] { return indicatorIs(*pill, [](QRgb px) { return !greenish(px); }); }, 10));
    EXPECT_EQ(desk_->clickerCount(), before) << "the click on the pill went through it";
    // No window of ours names a transient-for the compositor cannot find.
    EXPECT_EQ(desk_->sessionLog().find("Invalid WM_TRANSIENT_FOR"), std::string::npos)
        << desk_->sessionLog();
}

TEST_P(OnWayland, TheGlowTakesNoClick) {
    startApp();
    hook("UserPromptSubmit", "glowing");
    ASSERT_TRUE(shown("Mothwatch")) << desk_->logOf(app_);
    const QPoint edges[] = {{3, kH / 2}, {kW / 2 + 400, kH - 3}, {kW - 3, kH / 3}, {200, 3}};
    bool seen = false;
    for (QPoint p : edges) {
        // A new run that finishes: a new glow for each click.
        hook("UserPromptSubmit", "glowing");
        XDesktop::waitUntil([] { return false; }, 0.7);
        const double finished = nowSeconds();
        hook("Stop", "glowing");
        XDesktop::waitUntil([] { return false; }, 0.7);
        if (!seen) {
            const QImage shot = desk_->screenshot(QRect(0, kH / 2 - 5, 40, 10));
            seen = !shot.isNull() && greenish(shot.pixel(2, 5));
        }
        const int before = desk_->clickerCount();
        ASSERT_TRUE(desk_->click(p.x(), p.y()));
        ASSERT_TRUE(
            XDesktop::waitUntil([&] { return desk_->clickerCount() == before + 1; }, 5, 0.1))
            << "a click at " << p.x() << "," << p.y() << " did not reach the window below\n"
            << desk_->logOf(app_);
        // It came while the glow was there: at most 0.6 s after the hook
        // the glow starts, and it lasts 2.1 s.
        std::stringstream lines(desk_->clickerLog());
        std::string line, last;
        while (std::getline(lines, line))
            if (!line.empty()) last = line;
        const auto t = last.find("t=");
        ASSERT_NE(t, std::string::npos) << last;
        const double at = std::strtod(last.c_str() + t + 2, nullptr) / 1e6;
        EXPECT_LT(at - finished, 2.1) << "the click came after the glow";
    }
    EXPECT_TRUE(seen) << "the glow never showed";
}

INSTANTIATE_TEST_SUITE_P(Desktops, OnWayland, ::testing::Values("gnome", "kwin"),
                         [](const auto& param) { return param.param; });

// GNOME: the top bar keeps its clock, and the overview loses nothing.
class OnGnome : public OnWayland {};

TEST_P(OnGnome, ThePillHangsBelowTheTopBarWhoseClockStillOpens) {
    ASSERT_TRUE(desk_->startClicker(/*maximized=*/true));
    startApp();
    hook("UserPromptSubmit", "clock");
    const auto pill = shown("Mothwatch");
    ASSERT_TRUE(pill) << desk_->logOf(app_);
    // Right below the top bar, whose lower edge is the top of the work area.
    EXPECT_TRUE(XDesktop::waitUntil([&] { return desk_->window(pill->id)->y >= 24; }, 10));
    const int bar = desk_->window(pill->id)->y;
    EXPECT_LE(bar, 48);
    const QRect r = desk_->window(pill->id)->rect();
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            const QImage glass = desk_->screenshot(QRect(r.left() + 2 + 5, bar + 19, 1, 1));
            return !glass.isNull() && darkGrey(glass.pixel(0, 0));
        },
        10))
        << "no pill below the bar";
    document(desk_->screenshot(), "gnome.png", QRect(kW / 2 - 320, 0, 640, 120));

    // The clock in the middle of the bar opens the calendar below it.
    ASSERT_TRUE(desk_->click(kW / 2, bar / 2));
    QImage menu;
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] {
            menu = desk_->screenshot(QRect(kW / 2 - 300, 0, 600, 400));
            return !menu.isNull() && darkGrey(menu.pixel(300, 250)) &&
                   darkGrey(menu.pixel(160, 300));
        },
        10))
        << "the calendar did not open";
    document(desk_->screenshot(), "gnome-calendar.png", QRect(kW / 2 - 480, 0, 960, 540));
    ASSERT_TRUE(desk_->click(kW / 2 - 700, 700)); // closes the calendar
}

TEST_P(OnGnome, AlertsStillSoundInTheOverviewAndThePillIsBackAfterIt) {
    mwtest::writeFile(home_.mothwatchDir() + "/done.wav",
                      mwtest::toneWav(0.4, 48000, 800, 16000, 0.2));
    startApp();
    hook("UserPromptSubmit", "overview");
    ASSERT_TRUE(shown("Mothwatch")) << desk_->logOf(app_);
    SinkRecording rec(*desk_, home_.path() + "/sink.raw");
    ASSERT_TRUE(rec.started()) << "parec records nothing";
    auto overview = [&](bool on) {
        return desk_
                   ->run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                          "--object-path", "/org/gnome/Shell", "--method",
                          "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                          "OverviewActive", on ? "<true>" : "<false>"})
                   .status == 0;
    };
    ASSERT_TRUE(overview(true));
    XDesktop::waitUntil([] { return false; }, 1.5);
    const size_t mark = rec.samples();
    hook("Stop", "overview");
    // The chime reaches the audio device while the overview is open.
    EXPECT_TRUE(XDesktop::waitUntil([&] { return rec.loudest(mark) > 4000; }, 10))
        << rec.loudest(mark);
    ASSERT_TRUE(overview(false));
    // ... and the pill is back, finished.
    const auto pill = shown("Mothwatch");
    ASSERT_TRUE(pill);
    EXPECT_TRUE(XDesktop::waitUntil([&] { return indicatorIs(*pill, greenish); }, 10));
}

INSTANTIATE_TEST_SUITE_P(Desktops, OnGnome, ::testing::Values("gnome"),
                         [](const auto& param) { return param.param; });

} // namespace
