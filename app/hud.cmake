# SPDX-License-Identifier: MIT
# The pill's painters (glass backdrops, the state indicator), shared with the
# bars and chips: a static library so the views' tests can link them.
add_library(mw-paint STATIC Glass.cpp Indicator.cpp)
target_link_libraries(mw-paint PUBLIC mw-model Qt6::Gui)

# The pill, the panel rules, sounds and the desktop services behind them: a
# static library so their tests link them without the module.
add_library(mw-pill STATIC
  PillView.cpp HUDAppRules.cpp Sounds.cpp
  ${PROJECT_SOURCE_DIR}/platform/qt/SoundPlayer.cpp
  ${PROJECT_SOURCE_DIR}/platform/x11/InputRegion.cpp
  ${PROJECT_SOURCE_DIR}/platform/x11/RootWatcher.cpp
  ${PROJECT_SOURCE_DIR}/platform/xdg/DesktopApp.cpp)
target_link_libraries(mw-pill PUBLIC mw-paint mw-glow Qt6::Widgets Qt6::Gui Qt6::Multimedia
                                     PkgConfig::XCB)

# The application module: entry point, delegate and panel.
target_sources(mothwatch-hud PRIVATE HUDApp.cpp)
target_link_libraries(mothwatch-hud PRIVATE mw-pill)
