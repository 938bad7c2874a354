# SPDX-License-Identifier: MIT
# The screen glow, bars and chips: a static library so their tests can link
# them; the application module takes it whole.
add_library(mw-glow STATIC Glow.cpp OthersView.cpp)
target_link_libraries(mw-glow PUBLIC mw-model mw-paint Qt6::Widgets Qt6::Gui PkgConfig::XCB)
target_link_libraries(mothwatch-hud PRIVATE mw-glow)
# The per-frame recolouring loops only vectorise at -O3.
set_source_files_properties(Glow.cpp PROPERTIES COMPILE_OPTIONS -O3)
