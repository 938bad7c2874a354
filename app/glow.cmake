# The screen glow, bars and chips: a static library so their tests can link
# them; the application module takes it whole.
add_library(mw-glow STATIC Glow.cpp OthersView.cpp)
target_link_libraries(mw-glow PUBLIC mw-model Qt6::Widgets Qt6::Gui PkgConfig::XCB)
target_link_libraries(mothwatch-hud PRIVATE mw-glow)
