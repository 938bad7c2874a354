#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the dependencies, builds Mothwatch with its tests and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build run test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
# The real agent CLI for the end-to-end hook test (about 20 s and 300 MB the
# first time, then cached in ~/.cache/agent-sim); without it that test is skipped.
sim=../shared/agent-sim
if [ -x "$sim/install-cli.sh" ]; then
  "$sim/install-cli.sh" >/dev/null 2>&1 || echo "note: agent CLI not installed; its test is skipped" >&2
fi
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The command-line paths again under AddressSanitizer and UBSan (no Qt module).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON -DMW_BUILD_APP=OFF \
      -DMW_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -L core
