// SPDX-License-Identifier: MIT
#pragma once
// Fixes a window's height to what its layout needs at a given width, measured
// at once (used when a line such as an error message comes or goes).
#include <QLayout>
#include <QWidget>

namespace mw {

// The height `widget`'s layout needs at `width`, measured afresh now; 0
// without a layout.
inline int contentHeight(QWidget& widget, int width) {
    QLayout* l = widget.layout();
    if (!l) return 0;
    // Nested layouts keep their old measure until their posted request runs:
    // measure afresh now.
    for (QWidget* w : widget.findChildren<QWidget*>()) {
        if (!w->layout()) continue;
        w->layout()->invalidate();
        w->updateGeometry();
    }
    l->invalidate();
    l->activate();
    return l->hasHeightForWidth() ? l->heightForWidth(width) : l->sizeHint().height();
}

inline void fitHeightToContent(QWidget& window, int width) {
    if (window.layout()) window.setFixedHeight(contentHeight(window, width));
}

} // namespace mw
