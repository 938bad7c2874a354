// SPDX-License-Identifier: MIT
// The bars, chips and screen glow of the real application on a headless X
// desktop: the demo's bars under the pill, a click that opens the chips, a
// chip that takes over the main pill, and the glow of a finished agent that
// comes and goes without catching a click. With MW_SCREENSHOTS_DIR set, the
// tests also save the pictures of the documentation there.
#include "desktop/XDesktop.h"

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using mwtest::XDesktop;

constexpr int kScreenW = mwtest::AppDesktopTest::kScreenW,
              kScreenH = mwtest::AppDesktopTest::kScreenH;
constexpr int kCenter = kScreenW / 2;
const QRgb kBackground = qRgb(0x40, 0x60, 0x80); // the click recorder's color

// The recorder's color, give or take the rounding of the compositor where
// the panel's transparent pixels lie over it.
bool isBackground(QRgb px) {
    return std::abs(qRed(px) - qRed(kBackground)) <= 4 &&
           std::abs(qGreen(px) - qGreen(kBackground)) <= 4 &&
           std::abs(qBlue(px) - qBlue(kBackground)) <= 4;
}

enum class Hue { none, blue, amber, green, gray };

// Bars are tinted capsules over a dark material: tell their hue apart from
// the recorder's blue-grey background.
Hue hueOf(QRgb px) {
    if (isBackground(px)) return Hue::none;
    const int r = qRed(px), g = qGreen(px), b = qBlue(px);
    if (r > b + 30 && r > 90) return Hue::amber;
    if (g > r + 30 && g > b + 10) return Hue::green;
    if (b > r + 80 && b > g + 10) return Hue::blue;
    if (std::max({r, g, b}) - std::min({r, g, b}) <= 12 && r > 80) return Hue::gray;
    return Hue::none;
}

// The hues along the bars' row (y in screen coordinates), left to right, one
// entry per run of equal hue.
std::vector<Hue> barHues(const QImage& shot, int y) {
    std::vector<Hue> runs;
    Hue last = Hue::none;
    for (int x = kCenter - 80; x < kCenter + 80; ++x) {
        const Hue h = hueOf(shot.pixel(x, y));
        if (h != Hue::none && h != last) runs.push_back(h);
        last = h;
    }
    return runs;
}

class GlowOnX11 : public mwtest::AppDesktopTest {
  protected:
    std::string log() const { return mwtest::readFile(home_.mothwatchDir() + "/mothwatch.log"); }

    // Saves a picture for the documentation when asked to.
    static void document(const QImage& shot, const char* file, const QRect& crop = {},
                         double scale = 1) {
        const char* dir = std::getenv("MW_SCREENSHOTS_DIR");
        if (!dir || !*dir) return;
        QImage out = crop.isNull() ? shot : shot.copy(crop);
        if (scale != 1)
            out = out.scaled(out.size() * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        out.save(QString::fromStdString(std::string(dir) + "/" + file));
    }

    void hook(const std::string& event, const std::string& id) {
        const auto r = desk_->hook(event, id, home_.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// Bars row: the pill is 38 tall, the area's inset 2, the bars' inset 6 and
// the bars 6 tall.
constexpr int kBarsY = 38 + 2 + 6 + 3;
// Chips row: inset 2 + 2, chips 28 tall.
constexpr int kChipsY = 38 + 4 + 14;

TEST_F(GlowOnX11, DemoBarsOpenIntoChipsAndAChipTakesThePill) {
    ASSERT_TRUE(startApp());
    demo_ = desk_->spawn({mwtest::mothwatchExe(), "demo-multi"}, home_.path());
    ASSERT_GT(demo_, 0);

    // The site needs the user, so it is the main pill; the others are the
    // docs run its user stopped (grey) and the working larkspur, in the order
    // they started.
    ASSERT_TRUE(waitForScreen("bars", [](const QImage& s) {
        return barHues(s, kBarsY) == std::vector<Hue>{Hue::gray, Hue::blue};
    }));
    // A stopped run lights no edges.
    EXPECT_TRUE(desk_->findWindows("^Mothwatch glow$").empty());
    document(desk_->screenshot(), "bars.png", QRect(kCenter - 240, 0, 480, 110));

    ASSERT_TRUE(desk_->click(kCenter, kBarsY));
    ASSERT_TRUE(
        XDesktop::waitUntil([&] { return hasLine(log(), "bars clicked, 2 other agents"); }, 5))
        << log();
    // Two chips: dark capsules with white names over the place of the bars.
    int rowLeft = -1;
    ASSERT_TRUE(waitForScreen("chips", [&](const QImage& s) {
        int white = 0;
        rowLeft = -1;
        for (int x = kCenter - 200; x < kCenter + 200; ++x) {
            const QRgb px = s.pixel(x, kChipsY);
            if (rowLeft < 0 && !isBackground(px)) rowLeft = x;
            if (qRed(px) > 220 && qGreen(px) > 220 && qBlue(px) > 220) ++white;
        }
        return white > 10;
    }));
    ASSERT_GT(rowLeft, kCenter - 200);
    QImage chips = desk_->screenshot();
    document(chips, "chips.png", QRect(kCenter - 240, 0, 480, 110));

    // The first chip is the docs session: it becomes the main pill, and the
    // site joins the others.
    ASSERT_TRUE(desk_->click(rowLeft + 14, kChipsY));
    ASSERT_TRUE(XDesktop::waitUntil([&] { return hasLine(log(), "chip clicked: demo-docs"); }, 5))
        << log();
    ASSERT_TRUE(waitForScreen("picked", [](const QImage& s) {
        const auto hues = barHues(s, kBarsY);
        return hues == std::vector<Hue>{Hue::blue, Hue::amber};
    }));
    // None of these clicks reached the window below.
    EXPECT_FALSE(hasLine(mwtest::readFile(clicks_), "press")) << mwtest::readFile(clicks_);
}

TEST_F(GlowOnX11, AFinishedAgentLightsTheEdgesWithoutCatchingClicks) {
    auto panel = startApp();
    ASSERT_TRUE(panel);
    hook("UserPromptSubmit", "glowing");
    ASSERT_TRUE(waitForScreen("working",
                              [](const QImage& s) { return s.pixel(kCenter, 19) != kBackground; }));
    EXPECT_TRUE(desk_->findWindows("^Mothwatch glow$", false).empty());

    hook("Stop", "glowing");
    // Four edge strips that together frame the screen; they are mapped one
    // after another, so wait for the fourth rather than the first.
    std::vector<mwtest::XWindow> glow;
    XDesktop::waitUntil(
        [&] {
            glow = desk_->findWindows("^Mothwatch glow$");
            return glow.size() >= 4;
        },
        5);
    ASSERT_EQ(glow.size(), 4u) << desk_->logOf(app_);
    QRect frame;
    for (const auto& w : glow) {
        EXPECT_TRUE(w.overrideRedirect);
        frame |= w.rect();
    }
    EXPECT_EQ(frame, QRect(0, 0, kScreenW, kScreenH));

    // Green along the edges while it shows; the middle keeps its color.
    ASSERT_TRUE(waitForScreen("glow", [](const QImage& s) {
        const QRgb edge = s.pixel(kCenter, kScreenH - 2);
        return qGreen(edge) > 150 && qGreen(edge) > qRed(edge) &&
               s.pixel(kCenter, 400) == kBackground;
    }));
    document(desk_->screenshot(), "glow.png", {}, 0.5);

    // The pill stays above the glow, and clicks on the glow and in the middle
    // reach the window below.
    EXPECT_EQ(desk_->topLevelAt(kCenter, 19), panel->id);
    const QPoint points[] = {{60, 400}, {kCenter, 400}, {kScreenW - 30, kScreenH - 30}};
    for (QPoint p : points)
        ASSERT_TRUE(desk_->click(p.x(), p.y()));
    EXPECT_FALSE(desk_->findWindows("^Mothwatch glow$").empty()) << "the glow ended too soon";
    for (QPoint p : points) {
        const std::string line = "press 1 " + std::to_string(p.x()) + " " + std::to_string(p.y());
        EXPECT_TRUE(
            XDesktop::waitUntil([&] { return hasLine(mwtest::readFile(clicks_), line); }, 5))
            << line << "\n"
            << mwtest::readFile(clicks_);
    }

    // Then every glow window goes away.
    EXPECT_TRUE(XDesktop::waitUntil(
        [&] { return desk_->findWindows("^Mothwatch glow$", false).empty(); }, 6));
    EXPECT_EQ(desk_->screenshot(QRect(kCenter, kScreenH - 2, 1, 1)).pixel(0, 0), kBackground);
}

} // namespace
