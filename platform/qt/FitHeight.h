// SPDX-License-Identifier: MIT
#pragma once
// Fixes a window's height to what its layout needs at a given width, measured
// at once (used when a line such as an error message comes or goes).
#include <QLayout>
#include <QWidget>

namespace mw {

inline void fitHeightToContent(QWidget& window, int width) {
    QLayout* l = window.layout();
    if (!l) return;
    // Nested layouts keep their old measure until their posted request runs:
    // measure afresh now.
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->layout()) continue;
        w->layout()->invalidate();
        w->updateGeometry();
    }
    l->invalidate();
    l->activate();
    window.setFixedHeight(l->hasHeightForWidth() ? l->heightForWidth(width)
                                                 : l->sizeHint().height());
}

} // namespace mw
