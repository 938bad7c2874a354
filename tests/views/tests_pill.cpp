// SPDX-License-Identifier: MIT
// The pill on the offscreen platform, checked in pixels, and the rules and
// services behind the panel: placement, click-through, the Qt platform
// choice, desktop entries and the sound lookup (real files everywhere).
#include "model/PillModel.h"
#include "platform/qt/SoundPlayer.h"
#include "platform/xdg/DesktopApp.h"
#include "platform/xdg/DesktopEntry.h"
#include "support/QtTestUtil.h"
#include "support/TestUtil.h"
#include "views/Contrast.h"
#include "views/Glass.h"
#include "views/Indicator.h"
#include "views/PanelRules.h"
#include "views/PillView.h"
#include "views/Sounds.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QRegion>
#include <QTextDocument>
#include <QToolTip>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace mw;

namespace {

QApplication& app() {
    return mwtest::app();
}

constexpr double kNow = 1765000000.0;

// A model over a status file of the test's, with a fixed clock.
struct Fixture {
    mwtest::TempHome home;
    double clock = kNow;  // the model's clock
    double viewTime = 10; // the view's animation clock
    std::unique_ptr<PillModel> model;
    std::unique_ptr<PillView> view;
    // Where a click goes, as the desktop would find it; and where clicks went.
    std::optional<Reach::Destination> destination =
        Reach::Destination{Reach::Destination::Kind::tmux, "2:1", {}, {}};
    int wentToAgent = 0;

    Fixture() {
        app();
        PillModel::Services services;
        services.findDestination = [this](const Reach::Where&, auto done) {
            if (destination) done(*destination);
        };
        services.goToAgent = [this](const Reach::Where&, std::uint32_t) { ++wentToAgent; };
        services.clock = [this] { return clock; };
        services.statusPath = [this] { return home.path() + "/status.json"; };
        services.prefs = [] { return PrefsData{}; };
        services.reloadLook = [] {};
        services.readInPass = true;
        model = std::make_unique<PillModel>(services);
        view = std::make_unique<PillView>(*model, nullptr,
                                          PillView::Fonts{"DejaVu Sans", "DejaVu Sans Mono"});
        view->setClock([this] { return viewTime; });
        view->resize(760, 120);
    }

    void write(const std::vector<Session>& sessions) {
        StatusFile file;
        for (const auto& s : sessions)
            file.sessions[s.id] = s;
        mwtest::writeFile(home.path() + "/status.json", encodeStatus(file));
        model->reload();
    }
    // Lets every animation end.
    void settle() {
        viewTime += 2;
        view->advance();
    }
    QImage render() {
        QImage image(760, 120, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
};

Session working(const std::string& title, std::int64_t done = 0, std::int64_t total = 0) {
    Session s;
    s.id = "a";
    s.project = "larkspur";
    s.state = HUDState::working;
    s.title = title;
    s.done = done;
    s.total = total;
    s.startedAt = kNow - 65;
    s.updatedAt = kNow - 1;
    return s;
}

Session inState(HUDState state) {
    Session s = working("Running the tests");
    s.state = state;
    if (state == HUDState::done) s.endedAt = kNow - 5;
    return s;
}

bool near(QRgb px, QColor c, int tol) {
    return std::abs(qRed(px) - c.red()) <= tol && std::abs(qGreen(px) - c.green()) <= tol &&
           std::abs(qBlue(px) - c.blue()) <= tol;
}

int countNear(const QImage& img, const QRectF& area, QColor c, int tol = 24) {
    int n = 0;
    const QRect r = area.toAlignedRect().intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (qAlpha(img.pixel(x, y)) > 200 && near(img.pixel(x, y), c, tol)) ++n;
    return n;
}

QColor q(Rgb c) {
    return toQColor(c);
}

// The indicator's center in the rendered pill.
QPointF indicatorCenter(const PillView& view) {
    const QRectF pill = view.shownPillRect();
    const double rowLeft = pill.center().x() - view.measuredWidth() / 2;
    return {rowLeft + PillLayout::leadingInset + 9, pill.center().y()};
}

// --- Pure rules -------------------------------------------------------------

TEST(PillLayoutRules, RowWidthAndWidthRule) {
    EXPECT_DOUBLE_EQ(PillLayout::rowWidth(100, std::nullopt), 12 + 18 + 10 + 100 + 16);
    EXPECT_DOUBLE_EQ(PillLayout::rowWidth(100, 40), 12 + 18 + 10 + 100 + 10 + 1 + 10 + 40 + 16);

    using C = PillLayout::WidthRule::Change;
    struct Step {
        double offered;
        C change;
        double width;
    };
    const std::vector<Step> steps = {
        {0, C::none, 0},       {-5, C::none, 0},        {200, C::immediate, 200},
        {200.5, C::none, 200}, {199.5, C::none, 200},   {200.6, C::animated, 200.6},
        {0, C::none, 200.6},   {150, C::animated, 150},
    };
    PillLayout::WidthRule rule;
    for (const auto& s : steps) {
        EXPECT_EQ(rule.offer(s.offered), s.change) << "offered " << s.offered;
        EXPECT_DOUBLE_EQ(rule.width, s.width) << "offered " << s.offered;
    }
    EXPECT_EQ(PillLayout::pillFrame(760, 30), QRectF(350, 0, 60, 38));
    EXPECT_EQ(PillLayout::pillFrame(760, 300), QRectF(230, 0, 300, 38));
}

TEST(PanelRules, PlacementRoundsHalvesAwayFromZero) {
    struct Case {
        QRectF screen;
        QPoint origin;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1512, 982}, {376, 0}},       {{0, 0, 1481, 900}, {361, 0}},
        {{0, 0, 2560, 1440}, {900, 0}},      {{1920, 0, 1280, 800}, {2180, 0}},
        {{-1481, 0, 1481, 900}, {-1121, 0}}, {{0, 30, 760, 500}, {0, 30}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelRules::panelOrigin(c.screen), c.origin)
            << c.screen.x() << "," << c.screen.width();
}

TEST(PanelRules, ThePillHangsBelowATopPanel) {
    struct Case {
        QRectF screen, workArea;
        QPoint origin;
    };
    const std::vector<Case> cases = {
        // GNOME's top bar, a KDE top panel on a second primary screen.
        {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, {580, 32}},
        {{1920, 0, 2560, 1440}, {1920, 44, 2560, 1396}, {2820, 44}},
        // Panels elsewhere leave the top edge and the centering alone.
        {{0, 0, 1920, 1080}, {48, 0, 1872, 1080}, {580, 0}},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {580, 0}},
        // No work area, one off the screen or one that is mostly panel.
        {{0, 0, 1920, 1080}, {}, {580, 0}},
        {{0, 0, 1920, 1080}, {0, 32, 3840, 1048}, {580, 0}},
        {{0, 0, 1920, 1080}, {0, 700, 1920, 380}, {580, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelRules::panelOrigin(c.screen, c.workArea), c.origin)
            << c.workArea.x() << "," << c.workArea.y() << " " << c.workArea.width() << "x"
            << c.workArea.height();
}

TEST(PanelRules, EachWindowCoversItsHitRectanglesAndWhatItDraws) {
    const std::vector<HitRect> pill = {{"pill", 230, 0, 300, 38}};
    // The pill's window: its rectangle grown by 2, taking the pointer all over.
    auto area = PanelRules::windowArea(pill, true, QRectF(230, 0, 300, 38), 2, 1.0);
    EXPECT_EQ(area.rect, QRect(228, 0, 304, 40));
    EXPECT_EQ(area.input, (std::vector<QRect>{QRect(0, 0, 304, 40)}));
    // A pill shrinking from 400 to 300 still has its old width drawn.
    area = PanelRules::windowArea(pill, true, QRectF(180, 0, 400, 38), 2, 1.0);
    EXPECT_EQ(area.rect, QRect(178, 0, 404, 40));
    EXPECT_EQ(area.input, (std::vector<QRect>{QRect(50, 0, 304, 40)}));
    // Where the input shape holds, the window keeps room for the shadow.
    area =
        PanelRules::windowArea(pill, true, QRectF(230, 0, 300, 38), PanelRules::shadowReach, 1.0);
    EXPECT_EQ(area.rect, QRect(210, 0, 340, 58));
    EXPECT_EQ(area.input, (std::vector<QRect>{QRect(18, 0, 304, 40)}));
    // Twice the pixels: the same rectangle in points, the input in pixels.
    area = PanelRules::windowArea(pill, true, QRectF(230, 0, 300, 38), 2, 2.0);
    EXPECT_EQ(area.rect, QRect(228, 0, 304, 40));
    EXPECT_EQ(area.input, (std::vector<QRect>{QRect(0, 0, 608, 80)}));
    // Sliding away: drawn, but no longer taking the pointer; then gone.
    area = PanelRules::windowArea(pill, false, QRectF(230, 0, 300, 38), 2, 1.0);
    EXPECT_EQ(area.rect, QRect(228, 0, 304, 40));
    EXPECT_TRUE(area.input.empty());
    EXPECT_EQ(PanelRules::windowArea(pill, false, {}, 2, 1.0), PanelRules::WindowArea{});
    // Bars sliding in from above the space: only what is inside it.
    area = PanelRules::windowArea({{"bars", 300, -10, 160, 18}}, true, {}, 2, 1.0);
    EXPECT_EQ(area.rect, QRect(298, 0, 164, 10));
    EXPECT_EQ(area.input, (std::vector<QRect>{QRect(0, 0, 164, 10)}));

    // Each window takes its own rectangles.
    const std::vector<HitRect> all = {
        {"bars", 300, 40, 160, 18}, {"chips", 250, 40, 260, 39}, {"pill", 230, 0, 300, 38}};
    EXPECT_EQ(PanelRules::named(all, {"pill"}), pill);
    EXPECT_EQ(PanelRules::named(all, {"bars", "chips"}).size(), 2u);
    area = PanelRules::windowArea(PanelRules::named(all, {"bars", "chips"}), true, {}, 2, 1.0);
    EXPECT_EQ(area.rect, QRect(248, 38, 264, 43));
}

TEST(PanelRules, ClickThroughTakesThePointerOnlyNearHitRectangles) {
    const std::vector<HitRect> rects = {{"pill", 100, 10, 200, 30}, {"bars", 300, 60, 160, 18}};
    struct Case {
        QPointF point;
        bool session;
        bool inside;
    };
    const std::vector<Case> cases = {
        {{98, 10}, true, true},    {{302, 10}, true, false},  {{301.9, 39.9}, true, true},
        {{97.9, 20}, true, false}, {{150, 8}, true, true},    {{150, 42}, true, false},
        {{310, 77}, true, true},   {{150, 20}, false, false}, {{500, 100}, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelRules::takesPointer(rects, c.session, c.point), c.inside)
            << c.point.x() << "," << c.point.y() << " session " << c.session;

    // The same rule in whole pixels for the X server.
    EXPECT_EQ(PanelRules::inputRegion(rects, true, 1.0),
              (std::vector<QRect>{QRect(98, 8, 204, 34), QRect(298, 58, 164, 22)}));
    EXPECT_EQ(PanelRules::inputRegion(rects, true, 2.0)[0], QRect(196, 16, 408, 68));
    EXPECT_TRUE(PanelRules::inputRegion(rects, false, 1.0).empty());
    EXPECT_EQ(PanelRules::inputRegion({{"pill", 10.5, 0, 50, 38}}, true, 1.0)[0],
              QRect(9, -2, 54, 42));
}

TEST(PanelRules, BlurBehindStaysInsideThePillsGlass) {
    const std::vector<HitRect> rects = {{"bars", 300, 40, 160, 18}, {"pill", 100, 0, 200, 38}};
    EXPECT_TRUE(PanelRules::blurRegion(rects, false, 1.0).empty());
    for (double dpr : {1.0, 2.0}) {
        const auto region = PanelRules::blurRegion(rects, true, dpr);
        ASSERT_GT(region.size(), 3u);
        // The glass of a pill at 100,0 200 x 38: square top, bottom corners of
        // radius 19 centered at (119, 19) and (281, 19); half a pixel of slack.
        auto inside = [dpr](QPointF c) {
            const QPointF p = c / dpr;
            const double slack = 0.5 / dpr + 1e-9;
            if (p.x() < 100 - slack || p.x() > 300 + slack || p.y() < -slack || p.y() > 38 + slack)
                return false;
            if (p.y() <= 19) return true;
            const double cx = p.x() < 119 ? 119 : p.x() > 281 ? 281 : p.x();
            return std::hypot(p.x() - cx, p.y() - 19) <= 19 + slack;
        };
        QRegion covered;
        for (const QRect& r : region) {
            covered += r;
            for (QPointF c :
                 {QPointF(r.left(), r.top()), QPointF(r.right() + 1, r.top()),
                  QPointF(r.left(), r.bottom() + 1), QPointF(r.right() + 1, r.bottom() + 1)})
                EXPECT_TRUE(inside(c)) << "dpr " << dpr << " " << c.x() << "," << c.y();
        }
        // ... and covers its middle down to the bottom edge, but not the bars.
        EXPECT_TRUE(
            covered.contains(QPoint(static_cast<int>(200 * dpr), static_cast<int>(37 * dpr))));
        EXPECT_TRUE(
            covered.contains(QPoint(static_cast<int>(101 * dpr), static_cast<int>(1 * dpr))));
        EXPECT_FALSE(
            covered.contains(QPoint(static_cast<int>(101 * dpr), static_cast<int>(37 * dpr))));
        EXPECT_FALSE(
            covered.contains(QPoint(static_cast<int>(380 * dpr), static_cast<int>(45 * dpr))));
    }
}

TEST(PanelRules, XWaylandOnlyWhenTheUserChoseNoPlatform) {
    struct Case {
        const char* qpa;
        const char* wayland;
        const char* display;
        std::optional<std::string> forced;
    };
    const std::vector<Case> cases = {
        {nullptr, "wayland-0", ":0", "xcb"},
        {"wayland", "wayland-0", ":0", std::nullopt},
        {nullptr, "wayland-0", nullptr, std::nullopt},
        {nullptr, nullptr, ":0", std::nullopt},
        {"", "wayland-0", ":1", "xcb"},
        {nullptr, "", ":0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelRules::forcedPlatform(c.qpa, c.wayland, c.display), c.forced);
}

TEST(IndicatorRules, SpinnerAndProgressArc) {
    EXPECT_DOUBLE_EQ(spinnerAngle(0), 0);
    EXPECT_DOUBLE_EQ(spinnerAngle(0.25), 90);
    EXPECT_DOUBLE_EQ(spinnerAngle(3.5), 180);
    EXPECT_DOUBLE_EQ(progressArc(0), 0.04);
    EXPECT_DOUBLE_EQ(progressArc(0.5), 0.5);
    EXPECT_DOUBLE_EQ(progressArc(1.7), 1.0);
}

// --- The pill in pixels -----------------------------------------------------

TEST(PillPixels, NothingWithoutASession) {
    Fixture f;
    f.write({});
    f.settle();
    const QImage img = f.render();
    int opaque = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            opaque += qAlpha(img.pixel(x, y)) > 0;
    EXPECT_EQ(opaque, 0);
    EXPECT_TRUE(f.model->hitRects.empty());
}

TEST(PillPixels, HeightWidthAndTheReportedHitRectangle) {
    Fixture f;
    f.write({working("Running the tests", 2, 5)});
    f.settle();
    const QImage img = f.render();
    const double w = f.view->targetWidth();
    ASSERT_GT(w, 60);
    EXPECT_DOUBLE_EQ(f.model->pillWidth, w);

    // 38 rows of glass in the middle column, from the top edge down.
    int rows = 0;
    for (int y = 0; y < 120; ++y)
        rows += qAlpha(img.pixel(380, y)) > 150;
    EXPECT_EQ(rows, 38);
    EXPECT_GT(qAlpha(img.pixel(380, 0)), 150);
    // The glass is as wide as the row, centered.
    int cols = 0;
    for (int x = 0; x < 760; ++x)
        cols += qAlpha(img.pixel(x, 19)) > 150;
    EXPECT_NEAR(cols, w, 1.5); // antialiased edges

    ASSERT_EQ(f.model->hitRects.size(), 1u);
    const HitRect& hit = f.model->hitRects[0];
    EXPECT_EQ(hit.name, "pill");
    EXPECT_DOUBLE_EQ(hit.x, (760 - w) / 2);
    EXPECT_DOUBLE_EQ(hit.y, 0);
    EXPECT_DOUBLE_EQ(hit.width, w);
    EXPECT_DOUBLE_EQ(hit.height, 38);

    // The session goes away: the hit area at once, the pixels after the slide.
    f.write({});
    EXPECT_TRUE(f.model->hitRects.empty());
    f.settle();
    EXPECT_TRUE(f.view->shownPillRect().isEmpty());
}

TEST(PillPixels, SlidesInFromAboveAndOutAgain) {
    Fixture f;
    f.write({working("Arriving")});
    // At first the pill sits wholly above the panel's top edge ...
    EXPECT_LE(f.view->shownPillRect().bottom(), 0);
    f.viewTime += Motion::duration / 2;
    const double midway = f.view->shownPillRect().top();
    EXPECT_LT(midway, 0);
    EXPECT_GT(midway, -PillLayout::height);
    // ... and comes to rest hanging from it.
    f.settle();
    EXPECT_EQ(f.view->shownPillRect().top(), 0);

    f.write({});
    EXPECT_TRUE(f.model->hitRects.empty()); // at once: nothing to click any more
    f.viewTime += Motion::duration / 2;
    const double leaving = f.view->shownPillRect().top();
    EXPECT_LT(leaving, 0);

    // Back while it leaves: it turns round where it is, without a jump.
    f.write({working("Arriving")});
    EXPECT_NEAR(f.view->shownPillRect().top(), leaving, 0.01);
    f.settle();
    EXPECT_EQ(f.view->shownPillRect().top(), 0);
    f.write({});
    f.settle();
    EXPECT_TRUE(f.view->shownPillRect().isEmpty());
}

TEST(PillPixels, WidthFollowsTheLabelAndAnimatesAfterTheFirstValue) {
    Fixture f;
    f.write({working("Run")});
    // The first measurement is taken without animation.
    const double shortW = f.view->targetWidth();
    EXPECT_DOUBLE_EQ(f.view->shownPillRect().width(), shortW);
    f.settle();

    f.write({working("Run the whole integration suite")});
    const double longW = f.view->targetWidth();
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    const QFontMetricsF metrics(font);
    EXPECT_NEAR(longW - shortW,
                metrics.horizontalAdvance("larkspur · Run the whole integration suite") -
                    metrics.horizontalAdvance("larkspur · Run"),
                0.01);
    // Later changes glide along the motion curve.
    EXPECT_DOUBLE_EQ(f.view->shownPillRect().width(), shortW);
    f.viewTime += Motion::duration / 2;
    const double midway = f.view->shownPillRect().width();
    EXPECT_GT(midway, shortW + (longW - shortW) * 0.5); // the curve front-loads the motion
    EXPECT_LT(midway, longW);
    f.settle();
    EXPECT_DOUBLE_EQ(f.view->shownPillRect().width(), longW);
}

TEST(PillPixels, ALongLabelEndsInAnEllipsisWithin380Points) {
    Fixture f;
    f.write({working(std::string(200, 'x'))});
    QString text = f.view->shownLabelText();
    // The label's closing isolate mark, invisible, may follow the ellipsis.
    while (!text.isEmpty() && text.back().category() == QChar::Other_Format)
        text.chop(1);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(text.back(), QChar(0x2026));
    EXPECT_LE(f.view->shownLabelWidth(), PillLayout::labelMaxWidth);
    EXPECT_GT(f.view->shownLabelWidth(), PillLayout::labelMaxWidth - 12);
}

TEST(PillPixels, LabelColorsAndDiscsPerState) {
    struct Case {
        HUDState state;
        Rgb label;
        std::optional<Rgb> disc;
        bool stopped = false;
    };
    const std::vector<Case> cases = {
        {HUDState::working, white, std::nullopt},
        {HUDState::needs, hudAmberText, hudAmber},
        {HUDState::done, hudGreenText, hudGreen},
        // Stopped: grey text, a grey disc with a black square, no green.
        {HUDState::done, hudMeta, hudGray, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.state)) + (c.stopped ? ", stopped" : ""));
        Fixture f;
        Session s = inState(c.state);
        s.stopped = c.stopped;
        f.write({s});
        f.settle();
        const QImage img = f.render();
        const QRectF pill = f.view->shownPillRect();
        const QPointF center = indicatorCenter(*f.view);
        const QRectF labelArea(center.x() + 19, 8, pill.right() - center.x() - 19, 22);
        EXPECT_GT(countNear(img, labelArea, q(c.label), 30), 30);
        EXPECT_GT(countNear(img, labelArea, q(hudMeta), 30), 10); // "larkspur · "
        if (c.disc) {
            // Disc around the glyph; the glyph itself black.
            EXPECT_GT(
                countNear(img, QRectF(center - QPointF(8, 8), QSizeF(16, 16)), q(*c.disc), 20), 80);
            EXPECT_GT(countNear(img, QRectF(center - QPointF(3, 3), QSizeF(6, 6)), Qt::black, 40),
                      3);
        } else {
            EXPECT_EQ(
                countNear(img, QRectF(center - QPointF(9, 9), QSizeF(18, 18)), q(hudAmber), 20), 0);
        }
        // Other state colors stay away from the label and the indicator.
        for (Rgb other : {white, hudAmberText, hudGreenText}) {
            if (other == c.label) continue;
            EXPECT_LT(countNear(img, labelArea, q(other), 12), 4);
        }
        for (Rgb other : {hudAmber, hudGreen, hudGray}) {
            if (other == c.disc) continue;
            EXPECT_EQ(countNear(img, QRectF(center - QPointF(9, 9), QSizeF(18, 18)), q(other), 20),
                      0);
        }
        if (c.stopped) {
            // The square fills the middle, where a check mark leaves green.
            EXPECT_GE(countNear(img, QRectF(center - QPointF(2, 2), QSizeF(4, 4)), Qt::black, 40),
                      16);
        }
    }
}

// Texts from agents cannot reorder the line or each other: the project (grey)
// stays left of the message (amber) whatever directions they hold, and
// controls that would reach past their own text draw as if they were absent.
TEST(PillPixels, AgentTextsCannotReorderTheLine) {
    struct Case {
        const char* what;
        std::string project, message;
        std::string plainProject, plainMessage; // what must draw the same
    };
    const std::string hebrew = "\u05D2\u05DF \u05E8\u05D0\u05E9\u05D9";
    const Case cases[] = {
        {"an override opening the project", "\u202Egarden", "Allow Bash?", "garden", "Allow Bash?"},
        {"an isolate end, then an override", "gar\u2069\u202Eden", "Allow Bash?", "garden",
         "Allow Bash?"},
        {"an override opening the message", "garden", "\u202EAllow Bash?", "garden", "Allow Bash?"},
        {"control characters", "gar\x1b[1mden\x07", "Allow\tBash?\u0085", "gar[1mden",
         "Allow Bash?"},
        {"a right-to-left project", hebrew, "Allow Bash?", hebrew, "Allow Bash?"},
        {"a right-to-left message ending in a number", "garden", "\u05D0\u05E9\u05E8 3", "garden",
         "\u05D0\u05E9\u05E8 3"},
    };
    auto draw = [](const std::string& project, const std::string& message, QRectF* labelArea) {
        Fixture f;
        Session s = inState(HUDState::needs);
        s.project = project;
        s.message = message;
        f.write({s});
        f.settle();
        const QRectF pill = f.view->shownPillRect();
        const double x = indicatorCenter(*f.view).x() + 19;
        if (labelArea) *labelArea = QRectF(x, 8, pill.right() - x, 22);
        return f.render();
    };
    // The columns of `area` that hold `color`.
    auto columns = [](const QImage& img, const QRectF& area, QColor color) {
        std::vector<int> xs;
        const QRect r = area.toAlignedRect();
        for (int x = r.left(); x <= r.right(); ++x)
            if (countNear(img, QRectF(x, r.top(), 1, r.height()), color, 30) > 0) xs.push_back(x);
        return xs;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QRectF area;
        const QImage shown = draw(c.project, c.message, &area);
        const auto grey = columns(shown, area, q(hudMeta));
        const auto amber = columns(shown, area, q(hudAmberText));
        ASSERT_FALSE(grey.empty());
        ASSERT_FALSE(amber.empty());
        EXPECT_LT(grey.back(), amber.front()) << "the message drawn left of the project";
        if (c.plainProject != c.project || c.plainMessage != c.message) {
            EXPECT_TRUE(shown == draw(c.plainProject, c.plainMessage, nullptr));
        }
    }
}

TEST(PillPixels, ProgressArcRunsClockwiseFromTheTop) {
    // Samples on the ring at a clock angle (degrees clockwise from 12 o'clock).
    struct Case {
        std::int64_t done, total;
        std::vector<double> blue, grey;
    };
    const std::vector<Case> cases = {
        {1, 4, {20, 45, 80}, {120, 200, 300}},
        {0, 4, {5}, {30, 90, 180, 270}}, // the 4 % minimum
        {2, 4, {45, 135, 170}, {200, 300}},
        {6, 4, {45, 135, 225, 315}, {}}, // more done than total: the whole ring
    };
    const QColor grey = QColor::fromRgbF(0.17f, 0.17f, 0.17f);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        Fixture f;
        f.write({working("Tasks", c.done, c.total)});
        f.settle();
        const QImage img = f.render();
        const QPointF center = indicatorCenter(*f.view);
        auto at = [&](double deg) {
            const double a = deg * M_PI / 180;
            return img.pixel(static_cast<int>(std::floor(center.x() + 9 * std::sin(a))),
                             static_cast<int>(std::floor(center.y() - 9 * std::cos(a))));
        };
        for (double d : c.blue)
            EXPECT_TRUE(near(at(d), q(hudBlue), 40)) << "blue at " << d;
        for (double d : c.grey)
            EXPECT_TRUE(near(at(d), grey, 25)) << "grey at " << d;
    }
}

TEST(ContrastRules, WcagRatios) {
    const struct {
        QColor a, b;
        double ratio;
    } cases[] = {
        {Qt::black, Qt::white, 21},
        {Qt::white, Qt::black, 21}, // either order
        {QColor(0x20, 0x20, 0x20), QColor(0x20, 0x20, 0x20), 1},
        {QColor(0x76, 0x76, 0x76), Qt::white, 4.54}, // the grey at the 4.5:1 text limit
        {QColor(0xf0, 0xf0, 0xf0), QColor(0x20, 0x20, 0x20), 14.3},
        {QColor(255, 0, 0), Qt::white, 4.0},
        {QColor(0, 0, 0, 10), Qt::white, 21}, // alpha plays no part
    };
    for (const auto& c : cases)
        EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
}

// The working ring's track over a light page stands out from the glass at
// least as well as it does over a dark page, where it looks as it always did
// (the grey at the middle of the ring is pinned by the test above).
TEST(PillPixels, TrackStaysVisibleOverLightPages) {
    Fixture f;
    f.write({working("Tasks", 1, 4)}); // the arc covers the first quarter
    f.settle();
    const QImage img = f.render();
    const QPointF center = indicatorCenter(*f.view);
    // The least visible point of the track: for each direction on the bare
    // track, the best contrast across the ring (radius 5 to 13) against the
    // glass beside the indicator.
    auto visibility = [&](const QColor& page) {
        const QImage shot = mwtest::onBackdrop(img, page);
        const QColor glass = shot.pixelColor((center + QPointF(14, 0)).toPoint());
        double worst = 1e9;
        for (double deg = 120; deg <= 330; deg += 5) {
            const double a = deg * M_PI / 180;
            double best = 1;
            for (double r = 5; r <= 13; r += 0.5) {
                const QPoint at(static_cast<int>(std::floor(center.x() + r * std::sin(a))),
                                static_cast<int>(std::floor(center.y() - r * std::cos(a))));
                best = std::max(best, contrastRatio(shot.pixelColor(at), glass));
            }
            worst = std::min(worst, best);
        }
        return worst;
    };
    const double onDark = visibility(Qt::black), onLight = visibility(Qt::white);
    EXPECT_GT(onDark, 1.2);
    EXPECT_GE(onLight, onDark) << "on a dark page " << onDark;
}

TEST(PillPixels, LabelChangesSlideButClockTicksOnlyRollTheirDigits) {
    Fixture f;
    f.write({working("First", 1, 3)});
    f.settle();
    EXPECT_FALSE(f.view->animating());

    // The clock ticks: the changed digits roll, the label stays put.
    f.clock += 1;
    f.model->reload();
    EXPECT_FALSE(f.view->labelTransitioning());
    EXPECT_TRUE(f.view->metaRolling());
    f.settle();
    EXPECT_FALSE(f.view->animating());

    // A new label: the blur-slide runs for the motion's duration.
    f.write({working("Second", 1, 3)});
    EXPECT_TRUE(f.view->labelTransitioning());
    EXPECT_FALSE(f.view->metaRolling());
    f.viewTime += Motion::duration + 0.01;
    f.view->advance();
    EXPECT_FALSE(f.view->labelTransitioning());
    EXPECT_FALSE(f.view->animating());
}

TEST(ContentShadow, ContentStaysInPlaceAndTheShadowFallsBelowAtEveryScale) {
    for (double dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        // 40 x 20 points holding a white block at (10, 5), 20 x 5 points.
        QImage content(QSize(40, 20) * dpr, QImage::Format_ARGB32_Premultiplied);
        content.setDevicePixelRatio(dpr);
        content.fill(Qt::transparent);
        {
            QPainter p(&content);
            p.fillRect(QRectF(10, 5, 20, 5), Qt::white);
        }
        const QImage out = withContentShadow(content);
        ASSERT_EQ(out.size(), content.size());
        EXPECT_EQ(out.devicePixelRatio(), dpr);
        auto at = [&](double x, double y) {
            return out.pixel(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
        };
        // The content where it was, whole.
        for (QPointF inside : {QPointF(10.2, 5.2), QPointF(20, 7.5), QPointF(29.8, 9.8)})
            EXPECT_EQ(at(inside.x(), inside.y()), qRgba(255, 255, 255, 255))
                << inside.x() << "," << inside.y();
        EXPECT_EQ(qAlpha(at(35, 7.5)), 0) << "nothing far beside the block";
        // A soft black shadow, more below the block than above it.
        const QRgb below = at(20, 10.3), above = at(20, 4.7);
        EXPECT_GT(qAlpha(below), 20);
        EXPECT_EQ(qRed(below), 0);
        EXPECT_GT(qAlpha(below), qAlpha(above));
    }
}

TEST(PillPixels, BlurSlideParameters) {
    const BlurSlide half = BlurSlide::mix(BlurSlide::inserted(), BlurSlide::identity(), 0.5);
    EXPECT_DOUBLE_EQ(half.blur, 4);
    EXPECT_DOUBLE_EQ(half.y, 6);
    EXPECT_DOUBLE_EQ(half.opacity, 0.5);
    EXPECT_DOUBLE_EQ(half.scale, 0.98);
    EXPECT_DOUBLE_EQ(BlurSlide::removed().y, -12);
}

TEST(PillPixels, ContextMenuHideAndQuit) {
    Fixture f;
    f.write({working("Something")});
    QMenu* menu = f.view->contextMenu();
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text(), "Go to the agent");
    EXPECT_EQ(menu->actions()[1]->text(), "Hide");
    EXPECT_EQ(menu->actions()[2]->text(), "Quit Mothwatch");
    menu->actions()[0]->trigger();
    EXPECT_EQ(f.wentToAgent, 1);
    EXPECT_TRUE(f.model->session().has_value()) << "going there hides nothing";
    bool quit = false;
    QObject::connect(f.view.get(), &PillView::quitRequested, [&] { quit = true; });
    menu->actions()[2]->trigger();
    EXPECT_TRUE(quit);
    menu->actions()[1]->trigger(); // Hide: the working run is hidden at once
    EXPECT_FALSE(f.model->session().has_value());
    EXPECT_TRUE(f.model->hitRects.empty());
}

TEST(PillPixels, TooltipOverThePillOnly) {
    Fixture f;
    f.write({working("Something")});
    f.settle();
    const QPoint inside = f.view->shownPillRect().center().toPoint();
    QHelpEvent over(QEvent::ToolTip, inside, inside);
    QApplication::sendEvent(f.view.get(), &over);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Click to go to tmux 2:1");
    QHelpEvent beside(QEvent::ToolTip, QPoint(5, 100), QPoint(5, 100));
    QApplication::sendEvent(f.view.get(), &beside);
    QElapsedTimer t; // the tip leaves after a short fade
    t.start();
    while (QToolTip::isVisible() && t.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(QToolTip::isVisible());
}

// A named session: its tooltip names it over what a click does; its line
// names it instead of the project once another session of that project is
// shown, and the project again when that one has gone.
TEST(PillPixels, TheLineAndTooltipNameTheSession) {
    Fixture f;
    Session main = working("Running tests");
    main.name = "Fix login flow";
    Session twin = working("Tidying");
    twin.id = "b";
    twin.startedAt -= 100;
    twin.updatedAt -= 100;
    f.write({main});
    f.settle();
    EXPECT_EQ(f.view->shownLabelText(), "\u2068larkspur\u2069 \u00B7 \u2068Running tests\u2069");
    const QPoint inside = f.view->shownPillRect().center().toPoint();
    QHelpEvent over(QEvent::ToolTip, inside, inside);
    QApplication::sendEvent(f.view.get(), &over);
    EXPECT_EQ(QToolTip::text(),
              "\u2068Fix login flow\u2069 \u00B7 \u2068larkspur\u2069\nClick to go to tmux 2:1");

    f.write({main, twin});
    f.settle();
    ASSERT_EQ(f.model->session()->id, "a");
    EXPECT_EQ(f.view->shownLabelText(),
              "\u2068Fix login flow\u2069 \u00B7 \u2068Running tests\u2069");
    f.write({main});
    f.settle();
    EXPECT_EQ(f.view->shownLabelText(), "\u2068larkspur\u2069 \u00B7 \u2068Running tests\u2069");

    // A name that looks like markup shows as the text it is.
    main.name = "<b>bold</b>";
    f.write({main});
    QApplication::sendEvent(f.view.get(), &over);
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    EXPECT_EQ(shown.toPlainText(),
              "\u2068<b>bold</b>\u2069 \u00B7 \u2068larkspur\u2069\nClick to go to tmux 2:1");

    // A finished run with nowhere to go: the name over "Click to dismiss", as
    // the done label says.
    f.destination = Reach::Destination{};
    Session done = inState(HUDState::done);
    done.id = "c";
    done.name = "Fix login flow";
    f.write({done});
    f.settle();
    EXPECT_EQ(f.view->shownLabelText(),
              "\u2068larkspur\u2069 \u00B7 \u2068Done in 1:00 \u00B7 click to dismiss\u2069");
    QApplication::sendEvent(f.view.get(), &over);
    EXPECT_EQ(QToolTip::text(),
              "\u2068Fix login flow\u2069 \u00B7 \u2068larkspur\u2069\nClick to dismiss");
    // Before the desktop has answered, the tooltip names the session alone.
    f.destination.reset();
    Session other = working("Tidying");
    other.id = "d";
    other.name = "Fix login flow";
    f.write({other});
    f.settle();
    QApplication::sendEvent(f.view.get(), &over);
    EXPECT_EQ(QToolTip::text(), "\u2068Fix login flow\u2069 \u00B7 \u2068larkspur\u2069");
}

TEST(Glass, PillGlassHasSquareTopAndRoundBottomCorners) {
    app();
    QImage img(200, 100, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        paintPillGlass(p, QRectF(20, 10, 160, 40), 0.0);
    }
    // Top corners square (the glass runs on up past the top edge) ...
    EXPECT_GT(qAlpha(img.pixel(20, 0)), 200);
    EXPECT_GT(qAlpha(img.pixel(179, 0)), 200);
    // ... the bottom ones rounded with radius 19: the very corner is only shadow.
    EXPECT_LT(qAlpha(img.pixel(21, 48)), 60);
    EXPECT_GT(qAlpha(img.pixel(39, 48)), 200);
    // The shadow below the pill.
    EXPECT_GT(qAlpha(img.pixel(100, 54)), 5);
    EXPECT_LT(qAlpha(img.pixel(100, 54)), 60);

    // The wash darkens the same shape.
    QImage washed(200, 100, QImage::Format_ARGB32_Premultiplied);
    washed.fill(Qt::transparent);
    {
        QPainter p(&washed);
        paintPillGlass(p, QRectF(20, 10, 160, 40), 0.8);
    }
    EXPECT_GT(qAlpha(washed.pixel(100, 30)), qAlpha(img.pixel(100, 30)));
}

// --- Desktop entries -------------------------------------------------------

TEST(DesktopEntry, ExecLinesSplitByTheQuotingRules) {
    using V = std::vector<std::string>;
    struct Case {
        std::string exec;
        std::optional<V> args;
    };
    const std::vector<Case> cases = {
        {"claude %U", V{"claude"}},
        {"/opt/Claude/claude --no-sandbox %u", V{"/opt/Claude/claude", "--no-sandbox"}},
        {R"("/opt/My Apps/claude" --flag=%f x)", V{"/opt/My Apps/claude", "--flag=", "x"}},
        {R"("a \"quoted\" \$word \\ \`b\`")", V{"a \"quoted\" $word \\ `b`"}},
        {"app 100%% %i %c %k", V{"app", "100%"}},
        {"  spaced   out  ", V{"spaced", "out"}},
        {"\"unterminated", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopEntry::parseExec(c.exec), c.args) << c.exec;

    EXPECT_EQ(
        DesktopEntry::value("[Other]\nExec=no\n[Desktop Entry]\nName=X\nExec = a\\sb %U\n", "Exec"),
        std::optional<std::string>("a b %U"));
}

TEST(DesktopEntry, FoundInDataDirsInOrderAndStartedDetached) {
    mwtest::TempDir dir;
    const std::string marker = dir / "opened.txt";
    const std::string script = dir / "bin/fake claude";
    mwtest::writeFile(script, "#!/bin/sh\necho \"$@\" > '" + marker + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string id = "com.anthropic.claudefordesktop";
    mwtest::writeFile(dir / ("high/applications/" + id + ".desktop"),
                      "[Desktop Entry]\nType=Application\nExec=\"" + script + "\" --open %U\n");
    mwtest::writeFile(dir / ("low/applications/" + id + ".desktop"),
                      "[Desktop Entry]\nExec=/bin/false\n");
    mwtest::writeFile(dir / ("hidden/applications/" + id + ".desktop"),
                      "[Desktop Entry]\nHidden=true\nExec=/bin/true\n");

    EXPECT_EQ(DesktopApp::commandFor(id, {dir / "none", dir / "high", dir / "low"}),
              (std::optional<std::vector<std::string>>{{script, "--open"}}));
    EXPECT_EQ(DesktopApp::commandFor(id, {dir / "hidden", dir / "high"}), std::nullopt);
    EXPECT_EQ(DesktopApp::commandFor(id, {dir / "none"}), std::nullopt);

    // The real launch, through XDG_DATA_HOME.
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", (dir / "high").c_str(), 1);
    const auto opened = DesktopApp::open(id);
    EXPECT_FALSE(opened) << opened->message;
    EXPECT_TRUE(DesktopApp::open("not.installed.anywhere"));
    if (oldHome)
        setenv("XDG_DATA_HOME", oldHome, 1);
    else
        unsetenv("XDG_DATA_HOME");
    QElapsedTimer t;
    t.start();
    while (!mwtest::fileExists(marker) && t.elapsed() < 10000)
        usleep(20000);
    EXPECT_EQ(mwtest::readFile(marker), "--open\n");
}

// --- Sounds -----------------------------------------------------------------

// A real MPEG-1 Layer III stream: ten silent 128 kbit/s frames at 44.1 kHz.
std::string mp3Bytes() {
    std::string frame(417, '\0');
    frame[0] = static_cast<char>(0xff);
    frame[1] = static_cast<char>(0xfb);
    frame[2] = static_cast<char>(0x90);
    frame[3] = static_cast<char>(0x64);
    std::string b;
    for (int i = 0; i < 10; ++i)
        b += frame;
    return b;
}

TEST(Sounds, DoneLookupOrder) {
    mwtest::TempDir dir;
    const std::string user = dir / "mothwatch";
    const std::string installed = dir / "share/mothwatch";
    const std::string theme = dir / "data";
    mwtest::writeFile(theme + "/sounds/freedesktop/stereo/complete.oga", "OggS fake but named");
    const Sounds::Places places{user, installed, {dir / "empty", theme}};

    struct Case {
        std::map<std::string, std::string> files; // relative to dir
        std::string expected;                     // relative to dir
    };
    const std::string wav = mwtest::toneWav(0.1, 8000, 382, 8000), mp3 = mp3Bytes(),
                      junk = "this is not a sound\n";
    const std::vector<Case> cases = {
        {{{"mothwatch/done.mp3", mp3}, {"mothwatch/done.wav", wav}}, "mothwatch/done.mp3"},
        {{{"mothwatch/done.mp3", junk}, {"mothwatch/done.wav", wav}}, "mothwatch/done.wav"},
        {{{"mothwatch/done.mp3", junk}, {"mothwatch/done.aiff", junk}}, "share/mothwatch/done.mp3"},
        {{{"mothwatch/done.m4a", junk}}, "share/mothwatch/done.mp3"},
        {{}, "share/mothwatch/done.mp3"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(user);
        for (const auto& [rel, bytes] : c.files)
            mwtest::writeFile(dir / rel, bytes);
        mwtest::writeFile(installed + "/done.mp3", mp3);
        EXPECT_EQ(Sounds::findDone(places), std::optional<std::string>(dir / c.expected))
            << c.expected;
    }
    // Without the installed application's sound: the theme's "complete".
    std::filesystem::remove_all(user);
    EXPECT_EQ(Sounds::findDone({user, std::nullopt, places.themeDirs}),
              std::optional<std::string>(theme + "/sounds/freedesktop/stereo/complete.oga"));
    EXPECT_EQ(Sounds::findDone({user, std::nullopt, {dir / "empty"}}), std::nullopt);
}

TEST(Sounds, PingFallsBackThroughTheThemeNames) {
    mwtest::TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    auto put = [](const std::string& d, const std::string& name) {
        mwtest::writeFile(d + "/sounds/freedesktop/stereo/" + name + ".oga", "OggS");
    };
    put(b, "bell");
    EXPECT_EQ(Sounds::findPing({a, b}), b + "/sounds/freedesktop/stereo/bell.oga");
    put(b, "message");
    EXPECT_EQ(Sounds::findPing({a, b}), b + "/sounds/freedesktop/stereo/message.oga");
    put(b, "message-new-instant");
    put(a, "message-new-instant");
    EXPECT_EQ(Sounds::findPing({a, b}), a + "/sounds/freedesktop/stereo/message-new-instant.oga");
}

TEST(Sounds, PlayingWithoutAnAudioDeviceNeitherHangsNorCrashes) {
    app();
    mwtest::TempDir dir;
    mwtest::writeFile(dir / "done.wav", mwtest::toneWav(0.1, 8000, 382, 8000));
    SoundPlayer player(QStringLiteral("Mothwatch test"));
    // Twice: the second restarts from the beginning.
    player.play(QString::fromStdString(dir / "done.wav"));
    player.play(QString::fromStdString(dir / "done.wav"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    player.stop();
    SUCCEED();
}

} // namespace
