#!/usr/bin/env bash
# Runs bench_glow_flash on a private Xvfb 2560x1440 screen with openbox and picom.
# Usage: bench/glow-flash.sh <build dir> [flashes]
set -euo pipefail
build=${1:?build directory}
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 2560x1440x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
trap 'kill $picom $openbox $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 & openbox=$!
DISPLAY=$display picom --backend xrender --no-fading-openclose --no-vsync >/dev/null 2>&1 & picom=$!
sleep 1
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/bench/bench_glow_flash" "${2:-3}"
