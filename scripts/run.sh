#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the dependencies, builds Mothwatch and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/mothwatch "$@"
