#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The real Claude Code CLI, offline, against a scripted model (see README.md).

    agent.py install             install the pinned CLI into the cache (once)
    agent.py cli                 print the CLI's path; exit 1 when not installed
    agent.py run SCENARIO [options]

`run` prepares a HOME and a working directory, registers the hook command,
starts the fake model server on loopback and runs the CLI, `claude -p` or the
interactive CLI inside a private tmux server, through the scenario's steps.
With --control the steps come from standard input instead, one JSON object a
line, and each gets one JSON line in reply: a test drives the agent step by
step and looks at its own files in between.
"""
import argparse
import contextlib
import fcntl
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean
import fake_api  # noqa: E402

CLI_PACKAGE = "@anthropic-ai/claude-code"
CLI_VERSION = "2.1.348"
# The six events Mothwatch registers; scenarios may name others.
DEFAULT_EVENTS = ["UserPromptSubmit", "PreToolUse", "PostToolUse", "Notification", "Stop",
                  "SessionEnd"]
# Every event the pinned CLI knows, for recording what it sends.
ALL_EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest",
              "PermissionDenied", "PostToolUse", "PostToolUseFailure", "Notification",
              "SubagentStart", "SubagentStop", "PreCompact", "PostCompact", "Stop",
              "StopFailure", "Interrupt", "SessionEnd"]
API_KEY = "sk-ant-api03-mothwatch-offline-harness-0000000000000000-AAAAAAAA"
SCREEN = (140, 45)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return os.path.join(base, "mothwatch-agent")


def cli_path():
    """The CLI to run: CLAUDE_BIN, or the pinned one in the cache when installed."""
    if os.environ.get("CLAUDE_BIN"):
        return os.environ["CLAUDE_BIN"]
    path = os.path.join(cache_dir(), f"claude-code-{CLI_VERSION}", "node_modules", ".bin",
                        "claude")
    return path if os.access(path, os.X_OK) else None


def install():
    if cli_path():
        return cli_path()
    os.makedirs(cache_dir(), exist_ok=True)
    # One installer at a time; the others find it done.
    with open(os.path.join(cache_dir(), ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if cli_path():
            return cli_path()
        final = os.path.join(cache_dir(), f"claude-code-{CLI_VERSION}")
        staging = tempfile.mkdtemp(prefix=".install.", dir=cache_dir())
        try:
            subprocess.run(["npm", "install", "--prefix", staging, "--no-audit", "--no-fund",
                            "--loglevel=error", f"{CLI_PACKAGE}@{CLI_VERSION}"],
                           check=True, stdout=sys.stderr)
            os.rename(staging, final)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    return cli_path()


# --- the private network namespace ----------------------------------------

def in_private_netns():
    """Re-runs this command inside a new network namespace with only loopback,
    where that works (root); returns whether we are in one."""
    if os.environ.get("MW_AGENT_NETNS") == "inside":
        loopback_up()
        return True
    if os.environ.get("MW_AGENT_NETNS") == "0" or os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return False
    os.environ["MW_AGENT_NETNS"] = "inside"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "-n", "--", sys.executable, *sys.argv])


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


# --- preparing HOME, the working directory and the settings ----------------

def substitute(value, names):
    if isinstance(value, str):
        for k, v in names.items():
            value = value.replace("{{" + k + "}}", v)
        return value
    if isinstance(value, list):
        return [substitute(v, names) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, names) for k, v in value.items()}
    return value


def hook_python():
    """Debian's interpreter starts in a fraction of a version manager's shim."""
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def hook_settings(command, events, timeout):
    entry = [{"hooks": [{"type": "command", "command": command, "timeout": timeout}]}]
    return {"hooks": {e: json.loads(json.dumps(entry)) for e in events}}


def wrap_commands(settings, recorder_cmd):
    """Routes every command hook through the recorder, which runs it unchanged."""
    for groups in (settings.get("hooks") or {}).values():
        for group in groups if isinstance(groups, list) else []:
            for hook in group.get("hooks", []) if isinstance(group, dict) else []:
                if isinstance(hook, dict) and hook.get("type") == "command":
                    hook["command"] = f"{recorder_cmd} {shlex.quote(hook['command'])}"
    return settings


def ensure_recorded(settings, events, recorder_cmd):
    """Events named for recording that no hook covers get a bare recorder."""
    hooks = settings.setdefault("hooks", {})
    for e in events:
        if not hooks.get(e):
            hooks[e] = [{"hooks": [{"type": "command", "command": recorder_cmd,
                                    "timeout": 10}]}]


def seed_user_state(home, work):
    """What a user who has set the CLI up before would have: onboarding done,
    the API key accepted, the working directory trusted."""
    path = os.path.join(home, ".claude.json")
    state = {}
    with contextlib.suppress(OSError, ValueError):
        with open(path) as f:
            state = json.load(f)
    state.update({"hasCompletedOnboarding": True, "theme": "dark",
                  "lastOnboardingVersion": CLI_VERSION, "numStartups": 1,
                  "bypassPermissionsModeAccepted": True,
                  "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []}})
    project = state.setdefault("projects", {}).setdefault(work, {})
    project.update({"hasTrustDialogAccepted": True, "hasCompletedProjectOnboarding": True,
                    "allowedTools": []})
    with open(path, "w") as f:
        json.dump(state, f, indent=2)


def clean_env(home, port, extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "USER": os.environ.get("USER", "root"), "LOGNAME": os.environ.get("USER", "root"),
           "LANG": "C.UTF-8", "SHELL": "/bin/bash", "TERM": "dumb",
           "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}", "ANTHROPIC_API_KEY": API_KEY,
           "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1",
           "DISABLE_ERROR_REPORTING": "1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}
    env.update(extra)
    return env


# --- the run ----------------------------------------------------------------

class StepFailed(Exception):
    pass


class Run:
    def __init__(self, scenario, args):
        self.scenario = scenario
        self.args = args
        self.interactive = args.interactive or scenario.get("mode") == "interactive"
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.home = os.path.abspath(args.home or os.path.join(self.out, "home"))
        self.work = os.path.abspath(args.work or os.path.join(self.out, "work"))
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.work, exist_ok=True)
        self.events_path = os.path.join(self.out, "events.jsonl")
        self.names = {"HOME": self.home, "WORK": self.work, "OUT": self.out,
                      "PROMPT": scenario.get("prompt", "")}
        self.proc = None
        self.pid = None
        # Short paths of the run's own (sun_path is 108 bytes): the tmux
        # socket, and TMPDIR, where the CLI keeps its sockets and scratch files.
        self.private = tempfile.mkdtemp(prefix="mw-agent.")
        self.tmux_socket = os.path.join(self.private, "tmux")
        self.server = None
        # Inherited by the CLI and all it starts, so that the end of the run
        # can find them.
        self.run_id = f"{os.getpid()}-{time.time_ns()}"
        # The scenario's own steps: `claude -p` runs to its end by default.
        steps = scenario.get("steps") or []
        if not self.interactive and not any("wait_exit" in s for s in steps):
            steps = steps + [{"wait_exit": True}]
        self.script = [dict({"timeout": args.timeout}, **s) for s in steps]
        self.cursor = 0

    # preparation
    def prepare(self):
        for rel, content in (self.scenario.get("files") or {}).items():
            path = os.path.join(self.work, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(substitute(content, self.names))
        events = self.args.events.split() if self.args.events else \
            self.scenario.get("events", DEFAULT_EVENTS)
        if events == ["all"]:
            events = ALL_EVENTS
        target = os.path.join(self.home, ".claude", "settings.json")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        extra = self.scenario.get("settings") or {}
        if self.args.settings and self.args.no_record and not extra:
            # Byte for byte: a test may compare the file afterwards.
            if not os.path.exists(target) or not os.path.samefile(self.args.settings, target):
                shutil.copyfile(self.args.settings, target)
        else:
            if self.args.settings:
                with open(self.args.settings) as f:
                    settings = json.load(f)
            elif self.args.hook:
                settings = hook_settings(self.args.hook, events, self.args.hook_timeout)
            else:
                settings = {}
            for k, v in extra.items():
                settings.setdefault(k, v)
            if not self.args.no_record:
                recorder = f"{shlex.quote(hook_python())} -I -S " \
                           f"{shlex.quote(os.path.join(HERE, 'recorder.py'))} " \
                           f"{shlex.quote(self.events_path)}"
                wrap_commands(settings, recorder)
                bare = self.args.record_events.split() if self.args.record_events else \
                    [] if self.args.hook or self.args.settings else events
                ensure_recorded(settings, bare, recorder)
            with open(target, "w") as f:
                json.dump(settings, f, indent=2)
        shutil.copyfile(target, os.path.join(self.out, "settings.json"))
        seed_user_state(self.home, self.work)
        for log in (self.events_path, os.path.join(self.out, "requests.jsonl"),
                    os.path.join(self.out, "steps.jsonl")):
            open(log, "w").close()  # a reused OUT starts empty

    def start(self):
        self.prepare()
        cli = cli_path()
        if not cli:
            raise SystemExit("the Claude Code CLI is not installed (agent.py install)")
        self.server = fake_api.serve(substitute(self.scenario, self.names),
                                     os.path.join(self.out, "requests.jsonl"))
        port = self.server.server_address[1]
        env = clean_env(self.home, port, substitute(self.scenario.get("env") or {}, self.names))
        for item in self.args.env or []:
            name, _, value = item.partition("=")
            env[name] = value
        env["MW_AGENT_RUN"] = self.run_id
        env["TMPDIR"] = os.path.join(self.private, "tmp")
        os.makedirs(env["TMPDIR"])
        args = substitute(self.scenario.get("args") or [], self.names)
        debug = ["--debug-file", os.path.join(self.out, "claude-debug.log")]
        if self.interactive:
            self._start_tmux(cli, args + debug, env)
        else:
            prompt = self.scenario.get("prompt", "")
            with open(os.path.join(self.out, "claude.stdout"), "wb") as out, \
                    open(os.path.join(self.out, "claude.stderr"), "wb") as err:
                self.proc = subprocess.Popen(
                    [cli, "-p", prompt, *args, "--output-format", "stream-json", "--verbose",
                     *debug], cwd=self.work, env=env, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=err, start_new_session=True)
            self.pid = self.proc.pid
        self.info = {"pid": self.pid, "tmux": self.tmux_socket if self.interactive else None,
                     "home": self.home, "work": self.work, "out": self.out,
                     "port": port, "netns": self.args.netns, "interactive": self.interactive,
                     "cli": cli, "version": CLI_VERSION, "started": time.time()}
        with open(os.path.join(self.out, "run.json"), "w") as f:
            json.dump(self.info, f, indent=2)
        return self.info

    def _start_tmux(self, cli, args, env):
        conf = os.path.join(self.private, "tmux.conf")  # and no user config
        with open(conf, "w") as f:
            f.write("set -g remain-on-exit on\nset -g focus-events on\n"
                    "set -g history-limit 5000\n")
        env = dict(env, TERM="xterm-256color")
        # With a terminal, the CLI runs inside it (a window of its own), not in
        # tmux's pane: it sees that terminal's environment, not tmux's.
        terminal = shlex.split(self.args.terminal) if self.args.terminal else []
        if terminal:
            terminal += ["env", "-u", "TMUX", "-u", "TMUX_PANE"]
        command = "exec " + " ".join(shlex.quote(a) for a in [*terminal, cli, *args])
        self._tmux(["-f", conf, "new-session", "-d", "-s", "agent", "-x", str(SCREEN[0]),
                    "-y", str(SCREEN[1]), "-c", self.work, command], env=env)
        self.pid = int(self._tmux(["display-message", "-p", "-t", "agent", "#{pane_pid}"]))

    def _tmux(self, argv, env=None):
        r = subprocess.run(["tmux", "-S", self.tmux_socket, *argv],
                           env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise StepFailed(f"tmux {' '.join(argv[:2])}: {r.stderr.strip()}")
        return r.stdout.strip()

    # the steps
    def screen(self):
        return subprocess.run(["tmux", "-S", self.tmux_socket,
                               "capture-pane", "-p", "-J", "-t", "agent"],
                              capture_output=True, text=True).stdout

    def events(self):
        """The recorded events; a line still being written is not one yet."""
        events = []
        with open(self.events_path) as f:
            for line in f:
                with contextlib.suppress(ValueError):
                    events.append(json.loads(line))
        return events

    def matching(self, name, match):
        def fits(e):
            return e.get("event") == name and all(
                e["payload"].get(k) == v for k, v in (match or {}).items())
        return [e for e in self.events() if fits(e)]

    def alive(self):
        if self.proc:
            return self.proc.poll() is None
        return self._tmux(["display-message", "-p", "-t", "agent", "#{pane_dead}"]) != "1"

    def exit_status(self):
        if self.proc:
            return self.proc.poll()
        status, sig = self._tmux(["display-message", "-p", "-t", "agent",
                                  "#{pane_dead_status}|#{pane_dead_signal}"]).partition("|")[::2]
        if status.isdigit():
            return int(status)
        return -int(sig) if sig.isdigit() else None

    def step(self, step):
        step = substitute(step, self.names)
        with open(os.path.join(self.out, "steps.jsonl"), "a") as log:
            log.write(json.dumps({"t": round(time.time(), 3), "step": step}) + "\n")
        timeout = float(step.get("timeout", 60))
        deadline = time.monotonic() + timeout
        if "wait_for" in step:
            self._need_screen()
            while step["wait_for"] not in self.screen():
                if time.monotonic() > deadline:
                    raise StepFailed(f"no {step['wait_for']!r} on the screen after {timeout:g} s")
                time.sleep(0.1)
            return {"screen": self.screen()}
        if "wait_event" in step:
            count = int(step.get("count", 1))
            while len(found := self.matching(step["wait_event"], step.get("match"))) < count:
                if time.monotonic() > deadline:
                    raise StepFailed(f"{len(found)} of {count} {step['wait_event']} "
                                     f"after {timeout:g} s")
                time.sleep(0.05)
            return {"event": found[count - 1]}
        if "send" in step:
            self._need_screen()
            self._tmux(["send-keys", "-t", "agent", "-l", step["send"]])
            return {}
        if "keys" in step:
            self._need_screen()
            self._tmux(["send-keys", "-t", "agent", *step["keys"]])
            return {}
        if "sleep" in step:
            time.sleep(float(step["sleep"]))
            return {}
        if "capture" in step:
            text = self.screen() if self.interactive else ""
            with open(os.path.join(self.out, f"screen-{step['capture']}.txt"), "w") as f:
                f.write(text)
            return {"screen": text}
        if "kill" in step:
            os.kill(self.pid, getattr(signal, "SIG" + step["kill"].upper().removeprefix("SIG")))
            return {}
        if "wait_exit" in step:
            timeout = float(step["wait_exit"]) if step["wait_exit"] is not True else timeout
            deadline = time.monotonic() + timeout
            while self.alive():
                if time.monotonic() > deadline:
                    raise StepFailed(f"the CLI still runs after {timeout:g} s")
                time.sleep(0.05)
            return {"status": self.exit_status()}
        if "check" in step:
            r = subprocess.run(["/bin/sh", "-c", step["check"]], capture_output=True, text=True,
                               env=dict(os.environ, HOME=self.home), cwd=self.work)
            if r.returncode != 0:
                raise StepFailed(f"check failed ({r.returncode}): {step['check']}\n"
                                 f"{r.stdout}{r.stderr}")
            return {"out": r.stdout}
        if "play" in step:
            return self.play(step["play"] if isinstance(step["play"], str) else None)
        if "info" in step:
            return {"info": self.info, "alive": self.alive()}
        raise StepFailed(f"unknown step {json.dumps(step)}")

    def play(self, mark=None):
        """The scenario's own steps from where the last play stopped, through
        the step marked `mark` or to the end."""
        while self.cursor < len(self.script):
            n, step = self.cursor, self.script[self.cursor]
            self.cursor += 1
            t = time.monotonic()
            try:
                self.step(step)
            except StepFailed as e:
                if self.interactive:
                    with open(os.path.join(self.out, "screen-failed.txt"), "w") as f:
                        f.write(self.screen())
                raise StepFailed(f"step {n} {json.dumps(step)}: {e}") from None
            if self.args.verbose:
                print(f"step {n} {json.dumps(step)} {time.monotonic() - t:.2f} s",
                      file=sys.stderr)
            if mark is not None and step.get("mark") == mark:
                return {"mark": mark}
        if mark is not None:
            raise StepFailed(f"no step marked {mark!r} ahead")
        return {}

    def _need_screen(self):
        if not self.interactive:
            raise StepFailed("screen steps need an interactive run")

    def stop(self):
        """Ends the CLI (its exit hooks still run), its tools, tmux and the
        model server, and returns only when the CLI is gone, so that nothing
        writes into the HOME after the caller has moved on."""
        if self.interactive:
            subprocess.run(["tmux", "-S", self.tmux_socket, "kill-server"],
                           capture_output=True)
            if self.pid and not wait_gone(self.pid, 10):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
        if self.proc and self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # What a killed CLI left running: its tools run in sessions of their own.
        kill_marked(f"MW_AGENT_RUN={self.run_id}")
        if self.server:
            self.server.shutdown()
        shutil.rmtree(self.private, ignore_errors=True)


def kill_marked(marker):
    """Ends every process whose environment carries this run's marker."""
    needle = marker.encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read():
                    os.kill(int(entry), signal.SIGKILL)


def wait_gone(pid, seconds):
    """Whether the process has ended (or is a zombie) within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def control(run):
    """Steps from standard input, one JSON line each; a JSON line back for each."""
    def reply(obj):
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()
    reply(dict(ok=True, **run.info))
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply(dict(ok=True, **run.step(json.loads(line))))
        except StepFailed as e:
            reply({"ok": False, "error": str(e)})
        except Exception as e:  # a malformed step fails that step, not the run
            reply({"ok": False, "error": f"{type(e).__name__}: {e}"})


def cmd_run(args):
    args.netns = False if args.no_netns else in_private_netns()
    with open(args.scenario) as f:
        scenario = json.load(f)
    run = Run(scenario, args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        info = run.start()
        if args.control:
            control(run)
            return 0
        print(f"HOME={info['home']}\nWORK={info['work']}\nOUT={info['out']}", file=sys.stderr)
        try:
            run.step({"play": True})
        except StepFailed as e:
            print(e, file=sys.stderr)
            return 3
        status = run.exit_status()
        if run.interactive or status is None:
            return 0
        return 128 - status if status < 0 else status  # a signal as a shell reports it
    finally:
        run.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    sub.add_parser("install")
    sub.add_parser("cli")
    r = sub.add_parser("run")
    r.add_argument("scenario")
    r.add_argument("--out", required=True, help="logs, settings, events, screens")
    r.add_argument("--home", help="HOME (default: OUT/home)")
    r.add_argument("--work", help="working directory (default: OUT/work)")
    r.add_argument("--hook", help="hook command registered for the events")
    r.add_argument("--settings", help="settings.json to use as the HOME's (e.g. install's)")
    r.add_argument("--events", help="events to register the hook for (default: the "
                   "scenario's, else the six; 'all': every event the CLI knows)")
    r.add_argument("--record-events", help="events to record even without a hook")
    r.add_argument("--hook-timeout", type=int, default=5)
    r.add_argument("--no-record", action="store_true", help="register the hooks as given")
    r.add_argument("--no-netns", action="store_true")
    r.add_argument("--interactive", action="store_true")
    r.add_argument("--control", action="store_true", help="steps from standard input")
    r.add_argument("--timeout", type=float, default=180, help="default step timeout")
    r.add_argument("--env", action="append", help="NAME=VALUE for the CLI's environment")
    r.add_argument("--terminal", help="the interactive CLI runs in this terminal command "
                                      "(e.g. 'xterm -e'), itself in the tmux pane")
    r.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    if args.command == "install":
        print(install())
        return 0
    if args.command == "cli":
        path = cli_path()
        print(path or "not installed")
        return 0 if path else 1
    return cmd_run(args)


if __name__ == "__main__":
    sys.exit(main())
