#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs bench_glow_flash on a private Xvfb 2560x1440 screen with openbox and picom,
# and reports the CPU time the X server and the compositor spent meanwhile.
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
# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
x0=$(ticks $xvfb); p0=$(ticks $picom)
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/bench/bench_glow_flash" "${2:-3}"
hz=$(getconf CLK_TCK)
echo "meanwhile: Xvfb $(( ($(ticks $xvfb) - x0) * 1000 / hz )) ms CPU, picom $(( ($(ticks $picom) - p0) * 1000 / hz )) ms CPU"
