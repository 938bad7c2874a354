#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates docs/screenshots/*.png: the pill in each state (working with task
# progress, needs you, done), as it looks on a real desktop. Runs the built
# application on a private headless X server (Xvfb + picom) at 2x
# scale, with a status file written here, and crops the top centre.
# Usage: scripts/screenshots.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exe="$PWD/$build/mothwatch"
out="$PWD/docs/screenshots"
[ -x "$exe" ] || { echo "build the project first ($exe is missing)" >&2; exit 1; }
for tool in Xvfb picom display import convert compare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh test)" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

scale=${MW_SHOT_SCALE:-2}
width=$((1440 * scale)) height=$((900 * scale))
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work/home" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME=
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME/.mothwatch"

# A wallpaper with some colour and detail, so the glass reads as glass.
convert -seed 11 -size "${width}x${height}" gradient:'#27405f'-'#c7866a' \
  \( -size "${width}x${height}" plasma:fractal -blur 0x40 -colorspace gray -level 30%,70% \) \
  -compose overlay -composite "$work/wall.png"
# Shown as a plain window (no window manager here, so no frame) under the pill.
display -geometry +0+0 -borderwidth 0 -immutable "$work/wall.png" &
pids+=($!)
picom --config /dev/null --backend xrender --no-fading-openclose --no-vsync >"$work/picom.log" 2>&1 &
pids+=($!)
sleep 1

QT_SCALE_FACTOR=$scale "$exe" >"$work/app.log" 2>&1 &
pids+=($!)
sleep 2

now=$(date +%s)
write_status() { # state title done total extra-json
  cat >"$HOME/.mothwatch/status.json.tmp" <<EOF
{"sessions":{"shot":{"id":"shot","project":"larkspur","state":"$1",$2"done":$3,"total":$4,"startedAt":$((now - 754)),"updatedAt":$now$5}}}
EOF
  mv "$HOME/.mothwatch/status.json.tmp" "$HOME/.mothwatch/status.json"
}

# The pill's band, centred: 640 x 64 points.
crop_w=$((640 * scale)) crop_h=$((64 * scale))
crop_x=$(((width - crop_w) / 2))
shoot() { # name [seconds to wait]
  sleep "${2:-1.6}" # the reload, the transitions and a clock tick
  # Between two ticks of the clock: two shots a moment apart that agree.
  for _ in $(seq 12); do
    import -window root -crop "${crop_w}x${crop_h}+${crop_x}+0" +repage "$work/a.png"
    sleep 0.12
    import -window root -crop "${crop_w}x${crop_h}+${crop_x}+0" +repage "$work/b.png"
    [ "$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1 || true)" = 0 ] && break
  done
  cp "$work/b.png" "$out/$1.png"
  echo "wrote docs/screenshots/$1.png"
}

write_status working '"title":"Running the integration tests",' 3 7 ''
shoot working
write_status needs '"message":"Claude needs your permission to use Bash",' 3 7 ''
shoot needs
write_status done '' 7 7 ",\"endedAt\":$now"
shoot done 2.6 # after the green glow of the finish has gone
