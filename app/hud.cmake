# The pill's painters (glass backdrops, the state indicator), shared with the
# bars and chips: a static library so the views' tests can link them.
add_library(mw-paint STATIC Glass.cpp Indicator.cpp)
target_link_libraries(mw-paint PUBLIC mw-model Qt6::Gui)

# The application module: entry point, delegate, panel, pill and sounds.
target_sources(mothwatch-hud PRIVATE HUDApp.cpp)
target_link_libraries(mothwatch-hud PRIVATE mw-paint)
