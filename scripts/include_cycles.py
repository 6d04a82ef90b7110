#!/usr/bin/env python3
"""Lists the cycles between folders of src/ that the #include lines make.

A folder is a directory of src/ (src/control/kv), or with --top the first level below src/
(src/control). An edge runs from the folder of a file to the folder of each src/ file it
includes with #include "..."; includes within one folder are not edges. Unit tests, the shared
test fixtures (src/testing) and per-module test support (*test_support*, fake_*, test_peer*) are
left out unless --tests is given: they may include what they test and its fixtures.

Prints each cycle (a strongly connected set of folders) with one include line per edge inside
it, and exits 1 when there is one; prints "no cycles" and exits 0 otherwise.

  python3 scripts/include_cycles.py          # leaf folders
  python3 scripts/include_cycles.py --top    # first-level folders
"""
import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def is_test_file(path):
    name = os.path.basename(path)
    return (path.startswith("testing/") or name.endswith("_test.cc") or "test_support" in name
            or name.startswith("fake_") or name.startswith("test_peer"))


def folder_of(path, top):
    parts = path.split("/")[:-1]
    return parts[0] if top else "/".join(parts)


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iterative; yields the sets of more than one node."""
    index, low, on_stack, stack, counter = {}, {}, set(), [], [0]
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter[0]
                    counter[0] += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(edges[succ]))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    yield component


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", action="store_true", help="first-level folders of src/")
    parser.add_argument("--tests", action="store_true", help="count tests and fixtures too")
    parser.add_argument("--src", default=os.path.join(os.path.dirname(__file__), "..", "src"))
    args = parser.parse_args()
    src = os.path.normpath(args.src)

    edges = defaultdict(set)
    why = defaultdict(list)
    nodes = set()
    for directory, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.relpath(os.path.join(directory, name), src)
            if not args.tests and is_test_file(path):
                continue
            source = folder_of(path, args.top)
            nodes.add(source)
            with open(os.path.join(src, path), errors="replace") as text:
                for line in text:
                    match = INCLUDE.match(line)
                    if not match or not os.path.isfile(os.path.join(src, match.group(1))):
                        continue
                    target = folder_of(match.group(1), args.top)
                    if target != source:
                        nodes.add(target)
                        edges[source].add(target)
                        why[(source, target)].append(f"{path} -> {match.group(1)}")

    cycles = list(strongly_connected(nodes, edges))
    if not cycles:
        print(f"no cycles ({len(nodes)} folders, "
              f"{sum(len(targets) for targets in edges.values())} edges)")
        return 0
    for component in cycles:
        print("cycle: " + " ".join(sorted(component)))
        for source in sorted(component):
            for target in sorted(edges[source] & component):
                lines = why[(source, target)]
                more = f" (+{len(lines) - 1} more)" if len(lines) > 1 else ""
                print(f"  {source} -> {target}: {lines[0]}{more}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
