#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A scripted stand-in for the Anthropic Messages API on loopback.

The agent's main loop (a request that offers tools) gets the scenario's turns
in order. Which turn a main-loop request wants is read from the request
itself: the number of assistant runs already in its history. A retried
request therefore gets the same turn again, and an interactive follow-up
prompt the next one. A subagent's loop (its first user message holds a
scenario subagent's `match`) gets that subagent's turns, counted the same
way. The turn the agent starts by itself when background work ends (its last
user message holds a `<task-notification>`) takes the next scripted turn too,
or a short report once the script is used up.

Requests without tools are side requests: the session's title (a JSON schema
with a "title" string) gets the scenario's `title`, any other structured
answer the smallest value of its schema, the rest (summaries) a short neutral
text. Token counts get a fixed count.

Usable on its own (`fake_api.py SCENARIO --port-file F --log F`) or from
agent.py, which runs it in a thread.
"""
import argparse
import http.server
import itertools
import json
import sys
import threading
import time

MODEL = "claude-sonnet-4-5"
SIDE_ANSWER = "OK"
TITLE = "Offline scripted session"
NOTIFICATION_ANSWER = "The background work has finished."


def assistant_runs(messages):
    """Count maximal runs of assistant messages (a split reply is one turn)."""
    runs, previous = 0, None
    for m in messages:
        role = m.get("role")
        if role == "assistant" and previous != "assistant":
            runs += 1
        if role in ("user", "assistant"):
            previous = role
    return runs


def texts(message):
    """The text of a message's text blocks (or of its plain string content)."""
    content = message.get("content")
    if isinstance(content, str):
        return content
    return "".join(b.get("text", "") for b in content or [] if isinstance(b, dict))


def first_user_text(messages):
    return next((texts(m) for m in messages if m.get("role") == "user"), "")


def is_task_notification(messages):
    """The follow-up turn the agent starts when background work has ended."""
    last = messages[-1] if messages else {}
    return last.get("role") == "user" and "<task-notification>" in texts(last)


def from_schema(schema, title, depth=0):
    """The smallest value of a JSON schema; a "title" string is the given title."""
    if not isinstance(schema, dict) or depth > 8:
        return None
    if "const" in schema:
        return schema["const"]
    if schema.get("enum"):
        return schema["enum"][0]
    for key in ("anyOf", "oneOf", "allOf"):
        if schema.get(key):
            return from_schema(schema[key][0], title, depth + 1)
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), "null")
    if kind == "object" or "properties" in schema:
        props = schema.get("properties") or {}
        return {k: title if k == "title" else from_schema(props.get(k, {}), title, depth + 1)
                for k in schema.get("required") or list(props)}
    return {"array": [], "string": SIDE_ANSWER, "number": 0, "integer": 0,
            "boolean": False}.get(kind)


def turn_blocks(turn, turn_index, prefix="mw"):
    """The content blocks of a scripted turn, with tool ids that name the turn."""
    blocks = []
    if turn.get("text"):
        blocks.append({"type": "text", "text": turn["text"]})
    uses = turn.get("tool_use") or []
    if isinstance(uses, dict):
        uses = [uses]
    for n, use in enumerate(uses):
        blocks.append({"type": "tool_use", "id": f"toolu_{prefix}{turn_index:02d}{n:02d}",
                       "name": use["name"], "input": use.get("input", {})})
    if not blocks:
        blocks.append({"type": "text", "text": "Done."})
    return blocks


def sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n".encode()


class Script:
    """The scenario's turns and what has been served so far (thread-safe)."""

    def __init__(self, scenario, log_path=None):
        self.turns = scenario.get("turns", [])
        self.subagents = scenario.get("subagents", [])
        # Any JSON value: a test may hand the agent a title it must cope with.
        self.title = scenario.get("title", TITLE)
        self.lock = threading.Lock()
        self.served_errors = {}  # turn position -> error answers given
        self.seq = itertools.count(1)
        self.log = open(log_path, "a", buffering=1) if log_path else None

    def position(self, runs):
        """The scripted turn for a request with `runs` assistant runs: error
        turns that have answered their `times` are used up and skipped."""
        live = [i for i, t in enumerate(self.turns) if not self._used_up(i, t)]
        return live[runs] if runs < len(live) else None

    def _used_up(self, i, turn):
        times = (turn.get("error") or {}).get("times")
        return times is not None and self.served_errors.get(i, 0) >= times

    def record(self, entry):
        if self.log:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None  # set by serve()

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def _send(self, status, payload, content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("request-id", f"req_mw{next(self.script.seq):06d}")
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.end_headers()
        try:
            self.wfile.write(payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the agent gave up on this request (Esc, timeout)

    def _log(self, body, kind, answer):
        headers = {k: ("<redacted>" if k.lower() in ("x-api-key", "authorization") else v)
                   for k, v in self.headers.items()}
        self.script.record({"t": time.time(), "method": self.command, "path": self.path,
                            "kind": kind, "answer": answer, "headers": headers, "body": body})

    def do_HEAD(self):
        self._send(200, b"")

    def do_GET(self):
        self._log(None, "other", "404")
        self._error(404, "not_found_error", "Not found")

    def _error(self, status, kind, message, headers=None):
        body = {"type": "error", "error": {"type": kind, "message": message}}
        self._send(status, json.dumps(body).encode(), headers=headers)

    def do_POST(self):
        body = self._body()
        path = self.path.split("?")[0]
        if path.endswith("/count_tokens"):
            self._log(body, "count_tokens", "tokens")
            return self._send(200, json.dumps({"input_tokens": 1000}).encode())
        if not path.endswith("/v1/messages"):
            self._log(body, "other", "404")
            return self._error(404, "not_found_error", "Not found")
        messages = body.get("messages") or []
        # The main loop offers tools; side requests (titles, summaries) do not.
        if not body.get("tools"):
            return self._side(body)
        script = self.script
        first = first_user_text(messages)
        sub = next((i for i, a in enumerate(script.subagents) if a.get("match", "\0") in first),
                   None)
        if sub is not None:
            turns = script.subagents[sub].get("turns", [])
            runs = assistant_runs(messages)
            turn = turns[runs] if runs < len(turns) else {"text": "Done."}
            self._log(body, "subagent", f"subagent {sub} turn {runs}")
            if turn.get("delay"):
                time.sleep(float(turn["delay"]))
            blocks = turn_blocks(turn, runs, f"mwa{sub}")
            stop = "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"
            return self._answer(body, blocks, stop)
        notification = is_task_notification(messages)
        with script.lock:
            runs = assistant_runs(messages)
            pos = script.position(runs)
            turn = script.turns[pos] if pos is not None else {
                "text": NOTIFICATION_ANSWER if notification else "Done."}
            error = turn.get("error")
            if error:
                script.served_errors[pos] = script.served_errors.get(pos, 0) + 1
        self._log(body, "notification" if notification else "main",
                  f"turn {pos}" + (" error" if error else ""))
        if turn.get("delay"):
            time.sleep(float(turn["delay"]))
        if error:
            return self._error(int(error.get("status", 500)), error.get("type", "api_error"),
                               error.get("message", "error"), error.get("headers"))
        blocks = turn_blocks(turn, pos if pos is not None else 99)
        stop = "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"
        self._answer(body, blocks, stop)

    def _side(self, body):
        fmt = (body.get("output_config") or {}).get("format") or {}
        schema = fmt.get("schema") if fmt.get("type") == "json_schema" else None
        if isinstance(schema, dict):
            value = from_schema(schema, self.script.title)
            kind = "title" if "title" in (schema.get("properties") or {}) else "structured"
            text = json.dumps(value)
        else:
            kind, text = "side", SIDE_ANSWER
        self._log(body, kind, text[:200])
        return self._answer(body, [{"type": "text", "text": text}], "end_turn")

    def _answer(self, body, blocks, stop_reason):
        msg_id = f"msg_mw{next(self.script.seq):06d}"
        usage = {"input_tokens": 1000, "output_tokens": 20, "cache_creation_input_tokens": 0,
                 "cache_read_input_tokens": 0}
        if not body.get("stream"):
            payload = {"id": msg_id, "type": "message", "role": "assistant",
                       "model": body.get("model", MODEL), "content": blocks,
                       "stop_reason": stop_reason, "stop_sequence": None, "usage": usage}
            return self._send(200, json.dumps(payload).encode())
        out = [sse("message_start", {"type": "message_start", "message": {
            "id": msg_id, "type": "message", "role": "assistant",
            "model": body.get("model", MODEL), "content": [], "stop_reason": None,
            "stop_sequence": None, "usage": dict(usage, output_tokens=1)}})]
        for i, block in enumerate(blocks):
            if block["type"] == "text":
                start, delta = {"type": "text", "text": ""}, {"type": "text_delta",
                                                              "text": block["text"]}
            else:
                start = {"type": "tool_use", "id": block["id"], "name": block["name"],
                         "input": {}}
                delta = {"type": "input_json_delta",
                         "partial_json": json.dumps(block["input"])}
            out.append(sse("content_block_start",
                           {"type": "content_block_start", "index": i, "content_block": start}))
            out.append(sse("content_block_delta",
                           {"type": "content_block_delta", "index": i, "delta": delta}))
            out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
        out.append(sse("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": stop_reason,
                                                   "stop_sequence": None},
                                         "usage": {"output_tokens": usage["output_tokens"]}}))
        out.append(sse("message_stop", {"type": "message_stop"}))
        self._send(200, b"".join(out), "text/event-stream", {"Cache-Control": "no-cache"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(scenario, log_path=None, host="127.0.0.1", port=0):
    """Starts the server in a daemon thread; returns it (server_address[1] is the port)."""
    handler = type("ScriptedHandler", (Handler,), {"script": Script(scenario, log_path)})
    server = Server((host, port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scenario")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--log")
    args = ap.parse_args()
    with open(args.scenario) as f:
        scenario = json.load(f)
    server = serve(scenario, args.log, port=args.port)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(f"{port}\n")
    print(port, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
