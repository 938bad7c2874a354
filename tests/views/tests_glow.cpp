// SPDX-License-Identifier: MIT
// The screen glow without a real display: its course over time, a rendered
// frame checked in pixels, and the controller's windows and timers on the
// offscreen platform.
#include "support/QtTestUtil.h"
#include "support/TestUtil.h"
#include "views/Glow.h"

#include <QApplication>
#include <QScreen>
#include <cmath>
#include <gtest/gtest.h>

using namespace mw;

namespace {

// Two screens side by side, of different sizes.
QApplication& app() {
    static mwtest::TempDir dir;
    static const std::string screens = [] {
        mwtest::writeFile(dir / "screens.json", R"({"screens": [
            {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 800},
            {"name": "right", "x": 1280, "y": 0, "width": 1024, "height": 768}]})");
        return dir / "screens.json";
    }();
    return mwtest::app({.platform = "offscreen:configfile=" + screens});
}

using mwtest::waitUntil;

struct Course {
    double t, visibility, opacity;
};

TEST(GlowCourse, FadesInHoldsAndFadesOut) {
    const Course table[] = {
        {-0.1, 0, 0}, {0, 0, 0},        {0.175, 0.5, 0.5}, {0.35, 1, 1}, {1.0, 1, 1},
        {1.3, 1, 1},  {1.65, 0.5, 0.5}, {2.0, 0, 0},       {2.05, 0, 0},
    };
    for (const Course& c : table) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(Glow::visibility(c.t), c.visibility, 1e-9);
        EXPECT_NEAR(Glow::opacity(c.t), c.opacity, 1e-9);
    }
    // The smoothstep between the marks: x = 0.25 gives (3 - 0.5) / 16.
    EXPECT_NEAR(Glow::opacity(0.0875), 2.5 * 0.0625, 1e-9);
}

TEST(GlowCourse, PulseBreathesBetweenSevenTenthsAndOne) {
    const std::pair<double, double> table[] = {
        {0, 0.85},
        {0.175, std::sin(0.875) * 0.15 + 0.85},
        {0.35, std::sin(1.75) * 0.15 + 0.85},
        {1.3, std::sin(6.5) * 0.15 + 0.85},
        {1.65, std::sin(8.25) * 0.15 + 0.85},
        {2.0, std::sin(10.0) * 0.15 + 0.85},
        {std::numbers::pi / 10, 1.0},
        {3 * std::numbers::pi / 10, 0.7},
    };
    for (const auto& [t, expected] : table)
        EXPECT_NEAR(Glow::pulse(t), expected, 1e-12) << t;
    EXPECT_DOUBLE_EQ(Glow::gradientAngle(1.0), 90);
}

QColor unpremultiplied(QRgb px) {
    const int a = qAlpha(px);
    if (a == 0) return QColor(0, 0, 0, 0);
    return QColor(qRed(px) * 255 / a, qGreen(px) * 255 / a, qBlue(px) * 255 / a, a);
}

TEST(GlowFrame, GreenAtTheEdgeTransparentInTheMiddle) {
    const QSize size(900, 600);
    GlowMasks masks(size);
    const QImage frame = masks.renderFull(1.0);
    ASSERT_EQ(frame.size(), size);

    // The rim: nearly opaque just inside every edge.
    for (QPoint p : {QPoint(450, 1), QPoint(450, 598), QPoint(1, 300), QPoint(898, 300)}) {
        SCOPED_TRACE(p.x() * 1000 + p.y());
        const QColor c = unpremultiplied(frame.pixel(p));
        EXPECT_GT(c.alpha(), 200);
        EXPECT_GT(c.green(), c.red());
        EXPECT_GT(c.green(), 150);
    }
    // The haze fades towards the inside; the middle stays clear.
    EXPECT_GT(qAlpha(frame.pixel(450, 40)), qAlpha(frame.pixel(450, 120)));
    EXPECT_GT(qAlpha(frame.pixel(450, 120)), 0);
    EXPECT_EQ(frame.pixel(450, 300), 0u);
    EXPECT_EQ(frame.pixel(300, 250), 0u);
    // The band is wider than the haze's stroke and leaves the middle out.
    EXPECT_GT(masks.band(), 70);
    EXPECT_LT(masks.band(), 300);

    // Before the flash and after its end nothing shows.
    for (double t : {0.0, 2.0}) {
        const QImage clear = masks.renderFull(t);
        EXPECT_EQ(clear.pixel(450, 1), 0u) << t;
        EXPECT_EQ(clear.pixel(1, 300), 0u) << t;
    }
}

TEST(GlowFrame, TheGradientTurnsClockwiseAQuarterPerSecond) {
    // At t = 1 s the gradient starts at 90 degrees (straight down, clockwise
    // from +x): the bottom edge shows the first stop, the left edge the second,
    // the top the third, the right the fourth.
    GlowMasks masks(QSize(800, 800));
    const QImage frame = masks.renderFull(1.0);
    struct Case {
        QPoint at;
        std::size_t stop;
    } cases[] = {{{400, 798}, 0}, {{1, 400}, 1}, {{400, 1}, 2}, {{798, 400}, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        const QColor px = unpremultiplied(frame.pixel(c.at));
        const auto& s = Glow::stops[c.stop];
        EXPECT_NEAR(px.redF(), s[0], 0.03);
        EXPECT_NEAR(px.greenF(), s[1], 0.03);
        EXPECT_NEAR(px.blueF(), s[2], 0.03);
    }
    // Half a second later the top edge has moved on by 45 degrees: half way
    // from the third stop towards the second.
    const QColor later = unpremultiplied(masks.renderFull(1.5).pixel(400, 1));
    EXPECT_NEAR(later.redF(), (Glow::stops[1][0] + Glow::stops[2][0]) / 2, 0.03);
    EXPECT_NEAR(later.blueF(), (Glow::stops[1][2] + Glow::stops[2][2]) / 2, 0.03);
}

TEST(GlowFrame, StripsHoldEveryVisiblePixel) {
    struct Case {
        QSize size;
        std::size_t strips;
    } cases[] = {{{1280, 800}, 4}, {{2560, 1440}, 4}, {{300, 200}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.width());
        GlowMasks masks(c.size);
        ASSERT_EQ(masks.strips().size(), c.strips);
        QRegion covered;
        for (const QRect& r : masks.strips())
            covered += r;
        EXPECT_TRUE(covered.boundingRect() == QRect(QPoint(0, 0), c.size));
        if (c.strips == 4) {
            // The strips do not overlap and leave the middle out.
            int area = 0;
            for (const QRect& r : masks.strips())
                area += r.width() * r.height();
            const int band = masks.band();
            EXPECT_EQ(area, c.size.width() * c.size.height() -
                                (c.size.width() - 2 * band) * (c.size.height() - 2 * band));
        }
    }
}

TEST(GlowController, OneSetOfWindowsPerFlashGoneAfterwards) {
    app();
    int raised = 0;
    GlowController glow([&] { ++raised; });
    EXPECT_TRUE(glow.idle());

    glow.flash();
    auto first = glow.panels();
    const auto screens = QGuiApplication::screens();
    ASSERT_FALSE(first.empty());
    // The panel goes back on top after each window of the glow.
    EXPECT_EQ(raised, int(first.size()));
    QRegion covered;
    for (GlowView* view : first) {
        EXPECT_TRUE(view->isVisible());
        EXPECT_TRUE(view->windowFlags().testFlag(Qt::WindowTransparentForInput));
        EXPECT_TRUE(view->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_TRUE(view->testAttribute(Qt::WA_ShowWithoutActivating));
        covered += view->geometry();
    }
    // Every screen framed by its own strips, all of one flash in step.
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(first.size(), 8u);
    for (QScreen* s : screens) {
        const QRegion inside = covered.intersected(s->geometry());
        EXPECT_EQ(inside.boundingRect(), s->geometry());
        EXPECT_FALSE(inside.contains(s->geometry().center()));
    }
    for (GlowView* view : first)
        EXPECT_TRUE(view->start() == first.front()->start());
    const QElapsedTimer firstStart = first.front()->start();
    EXPECT_FALSE(glow.idle());

    // A second flash replaces the windows at once and starts over.
    QPointer<GlowView> old = first.front();
    glow.flash();
    auto second = glow.panels();
    EXPECT_EQ(second.size(), first.size());
    EXPECT_TRUE(old.isNull() || !old->isVisible());
    EXPECT_TRUE(firstStart < second.front()->start());

    bool removed = false;
    QObject::connect(&glow, &GlowController::removed, [&] { removed = true; });
    ASSERT_TRUE(waitUntil([&] { return removed; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(glow.panels().empty());
    EXPECT_TRUE(glow.idle());
    EXPECT_TRUE(old.isNull());
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<GlowView*>(w), nullptr);
}

} // namespace
