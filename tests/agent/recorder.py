#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A hook command that records what the agent sends.

    recorder.py OUT.jsonl [COMMAND]

Reads the event from standard input and, when COMMAND is given, runs it as the
agent would (`/bin/sh -c COMMAND`, same payload on its standard input, its
output and exit status passed through). Then appends one JSON line to OUT:
the event name, the payload, when the hook process started and ended (epoch
seconds), the hook's environment (secrets redacted) and what /proc says about
the process named by CLAUDE_PID. The line is written after COMMAND has
finished, so a reader that sees it also sees the command's effects.
"""
import contextlib
import fcntl
import json
import os
import subprocess
import sys
import time

SECRET_WORDS = ("KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH")


def stat_fields(pid):
    """Fields of /proc/PID/stat after the command name (field 3 onwards)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def started_at(pid):
    """The process's start time as epoch seconds (field 22 of its stat, clock
    ticks since boot, against /proc/uptime: both are finer than btime)."""
    try:
        ticks = int(stat_fields(pid)[19])
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        return time.time() - uptime + ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, TypeError):
        return None


def describe(pid):
    """What /proc says of a process, or None when it cannot be read."""
    try:
        fields = stat_fields(pid)
    except (OSError, ValueError):
        return None
    info = {"pid": pid, "ppid": int(fields[1]), "starttime": int(fields[19])}
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/comm") as f:
            info["comm"] = f.read().strip()
    for key, link in (("exe", "exe"), ("pidns", "ns/pid"), ("netns", "ns/net")):
        with contextlib.suppress(OSError):
            info[key] = os.readlink(f"/proc/{pid}/{link}")
    return info


def redacted(env):
    return {k: ("<redacted>" if any(w in k.upper() for w in SECRET_WORDS) else v)
            for k, v in env.items()}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    start = started_at(os.getpid()) or time.time()
    raw = sys.stdin.buffer.read()
    status = 0
    if len(sys.argv) > 2:
        status = subprocess.run(["/bin/sh", "-c", sys.argv[2]], input=raw).returncode
    try:
        payload = json.loads(raw)
    except ValueError:
        payload = {"unparsed": raw.decode("utf-8", "replace")}
    proc = {"self": describe(os.getpid()), "parent": describe(os.getppid())}
    claude_pid = os.environ.get("CLAUDE_PID", "")
    if claude_pid.isdigit():
        proc["claude"] = describe(int(claude_pid))
    line = {"event": payload.get("hook_event_name"), "t": round(start, 3),
            "end": round(time.time(), 3), "payload": payload, "status": status,
            "env": redacted(dict(os.environ)), "proc": proc}
    with open(sys.argv[1], "a") as out:
        fcntl.flock(out, fcntl.LOCK_EX)
        out.write(json.dumps(line, separators=(",", ":")) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
