# Sources of the application module: tray, windows, the installed application.
target_sources(mothwatch-hud PRIVATE BundleStartup.cpp)
