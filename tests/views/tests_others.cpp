// SPDX-License-Identifier: MIT
// The bars and chips under the pill: their geometry as tables, and the real
// widget on the offscreen platform driven by a real model over a status file
// in a temporary HOME, checked in pixels, reported rectangles and log lines.
#include "model/PillModel.h"
#include "support/QtTestUtil.h"
#include "support/TestUtil.h"
#include "views/Contrast.h"
#include "views/OthersView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTextDocument>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

using namespace mw;

namespace {

QApplication& app() {
    return mwtest::app({.fontFamily = "DejaVu Sans"});
}

// ---- geometry ---------------------------------------------------------------

TEST(OthersGeometry, BarWidthsAndPlaces) {
    const double third = 152.0 / 3;
    struct Case {
        std::size_t n;
        std::vector<Others::BarSpan> spans;
    } cases[] = {
        {0, {}},
        {1, {{(160 - third) / 2, third}}},
        {2, {{(160 - 2 * third - 4) / 2, third}, {(160 - 2 * third - 4) / 2 + third + 4, third}}},
        {3, {{0, third}, {third + 4, third}, {2 * third + 8, third}}},
        {5, {{0, 28.8}, {32.8, 28.8}, {65.6, 28.8}, {98.4, 28.8}, {131.2, 28.8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const auto spans = Others::barSpans(c.n);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(spans[i].x, c.spans[i].x, 1e-9) << i;
            EXPECT_NEAR(spans[i].width, c.spans[i].width, 1e-9) << i;
        }
        if (!spans.empty()) { // centered in the 160-point row
            EXPECT_NEAR(spans.front().x, 160 - (spans.back().x + spans.back().width), 1e-9);
        }
    }
}

TEST(OthersGeometry, ChipWidthsCutTheNameAt130) {
    // insets 8 + 11, indicator 13, spacing 6: 38 around the name.
    const std::pair<double, double> cases[] = {{0, 38}, {47.5, 85.5}, {130, 168}, {400, 168}};
    for (const auto& [name, width] : cases)
        EXPECT_DOUBLE_EQ(Others::chipWidth(name), width) << name;
}

TEST(OthersGeometry, HitRectsWhileClosedAndOpen) {
    const auto lay = Others::layout(380, {50, 60, 70});
    // Chips 88, 98 and 108 wide, 6 apart: a 306-wide row centered on 380.
    ASSERT_EQ(lay.chipRects.size(), 3u);
    EXPECT_EQ(lay.chipRects[0], QRectF(227, 4, 88, 28));
    EXPECT_EQ(lay.chipRects[2], QRectF(425, 4, 108, 28));
    EXPECT_EQ(lay.countdown, QRectF(300, 39, 160, 2));
    EXPECT_EQ(lay.barRects[1], QRectF(300 + 152.0 / 3 + 4, 8, 152.0 / 3, 6));

    using Rects = std::vector<std::pair<std::string, QRectF>>;
    struct Case {
        const char* what;
        std::vector<double> names;
        bool open;
        Rects expected;
    } cases[] = {
        {"no sessions", {}, false, {}},
        {"no sessions, open", {}, true, {}},
        {"closed", {50, 60, 70}, false, {{"bars", QRectF(300, 2, 160, 18)}}},
        {"open",
         {50, 60, 70},
         true,
         {{"bars", QRectF(300, -2, 160, 18)}, {"chips", QRectF(227, 2, 306, 39)}}},
        // A stack narrower than the countdown is as wide as the line.
        {"open, one short chip",
         {20},
         true,
         {{"bars", QRectF(300, -2, 160, 18)}, {"chips", QRectF(300, 2, 160, 39)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Others::hitRects(Others::layout(380, c.names), c.open, !c.names.empty()),
                  c.expected);
    }
}

TEST(OthersGeometry, CountdownRunsDownOverFourSeconds) {
    const std::pair<double, double> cases[] = {{-1, 1},  {0, 1}, {1, 0.75},
                                               {2, 0.5}, {4, 0}, {9, 0}};
    for (const auto& [t, remaining] : cases)
        EXPECT_DOUBLE_EQ(Others::countdownRemaining(t), remaining) << t;
}

// ---- the widget ---------------------------------------------------------------

constexpr double kNow = 1765000000.0;

Session session(const std::string& id, HUDState state, double startedAgo, double updatedAgo,
                const std::string& project = "") {
    Session s;
    s.id = id;
    s.project = project.empty() ? "proj-" + id : project;
    s.state = state;
    s.startedAt = kNow - startedAgo;
    s.updatedAt = kNow - updatedAgo;
    if (state == HUDState::done) s.endedAt = s.updatedAt;
    return s;
}

// A real model over a status file in a temporary HOME, the area under a pill
// at (300, 0, 160, 38) in a 760 x 120 panel, and a clock the test moves.
// The log's place is fixed at its first use in a process: one HOME for all.
mwtest::TempHome& home() {
    static mwtest::TempHome& h = [&]() -> mwtest::TempHome& {
        std::filesystem::create_directories(mwtest::processHome().mothwatchDir());
        return mwtest::processHome();
    }();
    return h;
}

struct Area {
    bool appReady = (app(), home(), true); // before the first widget member
    mwtest::TempDir dir;
    double clock = 100;
    std::unique_ptr<PillModel> model;
    QWidget panel;
    OthersView* view = nullptr;
    std::map<QString, QRectF> reported;

    explicit Area(const std::vector<Session>& sessions) {
        writeStatus(sessions);
        PillModel::Services services;
        services.clock = [] { return kNow; };
        services.statusPath = [this] { return dir / "status.json"; };
        services.prefs = [] { return PrefsData{}; };
        services.reloadLook = [] {};
        services.chipIntervalMs = 600000; // the test closes the chips itself
        services.readInPass = true;
        model = std::make_unique<PillModel>(services);
        model->reload();
        panel.resize(760, 120);
        view = new OthersView(*model, &panel);
        QObject::connect(view, &OthersView::hitRectChanged, [this](QString name, QRectF rect) {
            if (rect.isEmpty())
                reported.erase(name);
            else
                reported[name] = rect;
        });
        view->setClock([this] { return clock; });
        view->placeBelow(QRectF(300, 0, 160, 38));
    }

    void writeStatus(const std::vector<Session>& sessions) {
        StatusFile file;
        for (const Session& s : sessions)
            file.sessions[s.id] = s;
        mwtest::writeFile(dir / "status.json", encodeStatus(file));
    }

    void at(double t) {
        clock = t;
        view->advance();
    }

    QImage shot() const {
        QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(0);
        view->render(&image);
        return image;
    }

    // A left click at a point in the panel's coordinates.
    void click(QPointF panelPoint) {
        const QPointF local = panelPoint - QPointF(view->pos());
        QMouseEvent press(QEvent::MouseButtonPress, local, view->mapToGlobal(local), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, local, view->mapToGlobal(local),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &press);
        QApplication::sendEvent(view, &release);
    }

    static std::string log() { return mwtest::readFile(home().mothwatchDir() + "/mothwatch.log"); }
};

// The main session needs the user (it sorts first); the others, in order of
// their start: w working, n needs, d done.
std::vector<Session> threeOthers() {
    return {session("main", HUDState::needs, 500, 1), session("w", HUDState::working, 400, 5),
            session("n", HUDState::needs, 300, 50), session("d", HUDState::done, 200, 20)};
}

enum class Hue { blue, amber, green };

Hue hueOf(QRgb px) {
    const int r = qRed(px), g = qGreen(px), b = qBlue(px);
    if (b > r && b > g) return Hue::blue;
    if (r > b && r >= g) return Hue::amber;
    return Hue::green;
}

TEST(OthersView, BarsInStateColorsUnderThePill) {
    Area area(threeOthers());
    ASSERT_EQ(area.model->others().size(), 3u);
    const QImage img = area.shot();
    ASSERT_EQ(area.view->pos(), QPoint(0, 38));
    // Bar centers: 300 + 25.3, + 54.7 each; y 8 .. 14 in the area.
    const std::pair<int, Hue> bars[] = {{325, Hue::blue}, {380, Hue::amber}, {435, Hue::green}};
    for (const auto& [x, hue] : bars) {
        SCOPED_TRACE(x);
        const QRgb px = img.pixel(x, 11);
        EXPECT_GT(qAlpha(px), 200);
        EXPECT_EQ(hueOf(px), hue);
    }
    // Gaps between bars, the space above and below, and beyond the row: clear.
    for (QPoint p :
         {QPoint(352, 11), QPoint(380, 3), QPoint(380, 18), QPoint(296, 11), QPoint(464, 11)})
        EXPECT_EQ(qAlpha(img.pixel(p)), 0) << p.x() << "," << p.y();
    EXPECT_EQ(area.reported.size(), 1u);
    EXPECT_EQ(area.reported[QStringLiteral("bars")], QRectF(300, 40, 160, 18));
}

TEST(OthersView, BarColorFollowsTheStateOverThreeTenths) {
    Area area(threeOthers());
    auto sessions = threeOthers();
    sessions[1] = session("w", HUDState::done, 400, 2); // working -> done
    area.writeStatus(sessions);
    area.model->reload();

    area.at(100.15); // half way, on an ease-in-out curve
    const QRgb mid = area.shot().pixel(325, 11);
    area.at(100.4);
    const QRgb end = area.shot().pixel(325, 11);
    EXPECT_EQ(hueOf(end), Hue::green);
    EXPECT_LT(qBlue(end), qBlue(mid));
    EXPECT_GT(qGreen(end), qGreen(mid) - 1);
    EXPECT_NE(mid, end);
}

// A stopped run is neither good news nor a call: its bar is grey, and its chip
// has a grey indicator and border, with no green anywhere.
TEST(OthersView, AStoppedRunIsGreyInBarsAndChips) {
    auto grey = [](QRgb px) {
        return std::max({qRed(px), qGreen(px), qBlue(px)}) -
                   std::min({qRed(px), qGreen(px), qBlue(px)}) <
               20;
    };
    auto green = [](QRgb px) {
        return qAlpha(px) > 100 && qGreen(px) > qRed(px) + 40 && qGreen(px) > qBlue(px) + 40;
    };
    int greysWith[2] = {0, 0}; // pixels of the grey mark: done, stopped
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "done");
        auto sessions = threeOthers();
        sessions[3].stopped = stopped;
        Area area(sessions);
        const QRgb bar = area.shot().pixel(435, 11);
        EXPECT_GT(qAlpha(bar), 200);
        EXPECT_EQ(grey(bar), stopped);
        EXPECT_EQ(hueOf(bar) == Hue::green, !stopped);

        area.model->openChips();
        area.at(101);
        const QImage img = area.shot();
        const QRectF chips = area.reported[QStringLiteral("chips")].translated(0, -38);
        int greens = 0, greys = 0;
        const QColor gray = QColor::fromRgbF(float(hudGray.r), float(hudGray.g), float(hudGray.b));
        for (int y = int(chips.top()); y < int(chips.bottom()); ++y)
            for (int x = int(chips.left()); x < int(chips.right()); ++x) {
                const QRgb px = img.pixel(x, y);
                greens += green(px);
                greys += qAlpha(px) > 200 && std::abs(qRed(px) - gray.red()) < 12 &&
                         std::abs(qGreen(px) - gray.green()) < 12 &&
                         std::abs(qBlue(px) - gray.blue()) < 12;
            }
        if (stopped)
            EXPECT_EQ(greens, 0);
        else
            EXPECT_GT(greens, 40);
        greysWith[stopped] = greys;
    }
    // The grey disc and border (names and glass have some grey too).
    EXPECT_GT(greysWith[1], greysWith[0] + 60) << greysWith[0] << " " << greysWith[1];
}

TEST(OthersView, NothingWithoutOtherSessions) {
    Area area({session("main", HUDState::working, 100, 1)});
    EXPECT_TRUE(area.model->others().empty());
    EXPECT_TRUE(area.view->currentHitRects().empty());
    EXPECT_TRUE(area.reported.empty());
    const QImage img = area.shot();
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 5)
            ASSERT_EQ(img.pixel(x, y), 0u) << x << "," << y;
}

TEST(OthersView, ClickOnBarsOpensChipsAndAClickOnAChipPicksIt) {
    Area area(threeOthers());
    area.click(QPointF(380, 38 + 11));
    EXPECT_TRUE(area.model->chipsOpen());
    EXPECT_EQ(area.model->chipsToken(), 1);
    EXPECT_NE(area.log().find("bars clicked, 3 other agents"), std::string::npos) << area.log();
    ASSERT_EQ(area.reported.count(QStringLiteral("chips")), 1u);
    const QRectF chips = area.reported[QStringLiteral("chips")];
    EXPECT_EQ(chips.top(), 40);
    EXPECT_EQ(chips.height(), 39);
    EXPECT_EQ(area.reported[QStringLiteral("bars")], QRectF(300, 36, 160, 18));

    area.at(101); // the opening has run its course
    const QImage img = area.shot();
    // Three chips side by side: dark capsules with white names; the bars are gone.
    const int y = 4 + 14;
    int whiteRuns = 0;
    bool inWhite = false;
    for (int x = int(chips.left()); x < int(chips.right()); ++x) {
        const QRgb px = img.pixel(x, y);
        const bool white =
            qAlpha(px) > 200 && qRed(px) > 200 && qGreen(px) > 200 && qBlue(px) > 200;
        if (white && !inWhite) ++whiteRuns;
        inWhite = white;
    }
    EXPECT_GE(whiteRuns, 3);
    EXPECT_EQ(qAlpha(img.pixel(int(chips.left()) + 1, 5)), 0); // outside the first capsule
    EXPECT_GT(qAlpha(img.pixel(int(chips.left()) + 20, 4 + 2)), 100);

    // The third chip (the done session) to the main pill.
    const QRectF third(chips.right() - 40, 38 + 4, 30, 28);
    area.click(third.center());
    EXPECT_EQ(area.model->mainId(), std::optional<std::string>("d"));
    EXPECT_FALSE(area.model->chipsOpen());
    ASSERT_TRUE(area.model->session().has_value());
    EXPECT_EQ(area.model->session()->id, "d");
    EXPECT_NE(area.log().find("chip clicked: d"), std::string::npos) << area.log();
    EXPECT_EQ(area.reported.count(QStringLiteral("chips")), 0u);
    EXPECT_EQ(area.reported[QStringLiteral("bars")], QRectF(300, 40, 160, 18));
}

TEST(OthersView, CountdownShrinksAndRestartsWithEachOpening) {
    Area area(threeOthers());
    auto lineWidth = [&] {
        const QImage img = area.shot();
        int w = 0;
        for (int x = 290; x < 470; ++x)
            if (qAlpha(img.pixel(x, 40)) > 40) w = x - 300 + 1;
        return w;
    };
    area.model->openChips();
    area.at(101); // 1 s of 4 gone
    EXPECT_NEAR(lineWidth(), 120, 2);
    area.at(103);
    EXPECT_NEAR(lineWidth(), 40, 2);
    area.model->openChips(); // a second opening fills it again
    area.at(103.5);
    EXPECT_NEAR(lineWidth(), 140, 2);
    area.at(107.6);
    EXPECT_EQ(lineWidth(), 0);
}

// Over a white page the countdown line stands out from the page at 3:1 or
// more all along; over a black page the line itself looks as it always did,
// white at 35 %.
TEST(OthersView, CountdownLineVisibleOverLightPages) {
    Area area(threeOthers());
    area.model->openChips();
    area.at(101); // 1 s of 4 gone: the line runs from x 300 to 420, rows 39 and 40
    const QImage img = area.shot();
    const QImage light = mwtest::onBackdrop(img, Qt::white);
    const QImage dark = mwtest::onBackdrop(img, Qt::black);
    for (int x = 302; x < 418; ++x) {
        double best = 1;
        for (int y = 35; y < light.height(); ++y)
            best = std::max(best, contrastRatio(light.pixelColor(x, y), Qt::white));
        ASSERT_GE(best, 3.0) << "x " << x;
        for (int y : {39, 40})
            ASSERT_NEAR(qGray(dark.pixel(x, y)), 89, 2) << x << "," << y;
    }
}

TEST(OthersView, LongProjectNamesEndInAnEllipsisAt130) {
    const std::string longName = "an-extremely-long-project-name-that-does-not-fit";
    Area area({session("main", HUDState::needs, 500, 1),
               session("x", HUDState::working, 300, 5, longName)});
    area.model->openChips();
    area.at(101);
    ASSERT_EQ(area.reported.count(QStringLiteral("chips")), 1u);
    const QRectF chips = area.reported[QStringLiteral("chips")];
    EXPECT_DOUBLE_EQ(chips.width(), 168);
    // The name stops inside the chip: the trailing inset stays free of text.
    const QImage img = area.shot();
    for (int x = int(chips.right()) - 9; x < int(chips.right()); ++x)
        for (int y = 10; y < 26; ++y) {
            const QRgb px = img.pixel(x, y);
            EXPECT_FALSE(qRed(px) > 220 && qGreen(px) > 220 && qAlpha(px) > 220) << x << "," << y;
        }
}

TEST(OthersView, Tooltips) {
    Area area(threeOthers());
    auto tipAt = [&](QPointF panelPoint) {
        return area.view->toolTipAt(panelPoint - QPointF(area.view->pos()));
    };
    EXPECT_EQ(tipAt(QPointF(380, 38 + 11)), QStringLiteral("Show all agents"));
    EXPECT_EQ(tipAt(QPointF(302, 38 + 19)), QStringLiteral("Show all agents"));
    EXPECT_EQ(tipAt(QPointF(380, 38 + 30)), QString());
    EXPECT_EQ(tipAt(QPointF(250, 38 + 11)), QString());

    area.model->openChips();
    area.at(101);
    const QRectF chips = area.reported[QStringLiteral("chips")];
    EXPECT_EQ(tipAt(QPointF(chips.left() + 30, 38 + 18)),
              QStringLiteral("Show \u2068proj-w\u2069 in the main pill"));
    EXPECT_EQ(tipAt(QPointF(302, 38 + 3)), QString()); // the bars are hidden while open
}

// Sessions with names: each chip shows its session's name (so two of one
// project differ), its tooltip the name and the project; a session without a
// name shows its project as before.
TEST(OthersView, ChipsAndTheirTooltipsNameTheSessions) {
    Session fix = session("x", HUDState::working, 400, 5, "garden");
    fix.name = "Fix login flow";
    Session notes = session("y", HUDState::working, 300, 5, "garden");
    notes.name = "An extremely long session name that does not fit";
    Area area({session("main", HUDState::needs, 500, 1), fix, notes,
               session("z", HUDState::working, 200, 5, "garden")});
    area.model->openChips();
    area.at(101);
    QStringList tips;
    for (int x = 0; x < 760; ++x) {
        const QPointF local = QPointF(x, 38 + 18) - QPointF(area.view->pos());
        const QString tip = area.view->toolTipAt(local);
        if (!tip.isEmpty() && (tips.isEmpty() || tips.back() != tip)) tips << tip;
    }
    EXPECT_EQ(
        tips,
        QStringList({"Show \u2068Fix login flow\u2069 \u00B7 \u2068garden\u2069 in the main pill",
                     "Show \u2068An extremely long session name that does not fit\u2069 "
                     "\u00B7 \u2068garden\u2069 in the main pill",
                     "Show \u2068garden\u2069 in the main pill"}));
    // The chips are as wide as their names: the long one cut at 130.
    const QFontMetricsF metrics([] {
        QFont font = QApplication::font();
        font.setPixelSize(int(Others::nameFontSize));
        font.setWeight(QFont::DemiBold);
        return font;
    }());
    const double expected =
        Others::chipWidth(metrics.horizontalAdvance(QStringLiteral("\u2068Fix login flow\u2069"))) +
        Others::chipWidth(Others::nameMaxWidth) +
        Others::chipWidth(metrics.horizontalAdvance(QStringLiteral("\u2068garden\u2069"))) +
        2 * Others::chipGap;
    EXPECT_NEAR(area.reported[QStringLiteral("chips")].width(), expected, 0.01);
}

// A project is only text: names that look like markup show as they are, and
// a right-to-left name keeps to itself, in the chip and in its tooltip.
TEST(OthersView, ChipTooltipsShowTheProjectAsItsText) {
    const std::string names[] = {"<b>bold</b>", "<img src=\"/tmp/x.png\">", "a &amp; b",
                                 "\u05D2\u05DF"};
    Area area({session("main", HUDState::needs, 500, 1),
               session("x", HUDState::working, 400, 5, names[0]),
               session("y", HUDState::working, 300, 5, names[1]),
               session("z", HUDState::working, 200, 5, names[2]),
               session("w", HUDState::working, 100, 5, names[3])});
    area.model->openChips();
    area.at(101);
    // What a tooltip window shows: rich text when the string looks like it.
    auto shown = [](const QString& tip) {
        if (!Qt::mightBeRichText(tip)) return tip;
        QTextDocument doc;
        doc.setHtml(tip);
        return doc.toPlainText();
    };
    // The chips' tooltips along the row, left to right (by the sessions' start).
    QStringList tips;
    for (int x = 0; x < 760; ++x) {
        const QPointF local = QPointF(x, 38 + 18) - QPointF(area.view->pos());
        const QString tip = area.view->toolTipAt(local);
        if (!tip.isEmpty() && (tips.isEmpty() || tips.back() != tip)) tips << tip;
    }
    ASSERT_EQ(tips.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shown(tips[i]), QStringLiteral("Show \u2068%1\u2069 in the main pill")
                                      .arg(QString::fromStdString(names[i])));
}

} // namespace
