#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Holds the sources to the layers: a folder is a layer, and a file includes
# only from its own folder and the folders below it. Also fails on a circle
# of includes between units (a .h and its .cpp count as one unit), and on Qt
# in the command-line core, which the hook must start without.
#   scripts/check-layers.py [source dir]
import os
import re
import subprocess
import sys

# Bottom to top.
LAYERS = ["platform", "core", "model", "views", "windows", "app"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# Test helpers may use any layer; the tests in tests/<layer>/ follow the rule.
QT_FREE = ("core/", "platform/posix/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def layer_of(path):
    parts = path.split("/")
    if parts[0] == "tests" and len(parts) > 2:
        parts = parts[1:]
    return parts[0] if parts[0] in RANK and len(parts) > 1 else None


def unit_of(path):
    return os.path.splitext(path)[0]


def strongly_connected(graph):
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative Tarjan, so a long chain cannot exhaust Python's stack.
        work = [(v, iter(sorted(graph.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        w = stack.pop()
                        on_stack.discard(w)
                        component.append(w)
                        if w == node:
                            break
                    out.append(component)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    files = subprocess.run(["git", "-C", root, "ls-files", "*.h", "*.cpp", "*.c"],
                           capture_output=True, text=True, check=True).stdout.split()
    known = set(files)
    problems = []
    graph = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        layer = layer_of(path)
        for kind, target in INCLUDE.findall(text):
            if kind == "<":
                if path.startswith(QT_FREE) and re.match(r"Q[A-Za-z]*$|Qt", target):
                    problems.append(f"{path}: includes <{target}>, but the command-line core has no Qt")
                continue
            target_layer = layer_of(target)
            if layer and target_layer and RANK[target_layer] > RANK[layer]:
                problems.append(f"{path}: includes {target}, from {target_layer}/ above {layer}/")
            if target in known and unit_of(target) != unit_of(path):
                graph.setdefault(unit_of(path), set()).add(unit_of(target))
    for component in strongly_connected(graph):
        if len(component) > 1:
            problems.append("circle of includes: " + " -> ".join(sorted(component)))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s); the layers, bottom to top: "
              + ", ".join(LAYERS), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
