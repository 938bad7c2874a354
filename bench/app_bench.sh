#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The application's CPU, memory and reaction time on a headless desktop with
# the compositor (Xvfb + openbox + picom), and the installed application's
# with its tray icon. Usage: bench/app_bench.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-60}
cmake --build "$build" --target bench_app mothwatch mothwatch-hud -j2 >/dev/null
"$build/bench/bench_app" latency 12
"$build/bench/bench_app" usage "$seconds"
"$build/bench/bench_app" tray "$seconds"
