# Sources of the application module: the pill, its panel and the delegate.
target_sources(mothwatch-hud PRIVATE HUDApp.cpp)
