#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first run: installs the dependencies, builds Mothwatch, installs it into
# ~/.local as the README's install from source does (the executable, its
# module, the desktop entry, icon and chime) and starts that copy: the welcome
# window and the tray icon the first time, its settings window when it runs
# already. MW_BUILD_DIR names the build directory (build by default); one that
# is configured already is built as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no desktop session here (DISPLAY and WAYLAND_DISPLAY are unset): run it in a" \
       "terminal of your desktop (scripts/test.sh builds and tests without one)" >&2
  exit 1
fi
scripts/deps.sh build run
build=${MW_BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_BUILD_TESTS=OFF >/dev/null
# What the install takes: the executable and the application module.
cmake --build "$build" -j"$(nproc)" --target mothwatch mothwatch-hud
prefix="$HOME/.local"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "Mothwatch is installed in $prefix (bin/mothwatch, and Mothwatch in your application menu)."
exec "$prefix/bin/mothwatch" "$@"
