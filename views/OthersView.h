// SPDX-License-Identifier: MIT
#pragma once
// The others area under the pill: one slim colored bar per other session,
// which a click opens into a row of chips (indicator and project name) above a
// countdown line; a click on a chip makes that session the main one.
#include "core/Status.h"
#include "model/PillText.h"
#include "views/AnimationClock.h"
#include "views/Indicator.h"

#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace mw {

class PillModel;

// The area's geometry as pure functions. Coordinates are the area's own:
// points, origin at the top-left of the area, which starts right under the
// pill's bottom edge; the content is centered on `centerX`.
namespace Others {
inline constexpr double areaInset = 2;  // above everything in the area
inline constexpr double rowWidth = 160; // the bars' row and the countdown
inline constexpr double barGap = 4;
inline constexpr double barHeight = 6;
inline constexpr double barInset = 6;                          // above and below the bars
inline constexpr double barsHeight = barHeight + 2 * barInset; // 18
inline constexpr double stackInset = 2;                        // above the chips stack
inline constexpr double stackSpacing = 7;                      // chips row to countdown
inline constexpr double chipHeight = 28;
inline constexpr double chipGap = 6;
inline constexpr double chipLeading = 8;
inline constexpr double chipTrailing = 11;
inline constexpr double chipSpacing = 6; // indicator to name
inline constexpr double indicatorSize = 13;
inline constexpr double nameMaxWidth = 130;
inline constexpr double nameFontSize = 12;
inline constexpr double countdownHeight = 2;
// A dark rim around the countdown line, which alone vanishes on a light page.
inline constexpr double countdownRim = 1;
inline constexpr double countdownRimOpacity = 0.55;
inline constexpr double countdownSeconds = 4.0;
inline constexpr double colorSeconds = 0.3;
inline constexpr double barsRise = 4;  // bars move up while the chips are open
inline constexpr double chipsDrop = 6; // chips slide down this far when opening

// A bar's horizontal place within the 160-point row.
struct BarSpan {
    double x = 0, width = 0;
    bool operator==(const BarSpan&) const = default;
};
// Below three sessions each bar is 152/3 wide and the group is centered; from
// three on the bars share the row equally.
std::vector<BarSpan> barSpans(std::size_t count);

// The width of a chip whose project name measures `nameWidth` at its natural
// size (the name is cut to 130).
double chipWidth(double nameWidth);

struct Layout {
    QRectF bars; // the clickable 160 x 18 rectangle
    std::vector<QRectF> barRects;
    QRectF chips; // the chips stack with its top inset ("chips" area)
    std::vector<QRectF> chipRects;
    QRectF countdown;  // the full 160-wide frame of the line
    double height = 0; // of the area with the chips open
};
// `nameWidths`: natural widths of the chips' project names, one per session.
Layout layout(double centerX, const std::vector<double>& nameWidths);

// The rectangles the area reports: none without sessions; "bars" (raised by 4
// while open) and, while open, "chips".
std::vector<std::pair<std::string, QRectF>> hitRects(const Layout& layout, bool chipsOpen,
                                                     bool hasSessions);

// The countdown line's remaining fraction `elapsed` seconds after its restart.
double countdownRemaining(double elapsed);

// The chip border: needs amber 45 %, done green 40 %, stopped grey 40 %,
// working white 12 %.
struct BorderColor {
    double r, g, b, a;
};
BorderColor chipBorder(Mark mark);

// Tooltips.
QString barsTooltip(); // "Show all agents"
// "Show <name · project> in the main pill" (fullName, the project alone for a
// session without a name).
QString chipTooltip(const Session& session);
// A tooltip that shows `text` as it is, line breaks included, whatever
// markup it seems to hold.
QString plainTooltip(const QString& text);
} // namespace Others

// The widget. PillView makes it a child and calls placeBelow() whenever the
// pill moves; the widget spans the parent's width and centers its content on
// the pill. It reports its clickable areas in the parent's coordinates.
class OthersView : public QWidget {
    Q_OBJECT
  public:
    OthersView(PillModel& model, QWidget* parent);
    ~OthersView() override;

    // Places the area's top edge at the pill's bottom edge, centered on it.
    void placeBelow(const QRectF& pillRect);

    // The animation clock, seconds (monotonic by default); tests drive it.
    void setClock(std::function<double()> clock);
    // Re-reads the clock and repaints; tests call it after moving the clock.
    void advance();

    // The tooltip at a point of the widget: "Show all agents" over the closed
    // bars, the chip's tooltip over a chip, else empty.
    QString toolTipAt(QPointF pos) const;

    // The current rectangles, in the parent's coordinates.
    std::vector<std::pair<QString, QRectF>> currentHitRects() const;
    // Everything the area may draw until its running motions end (the bars'
    // rise, the chips' drop, leaving chips), in the parent's coordinates;
    // empty without sessions. Signalled by drawnRectChanged.
    QRectF drawnRect() const;

  signals:
    // `rect` in the parent's (PillView's) coordinates; an empty rect: gone.
    void hitRectChanged(QString name, QRectF rect);
    void drawnRectChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct ChipItem {
        Session session;
        QString name;     // elided to 130
        double nameWidth; // natural, before eliding
    };
    struct BarColor {
        Rgb from; // the color shown when the change began
        Mark to;
        double since; // clock time the change began
    };

    double now() const;
    double areaHeight() const;
    void onOthersChanged(bool animated);
    void onChipsOpenChanged(bool animated);
    void onTokenChanged();
    void relayout();
    void reportHitRects();
    void noteDrawn();
    void ensureTicking();
    void tick();
    bool animating() const;
    double openness() const; // 0 closed .. 1 open, along the motion curve
    double closing() const;  // 0 .. 1 through the chips' leaving; -1 when not leaving
    Rgb barColor(const BarColor& color, double t) const;
    std::vector<ChipItem> makeChips(const std::vector<Session>& sessions) const;
    void paintBars(QPainter& p, double opacity, double dy);
    void paintChips(QPainter& p, const std::vector<ChipItem>& chips, const Others::Layout& lay,
                    double opacity, double scale, double dy, bool countdown);
    std::optional<std::size_t> chipAt(QPointF pos) const;
    bool onBars(QPointF pos) const;

    PillModel& model_;
    double centerX_ = 0;
    std::vector<ChipItem> chips_;   // the current others, as chips
    std::vector<ChipItem> leaving_; // the chips of the closing animation
    Others::Layout layout_;
    Others::Layout leavingLayout_;
    std::map<std::string, BarColor> barColors_;
    std::map<std::string, IndicatorAnimator> indicators_;
    bool open_ = false;
    double openFrom_ = 0;
    double openChangedAt_ = -1e9; // when chipsOpen last changed (animated)
    double leavingSince_ = -1e9;
    double leavingRemaining_ = 0; // the countdown line as the chips began to leave
    double countdownFrom_ = -1e9;
    std::map<QString, QRectF> reported_;
    QRectF drawn_;
    std::optional<std::pair<std::string, std::string>> pressedChip_; // origin, id
    bool pressedBars_ = false;
    AnimationClock animation_{[this] { tick(); }};
};

} // namespace mw
