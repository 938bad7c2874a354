#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the PNG sizes of the application icon from icons/app.mothwatch.svg
# (needs rsvg-convert, package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../icons"
for s in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${s}x${s}/apps"
  rsvg-convert -w "$s" -h "$s" app.mothwatch.svg -o "hicolor/${s}x${s}/apps/app.mothwatch.png"
done
