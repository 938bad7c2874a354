#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what Mothwatch needs on Debian/Ubuntu. Idempotent: apt-get runs only
# when a package is missing. Usage: scripts/deps.sh [build|run|test]...
set -euo pipefail
build=(build-essential cmake pkg-config qt6-base-dev qt6-multimedia-dev libxcb-shape0-dev
       libdbus-1-dev nlohmann-json3-dev libutf8proc-dev file)
run=(gstreamer1.0-plugins-good gstreamer1.0-plugins-bad sound-theme-freedesktop)
test=(googletest libgtest-dev libbenchmark-dev xvfb xauth xdotool x11-utils x11-xserver-utils openbox picom dbus dbus-x11 trayer
      pulseaudio pulseaudio-utils fonts-dejavu-core imagemagick python3 clang clang-format
      desktop-file-utils appstream dpkg-dev tmux openssh-server openssh-client libnss-wrapper)
want=()
for group in "${@:-build run}"; do
  case "$group" in
    build) want+=("${build[@]}") ;;
    run) want+=("${run[@]}") ;;
    test)
      want+=("${test[@]}")
      # Node.js (npm) installs the agent CLI for the tests with the agent; a machine may already
      # carry its own build (with npm inside), which Debian's npm conflicts with.
      command -v npm >/dev/null || want+=(nodejs npm) ;;
    *) echo "unknown group: $group" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
