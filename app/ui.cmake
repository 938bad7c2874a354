# SPDX-License-Identifier: MIT
# Sources of the application module: tray, windows, the installed application.
# They live in a static library so their tests can link them; the module
# takes what the start-up reaches.
add_library(mw-ui STATIC
  AppState.cpp
  AppUI.cpp
  SettingsView.cpp
  WelcomeView.cpp
  BundleStartup.cpp
  ${PROJECT_SOURCE_DIR}/platform/xdg/Autostart.cpp
  ${PROJECT_SOURCE_DIR}/platform/dbus/ReopenListener.cpp
  ${PROJECT_SOURCE_DIR}/packaging/mothwatch_ui.qrc
)
set_target_properties(mw-ui PROPERTIES AUTOMOC ON AUTORCC ON)
target_link_libraries(mw-ui PUBLIC mw-model mw-core Qt6::Widgets Qt6::Gui Qt6::DBus
                      PRIVATE PkgConfig::XCB)
target_link_libraries(mothwatch-hud PRIVATE mw-ui)
