#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hook's whole-process time against bench_hook_baseline (the same system
# calls and the same bytes read and written, no JSON work), A B A B ... with
# the ratio taken pair by pair.
#   bench/hook-bench.sh BUILD_DIR [CASE=all] [RUNS=200]
# CASE is one of
#   small     a PreToolUse of Bash (0.7 KB), 20 sessions in the status file
#   edit      the PostToolUse of an Edit of a 200 KB file (its originalFile), 20 sessions
#   write4m   the PreToolUse of a 4 MB Write, 20 sessions
#   write8m   its PostToolUse (the content in tool_input and tool_response: 8 MB), 20 sessions
#   csource   the PreToolUse of a 4.7 MB Write of C source with a \" and a \n on every line,
#             20 sessions: escapes everywhere in a string the hook skips
#   sessions  a PreToolUse of Bash, 1000 sessions in the status file
#   agent     small, with CLAUDE_PID naming the hook's parent: the session holds
#             that process already, so the hook reads nothing more
#   prompt    a UserPromptSubmit with CLAUDE_PID, 20 sessions: a fresh record,
#             so the hook looks the agent's process up in /proc every time
#   all       each of them in turn
# Each case gets two homes holding the same status file (all sessions recent,
# one of them the payload's) and prints min / median / max wall milliseconds
# and the ratio, then (with valgrind) the instructions of one run of each
# under callgrind, which do not drift with the machine's load, per byte of
# the payload and of the status file. KEEP=1 keeps the files and prints both commands, for timing
# with other tools (the hook rewrites its home's status file each run; its
# size stays the same).
set -euo pipefail
BUILD=$(realpath "$1")
CASE=${2:-all}
RUNS=${3:-200}
HERE=$(cd "$(dirname "$0")" && pwd)
HOOK="$BUILD/mothwatch"
BASE="$BUILD/bench/bench_hook_baseline"
T=$(mktemp -d /tmp/mw-hookbench.XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$T"' EXIT

# Writes $T/<case>/{a,b}/.mothwatch/status.json and $T/<case>/payload.json.
prepare() {
  python3 - "$T/$1" "$1" "$HERE/.." <<'PY'
import glob, json, os, sys, time
root, case, src = sys.argv[1], sys.argv[2], sys.argv[3]
event = json.load(open(os.path.join(src, "tests/data/hook-events/PreToolUse-Bash.json")))
sid = event["session_id"]

def source_text(size):
    # The project's own sources as the file being edited: line breaks, quotes,
    # backslashes and tabs to escape, like any source file.
    text = "".join(open(f, encoding="utf-8").read()
                   for d in ("core", "model", "views", "windows")
                   for f in sorted(glob.glob(os.path.join(src, d, "*.cpp"))))
    return (text * (size // len(text) + 1))[:size]

path = "/home/dev/work/garden/src/big.cpp"
if case == "edit":
    original = source_text(200 * 1024)
    old, new = original[1000:1040], original[1000:1040].upper()
    event.update(hook_event_name="PostToolUse", tool_name="Edit",
                 tool_input={"file_path": path, "old_string": old, "new_string": new,
                             "replace_all": False},
                 tool_response={"filePath": path, "oldString": old, "newString": new,
                                "originalFile": original,
                                "structuredPatch": [{"oldStart": 30, "oldLines": 7, "newStart": 30,
                                                     "newLines": 7,
                                                     "lines": [" a", "-" + old, "+" + new, " b"]}],
                                "userModified": False, "replaceAll": False})
elif case == "prompt":
    event = json.load(open(os.path.join(src, "tests/data/hook-events/UserPromptSubmit.json")))
    event["session_id"] = sid
elif case == "csource":
    lines, size = [], 0
    while size < 4700000:
        n = len(lines)
        line = '    fprintf(stderr, "entry %%d of %%s: %%s\\n", %d, names[%d], values[%d]);' % (n, n % 7, n % 5)
        lines.append(line)
        size += len(line) + 1
    event.update(hook_event_name="PreToolUse", tool_name="Write",
                 tool_input={"file_path": "/home/dev/work/garden/src/big.c",
                             "content": "\n".join(lines) + "\n"})
elif case in ("write4m", "write8m"):
    content = source_text(4 * 1024 * 1024)
    event.update(hook_event_name="PreToolUse", tool_name="Write",
                 tool_input={"file_path": path, "content": content})
    if case == "write8m":
        event.update(hook_event_name="PostToolUse",
                     tool_response={"type": "create", "filePath": path, "content": content,
                                    "structuredPatch": [], "originalFile": None})

n = 1000 if case == "sessions" else 20
now = time.time()
sessions = {}
ids = [sid] + ["bench-%04d-%s" % (i, "x" * 24) for i in range(1, n)]
for i, s_id in enumerate(ids):
    s = {"id": s_id, "project": "project-%d" % i, "state": ["working", "needs", "done"][i % 3],
         "done": i % 4, "total": 4, "startedAt": now - 600 - i, "updatedAt": now - i,
         "title": "Writing the tests", "action": "Running make"}
    if i % 3 == 2: s["endedAt"] = now - i
    if i % 2:
        s["tasks"] = {str(k): {"title": "Task number %d" % k, "status": "pending"} for k in range(4)}
        s["taskOrder"] = [str(k) for k in range(4)]
    sessions[s_id] = s
doc = json.dumps({"sessions": sessions}, separators=(",", ":"))
for home in ("a", "b"):
    os.makedirs(os.path.join(root, home, ".mothwatch"))
    open(os.path.join(root, home, ".mothwatch", "status.json"), "w").write(doc)
payload = json.dumps(event, separators=(",", ":"), ensure_ascii=False).encode()
open(os.path.join(root, "payload.json"), "wb").write(payload)
print("%-9s payload %d bytes, status file %d sessions, %d bytes" % (case, len(payload), n, len(doc)))
PY
}

measure() {
  local dir="$T/$1"
  if [ "${KEEP:-0}" = 1 ]; then
    echo "  hook:     HOME=$dir/a $HOOK hook < $dir/payload.json"
    echo "  baseline: HOME=$dir/b $BASE < $dir/payload.json"
  fi
  local agent=0
  case "$1" in agent|prompt) agent=1 ;; esac
  python3 - "$dir" "$HOOK" "$BASE" "$RUNS" "$agent" <<'PY'
import os, statistics, subprocess, sys, time
root, hook, base, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# The agent names itself; here the hook's parent is this process.
agent = {"CLAUDE_PID": str(os.getpid())} if sys.argv[5] == "1" else {}
def once(cmd, home):
    with open(os.path.join(root, "payload.json"), "rb") as stdin:
        env = dict(os.environ, HOME=os.path.join(root, home), **agent)
        if not agent: env.pop("CLAUDE_PID", None)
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
row = lambda name, v, unit: print("  %-9s min %8.3f  median %8.3f  max %8.3f %s" % (name, min(v), statistics.median(v), max(v), unit))
row("hook", a, "ms")
row("baseline", b, "ms")
row("ratio", r, "")
PY
  command -v valgrind >/dev/null || return 0
  local payload status hook base
  payload=$(stat -c %s "$dir/payload.json")
  status=$(stat -c %s "$dir/a/.mothwatch/status.json")
  count() { # instructions of one run: HOME, command...
    local home=$1; shift
    env -u CLAUDE_PID HOME="$home" ${agentEnv:+CLAUDE_PID=$$} valgrind --tool=callgrind \
      --callgrind-out-file="$T/callgrind.out" "$@" < "$dir/payload.json" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  agentEnv=""
  [ "$agent" = 1 ] && agentEnv=1
  hook=$(count "$dir/a" "$HOOK" hook)
  base=$(count "$dir/b" "$BASE")
  python3 -c "
h, b, p, s = $hook, $base, $payload, $status
print('  %-9s hook %.2f M, baseline %.2f M; hook per payload byte %.2f, per status byte %.2f'
      % ('callgrind', h / 1e6, b / 1e6, h / p, h / s))"
}

cases=("$CASE")
[ "$CASE" = all ] && cases=(small agent prompt edit write4m write8m csource sessions)
for c in "${cases[@]}"; do
  case "$c" in
    small|agent|prompt|edit|write4m|write8m|csource|sessions) ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
  prepare "$c"
  measure "$c"
done
