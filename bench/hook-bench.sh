#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hook's whole-process time against bench_hook_baseline (the same system
# calls, no JSON work), A B A B ... with the ratio taken pair by pair.
#   bench/hook-bench.sh BUILD_DIR [SESSIONS=20] [RUNS=200]
# Prepares two homes holding the same status file of SESSIONS sessions (all
# recent, one of them the payload's), feeds a real PreToolUse payload on
# standard input, and prints min / median / max wall milliseconds and the ratio.
# KEEP=1 keeps the homes and prints their paths (for timing with other tools).
set -euo pipefail
BUILD=$(realpath "$1")
SESSIONS=${2:-20}
RUNS=${3:-200}
HERE=$(cd "$(dirname "$0")" && pwd)
HOOK="$BUILD/mothwatch"
BASE="$BUILD/bench/bench_hook_baseline"
T=$(mktemp -d /tmp/mw-hookbench.XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$T"' EXIT
PAYLOAD="$HERE/../tests/data/hook-events/PreToolUse-Bash.json"

python3 - "$T" "$SESSIONS" "$PAYLOAD" <<'PY'
import json, os, sys, time
root, n, payload = sys.argv[1], int(sys.argv[2]), sys.argv[3]
event = json.load(open(payload))
now = time.time()
sessions = {}
ids = [event["session_id"]] + ["bench-%04d-%s" % (i, "x" * 24) for i in range(1, n)]
for i, sid in enumerate(ids):
    s = {"id": sid, "project": "project-%d" % i, "state": ["working", "needs", "done"][i % 3],
         "done": i % 4, "total": 4, "startedAt": now - 600 - i, "updatedAt": now - i,
         "title": "Writing the tests", "action": "Running make"}
    if i % 3 == 2: s["endedAt"] = now - i
    if i % 2:
        s["tasks"] = {str(k): {"title": "Task number %d" % k, "status": "pending"} for k in range(4)}
        s["taskOrder"] = [str(k) for k in range(4)]
    sessions[sid] = s
doc = json.dumps({"sessions": sessions}, separators=(",", ":"))
for home in ("a", "b"):
    os.makedirs(os.path.join(root, home, ".mothwatch"))
    open(os.path.join(root, home, ".mothwatch", "status.json"), "w").write(doc)
open(os.path.join(root, "payload.json"), "w").write(json.dumps(event, separators=(",", ":")))
print("status file: %d sessions, %d bytes" % (n, len(doc)))
PY

if [ "${KEEP:-0}" = 1 ]; then
  echo "hook:     HOME=$T/a $HOOK hook < $T/payload.json"
  echo "baseline: HOME=$T/b $BASE < $T/payload.json"
fi

python3 - "$T" "$HOOK" "$BASE" "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time
root, hook, base, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def once(cmd, home):
    with open(os.path.join(root, "payload.json"), "rb") as stdin:
        env = dict(os.environ, HOME=os.path.join(root, home))
        t0 = time.perf_counter()
        subprocess.run(cmd, stdin=stdin, env=env, check=True)
        return (time.perf_counter() - t0) * 1000
for _ in range(5):  # warm-up
    once([hook, "hook"], "a"); once([base], "b")
a, b = [], []
for _ in range(runs):
    a.append(once([hook, "hook"], "a"))
    b.append(once([base], "b"))
r = [x / y for x, y in zip(a, b)]
row = lambda name, v, unit: print("%-9s min %7.3f  median %7.3f  max %7.3f %s" % (name, min(v), statistics.median(v), max(v), unit))
row("hook", a, "ms")
row("baseline", b, "ms")
row("ratio", r, "")
PY
