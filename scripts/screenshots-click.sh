#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The pill's tooltips naming where a click goes (the terminal, a tmux pane,
# nowhere but dismissing), taken by the desktop tests with real terminals.
#   scripts/screenshots-click.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
MW_SCREENSHOT_DIR="$here/docs/screenshots" "$build/tests/app/tests_click_x11" \
  --gtest_filter='ClickOnX11.XtermByItsWindowId:ClickOnX11.TmuxPaneInAnAttachedXterm:ClickOnX11.AStalePlace*'
