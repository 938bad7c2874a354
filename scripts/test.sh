#!/usr/bin/env bash
# Installs the dependencies, builds Mothwatch with its tests and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build run test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
