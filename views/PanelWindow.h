// SPDX-License-Identifier: MIT
#pragma once
// One top-level window of the panel: frameless, translucent, never focused,
// unmanaged, above other windows and on every workspace. It shows one part of
// the panel's space (its area) and holds a content widget the size of that
// whole space, placed so that the content's coordinates are the panel's own:
// the pill and the bars keep drawing and reporting in one space, whatever
// part of it their windows show. Unmapped while its area is empty, so it
// takes no click where nothing is drawn.
#include "views/PanelRules.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <vector>

namespace mw {

class PanelWindow : public QWidget {
    Q_OBJECT
  public:
    explicit PanelWindow(const QString& title);

    // The widget that draws: reparented into the window, sized to the panel.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    // Where the panel's space begins on the desktop.
    void setOrigin(QPoint origin);
    // What the window covers and where it takes the pointer. The input region
    // goes to the X server before the window moves or maps: a compositor that
    // honours it reads it then.
    void setArea(const PanelRules::WindowArea& area);
    const PanelRules::WindowArea& area() const { return area_; }
    // Asks a compositor that offers it to blur behind these rectangles (device
    // pixels, in the panel's space).
    void setBlurBehind(const std::vector<QRect>& rects);

  private:
    void apply();

    QWidget* content_ = nullptr;
    QPoint origin_;
    PanelRules::WindowArea area_;
    std::vector<QRect> blur_;      // in the panel's space
    std::vector<QRect> blurShown_; // as last sent, in the window's coordinates
};

} // namespace mw
