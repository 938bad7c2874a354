# Sources of the application module: tray, windows, the installed application.
