#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the dependencies, builds Mothwatch with its tests and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build run test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
# The real agent CLI at its pinned version for the tests with the agent (about
# 20 s and 300 MB the first time, then cached in ~/.cache/mothwatch-agent);
# without it those tests are skipped.
python3 tests/agent/agent.py install >/dev/null ||
  echo "note: agent CLI not installed; the tests with the agent are skipped" >&2
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The command-line paths again under AddressSanitizer and UBSan (no Qt module).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON -DMW_BUILD_APP=OFF \
      -DMW_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -L core
