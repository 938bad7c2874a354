#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real agent against the built hook: one scripted turn of Claude Code
# (offline, tests/agent/) with our hook registered, then the status file.
#   agent_e2e.sh MOTHWATCH
# Exit 77 (skipped) when the agent CLI is not installed.
set -uo pipefail
EXE=$(realpath "$1")
AGENT=$(dirname "$(realpath "$0")")/../agent
if ! python3 "$AGENT/agent.py" cli >/dev/null; then
  echo "agent CLI not installed (python3 $AGENT/agent.py install): skipped"
  exit 77
fi
T=$(mktemp -d /tmp/mw-agent.XXXXXX)
trap 'rm -rf "$T"' EXIT
fail=0

# run NAME EVENTS CHECK: one turn in a fresh home and working directory named
# "garden"; CHECK is Python run on the decoded status file.
run() {
  local name=$1 events=$2 check=$3
  mkdir -p "$T/$name"
  python3 "$AGENT/agent.py" run "$AGENT/scenarios/todo-run.json" --hook "\"$EXE\" hook" \
    --events "$events" --no-record --out "$T/$name/out" --home "$T/$name/home" \
    --work "$T/$name/garden" >"$T/$name/run.log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    echo "FAIL $name: the agent exited $rc"; cat "$T/$name/run.log"; fail=1; return
  fi
  if ! python3 - "$T/$name/home/.mothwatch/status.json" "$check" <<'PY'
import json, sys
status = json.load(open(sys.argv[1]))
sessions = status["sessions"]
exec(sys.argv[2])
PY
  then
    echo "FAIL $name:"; cat "$T/$name/home/.mothwatch/status.json"; echo; fail=1; return
  fi
  echo "ok $name"
}

run five "UserPromptSubmit PreToolUse PostToolUse Notification Stop" '
assert len(sessions) == 1, sessions
(sid, s), = sessions.items()
assert s["id"] == sid
assert s["state"] == "done", s
assert s["project"] == "garden", s
assert (s["done"], s["total"]) == (3, 3), s
assert "title" not in s and "action" not in s and "message" not in s, s
assert s["endedAt"] > s["startedAt"], s
'
run six "UserPromptSubmit PreToolUse PostToolUse Notification Stop SessionEnd" '
assert sessions == {}, sessions
'
exit $fail
