// SPDX-License-Identifier: MIT
#pragma once
// The pill: the root widget of the panel. It draws the main session's row
// (indicator, label line, divider and meta text) on its glass, hosts the
// others area under it, slides in from above and out again, grows and shrinks
// with its content, cross-fades label changes with the blur-slide, and reports
// its clickable areas to the model for the click-through rule.
#include "model/PillModel.h"
#include "model/PillText.h"
#include "views/AnimationClock.h"
#include "views/Indicator.h"

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QAction;
class QMenu;

namespace mw {

class OthersView;

// Sizes of the pill and its row, in points, and the width rule.
namespace PillLayout {
inline constexpr double height = 38;
inline constexpr double minWidth = 60;
inline constexpr double leadingInset = 12;
inline constexpr double trailingInset = 16;
inline constexpr double spacing = 10;
inline constexpr double indicatorSize = 18;
inline constexpr double labelMaxWidth = 380;
inline constexpr double dividerWidth = 1;
inline constexpr double dividerHeight = 16;
inline constexpr double labelFontSize = 13;
inline constexpr double metaFontSize = 12;

// The row's natural width for a label line and an optional meta text of the
// given natural widths (the label already cut to labelMaxWidth).
double rowWidth(double labelWidth, std::optional<double> metaWidth);

// The pill's width reported by the measuring row: the first value is taken at
// once, later ones animate; values <= 0 and changes of 0.5 or less are dropped.
struct WidthRule {
    double width = 0;
    enum class Change { none, immediate, animated };
    Change offer(double measured);
};

// The pill's frame in the panel for a given width: centered, top edge at the
// panel's top edge, never narrower than minWidth.
QRectF pillFrame(double panelWidth, double width);
} // namespace PillLayout

// The pill's tooltip for its main session: what a click does (`click`, see
// Reach::tooltip), under the session's full name (fullName) when it has a
// name; empty when neither is known.
QString pillTooltip(const Session& session, const QString& click);

// One label transition step: the blur-slide effect's parameters.
struct BlurSlide {
    double blur = 0, y = 0, opacity = 1, scale = 1;
    static BlurSlide identity() { return {}; }
    static BlurSlide inserted() { return {8, 12, 0, 0.96}; } // where a new line comes from
    static BlurSlide removed() { return {8, -12, 0, 0.96}; } // where an old line goes
    // Linear mix from a to b by k in [0, 1] (the caller applies the curve).
    static BlurSlide mix(const BlurSlide& a, const BlurSlide& b, double k);
};

class PillView : public QWidget {
    Q_OBJECT
  public:
    struct Fonts {
        QString sans; // empty: the application's default font
        QString mono; // empty: the system's fixed-pitch font
    };

    PillView(PillModel& model, QWidget* parent = nullptr, Fonts fonts = {});
    ~PillView() override;

    // The animation clock in seconds (monotonic by default); tests drive it.
    void setClock(std::function<double()> clock);
    // Re-reads the clock and repaints.
    void advance();

    // The pill's current frame as drawn (animated width and slide), in the
    // view's coordinates; empty when nothing is shown.
    QRectF shownPillRect() const;
    // Everything the pill may draw until its running motions end (a width on
    // its way holds both widths), unshifted by the slide, which only moves it
    // out through the top; empty once it has slid away. Changes only when a
    // motion starts or ends, with drawnRectChanged.
    QRectF drawnRect() const;
    // The bars and chips under the pill; the panel may host them in a window
    // of their own.
    OthersView* others() const { return others_; }
    // The width the pill is heading for (0 before the first measurement).
    double targetWidth() const { return widthRule_.width; }
    // The row's natural width for the current content (the measuring row).
    double measuredWidth() const { return measured_; }
    // True while something moves (transitions, width, slide, spinner).
    bool animating() const;
    // The label line's blur-slide is running.
    bool labelTransitioning() const { return leavingLine_ && rollingSince(lineChangedAt_); }
    // Changed digits of the meta text are rolling.
    bool metaRolling() const { return rolling(now()); }
    // The context menu, built on demand (for tests).
    QMenu* contextMenu();

    // The text and its natural width as the label line shows it (elided).
    QString shownLabelText() const { return line_.text; }
    double shownLabelWidth() const { return line_.width; }

  signals:
    // model.hitRects changed.
    void hitRectsChanged();
    // drawnRect() changed.
    void drawnRectChanged();
    // "Quit Mothwatch" was chosen.
    void quitRequested();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // A rendered label line: the text with its drop shadow, sharp and blurred.
    struct Line {
        std::string identity;
        QString text; // as shown, elided
        QImage sharp, blurred;
        double width = 0; // natural width of the text, points
        double height = 0;
        double pad = 0; // image margin around the text, points
    };
    struct Meta {
        QString text;
        QImage image;
        double width = 0, height = 0, pad = 0;
    };

    double now() const;
    bool rollingSince(double since) const { return now() - since < Motion::duration; }
    void onSessionChanged(bool animated);
    void onNow();
    void onDestinationChanged();
    // The session's content with the click's destination in the done label.
    PillContent shownContent(const Session& s) const;
    // The tooltip's line for a click on the main session.
    QString clickTip() const;
    bool canGo() const;
    void applySession(bool animated);
    Line makeLine(const PillContent& c) const;
    Meta makeMeta(const QString& text) const;
    void remeasure();
    void reportPillRect();
    void noteDrawn();
    void collectHitRect(const QString& name, const QRectF& rect);
    void ensureTicking();
    void tick();
    bool fullMotion(double t) const;
    bool rolling(double t) const;
    struct RowGeometry {
        QRectF indicator;
        double labelX = 0, labelRight = 0; // the label line's space
        double dividerX = 0, metaX = 0;    // with a meta text only
    };
    RowGeometry rowGeometry(const QRectF& pill) const;
    QRectF indicatorRect() const;
    QRectF metaRect() const;
    void setMeta(const QString& text, bool roll);
    QImage metaGlyph(QChar c) const;
    void paintMeta(QPainter& p, QPointF origin, double t) const;
    double shownWidth() const;
    double slideOffset() const;
    double reversedSlideStart(double t) const;
    void placeOthers();
    bool overPill(QPointF pos) const;
    void paintRow(QPainter& p, const QRectF& pill, const QRectF& dirty);
    void paintGlass(QPainter& p, const QRectF& pill);
    void paintLine(QPainter& p, const Line& line, QPointF origin, const BlurSlide& fx) const;

    PillModel& model_;
    Fonts fonts_;
    QFont labelFont_, metaFont_;
    AnimationClock animation_{[this] { tick(); }};
    OthersView* others_ = nullptr;
    QPointer<QMenu> menu_;
    QPointer<QAction> goAction_;
    bool tipShown_ = false; // the last tooltip event was over the pill
    QPoint tipAt_;

    // What is shown: the live session, or the last one while it slides away.
    std::optional<Session> shown_;
    PillContent content_;
    bool present_ = false;
    double presenceChangedAt_ = -1e9; // slide start
    double slideHeight_ = PillLayout::height;

    Line line_;
    std::optional<Line> leavingLine_;
    double lineChangedAt_ = -1e9;
    std::optional<Meta> meta_;
    std::optional<QString> previousMeta_; // rolling away, same length as meta_
    double metaChangedAt_ = -1e9;
    mutable std::map<QChar, QImage> metaGlyphs_;
    double lastTick_ = -1e9;
    IndicatorAnimator indicator_;

    PillLayout::WidthRule widthRule_;
    double measured_ = 0;
    double widthFrom_ = 0;
    double widthChangedAt_ = -1e9;

    struct GlassKey {
        double width = 0, height = 0, dx = 0, dy = 0, tint = 0, dpr = 0;
        bool operator==(const GlassKey&) const = default;
    };
    QImage glass_;
    GlassKey glassKey_;

    std::map<QString, QRectF> hitRects_;
    QRectF drawn_;
    bool pressed_ = false;
};

} // namespace mw
