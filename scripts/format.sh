#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Applies .clang-format to every C and C++ source of the project, or with
# --check lists the files that differ from it and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=fix
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed" >&2; exit 2; }
mapfile -t files < <(git ls-files -- 'platform/*' 'core/*' 'model/*' 'views/*' 'windows/*' 'app/*' 'tests/*' 'bench/*' 'fuzz/*' |
                     grep -E '\.(c|cpp|h)$')
if [ "$mode" = fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted (run scripts/format.sh):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
