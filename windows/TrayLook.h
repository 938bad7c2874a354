// SPDX-License-Identifier: MIT
#pragma once
// The colour of the tray's cup, chosen from what is known about the panel it
// sits on. Hosts that show the icon by name recolour the symbolic icon
// themselves; these pixels are for the hosts that show ours.
#include "platform/dbus/ColorScheme.h"

#include <QColor>
#include <QImage>
#include <optional>

namespace mw::TrayLook {

// What may be known about the panel, best first.
struct PanelHints {
    std::optional<QColor> foreground;  // the colour the tray asks its icons to use
    std::optional<QColor> background;  // the panel's colour behind the icon
    std::optional<ColorScheme> scheme; // the desktop's colour-scheme preference
    QColor paletteWindow = Qt::white;  // the application palette's window colour
    bool gnome = false;                // GNOME's top bar is dark in either scheme
};

inline const QColor lightCup{242, 242, 242};
inline const QColor darkCup{32, 32, 32};

// The tray's own foreground when it names one; else the cup (light or dark)
// that stands out more from the panel's colour; else light under a dark
// colour scheme (or GNOME) and dark under a light one; else by the palette.
QColor cupColor(const PanelHints& hints);

// The panel's colour in a picture of the window an icon is embedded in,
// icon included: the median by luminance of its two top and two bottom rows,
// which the cup never reaches (it keeps clear of the top and bottom sixth of
// its square, from 16 pixels up); a line along one edge is outvoted. nullopt
// for a null picture.
std::optional<QColor> panelColor(const QImage& embedder);

} // namespace mw::TrayLook
