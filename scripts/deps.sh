#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what Mothwatch needs on Debian/Ubuntu. Idempotent: apt-get runs only
# when a package is missing. Usage: scripts/deps.sh [build|run|test]...
set -euo pipefail
[ $# -gt 0 ] || set -- build run
build=(build-essential cmake pkg-config qt6-base-dev libgstreamer1.0-dev libxcb-shape0-dev
       libdbus-1-dev libwayland-dev wayland-protocols nlohmann-json3-dev libsimdjson-dev
       libutf8proc-dev file)
run=(gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-alsa sound-theme-freedesktop)
test=(googletest libgtest-dev libbenchmark-dev xvfb xauth xdotool x11-utils x11-xserver-utils openbox picom dbus dbus-x11 trayer
      pulseaudio pulseaudio-utils fonts-dejavu-core imagemagick python3 clang clang-format
      desktop-file-utils appstream dpkg-dev tmux openssh-server openssh-client libnss-wrapper
      librsvg2-bin xterm lxterminal kitty sway foot gsettings-desktop-schemas strace)
want=()
for group in "$@"; do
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
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# simdjson is compiled into the executable from the distribution's own source
# of the installed version: Debian and Ubuntu ship it only as a shared
# library, and loading that (with the shared C++ runtime it needs) costs every
# hook run about half a millisecond. The source goes to third_party/simdjson
# (not tracked). It comes from the archives the system's apt already uses, as
# deb-src (one-line .list files and deb822 .sources files alike), read
# through private lists that leave the system's configuration alone. When no
# source can be had, one line says so and the build links the shared library.
fetch_simdjson_source() {
  local here version dest work
  here=$(cd "$(dirname "$0")/.." && pwd)
  version=$(dpkg-query -W -f='${Version}' libsimdjson-dev)
  dest="$here/third_party/simdjson"
  [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$version" ] && return 0
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts"
  local sourcelist="" sourceparts=""
  eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f sourceparts Dir::Etc::sourceparts/d)"
  local f
  for f in "$sourcelist" "$sourceparts"/*.list; do
    if [ -f "$f" ]; then sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f"; fi
  done | sort -u > "$work/sources.list"
  for f in "$sourceparts"/*.sources; do
    if [ -f "$f" ]; then sed -E 's/^Types:.*/Types: deb-src/I' "$f" > "$work/parts/${f##*/}"; fi
  done
  local apt=(apt-get -qq -o Dir::Etc::SourceList="$work/sources.list"
             -o Dir::Etc::SourceParts="$work/parts" -o Dir::State::Lists="$work/lists"
             -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
  # Other archives among the sources may have no source index: only the one
  # with simdjson's source matters.
  "${apt[@]}" update >"$work/update.log" 2>&1 || true
  if (cd "$work" && "${apt[@]}" source --download-only "simdjson=$version") >"$work/source.log" 2>&1 &&
     tar -xzf "$work"/simdjson_*.orig.tar.gz -C "$work" 2>>"$work/source.log"; then
    mkdir -p "$dest"
    cp "$work"/simdjson-*/singleheader/simdjson.h "$work"/simdjson-*/singleheader/simdjson.cpp \
       "$work"/simdjson-*/LICENSE "$dest/"
    echo "$version" > "$dest/VERSION"
  else
    local why
    why=$(grep -v '^[[:space:]]*$' "$work/source.log" | tail -n 1)
    echo "deps.sh: simdjson $version's source is not in this system's apt sources" \
         "(${why:-no reason given}): the build links the shared libsimdjson instead" >&2
  fi
  rm -rf "$work"
}
for group in "$@"; do
  [ "$group" != build ] || fetch_simdjson_source
done
exit 0
