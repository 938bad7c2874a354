#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the pictures of the bars, the chips and the screen glow for docs/screenshots/
# from the running application on a headless desktop (the glow tests save them).
# Usage: scripts/screenshots-others.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target tests_glow_x mothwatch -j2
mkdir -p docs/screenshots
MW_SCREENSHOTS_DIR="$PWD/docs/screenshots" "$build/tests/app/tests_glow_x" --gtest_brief=1
ls -l docs/screenshots/{bars,chips,glow}.png
