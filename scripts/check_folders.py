#!/usr/bin/env python3
"""Fails, listing them, when folders under native/ include each other in a cycle or a folder
makes more than two libraries.

A folder is one unit (its library, and the one second target DESIGN.md allows some folders),
and units link one way; an include cycle between folders is a dependency CMake cannot see.
Reads only the #include lines and the library calls of each CMakeLists.txt, so it takes a
second.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*"(native/[^"]+)"', re.M)
# qv_library (cmake/Quorvel.cmake) makes a folder's libraries; a bare add_library counts too.
LIBRARY = re.compile(r"^\s*(?:qv_library|add_library)\s*\(\s*([^\s)]+)", re.M | re.I)
COMMENT = re.compile(r"#.*$", re.M)
MAX_LIBRARIES = 2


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


def folder_libraries():
    """Folder -> the libraries its CMakeLists.txt makes, where it makes more than allowed."""
    crowded = {}
    for dirpath, _, files in os.walk(os.path.join(ROOT, "native")):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8", errors="replace") as f:
            names = LIBRARY.findall(COMMENT.sub("", f.read()))
        if len(names) > MAX_LIBRARIES:
            crowded[os.path.relpath(dirpath, ROOT)] = names
    return crowded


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
    failed = False
    edges = folder_graph()
    found = cycles(edges)
    if found:
        failed = True
        print("These folders include each other in a cycle (move the file that belongs to the other):")
        for component in found:
            print("  " + " <-> ".join(component))
            for src in component:
                for dst, example in sorted(edges.get(src, {}).items()):
                    if dst in component:
                        print(f"    {example}")
    else:
        print("folders: no include cycle between folders under native/")
    crowded = folder_libraries()
    if crowded:
        failed = True
        print("These folders make more than two libraries (one a folder, plus at most one second target")
        print("that must link apart; give the rest folders of their own):")
        for folder, names in sorted(crowded.items()):
            print(f"  {folder}: {', '.join(names)}")
    else:
        print("folders: no folder under native/ makes more than two libraries")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
