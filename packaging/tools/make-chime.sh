#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates sounds/done.mp3 from the synthesiser (needs python3 and lame).
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT
python3 tools/make-chime.py "$tmp"
lame --quiet -m m -b 96 --tt "Mothwatch done" "$tmp" sounds/done.mp3
