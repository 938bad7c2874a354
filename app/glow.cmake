# Sources of the application module: the screen glow, bars and chips.
