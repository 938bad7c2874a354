#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many hooks started at the same moment on one status file, as parallel agents
# (or one agent's parallel tool calls) start them: how many events are
# recorded, how many the log says were dropped, and how long the storm took.
#   bench/hook-storm.sh BUILD_DIR [HOOKS=500] [SESSIONS=25] [OTHERS=0]
# Each hook is a PostToolUse of TaskCreate adding one task to one of SESSIONS
# sessions, in a status file that holds OTHERS more sessions from the start;
# every process is started before any of them is given its event, then all
# are let go at once, so the storm is the lock's queue alone.
set -euo pipefail
HOOK=$(realpath "$1")/mothwatch
HOOKS=${2:-500}
SESSIONS=${3:-25}
OTHERS=${4:-0}
python3 - "$HOOK" "$HOOKS" "$SESSIONS" "$OTHERS" <<'PY'
import json, os, subprocess, sys, tempfile, time
hook, hooks, sessions, others = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                 int(sys.argv[4]))
home = tempfile.mkdtemp(prefix="mw-storm.")
os.makedirs(os.path.join(home, ".mothwatch"))
now = time.time()
filler = {"other-%05d" % i: {"id": "other-%05d" % i, "project": "project", "state": "working",
                             "done": 0, "total": 0, "startedAt": now - 60, "updatedAt": now - i,
                             "action": "Running make"} for i in range(others)}
json.dump({"sessions": filler}, open(os.path.join(home, ".mothwatch", "status.json"), "w"))
env = dict(os.environ, HOME=home)
env.pop("CLAUDE_PID", None)
procs = []
for i in range(hooks):
    s, k = i % sessions, i // sessions
    event = {"hook_event_name": "PostToolUse", "session_id": "session-%d" % s,
             "cwd": "/w/project-%d" % s, "tool_name": "TaskCreate",
             "tool_input": {"subject": "Task %d" % k}, "tool_response": {"task": {"id": str(k)}}}
    p = subprocess.Popen([hook, "hook"], stdin=subprocess.PIPE, env=env)
    procs.append((p, json.dumps(event).encode()))
for p, event in procs:
    p.stdin.write(event)
t0 = time.perf_counter()
for p, event in procs:
    p.stdin.close()  # all go now
for p, event in procs:
    p.wait()
took = time.perf_counter() - t0
status = json.load(open(os.path.join(home, ".mothwatch", "status.json")))["sessions"]
recorded = sum(len(s.get("tasks") or {}) for k, s in status.items() if k.startswith("session-"))
try:
    log = open(os.path.join(home, ".mothwatch", "mothwatch.log")).read()
except FileNotFoundError:
    log = ""
dropped = log.count("this change is not recorded")
print("%d hooks, %d sessions beside %d others: %d recorded, %d dropped (logged), "
      "%d lost without a word; %.2f s"
      % (hooks, sessions, others, recorded, dropped, hooks - recorded - dropped, took))
subprocess.run(["rm", "-rf", home])
PY
