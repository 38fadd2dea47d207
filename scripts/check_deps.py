#!/usr/bin/env python3
"""Checks the layering of src/: every #include "dir/..." that a library's
source makes must name its own directory or one of the libraries it declares
(directly or through them) in its vtl_library(... DEPS ...), and the library
graph must have no cycle. Tests, fuzz targets and benchmarks are exempt.

Usage: check_deps.py SOURCE_DIR
"""
import os
import re
import sys


def parse_libraries(src):
    libs = {}  # name -> {"dir": d, "sources": set, "deps": set}
    pattern = re.compile(r"vtl_library\(\s*(\w+)(.*?)\)", re.S)
    for d in sorted(os.listdir(src)):
        cm = os.path.join(src, d, "CMakeLists.txt")
        if not os.path.isfile(cm):
            continue
        text = re.sub(r"#[^\n]*", "", open(cm).read())
        for m in pattern.finditer(text):
            name, body = m.group(1), m.group(2)
            words = body.split()
            section, sources, deps = None, set(), set()
            for w in words:
                if w in ("SOURCES", "DEPS"):
                    section = w
                elif section == "SOURCES":
                    sources.add(os.path.basename(w))
                elif section == "DEPS" and w.startswith("vtl_"):
                    deps.add(w)
            libs[name] = {"dir": d, "sources": sources, "deps": deps}
    return libs


def find_cycle(libs):
    state = {}

    def visit(n, path):
        state[n] = 1
        for m in sorted(libs[n]["deps"]):
            if m not in libs:
                continue
            if state.get(m) == 1:
                return path + [n, m]
            if m not in state:
                c = visit(m, path + [n])
                if c:
                    return c
        state[n] = 2
        return None

    for n in sorted(libs):
        if n not in state:
            c = visit(n, [])
            if c:
                return c
    return None


def closure(libs, name):
    seen, todo = set(), [name]
    while todo:
        n = todo.pop()
        for m in libs.get(n, {}).get("deps", ()):
            if m not in seen:
                seen.add(m)
                todo.append(m)
    return seen


def exempt(name):
    return (name.endswith("_test.cc") or "fuzz" in name or name.startswith("bench_")
            or name.endswith("_test.h") or name in ("test_util.h", "fault_env.h", "fault_env.cc",
                                                     "crash_child.cc"))


def main():
    src = os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "src")
    libs = parse_libraries(src)
    problems = []
    cycle = find_cycle(libs)
    if cycle:
        problems.append("library cycle: " + " -> ".join(cycle))
    dirs = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    by_dir = {}
    for n, lib in libs.items():
        by_dir.setdefault(lib["dir"], []).append(n)
    include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)
    for d in sorted(by_dir):
        for root, _, files in os.walk(os.path.join(src, d)):
            for f in sorted(files):
                if not f.endswith((".cc", ".h")) or exempt(f):
                    continue
                if "testing" in os.path.relpath(root, src).split(os.sep):
                    continue
                # A header belongs with the source of the same name.
                unit = f[:-2] + ".cc" if f.endswith(".h") else f
                owners = [n for n in by_dir[d] if unit in libs[n]["sources"]] or by_dir[d]
                allowed = {d}
                for n in owners:
                    allowed |= {libs[m]["dir"] for m in closure(libs, n) if m in libs}
                text = open(os.path.join(root, f), errors="replace").read()
                for target in include.findall(text):
                    if target in dirs and target not in allowed:
                        rel = os.path.relpath(os.path.join(root, f), os.path.dirname(src))
                        problems.append(f"{rel} includes {target}/ but {', '.join(sorted(owners))} "
                                        f"does not depend on it")
    for p in problems:
        print(p)
    print(f"{len(libs)} libraries checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
