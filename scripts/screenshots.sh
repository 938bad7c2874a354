#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates docs/screenshots/*.png: the pill in each state (working with task
# progress, needs you, a question, done, stopped, waiting for background work)
# and two named sessions of one project with their chips open, as it looks on
# a real desktop. Runs the built
# application on a private headless X server (Xvfb + picom) at 2x
# scale, with a status file written here, and crops the top centre.
# With --light the wallpaper is a light page instead and the one picture,
# light.png, shows a working pill with its chips open (their countdown line
# and the rings' tracks are what a light page puts to the test).
# Usage: scripts/screenshots.sh [--light] [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
light=false
if [ "${1:-}" = --light ]; then
  light=true
  shift
fi
build=${1:-build}
exe="$PWD/$build/mothwatch"
out="$PWD/docs/screenshots"
[ -x "$exe" ] || { echo "build the project first ($exe is missing)" >&2; exit 1; }
for tool in Xvfb picom display import convert compare xdotool; do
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

# A wallpaper with some colour and detail, so the glass reads as glass; or a
# light page, nearly white, as a document or a web page behind the pill.
shoot_chips() { # name: a click on the bars opens the chips, then the band with them
  sleep 1.6
  xdotool mousemove $((width / 2)) $(((38 + 11) * scale)) click 1
  sleep 1 # the chips have opened; their countdown has run a quarter
  import -window root -crop "${crop_w}x$((96 * scale))+${crop_x}+0" +repage "$out/$1.png"
  echo "wrote docs/screenshots/$1.png"
}

if $light; then
  colors="#fbfaf7-#e9eef3" level="45%,55%"
else
  colors="#27405f-#c7866a" level="30%,70%"
fi
convert -seed 11 -size "${width}x${height}" gradient:"$colors" \
  \( -size "${width}x${height}" plasma:fractal -blur 0x40 -colorspace gray -level "$level" \) \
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
write_status() { # state title done total extra-json [seconds since the start]
  cat >"$HOME/.mothwatch/status.json.tmp" <<EOF
{"sessions":{"shot":{"id":"shot","project":"larkspur","state":"$1",$2"done":$3,"total":$4,"startedAt":$((now - ${6:-754})),"updatedAt":$now$5}}}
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

if $light; then
  # Two other sessions under the pill; a click on their bars opens the chips.
  cat >"$HOME/.mothwatch/status.json.tmp" <<EOF
{"sessions":{"shot":{"id":"shot","project":"larkspur","state":"working","title":"Running the integration tests","done":3,"total":7,"startedAt":$((now - 754)),"updatedAt":$now},
"site":{"id":"site","project":"mothwatch-site","state":"working","title":"Editing","done":1,"total":4,"startedAt":$((now - 300)),"updatedAt":$((now - 20))},
"docs":{"id":"docs","project":"docs","state":"done","done":2,"total":2,"startedAt":$((now - 900)),"updatedAt":$((now - 60)),"endedAt":$((now - 60))}}}
EOF
  mv "$HOME/.mothwatch/status.json.tmp" "$HOME/.mothwatch/status.json"
  shoot_chips light
  exit 0
fi

write_status working '"title":"Running the integration tests",' 3 7 ''
shoot working
write_status needs '"message":"Claude needs your permission to use Bash",' 3 7 ''
shoot needs
write_status needs '"message":"Claude has a question for you",' 3 7 ''
shoot question
write_status done '' 7 7 ",\"endedAt\":$now"
shoot done 2.6 # after the green glow of the finish has gone
# Esc 42 s into a run, 10 s ago: no glow to wait for.
write_status done '"stopped":true,' 3 7 ",\"endedAt\":$((now - 10))" 52
shoot stopped
# The turn ended with the tests still running in the background.
write_status working '"action":"Waiting for Run the integration tests","background":1,' 0 0 ''
shoot waiting
# Two agents in one project, each with its name: the line names the one it
# shows, the chips (opened with a click on the bars) name both.
cat >"$HOME/.mothwatch/status.json.tmp" <<EOF
{"sessions":{"shot":{"id":"shot","project":"larkspur","name":"Fix login flow","state":"working","action":"Running the tests","done":0,"total":0,"startedAt":$((now - 754)),"updatedAt":$now},
"twin":{"id":"twin","project":"larkspur","name":"Release notes","state":"working","action":"Editing CHANGELOG.md","done":0,"total":0,"startedAt":$((now - 300)),"updatedAt":$((now - 20))},
"site":{"id":"site","project":"mothwatch-site","state":"done","done":2,"total":2,"startedAt":$((now - 900)),"updatedAt":$((now - 60)),"endedAt":$((now - 60))}}}
EOF
mv "$HOME/.mothwatch/status.json.tmp" "$HOME/.mothwatch/status.json"
shoot_chips named
