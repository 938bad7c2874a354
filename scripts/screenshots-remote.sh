#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the pictures of a remote machine for docs/screenshots/: a remote
# session on the pill of the running application (remote.png) and the settings'
# remote machines with their states (settings-remotes.png). The tests that
# make them run a throw-away sshd on loopback (tests/SshServer.h).
# Usage: scripts/screenshots-remote.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target tests_remote_x11 tests_remote_app mothwatch -j2
mkdir -p docs/screenshots
export MW_SCREENSHOT_DIR="$PWD/docs/screenshots"
"$build/tests/tests_remote_x11" --gtest_brief=1 \
  --gtest_filter='RemoteOnX11.RemoteSessionShowsOnThePillAndGoesWithTheServer'
"$build/tests/tests_remote_app" --gtest_brief=1 \
  --gtest_filter='RemoteSettings.EachMachineShowsItsState'
ls -l docs/screenshots/{remote,settings-remotes}.png
