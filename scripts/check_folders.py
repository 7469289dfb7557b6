#!/usr/bin/env python3
"""Fails, listing them, when folders under native/ include each other in a cycle.

A folder is one unit (its library, and the one second target DESIGN.md allows some folders),
and units link one way; an include cycle between folders is a dependency CMake cannot see.
Reads only the #include lines, so it takes a second.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*"(native/[^"]+)"', re.M)


def folder_graph():
    edges = {}  # folder -> {folder it includes -> one example "file -> header"}
    for dirpath, _, files in os.walk(os.path.join(ROOT, "native")):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, ROOT)
            src = os.path.dirname(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for header in INCLUDE.findall(f.read()):
                    dst = os.path.dirname(header)
                    if dst != src:
                        edges.setdefault(src, {}).setdefault(dst, f"{rel} -> {header}")
    return edges


def cycles(edges):
    """The strongly connected components with more than one folder (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def main():
    edges = folder_graph()
    found = cycles(edges)
    if not found:
        print("folders: no include cycle between folders under native/")
        return 0
    print("These folders include each other in a cycle (move the file that belongs to the other):")
    for component in found:
        print("  " + " <-> ".join(component))
        for src in component:
            for dst, example in sorted(edges.get(src, {}).items()):
                if dst in component:
                    print(f"    {example}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
